"""Parameter fitting end to end (tasks MM and NDDO) and the steric probe task: the report in
order and the same on 1, 2 and 3 processes, the input cases with their messages, and the probe
lines of the steric task read back as a fit molecule's probe data with zero residuals."""

import os
import re
import tempfile

import e2e

c = e2e.Checker()
source = e2e.args().source
data = os.path.join(source, "tests", "semiempirical", "data")
field = os.path.join(data, "forcefield.mm")
nddo = os.path.join(data, "hco_scf.nddo")
work = tempfile.mkdtemp(prefix="param-fit-")

WATER = """$molecule units=bohr
 cartesian
  8  -0.030760   0.019203  -0.029939 type=OW k=2,3
  1   1.086954   1.350373   0.133005 type=HW
  1  -1.534554   0.976760  -0.161967 type=HW
$end
"""


def diagonal_hessian(n3, value=0.5):
    return ",".join(str(value if i == j else 0.0) for i in range(n3) for j in range(i + 1))


def write(name, text):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def energy_group(e, n3, gradient=None, hessian=True, extra=""):
    g = gradient or [0.01 * ((-1) ** k) * (k % 4) for k in range(n3)]
    text = "$energy e=%r d=0.1,-0.2,0.3 a=1,0,1,0,0,1 g=%s" % (e, ",".join(map(str, g)))
    if hessian:
        text += "\n h=" + diagonal_hessian(n3)
    return text + extra + "\n$end\n"


water_file = write("water.mol", WATER + energy_group(-76.9, 9) +
                   "$esp n=2 r=3,0,0,0,3,0 w=1,2 v=0.01,-0.02 $end\n")
CO = "$molecule units=bohr\n cartesian\n 6 0 0 0\n 8 0 0 2.15\n$end\n"
H2O = "$molecule units=bohr\n cartesian\n 8 0 0 0.22\n 1 0 1.43 -0.9\n 1 0 -1.43 -0.9\n$end\n"
co_file = write("co.mol", CO + energy_group(-15.6, 6))
h2o_file = write("h2o.mol", H2O + energy_group(-12.5, 9))
h_file = write("h.mol", "$molecule units=bohr mult=2\n cartesian\n 1 0 0 0\n$end\n" +
               energy_group(-0.45, 3, hessian=False))


BALANCE = re.compile(r"^ (\S+\s+t=\s*[0-9.]+ n=\s*\d+|n=\s*\d+ t=\s*[0-9.]+)$")


def report(r):
    """The node-0 report from the fit's header to the exit report, without timer lines and the
    node assignment (which depends on the number of processes)."""
    lines = e2e.node0_report(r, " --- PARAMETRIZATION ---") or []
    return [l for l in lines if not l.startswith(" time:") and not BALANCE.match(l)]


def same_on_nodes(text, what):
    runs = e2e.on_nodes(lambda n: e2e.run(text, nodes=n))
    for n, r in zip((1, 2, 3), runs):
        c.check(r.returncode == 0, "%s: exit 0 on %d processes" % (what, n), r)
    reports = [report(r) for r in runs]
    c.check(reports[0] and reports[1] == reports[0] and reports[2] == reports[0],
            "%s: the same report on 1, 2 and 3 processes" % what, runs[2])
    return runs[0]


def in_order(r, patterns, what):
    at = 0
    for p in patterns:
        k = r.stdout.find(p, at)
        c.check(k >= 0, "%s: %r in order" % (what, p), r)
        at = max(k, at)


if e2e.part("reports"):
    r = same_on_nodes("$control task=mm basis=%s $end\n"
                      "$file w=1,1,1,1,0.5,1\n water %s\n other %s w=2,1\n$end\n"
                      "$optimize iter=2 print=1\n A0(OW,HW) A1(HW) = A1(OW)\n$end\n"
                      "$reaction ( water - 0.5 other ) * 10 $end\n"
                      % (field, water_file, water_file), "force-field fit")
    in_order(r, ["\n --- PARAMETRIZATION ---", "\n 2 molecules\n",
                 " other                    %-32s N= 3 w=   2.0, 1.000, 1.000, 1.000, 0.500, 1.000"
                 % water_file, " 2 molecules\n", " %d functions\n" % (2 + 2 * (9 + 45 + 12 + 2)),
                 "\n reactions:", "\n 2 parameters\n", "   2  A1(OW)", " n= 0 t=", "\n   F=",
                 " react.    1", " fwf=", "\n iteration  0: f=", " dx=", "\n new parameters:",
                 "$mmdata"], "force-field report")
    # The seven sums add up to F.
    for k, line in enumerate(r.lines):
        if line.startswith("   F="):
            F = float(line[5:])
            fwf = next(l for l in r.lines[k:] if l.startswith(" fwf="))
            total = sum(float(x) for x in fwf[5:].split(","))
            c.check(abs(total - F) < 1e-7 * max(1, F), "fwf sums %r to F=%r" % (total, F), r)
    # A fit line without weights takes the defaults.
    c.has_line(r, " water                    %-32s N= 3 w=   1.0, 1.000, 1.000, 1.000, 0.500, 1.000"
               % water_file)

    r = same_on_nodes("$control task=nddo basis=%s $end\n"
                      "$file w=1,1,1,1,1,1\n co %s\n h2o %s\n h %s\n$end\n"
                      "$optimize iter=1\n 8h0 6ah0 = 6ah1\n$end\n" % (nddo, co_file, h2o_file, h_file),
                      "NDDO fit")
    in_order(r, ["\n 3 molecules\n", "\n 2 parameters\n", "*nddo\n", "\n   F=", " fwf=",
                 "\n iteration  0:", "\n new parameters:", "$nddo\n"], "NDDO report")
    # The open shell's polarisability reference is zeroed: its residual vanishes, the closed
    # shells' (reference 1, 0, 1, 0, 0, 1 against the standard model's zeros) does not.
    h_line = next(l for l in r.lines if l.startswith(" h                         e="))
    co_line = next(l for l in r.lines if l.startswith(" co                        e="))
    c.check(" a=0.00000000 " in h_line and " a=0.00000000 " not in co_line,
            "open-shell polarisability zeroed: %r, %r" % (h_line, co_line), r)
    # One atom needs no Hessian; the reference lines show the gradient norms.
    c.check(any(l.startswith(" h                        N= 1 E=   -0.45000000 g=0.0224")
                for l in r.lines), "one atom without a Hessian", r)

if e2e.part("cases"):
    small = write("small.mol", WATER + energy_group(-76.9, 9, gradient=[1e-4, -1e-4] + [0] * 7))
    zero_h = write("zeroh.mol", WATER + energy_group(-76.9, 9, hessian=False))
    no_steric = write("nosteric.mol", WATER + "$steric n=0 $end\n" + energy_group(-76.9, 9))
    probe = write("probe.mol", WATER + "$steric n=1 e=-1 r=0,0,5 w=1 v=0.1 g=0,0,0 $end\n")
    huge = write("huge.mol", WATER + energy_group(-76.9, 9) + "$esp n=5811 $end\n")

    def fit(task, files, names, options="iter=1", reaction="", weights="w=1,1,1,1,1,1"):
        lines = "".join(" m%d %s\n" % (k, f) for k, f in enumerate(files))
        return ("$control task=%s basis=%s $end\n$file %s\n%s$end\n$optimize %s\n %s\n$end\n%s"
                % (task, field if task == "mm" else nddo, weights, lines, options, names, reaction))

    # (input, a line or text that must appear, whether the run stops)
    cases = [
        (fit("mm", [water_file, water_file], "A1(HW)", reaction="$reaction ( m0 m1 ) $end\n"),
         "'m1'!", True),
        (fit("mm", [water_file], "A1(HW)", reaction="$reaction ( ) $end\n"), ")!", True),
        (fit("mm", [water_file], "A1(HW)", reaction="$reaction m0 ) $end\n"), "'m0'!", True),
        (fit("mm", [water_file], "A1(HW)", reaction="$reaction ( 2x m0 ) $end\n"), "'2x'!", True),
        (fit("mm", [water_file], "A1(HW)", options="iter=1 tol = 1e-3"), " 'tol'?", True),
        (fit("mm", [water_file], "= A1(HW)"), "has no name to tie to", True),
        (fit("mm", [water_file], "A0(OW,HW) A0(HW,OW)"),
         " 'A0(HW,OW)'? (the same parameter as an earlier name)", True),
        (fit("mm", [water_file], "A1(XX)"), " 'A1(XX)'?", True),
        (fit("nddo", [co_file], "8"), " '8'? (names more than one parameter)", True),
        (fit("nddo", [co_file], "8zz0"), " '8zz0'? (no such parameter)", True),
        (fit("nddo", [co_file], "h0"), " 'h0'? (an element number 1..54 comes first)", True),
        (fit("nddo", [probe], "8h0"), "probe data ($steric) are fitted with the force field only",
         True),
        (fit("mm", [zero_h], "A1(HW)"), " %s: H?" % zero_h, True),
        (fit("mm", [huge], "A1(HW)"), "$esp n=5811 (allowed: 0 to 5810 points)", True),
        (fit("mm", [water_file], "A1(HW)", weights="w=1,1"), "at least three numbers", True),
        (fit("mm", [water_file], "A1(HW)").replace(" m0 %s\n" % water_file, " m0\n"),
         "needs a label and a path", True),
        (fit("mm", [water_file], "A1(HW)").replace("$file", "$files"), "no group $file", True),
        (fit("mm", [water_file], "A1(HW)").replace("$optimize", "$optimise"),
         "no group $optimize", True),
        (fit("mm", [os.path.join(work, "missing.mol")], "A1(HW)"), "missing.mol", True),
        (fit("mm", [small], "A1(HW)"), " m0                       N= 3 E=  -76.90000000 g=0.0000",
         False),
        (fit("mm", [no_steric], "A1(HW)"), " m0                       N= 3 E=  -76.90000000 g=0.0",
         False),
        (fit("mm", [probe, water_file], "A1(HW)"),
         " m0                       N= 3 E=   -1.00000000 g=0.0000 h= 0.0000,0.0000 nr=   1", False),
        (fit("mm", [water_file], "A1(HW)", options="iter=0"), "$mmdata", False),
    ]
    # Stops on 3 processes (node 0 alone reads, the others wait: the stop must end them all),
    # the rest on one.
    for text, expected, stops in cases:
        r = e2e.run(text, nodes=3 if stops else 1)
        if stops:
            c.check(r.returncode not in (0, None) and r.returncode > 0,
                    "stop on 3 processes: %r" % expected, r)
        else:
            c.check(r.returncode == 0, "exit 0: %r" % expected, r)
        c.contains(r, expected)

if e2e.part("steric"):
    probe_mol = WATER.replace("units=bohr", "units=bohr mult=2").replace(
        "$end", "  1   0.5   0.2   4.0 type=HW\n$end")
    points = [(0.5, 0.2, 4.0), (0.0, 3.5, 1.0), (-3.0, -1.0, 2.0)]
    r = e2e.run("$control theory=mm task=energy basis=%s $end\n" % field + probe_mol)
    E0 = e2e.eng_energy(r)
    c.check(r.returncode == 0 and E0 is not None, "energy of the molecule with its probe", r)
    rs = ",".join("%r,%r,%r" % p for p in points)
    steric = "$steric n=3 e=%r r=%s w=1,1,1 $end\n" % (E0, rs)
    runs = e2e.on_nodes(lambda n: e2e.run(
        "$control theory=mm task=steric basis=%s $end\n" % field + probe_mol + steric, nodes=n))
    lines = [[l for l in run.lines if l.startswith("steric>")] for run in runs]
    for n, run in zip((1, 2, 3), runs):
        c.check(run.returncode == 0, "steric: exit 0 on %d processes" % n, run)
    c.check(len(lines[0]) == 3 and lines[1] == lines[0] and lines[2] == lines[0],
            "steric: three lines, the same on 1, 2 and 3 processes", runs[2])
    c.has_line(runs[0], " Steric: N=3 E0=%11.8f" % E0)
    c.contains(runs[0], "sum=")
    c.check(lines[0][0].startswith("steric> v(   1)= 0.000000000 g(    1)="),
            "the first point is the probe's own place: v=0", runs[0])
    # The printed lines without their prefix are the probe data of a fit molecule; the fit's
    # probe mode computes the same values: the values part of F vanishes.
    probe_file = write("probe_fit.mol", probe_mol + steric.replace(" $end", "\n" + "\n".join(
        l[len("steric>"):] for l in lines[0]) + "\n$end"))
    r = e2e.run("$control task=mm basis=%s $end\n$file w=0,0,0,0,0,1\n probe %s\n$end\n"
                "$optimize tol=100 iter=1\n A1(HW)\n$end\n" % (field, probe_file))
    c.has_line(r, "   F=0.0000000000")
    # A continued run fills from point i on; i >= n computes nothing.
    r = e2e.run("$control theory=mm task=steric basis=%s $end\n" % field + probe_mol +
                steric.replace("n=3", "n=3 i=1"))
    got = [l for l in r.lines if l.startswith("steric>")]
    c.check(got == lines[0][1:], "i=1 computes points 2 and 3 with their numbers", r)
    r = e2e.run("$control theory=mm task=steric basis=%s $end\n" % field + probe_mol +
                steric.replace("n=3", "n=3 i=3"))
    c.check(r.returncode == 0 and not any(l.startswith("steric>") for l in r.lines),
            "i >= n computes nothing", r)
    r = e2e.run("$control theory=mm task=steric basis=%s $end\n" % field + probe_mol +
                "$steric n=5811 $end\n")
    c.check(r.returncode > 0, "n above 5810 stops", r)
    c.contains(r, "n=5811")

c.finish()
