"""Theory RIHFDF end to end: the density-fitted Hartree-Fock reference of water with cc-pVDZ (the
RIHF report and energy), then the grid scan on its density matrices (one " ns =" line per level
from level 1 on, the " grid:" line) and the model potential matrices, the energy block and exit 0;
the same report and grid on 1, 2 and 3 processes; the methyl radical (unrestricted) as well."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    geometry = json.load(f)

SCAN_LINE = re.compile(r"^ ns = ( *\d+): nr =( *\d+), e = ( *\d+\.\d{10})$")
GRID_LINE = re.compile(r"^ grid: ( *\d+)$")
TIGHT = "$scf convergence=1e-8 $end\n"


def run(name, theory, nodes=1):
    text = "$control theory=%s task=energy basis=cc-pvdz.in $end\n" % theory
    return e2e.run(text + e2e.reference_molecule(geometry, name) + TIGHT, nodes=nodes,
                   env={"basis": basis_dir})


def check_rihfdf(r, label):
    c.check(r.returncode == 0, "%s: exit 0" % label, r)
    c.has_line(r, " converged!", "%s: the reference converged" % label)
    start = e2e.index(r.lines, lambda l: l.startswith(" Total   Energy = "))
    scan = [i for i, l in enumerate(r.lines) if l.startswith(" ns = ")]
    grid = [i for i, l in enumerate(r.lines) if GRID_LINE.match(l)]
    c.check(start > 0 and len(scan) >= 3, "%s: scan lines after the reference report" % label, r)
    c.check(all(i > start for i in scan), "%s: the scan follows the reference" % label, r)
    for i in scan:
        m = SCAN_LINE.match(r.lines[i])
        c.check(m is not None and r.lines[i] == " ns = %4d: nr =%6d, e = %12.10f"
                % (int(m.group(1)), int(m.group(2)), float(m.group(3))),
                "%s: format of %r" % (label, r.lines[i]), r)
    sizes = [int(SCAN_LINE.match(r.lines[i]).group(1)) for i in scan if SCAN_LINE.match(r.lines[i])]
    ladder = [26, 50, 110, 194, 302, 434, 590, 770, 974, 1202, 1454, 1730, 2030, 2354, 2702,
              3074, 3470, 3890, 4334, 4802, 5294]
    c.check(sizes == ladder[:len(sizes)], "%s: one line per level from 26 on: %s" % (label, sizes),
            r)
    c.check(len(grid) == 1 and scan and grid[0] == scan[-1] + 1,
            "%s: one ' grid:' line right after the scan" % label, r)
    c.has_line(r, "eng>$Energy", "%s: energy block" % label)
    points = int(GRID_LINE.match(r.lines[grid[0]]).group(1)) if grid else 0
    return [r.lines[i] for i in scan], points


if e2e.part("water"):
    reference = run("h2o", "rihf")
    want = e2e.eng_energy(reference)
    seen = {}
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(lambda nodes: run("h2o", "rihfdf", nodes))):
        seen[nodes] = check_rihfdf(r, "water, %d nodes" % nodes)
        e = e2e.eng_energy(r)
        c.check(e is not None and want is not None and abs(e - want) < 1e-9,
                "water: the RIHF energy %s on %d nodes (RIHF %s)" % (e, nodes, want), r)
    c.check(seen[1][1] > 10000, "water: an accurate grid (%d points)" % seen[1][1])
    c.check(seen[1] == seen[2] == seen[3], "water: the same scan and grid on 1, 2 and 3 nodes: %s"
            % [seen[n][1] for n in (1, 2, 3)])

if e2e.part("ch3"):
    r = run("ch3", "rihfdf")
    check_rihfdf(r, "methyl radical")
    c.check(any(l.startswith(" Spin Squared = ") for l in r.lines),
            "methyl radical: unrestricted reference", r)

c.finish()
