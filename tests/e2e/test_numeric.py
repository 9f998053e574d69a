"""The NUMERIC task end to end: water def2-SVP prints the same numeric expansion and the sphere
overlaps of every atom, in atom order, on 1 and 3 processes; a basis with a g shell is refused
before the SCF, naming the shell."""

import os
import re

import e2e

c = e2e.Checker()
env = {"basis": os.path.join(e2e.args().source, "data", "basis")}
water = e2e.water_group


def numeric_part(r):
    """The task's lines: from " Numeric Parameters:" to the last sphere matrix."""
    start = e2e.index(r.lines, lambda l: l.startswith(" Numeric Parameters:"))
    end = e2e.index(r.lines, lambda l: l.startswith(" Memory used") or l.startswith("time:"),
                    max(start, 0))
    return r.lines[start:end] if start >= 0 else []


runs = {n: e2e.run("$control task=numeric basis=def2-svp.in $end\n" + water, nodes=n, env=env)
        for n in (1, 3)}
for n, r in runs.items():
    c.check(r.returncode == 0, "numeric exit 0 on %d nodes" % n, r)
part = numeric_part(runs[1])
# O (Z = 8) has 102 intervals, H 80: 16 (103 + 81 + 81) functions, 101 + 79 + 79 spheres.
c.check(part[:1] == [" Numeric Parameters:   4240"], "numeric parameters 4240", runs[1])
spheres = [l for l in part if re.fullmatch(r"r=[ \d]{2}\d\.\d{8}", l)]
c.check(len(spheres) == 101 + 79 + 79, "every atom's spheres (%d)" % len(spheres), runs[1])
c.check(numeric_part(runs[3]) == part, "the same lines on 3 nodes", runs[3])

g_basis = os.path.join(e2e.args().source, "tests", "e2e", "data", "neon_g.in")
r = e2e.run("$control task=numeric basis=%s $end\n$molecule\n cartesian\n 10 0 0 0\n$end\n"
            % g_basis, nodes=3, env=env)
c.check(r.returncode != 0, "a g shell: non-zero exit", r)
c.contains(r, "NUMERIC: shell 2 of atom 1 has l = 4")
c.check(" SCF Equations:" not in r.lines, "refused before the SCF", r)

c.finish()
