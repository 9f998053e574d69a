#!/usr/bin/env python3
"""The in-memory four-index array beside psi4 1.3.2's MintsHelper.ao_eri on one thread.

Runs BUILD/bench/bench_eri_incore on water, ethanol and benzene with cc-pVDZ (one process)
and, when /usr/bin/psi4 exists, psi4's ao_eri (the full n^4 tensor) on the same structures (bohr, no
reorientation) with one thread; prints both times and psi4 / Molvane.

Usage: bench/bench_eri_incore.py BUILD_DIR"""

import os
import re
import subprocess
import sys
import tempfile

import bench_runs

here = os.path.dirname(os.path.abspath(__file__))
CASES = ["h2o", "ethanol", "benzene"]

AO_ERI = """start = time.time()
mints.ao_eri()
print("T= %.3f" % (time.time() - start))
"""


def main():
    build = sys.argv[1]
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    for name in CASES:
        xyz = os.path.join(here, "data", name + ".xyz")
        out = subprocess.run([os.path.join(build, "bench", "bench_eri_incore"), xyz,
                              os.path.join(here, "..", "data", "basis", "cc-pvdz.in")],
                             capture_output=True, text=True, env=env, check=True).stdout.strip()
        line = out
        if os.path.exists("/usr/bin/psi4"):
            ours = float(re.search(r"([\d.]+) s wall", out).group(1))
            with tempfile.TemporaryDirectory() as work:
                with open(os.path.join(work, "aoeri.py"), "w") as f:
                    f.write(bench_runs.psi4_mints_script(name, 1, "4 GB", "psi4_aoeri.out",
                                                           AO_ERI))
                p = subprocess.run(["/usr/bin/psi4", "aoeri.py"], cwd=work, env=env,
                                   capture_output=True, text=True)
            m = re.search(r"T= (\S+)", p.stdout)
            if m:
                line += "; psi4 ao_eri %s s, psi4 / Molvane %.2f" % (m.group(1),
                                                                      float(m.group(1)) / ours)
        print(line)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
