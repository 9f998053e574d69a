"""The density-matrix groups and the COMPARE task end to end (water PBE/def2-SVP).

Two SCF runs print their density matrices (`print=matrix`): the default model, and the
exchange-correlation term of the density matrices (`$scf fitxc=0 $end`). Their "dm>" lines,
tags stripped, become the groups `matrix` and `matrix1` of COMPARE runs: identical groups give
" ra=0.0000000000" and " rb=0.0000000000" on 1, 2 and 3 processes; the two models' densities
differ by a small positive ra, equal for beta (a group with only "da" copies alpha to beta);
swapping the groups changes nothing; a group with only "db" counts as zero, which is what a
missing group gives. The value itself against libint2's four-centre integrals:
tests/properties/test_prop_compare_libint.cpp."""

import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
env = {"basis": os.path.join(source, "data", "basis")}
water = e2e.water_group


def run(control, groups="", nodes=1):
    text = "$control %s basis=def2-svp.in $end\n" % control + water + groups
    return e2e.run(text, nodes=nodes, env=env)


def dm_group(r, name):
    """The "dm>" lines of a run, tags stripped, as the group `name`."""
    lines = [l[3:] for l in r.lines if l.startswith("dm>")]
    c.check(lines[:2] == ["$matrix", " Da="] and lines[-1] == "$end",
            "one group matrix with key Da", r)
    c.check(len(lines) == 24 + 3, "24 rows of the lower triangle", r)
    c.check(all(len(lines[2 + i].split()) == i + 1 for i in range(min(24, len(lines) - 3))),
            "row i holds i + 1 values", r)
    c.check(all(re.fullmatch(r"( [+-]\d\.\d{15}e[+-]\d\d)+", l) for l in lines[2:-1]),
            "the element format %+22.15e", r)
    lines[0] = "$" + name
    return "\n".join(lines) + "\n"


def compare(groups, nodes=1):
    r = run("task=compare", groups, nodes)
    c.check(r.returncode == 0, "compare exit 0", r)
    values = {}
    for l in r.lines:
        m = re.fullmatch(r" (ra|rb)=(\d+\.\d{10})", l)
        if m:
            values[m.group(1)] = float(m.group(2))
    c.check(len(values) == 2, "the lines ra= and rb=", r)
    return values.get("ra"), values.get("rb"), r


first = run("task=energy print=matrix")
second = run("task=energy print=matrix", "$scf fitxc=0 $end\n", nodes=2)
for r in (first, second):
    c.check(r.returncode == 0, "SCF with print=matrix exit 0", r)
g0, g1 = dm_group(first, "matrix"), dm_group(second, "matrix1")

lines = None
for nodes in (1, 2, 3):
    ra, rb, r = compare(g0 + g0.replace("$matrix\n", "$matrix1\n", 1), nodes)
    c.check((ra, rb) == (0.0, 0.0), "identical groups: ra = rb = 0 on %d nodes" % nodes, r)
    own = [l for l in r.lines if re.fullmatch(r" r[ab]=.*", l)]
    c.check(lines is None or own == lines, "the same lines on %d nodes" % nodes, r)
    lines = own

ra, rb, r = compare(g0 + g1, nodes=3)
c.check(ra is not None and 1e-9 < ra < 1e-3, "two models: small positive ra (%r)" % ra, r)
c.check(rb == ra, "only da given: beta equals alpha", r)
swapped = compare(g1.replace("$matrix1\n", "$matrix\n", 1) + g0.replace("$matrix\n", "$matrix1\n", 1))
c.check(swapped[:2] == (ra, rb), "swapping the groups changes nothing", swapped[2])

only_db = compare(g0.replace(" Da=", " Db=", 1) + g1)
missing = compare(g1)
c.check(only_db[:2] == missing[:2] and only_db[0] > 1.0,
        "a group with only db counts as zero (%r, %r)" % (only_db[0], missing[0]), only_db[2])
c.check(only_db[0] == only_db[1], "zero against a closed shell: ra = rb", only_db[2])

c.finish()
