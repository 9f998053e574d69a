#!/usr/bin/env python3
"""Keeps the floors of the source tree: no top folder includes a higher one.

The table below lists the top folders bottom up, one floor each; the rooms of a
top folder (dft/grid, geometry/paths, correlation/<family>) share its floor and
may include one another. A source file may include headers of its own top
folder and of every top folder on a lower floor, never of a top folder on its
own floor (peers stay apart) or above. Tests, benchmarks and build trees are
not checked.

Usage: check_layers.py [ROOT]   (default: the repository holding this script)
Prints one line per upward include (file:line: text) and exits 1 if any.
"""

import pathlib
import re
import sys

# Bottom up, one top folder per entry. Folders on one floor are peers.
LEVELS = [
    ["runtime"],                      # process services, store, messages
    ["linalg"],                       # dense linear algebra
    ["coordinates"],                  # internal coordinates (node-local numerics)
    ["chem"],                         # the molecular model
    ["integrals"],                    # integral kernels and drivers
    ["dft"],                          # solid harmonics, functionals, the grid and the quadrature
    ["scf"],                          # SCF drivers, guess, atoms
    ["properties", "semiempirical"],  # properties, NDDO and force field
    ["correlation"],                  # density-fitted and correlated methods
    ["incore"],                       # the in-core small-molecule family
    ["engine"],                       # the energy engine: routes every theory
    ["geometry"],                     # tasks that move atoms: optimiser, vibrations, paths
    ["control"],                      # set-up and task dispatcher
    ["app"],                          # the program entry
]

SKIPPED = ("tests/", "bench/", "build", "scripts/", "examples/", "data/", ".git/")
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def level_table():
    table = {}
    for level, folders in enumerate(LEVELS):
        for folder in folders:
            table[folder] = level
    return table


def folder_of(path, table):
    """The top folder of `path` if the table lists it, else None."""
    top = path.split("/", 1)[0]
    return top if top in table and top != path else None


def check(root):
    root = pathlib.Path(root)
    table = level_table()
    faults = []
    for file in sorted(root.rglob("*")):
        if file.suffix not in SOURCE_SUFFIXES or not file.is_file():
            continue
        rel = file.relative_to(root).as_posix()
        if rel.startswith(SKIPPED):
            continue
        own = folder_of(rel, table)
        if own is None:
            faults.append(f"{rel}:1: source file outside every layer folder")
            continue
        text = file.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if "/" not in target:
                continue  # a header beside the file (generated code)
            other = folder_of(target, table)
            if other is None:
                faults.append(f"{rel}:{number}: includes '{target}' outside every layer folder")
            elif other != own and table[other] >= table[own]:
                where = "a peer" if table[other] == table[own] else "a higher layer"
                faults.append(f"{rel}:{number}: '{own}' includes {where} '{other}': {line.strip()}")
    return faults


def main(argv):
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) break the layers (table in {pathlib.Path(__file__).name})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
