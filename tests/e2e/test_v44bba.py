"""The task TEST_V44BBA end to end: water with a four-column def2-SVP (written by
tests/tools/four_column_basis.py) and a fitting basis; on 1, 2 and 3 processes the 2K lines of
the four-component attraction and Coulomb-fit derivative test, differences of the order of
h^2 (relative), the largest-difference line and exit 0."""

import re

import e2e

c = e2e.Checker()
basis_dir = e2e.four_column_basis_dir()

molecule = """$molecule
 cartesian
  8   0.0  0.0  0.1173
  1   0.0  0.7572 -0.4692
  1   0.0 -0.7572 -0.4692
$end
"""
line = re.compile(r"^ g\(([ \d]\d)\)=([ \d.+-]{20}) \(([ \d.+-]{13})\)$")

reports = {}
for nodes in (1, 2, 3):
    r = e2e.run("$control task=test_v44bba four=2 fit=v basis=h2o-4c.in $end\n" + molecule,
                nodes=nodes, env={"basis": basis_dir})
    c.check(r.returncode == 0, "exit 0 on %d nodes" % nodes, r)
    found = [line.match(l) for l in r.lines if l.startswith(" g(")]
    c.check(len(found) == 18 and all(found), "18 gradient lines on %d nodes" % nodes, r)
    if len(found) == 18 and all(found):
        c.check([int(m.group(1)) for m in found] == list(range(9)) * 2,
                "indices 0..8 twice on %d nodes" % nodes, r)
        # The test matrix gives components of tens of hartree/bohr: differences of the order of
        # h^2 relative to them.
        largest = max(abs(float(m.group(2))) for m in found)
        c.check(largest > 1.0, "gradients worth testing on %d nodes" % nodes, r)
        c.check(all(abs(float(m.group(3))) < 1e-8 * largest for m in found),
                "differences below 1e-8 of the largest component on %d nodes" % nodes, r)
    c.check(any(l.startswith(" largest difference ") for l in r.lines),
            "the largest difference on %d nodes" % nodes, r)
    reports[nodes] = [l for l in r.lines if l.startswith(" g(")]
c.check(reports[1] == reports[2] == reports[3], "the same lines on 1, 2 and 3 nodes")

c.finish()
