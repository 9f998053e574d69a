#!/usr/bin/env python3
"""The layer check: the repository passes, and the checker itself catches
upward and peer includes in a small tree made here."""

import pathlib
import subprocess
import sys
import tempfile

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"


def run(root):
    done = subprocess.run([sys.executable, str(CHECKER), str(root)], capture_output=True,
                          text=True, check=False)
    return done.returncode, done.stdout


def tree(files):
    root = pathlib.Path(tempfile.mkdtemp(prefix="molvane-layers-"))
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def main():
    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)

    code, out = run(CHECKER.parent.parent)
    expect(code == 0 and out == "", f"repository breaks the layers:\n{out}")

    cases = [
        # (files, expected exit code, text expected in the report)
        ({"runtime/a.cpp": '#include "runtime/b.h"\n', "chem/m.h": '#include "linalg/v.h"\n',
          "control/s.cpp": '#include "engine/e.h"\n#include "chem/m.h"\n'}, 0, ""),
        ({"runtime/a.cpp": '#include <vector>\n\n#include "control/dispatch.h"\n'}, 1,
         "runtime/a.cpp:3: 'runtime' includes a higher layer 'control'"),
        ({"integrals/kernels/p.cpp": '#include "dft/xc/f.h"\n'}, 1,
         "'integrals' includes a higher layer 'dft'"),
        ({"properties/p.cpp": '#include "semiempirical/n.h"\n'}, 1,
         "'properties' includes a peer 'semiempirical'"),
        ({"coordinates/ic.cpp": '#include "chem/molecule.h"\n'}, 1,
         "'coordinates' includes a higher layer 'chem'"),
        # Rooms of one top folder share its floor.
        ({"dft/harmonics/h.cpp": '#include "dft/grid/g.h"\n',
          "dft/grid/g.cpp": '#include "dft/harmonics/h.h"\n#include "integrals/i.h"\n',
          "geometry/optimizer/o.cpp": '#include "coordinates/ic.h"\n'
          '#include "geometry/paths/p.h"\n#include "engine/engine.h"\n'}, 0, ""),
        ({"chem/m.cpp": '#include "geometry/paths/p.h"\n'}, 1,
         "'chem' includes a higher layer 'geometry'"),
        ({"engine/e.cpp": '#include "geometry/optimizer/o.h"\n'}, 1,
         "'engine' includes a higher layer 'geometry'"),
        ({"misc/x.cpp": "int x;\n"}, 1, "outside every layer folder"),
        ({"tests/t.cpp": '#include "app/main.h"\n', "bench/b.cpp": '#include "control/x.h"\n'},
         0, ""),
    ]
    for files, code_expected, text in cases:
        root = tree(files)
        code, out = run(root)
        expect(code == code_expected and text in out,
               f"{sorted(files)}: exit {code}, expected {code_expected}; report:\n{out}")
        for path in sorted(root.rglob("*"), reverse=True):
            path.unlink() if path.is_file() else path.rmdir()
        root.rmdir()

    for failure in failures:
        print("FAIL:", failure)
    print("layer check: %d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
