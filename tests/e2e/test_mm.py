"""The force field end to end (theory MM): the parameter file named by `basis` or given in the
main input, the energy block against the reference of tests/semiempirical/tools/mm_reference.py,
the task HESSIAN on the analytic Hessian against differences of gradients, the task DYNAMIC,
and the refusals; every run on 1, 2 and 3 processes with the same node-0 report."""

import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
data = os.path.join(source, "tests", "semiempirical", "data")
field = os.path.join(data, "forcefield.mm")


def text(name):
    with open(os.path.join(data, name)) as f:
        return f.read()


def reference():
    out = {}
    for line in text("mm_reference.txt").splitlines():
        if line.startswith("#"):
            continue
        name, key, *values = line.split()
        out[(name, key)] = [float(v) for v in values]
    return out


REF = reference()


def block(r):
    """E, D and the gradient rows of the run's energy block."""
    e = e2e.eng_energy(r)
    d = None
    for line in r.lines:
        if line.startswith("eng> D="):
            d = [float(x) for x in line[7:].split()]
    return e, d, [x for row in e2e.eng_gradient(r) for x in row]


def same_on_nodes(make_input, what, **kw):
    return e2e.same_on_nodes(c, make_input, what, " mm file:", **kw)


if e2e.part("energy"):
    for name in ("propane", "water_dimer"):
        r = same_on_nodes("$control theory=mm task=gradient basis=%s $end\n" % field +
                          text(name + ".mol"), name)
        c.has_line(r, " mm file: '%s'" % field)
        e, d, g = block(r)
        ref_e, ref_d, ref_g = (REF[(name, k)] for k in "EDG")
        c.check(e is not None and abs(e - ref_e[0]) < 1e-10,
                "%s: E=%r against %r" % (name, e, ref_e[0]), r)
        c.check(d is not None and max(abs(a - b) for a, b in zip(d, ref_d)) < 1e-8,
                "%s: D against the reference" % name, r)
        worst = max(abs(a - b) / max(1.0, abs(b)) for a, b in zip(g, ref_g)) if g else 1
        c.check(len(g) == len(ref_g) and worst < 1e-8,
                "%s: G against the reference (worst %.1e)" % (name, worst), r)
    # The group in the main input when basis is empty.
    own = text("forcefield.mm")
    own = own[own.index("$mmdata"):]
    r = same_on_nodes("$control theory=mm task=energy $end\n" + text("water_dimer.mol") + own,
                      "main input")
    c.has_line(r, " mm file: ''")
    e, _, _ = block(r)
    c.check(e is not None and abs(e - REF[("water_dimer", "E")][0]) < 1e-10,
            "the group of the main input gives the same energy", r)

if e2e.part("hessian"):
    mol = text("water_dimer.mol")

    def hessian(r):
        values, inside = [], False
        for line in r.lines:
            if line.startswith("eng> H="):
                inside, values = True, line[7:].split()
            elif line.startswith("eng>$end"):
                inside = False
            elif inside and line.startswith("eng>"):
                values += line[4:].split()
        return [float(v) for v in values]

    analytic = same_on_nodes("$control theory=mm task=hessian basis=%s $end\n" % field + mol,
                             "analytic Hessian")
    numeric = e2e.run("$control theory=mm task=hessian derivative=numeric basis=%s $end\n"
                      % field + mol, nodes=3)
    c.check(numeric.returncode == 0, "Hessian by differences: exit 0", numeric)
    ha, hn = hessian(analytic), hessian(numeric)
    worst = max(abs(a - b) for a, b in zip(ha, hn)) if ha and hn else 1
    c.check(len(ha) == 18 * 19 // 2 and len(hn) == len(ha) and worst < 1e-5,
            "the stored Hessian equals differences of gradients (worst %.1e)" % worst, analytic)
    c.contains(numeric, " Step 0.00100000 au")
    c.check(" Step " not in analytic.stdout, "the analytic route takes no differences", analytic)

if e2e.part("dynamic"):
    r = same_on_nodes("$control theory=mm task=dynamic basis=%s $end\n" % field +
                      text("water_dimer.mol") + "$dynamic t=1 dt=0.05 nt=5 e=0.002 $end\n",
                      "dynamics")
    c.contains(r, "\n\n Dynamics:\n e=0.01200000,0.01200000,0.01200000\n t=       1.0,       0.0\n"
               " dt=0.050000 Nt=21,5 r=%8.6f\n" % ((300 * 6) ** (1 / 3) + 10))
    steps = [l for l in r.lines if re.fullmatch(
        r"t= *-?\d+\.\d{5} E= *-?\d+\.\d{10} U= *-?\d+\.\d{10} T= *-?\d+\.\d{10} s= *\d+\.\d{8}", l)]
    c.check(len(steps) == 20, "20 step lines (%d)" % len(steps), r)
    after = r.stdout[r.stdout.find(" Dynamics:"):]
    c.check(after.count("Atomic Coordinates") == 4, "a coordinate block after every 5th line", r)
    c.check(steps and float(steps[0].split("T=")[1].split()[0]) == 0.012,
            "the first line carries T = e0 N", r)

if e2e.part("stops"):
    mol = text("water_dimer.mol")
    dyn = "$control theory=mm task=dynamic basis=%s $end\n" % field + mol
    cases = [
        (dyn + "$dynamic nt=0 $end\n", "*** error in '$dynamic' : nt=0 (allowed: 1 to 2147483647)"),
        (dyn + "$dynamic dt=0 $end\n", "*** error in '$dynamic' : dt=0"),
        (dyn + "$dynamic dt=1e-300 $end\n", "below 2147483647 steps"),
        ("$control theory=mm task=energy basis=/nonexistent/ff.mm $end\n" + mol,
         "\nfile '/nonexistent/ff.mm'?\n"),
        ("$control theory=mm task=energy basis=%s $end\n" % field + mol.replace("type=OW k=5",
                                                                                 "type=OX k=5"),
         "'OX'\n"),
        ("$control theory=mm task=energy $end\n" + mol + "$mmdata\ntype\n OW HW\natom\n",
         "the file ends before \"$end\""),
    ]
    for text_in, message in cases:
        for nodes in (1, 3):
            r = e2e.run(text_in, nodes=nodes)
            c.check(r.returncode not in (0, None) and r.returncode > 0,
                    "stop with an exit code on %d processes: %r" % (nodes, message), r)
            c.contains(r, message)

c.finish()
