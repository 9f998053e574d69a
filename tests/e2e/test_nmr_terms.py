"""The magnetic first-order two-electron terms of task NMR with theory HF and RIHF end to end
(water, def2-SVP; the shieldings of these theories are not in this build, so the run ends after
the terms).

Parts:
  terms     theory HF: the SCF, then "Fx:", "Fy:", "Fz:" (the stored magnetic four-index
            record's Fock build of the occupied density); theory RIHF: the magnetic three-index
            writer's count lines (per node with more than one process, then the total, no
            sparsity line after them) and the exchange-type term under "FK:", three
            antisymmetric matrices (zero diagonal); the same matrices on 1, 2 and 3 processes
            to the printed digits;
  direct    with integral-direct integrals the terms are refused with a message.
"""

import re

import e2e

c = e2e.Checker()
water = [(8, 0.0, 0.0, 0.1173), (1, 0.0, 0.7572, -0.4692), (1, 0.0, -0.7572, -0.4692)]
number = re.compile(r"-?\d+\.\d+")


def run(theory, nodes=1, groups=""):
    return e2e.run_atoms("task=nmr theory=%s" % theory, water, groups, nodes)


def matrices(r, title):
    """The packed triangles printed after each line `title` (rows of i + 1 numbers)."""
    out = []
    ls = r.lines
    for i, line in enumerate(ls):
        if line != title:
            continue
        rows = []
        for k in range(i + 1, len(ls)):
            v = [float(x) for x in number.findall(ls[k])]
            if len(v) != len(rows) + 1:
                break
            rows.append(v)
        out.append(rows)
    return out


if e2e.part("terms"):
    first = {}
    for nodes in (1, 2, 3):
        for theory, titles in (("hf", ["Fx:", "Fy:", "Fz:"]), ("rihf", ["FK:"])):
            r = run(theory, nodes)
            c.check(r.returncode == 0, "%s on %d: the run ends cleanly" % (theory, nodes), r)
            got = [m for t in titles for m in matrices(r, t)]
            c.check(len(got) == 3 and all(len(m) == 24 for m in got),
                    "%s on %d: three 24 x 24 triangles" % (theory, nodes), r)
            if theory == "rihf" and len(got) == 3:
                diag = max(abs(m[i][i]) for m in got for i in range(len(m)))
                c.check(diag == 0.0, "rihf on %d: FK antisymmetric (diagonal %g)" % (nodes, diag), r)
                totals = [i for i, l in enumerate(r.lines) if l.endswith("integrals total")]
                c.check(len(totals) == 2, "rihf on %d: two count blocks" % nodes, r)
                if len(totals) == 2:
                    t = totals[1]
                    per_node = [l for l in r.lines[t - nodes:t] if " integrals on node " in l]
                    c.check(len(per_node) == (nodes if nodes > 1 else 0),
                            "rihf on %d: the magnetic writer's per-node lines" % nodes, r)
                    c.check(not r.lines[t + 1].startswith(" sparsity="),
                            "rihf on %d: no sparsity line after the magnetic counts" % nodes, r)
            if nodes == 1:
                first[theory] = got
            elif len(got) == 3 and len(first.get(theory, [])) == 3:
                worst = max(abs(a - b) for m, n in zip(got, first[theory])
                            for ra, rb in zip(m, n) for a, b in zip(ra, rb))
                c.check(worst < 2e-9, "%s on %d: the matrices of one process (%g)" %
                        (theory, nodes, worst), r)

if e2e.part("direct"):
    r = run("hf", 1, "$integral direct=1 $end\n")
    c.check(r.returncode != 0 and
            "the magnetic two-electron terms need stored integrals" in r.stdout + r.stderr,
            "direct: refused with a message", r)

c.finish()
