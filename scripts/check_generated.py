#!/usr/bin/env python3
"""Checks that the committed output of the generators is what they write today.

Generated code is written at build time into the build tree whenever its generator needs only
what a fresh Debian machine has (python3 and its standard library, or a C++ program built
first). Output that needs more (mpmath's extended precision) is committed: code in a folder
`generated/` beside the code it serves, test reference data under tests/*/data/. Every such
file starts with a line "Written by GENERATOR ..." and is listed in GENERATED below; this
script reruns each generator and compares its output with the committed file byte for byte.

The STO-nG fits take about five minutes in all, so by default only a sample of their entries
is fitted again (the others are copied from the committed table, so that the comparison checks
the sampled entries and the frame of the file); --full fits every entry.

A generator whose Python modules are missing (python3-mpmath on a fresh machine) is skipped.
Exit status: 0 when everything was checked and agrees, 1 on any difference, 77 when nothing
differs but something was skipped (CTest's SKIP_RETURN_CODE).

Usage: check_generated.py [--full] [ROOT]   (default: the repository holding this script)
"""

import argparse
import difflib
import importlib.util
import os
import pathlib
import re
import subprocess
import sys

SKIPPED = 77

# The STO-nG entries fitted again by default (Gaussians:n:l), one from each table.
STO_SAMPLE = "2:1:0,3:4:2,4:7:6"

# Committed file, generator, the arguments of a quick check and of a full one ({file} stands
# for the committed file; a quick check of None: only with --full, the generator takes
# minutes), the Python modules the generator needs beyond the standard library.
GENERATED = [
    ("integrals/one_electron/generated/sto_tables.cpp", "integrals/one_electron/tools/sto_fit.py",
     ["--sample", STO_SAMPLE, "{file}"], [], ["mpmath"]),
    ("tests/integrals/data/boys_reference.txt", "integrals/kernels/tools/boys_reference.py", [], [],
     ["mpmath"]),
    ("tests/dft/data/solid_harmonics_polynomials.txt",
     "dft/harmonics/tools/solid_harmonics_reference.py", [], [], ["mpmath"]),
    ("tests/scf/data/atom_integrals_reference.txt", "scf/tools/atom_integrals_reference.py", None,
     [], ["mpmath"]),
    ("tests/semiempirical/data/mm_reference.txt", "tests/semiempirical/tools/mm_reference.py", [],
     [], ["mpmath"]),
]

FIRST_LINE = re.compile(r"^(?://|#) Written by (\S+)")


def marked_files(root):
    """{committed file: generator} of every file whose first line says it was written by one."""
    marked = {}
    for folder, subfolders, files in os.walk(root):
        # Build trees and hidden folders (.git) hold nothing committed by hand.
        subfolders[:] = sorted(d for d in subfolders if not d.startswith((".", "build")))
        for name in sorted(files):
            path = pathlib.Path(folder) / name
            try:
                with open(path, encoding="utf-8") as f:
                    match = FIRST_LINE.match(f.readline())
            except (UnicodeDecodeError, OSError):
                continue
            if match:
                marked[path.relative_to(root).as_posix()] = match.group(1)
    return marked


def interpreter_for(modules):
    """A Python that has the modules: this one, or the system's (Debian's python3-mpmath
    serves /usr/bin/python3 when another python3 comes first on the path); None if neither."""
    if all(importlib.util.find_spec(m) is not None for m in modules):
        return sys.executable
    system = "/usr/bin/python3"
    if os.path.exists(system) and os.path.realpath(system) != os.path.realpath(sys.executable):
        probe = subprocess.run([system, "-c", "import " + ", ".join(modules)],
                               capture_output=True, check=False)
        if probe.returncode == 0:
            return system
    return None


def regenerate(root, file, generator, arguments, python):
    command = [python, str(root / generator)]
    command += [a.replace("{file}", str(root / file)) for a in arguments]
    run = subprocess.run(command, cwd=root, capture_output=True, text=True)
    if run.returncode != 0:
        return None, f"{generator} failed:\n{run.stderr}"
    return run.stdout, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="fit every STO-nG entry (minutes)")
    parser.add_argument("root", nargs="?", default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args()
    root = pathlib.Path(args.root)

    faults, skipped = [], []
    listed = {file: generator for file, generator, _, _, _ in GENERATED}
    for file, generator in marked_files(root).items():
        if file not in listed:
            faults.append(f"{file}:1: written by {generator}, but not listed in {__file__}")
    for file, generator, quick, full, modules in GENERATED:
        path = root / file
        if not path.is_file():
            faults.append(f"{file}: missing")
            continue
        with open(path, encoding="utf-8") as f:
            committed = f.read()
        match = FIRST_LINE.match(committed)
        if not match or match.group(1) != generator:
            faults.append(f"{file}:1: the first line does not say \"Written by {generator}\"")
        if quick is None and not args.full:
            print(f"{file}: written again only with --full")
            continue
        python = interpreter_for(modules)
        if python is None:
            skipped.append(f"{file} (needs {', '.join(modules)})")
            continue
        text, error = regenerate(root, file, generator, full if args.full else quick, python)
        if error:
            faults.append(f"{file}: {error}")
        elif text != committed:
            diff = difflib.unified_diff(committed.splitlines(), text.splitlines(),
                                        f"{file} (committed)", f"{file} ({generator})",
                                        lineterm="", n=1)
            faults.append(f"{file}: differs from what {generator} writes:\n" +
                          "\n".join(list(diff)[:40]))
        else:
            print(f"{file}: as written by {generator}")

    for fault in faults:
        print(fault)
    for item in skipped:
        print(f"skipped: {item}")
    if faults:
        return 1
    return SKIPPED if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
