"""Theories OSDFT (open-shell singlet, energy and gradient) and DFCIS (CIS-DFT excited states)
end to end, PBE/def2-SVP.

Parts:
  ethylene  twisted ethylene, task=gradient on 1, 2 and 3 processes: the same report (iteration
            table, " converged!", energy terms, gradient timers, "eng>" block); the line formats,
            the first change 0, steps at most 0.25; the saved orbitals read back give a converged
            start of two lines; iterations=2 gives two lines
  fd        the analytic gradient against central differences of the energy (step 1e-3 bohr,
            $scf convergence=1e-8 $end), tolerance 1e-5 Eh/bohr
  degenerate square cyclobutadiene (degenerate orbitals split over the closed, open and virtual
            sets; its start is a saddle) on 1, 2 and 3 processes: it converges, to the same
            energy, and its final energy is not above the lowest energy a pass reached (a quasi-Newton
            history kept over a rise of the energy once led it uphill to a higher stationary
            point)
  limit     H2 at 10 Angstrom (no closed orbital): E(OSDFT) = 2 E(H), the H atom by the
            unrestricted Kohn-Sham SCF with the fitted exchange-correlation of the model, to 1e-6
  saddle    the same H2 from the restricted guess (the delocalised sigma pair, a saddle point
            with no gradient out of it) on 1, 2 and 3 processes: the saddle is found and left,
            and the run converges to 2 E(H) as well
  dfcis     water state=1,3 on 1, 2 and 3 processes: the same report, the tables, the iteration
            and state lines, the states in ascending order;
  dfcis_limits  iterations=1 takes no step; more states than pairs are reduced
  pairs     N2 state=1,3 on 1, 2 and 3 processes: the third state is one of a degenerate
            pi -> pi* pair whose partner lies beyond the three smallest gaps; the whole group
            of equal gaps is optimised and the third state lies below the higher state that
            three vectors alone once settled on; the same states on every process count,
            whose SCF leaves the degenerate orbitals turned differently
  refusals  the inputs the models cannot run, each with its message and a clean stop
"""

import os
import re
import tempfile

import e2e

c = e2e.Checker()
basis_dir = os.path.join(e2e.args().source, "data", "basis")
bohr = 0.529177249  # Angstrom per bohr, as the program reads coordinates

# Ethylene twisted by about 90 degrees about the C=C axis and slightly distorted (Angstrom): at
# the symmetric structure degenerate orbitals make the semicanonical vectors, and so the path of
# the iterations (not its end), depend on the rounding of the process count.
ethylene = [(6, 0.0, 0.0, 0.705), (6, 0.0, 0.02, -0.712),
            (1, 0.93, 0.0, 1.27), (1, -0.92, 0.05, 1.28),
            (1, 0.1, 0.93, -1.27), (1, -0.08, -0.94, -1.26)]
water = [(8, 0.0, 0.0, 0.117790), (1, 0.0, 0.755453, -0.471161), (1, 0.0, -0.755453, -0.471161)]
pbe = "$dft functional=pbe $end\n"

ITER = re.compile(r"^ +\d+ +-?\d+\.\d{10} +-?\d+\.\d{10} +\d+\.\d{8} +\d+\.\d{8} +\d+\.\d$")


def text(atoms, control, groups="", header=""):
    return ("$control basis=def2-svp.in %s $end\n" % control + groups + "$molecule%s\n cartesian\n"
            % header + "".join("  %d %.10f %.10f %.10f\n" % a for a in atoms) + "$end\n")


def run(atoms, control, groups="", nodes=1, header="", cwd=None):
    return e2e.run(text(atoms, control, groups, header), nodes=nodes, env={"basis": basis_dir},
                   cwd=cwd, timeout=900)


def table(r):
    """The iteration lines of the open-shell singlet model as (it, E, dE, gmax, step)."""
    at = e2e.index(r.lines, lambda l: l == " Open-Shell Singlet Density Functional Model:")
    rows = []
    if at < 0:
        return rows
    head = e2e.index(r.lines, lambda l: l.startswith(" it."), at)
    for l in r.lines[head + 1:]:
        if l.startswith(" Grid:") or l.startswith(" saddle point:"):
            continue
        if not ITER.match(l):
            break
        v = l.split()
        rows.append((int(v[0]), float(v[1]), float(v[2]), float(v[3]), float(v[4])))
    return rows


def check_table(r, what):
    rows = table(r)
    c.check(len(rows) >= 2 and rows[0][2] == 0.0 and all(x[4] <= 0.25 for x in rows),
            what + ": the iteration lines (first change 0, steps at most 0.25)", r)
    c.has_line(r, " it.       energy         change         gradient     change       time",
               what + ": the column header")
    return rows


if e2e.part("ethylene"):
    work = tempfile.mkdtemp(prefix="molvane-osdft-")
    reports = []
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(lambda nodes: run(
            ethylene, "task=gradient theory=osdft save=orb.sav", pbe, nodes,
            cwd=work if nodes == 1 else None))):
        c.check(r.returncode == 0, "ethylene on %d: exit 0" % nodes, r)
        rows = check_table(r, "ethylene on %d" % nodes)
        c.has_line(r, " converged!", "ethylene on %d: converged" % nodes)
        end = e2e.index(r.lines, lambda l: l == " converged!")
        timers = [e2e.index(r.lines, lambda l, t=t: l.startswith(" time: " + t), max(end, 0))
                  for t in ("One-Electron Gradient", "Coulomb-type Gradient",
                            "Ex. - Corr.  Gradient")]
        block = e2e.index(r.lines, lambda l: l == "eng>$Energy")
        c.check(end > 0 and all(t > end for t in timers) and timers == sorted(timers) and
                block > timers[-1], "ethylene on %d: the gradient timers before eng>" % nodes, r)
        g = e2e.eng_gradient(r)
        c.check(len(g) == 6 and all(abs(sum(x[d] for x in g)) < 1e-9 for d in range(3)),
                "ethylene on %d: six gradient rows summing to zero" % nodes, r)
        E = e2e.eng_energy(r)
        c.check(rows and E is not None and abs(E - rows[-1][1]) < 1e-9,
                "ethylene on %d: eng> E is the last pass's energy" % nodes, r)
        reports.append((rows, g))
    # The same passes, energies to 1e-10 (the last printed digit) and gradients to 1e-9.
    for nodes, (rows, g) in zip((2, 3), reports[1:]):
        same = len(rows) == len(reports[0][0]) and len(g) == len(reports[0][1]) and all(
            abs(x[1] - y[1]) <= 1.5e-10 for x, y in zip(rows, reports[0][0])) and all(
            abs(a - b) <= 1e-9 for u, v in zip(g, reports[0][1]) for a, b in zip(u, v))
        c.check(same, "ethylene: the passes and the gradient on %d processes as on 1" % nodes)

    # The saved orbitals read back: a converged start gives its pass and the final one. The grid
    # is adapted anew to the read orbitals, which moves the energy by some 1e-6 and leaves a
    # gradient of some 5e-6: the start converges at 1e-5.
    r = run(ethylene, "task=energy theory=osdft save=orb.sav",
            pbe + "$guess read=1 $end\n$scf convergence=1e-5 $end\n", cwd=work)
    rows = check_table(r, "converged start")
    c.check(len(rows) == 2 and rows[0][3] <= 1e-5 and " converged!" in r.lines and
            abs(rows[1][1] - reports[0][0][-1][1]) < 1e-5, "converged start: two lines", r)

    # One iteration evaluates the guess and takes no step: the orbitals it saves are those it
    # evaluated, so reading them back gives the same energy (the re-adapted grid aside).
    single = tempfile.mkdtemp(prefix="molvane-osdft-")
    first = run(ethylene, "task=energy theory=osdft save=one.sav",
                pbe + "$scf iterations=1 $end\n", cwd=single)
    again = run(ethylene, "task=energy theory=osdft save=one.sav",
                pbe + "$guess read=1 $end\n$scf iterations=1 $end\n", cwd=single)
    rows, back = table(first), table(again)
    c.check(first.returncode == 0 and len(rows) == 1 and " no convergence!" in first.lines,
            "iterations=1: one line", first)
    c.check(len(back) == 1 and rows and abs(back[0][1] - rows[0][1]) < 1e-5,
            "iterations=1: the saved orbitals are the evaluated ones", again)

    # Two iterations give two lines whatever the gradient.
    r = run(ethylene, "task=energy theory=osdft", pbe + "$scf iterations=2 $end\n")
    rows = check_table(r, "iterations=2")
    c.check(len(rows) == 2 and " no convergence!" in r.lines, "iterations=2: two lines", r)

if e2e.part("fd"):
    from concurrent.futures import ThreadPoolExecutor
    groups = pbe + "$scf convergence=1e-8 $end\n"
    coordinates = [(0, 2), (2, 0), (4, 1)]
    h = 1e-3
    jobs = []
    for a, k in coordinates:
        for s in (1, -1):
            moved = [list(x) for x in ethylene]
            moved[a][1 + k] += s * h * bohr
            jobs.append([tuple(x) for x in moved])
    with ThreadPoolExecutor(3) as pool:
        base = pool.submit(run, ethylene, "task=gradient theory=osdft", groups)
        energies = list(pool.map(
            lambda m: e2e.eng_energy(run(m, "task=energy theory=osdft", groups)), jobs))
        r = base.result()
    g = e2e.eng_gradient(r)
    c.check(r.returncode == 0 and len(g) == 6, "fd: the gradient run", r)
    for i, (a, k) in enumerate(coordinates):
        ep, em = energies[2 * i], energies[2 * i + 1]
        d = (ep - em) / (2 * h) if None not in (ep, em) else None
        c.check(d is not None and g and abs(g[a][k] - d) <= 1e-5,
                "fd: atom %d direction %d analytic %r against differences %r" %
                (a + 1, k, g[a][k] if g else None, d))

if e2e.part("degenerate"):
    a, h = 0.715, 1.475
    square = [(6, a, a, 0.0), (6, -a, a, 0.0), (6, -a, -a, 0.0), (6, a, -a, 0.0),
              (1, h, h, 0.0), (1, -h, h, 0.0), (1, -h, -h, 0.0), (1, h, -h, 0.0)]
    runs = []
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(
            lambda nodes: run(square, "task=energy theory=osdft", pbe, nodes))):
        rows = check_table(r, "cyclobutadiene on %d" % nodes)
        c.check(r.returncode == 0 and " converged!" in r.lines and
                rows[-1][1] <= min(x[1] for x in rows) + 1e-10,
                "cyclobutadiene on %d: converged, not above the lowest energy reached" % nodes, r)
        runs.append(rows)
    # The exactly degenerate orbitals make the semicanonical vectors of pass 0, and so the path,
    # depend on the rounding of the process count; the end does not.
    for nodes, rows in zip((2, 3), runs[1:]):
        c.check(rows and runs[0] and abs(rows[-1][1] - runs[0][-1][1]) <= 1.5e-10,
                "cyclobutadiene: the final energy on %d processes as on 1" % nodes)

if e2e.part("limit"):
    h2 = [(1, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 10.0)]
    # Unrestricted, so that the guess may mix the frontier pair: that breaks the symmetry of the
    # open orbitals, which otherwise stay at the delocalised saddle point (E = -0.835).
    r = run(h2, "task=energy theory=osdft", pbe + "$guess mix=1 $end\n$scf restrict=0 $end\n")
    rows = check_table(r, "H2 at 10 A")
    E = e2e.eng_energy(r)
    atom = run([(1, 0.0, 0.0, 0.0)], "task=energy theory=dft", pbe + "$scf fitxc=1 $end\n",
               header="\n mult=2")
    c.check(atom.returncode == 0, "H atom: exit 0", atom)
    Eh = e2e.eng_energy(atom)
    c.check(E is not None and Eh is not None and abs(E - 2 * Eh) < 1e-6,
            "H2 at 10 A: E(OSDFT) %r = 2 E(H) %r" % (E, Eh), r)

if e2e.part("saddle"):
    h2 = [(1, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 10.0)]
    atom = run([(1, 0.0, 0.0, 0.0)], "task=energy theory=dft", pbe + "$scf fitxc=1 $end\n",
               header="\n mult=2")
    Eh = e2e.eng_energy(atom)
    c.check(atom.returncode == 0 and Eh is not None, "H atom: exit 0", atom)
    finals = []
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(
            lambda nodes: run(h2, "task=energy theory=osdft", pbe, nodes))):
        rows = check_table(r, "H2 saddle on %d" % nodes)
        note = [l for l in r.lines if l.startswith(" saddle point:")]
        E = e2e.eng_energy(r)
        c.check(r.returncode == 0 and " converged!" in r.lines and len(note) == 1 and
                note[0].startswith(" saddle point: the open pair turned by 0.7854 rad"),
                "H2 saddle on %d: left once, converged" % nodes, r)
        c.check(E is not None and Eh is not None and abs(E - 2 * Eh) < 1e-6,
                "H2 saddle on %d: E(OSDFT) %r = 2 E(H) %r" % (nodes, E, Eh), r)
        finals.append(E)
    c.check(None not in finals and max(finals) - min(finals) <= 1e-9,
            "H2 saddle: the same energy on 1, 2 and 3 processes %r" % finals)

if e2e.part("pairs"):
    n2 = [(7, 0.0, 0.0, 0.0), (7, 0.0, 0.0, 1.0977)]
    groups = pbe + "$scf convergence=1e-6 iterations=100 $end\n"
    runs = []
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(
            lambda nodes: run(n2, "task=energy theory=dfcis fit=v state=1,3", groups, nodes))):
        states = [l for l in r.lines if l.startswith(" state ")]
        de = [float(l.split()[-1]) for l in states]
        gl = [l for l in r.lines if l.startswith(" g =")]
        norms = [float(x) for x in gl[-1].split()[2:]] if gl else []
        c.check(r.returncode == 0 and
                " states optimised: 6 (the degenerate pairs at the edge)" in r.lines and
                len(norms) == 6 and max(norms) <= 1e-6,
                "N2 on %d: six states, converged" % nodes, r)
        # The Pi_g pair at 0.32008675, then one of a pi -> pi* pair: three vectors alone once
        # settled on 0.41680894 there. Each of the pairs has a stationary point at every turn
        # about the axis but for the grid (the pi -> pi* pair within 7e-5 Eh): the start on the
        # oriented orbitals takes the one of hole and particle along the axes.
        c.check(len(de) == 3 and abs(de[0] - 0.32008675) < 2e-7 and abs(de[1] - de[0]) < 2e-8 and
                abs(de[2] - 0.36973818) < 2e-7, "N2 on %d: the three states %r" % (nodes, de), r)
        # The fifth state converges on a saddle (it falls by 0.019 Eh turned toward the sixth),
        # reported.
        note = [l for l in r.lines if l.startswith(" saddle point: state 5 falls by ")]
        c.check(len(note) == 1 and note[0].endswith(" turned by 0.7854 rad toward state 6") and
                abs(float(note[0].split()[6]) - 0.019) < 1e-3,
                "N2 on %d: the saddle of the fifth state reported" % nodes, r)
        runs.append((de, note))
    # The degenerate orbitals come out of the SCF turned differently on each process count (one,
    # two and three processes once ended at 0.36971, 0.36974 and 0.36978): the same states.
    for nodes, (de, note) in zip((2, 3), runs[1:]):
        c.check(len(de) == len(runs[0][0]) and note == runs[0][1] and
                all(abs(x - y) <= 1e-8 for x, y in zip(de, runs[0][0])),
                "N2: the states on %d processes as on 1 %r %r" % (nodes, de, runs[0][0]))

if e2e.part("dfcis"):
    groups = pbe + "$scf convergence=1e-7 $end\n"
    reports = []
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(
            lambda nodes: run(water, "task=energy theory=dfcis fit=v state=1,3", groups, nodes))):
        c.check(r.returncode == 0, "dfcis on %d: exit 0" % nodes, r)
        at = e2e.index(r.lines, lambda l: l == " CIS-DFT Model for Excited States")
        c.check(at > 0 and r.lines[at + 1] == "p:" and r.lines[at + 9] == "q:",
                "dfcis on %d: the title and the tables" % nodes, r)
        iters = [l for l in r.lines if re.match(r"^ Iteration +\d+: time = +\d+\.\d$", l)]
        E = [l for l in r.lines if l.startswith(" E =")]
        gl = [l for l in r.lines if l.startswith(" g =")]
        states = [l for l in r.lines
                  if re.match(r"^ state +\d: E = +-\d+\.\d{8}, DE = +\d\.\d{8}$", l)]
        c.check(iters and len(E) == len(iters) and len(gl) == len(iters) and len(states) == 3,
                "dfcis on %d: iteration, E, g and state lines" % nodes, r)
        for title in ("E(h):", "E(h+J):", "E(h+J+xc):"):
            c.has_line(r, title, "dfcis on %d: %s" % (nodes, title))
        for title in ("EJ:", "Ex:", "Ec:", "diis:"):
            c.check(any(l.startswith(title) for l in r.lines), "dfcis on %d: %s" % (nodes, title), r)
        norms = [float(x) for x in gl[-1].split()[2:]] if gl else []
        c.check(len(norms) == 3 and max(norms) <= 1e-6, "dfcis on %d: converged" % nodes, r)
        # Each state is the lowest orthogonal to the ones below it: water's second and third
        # states once converged in the wrong order (the second a saddle of its energy).
        de = [float(l.split()[-1]) for l in states]
        c.check(de == sorted(de), "dfcis on %d: the states in ascending order" % nodes, r)
        start = at
        # The DIIS weights of nearly dependent gradients differ in their last digits.
        own = [l for l in r.lines[start:] if not l.startswith(" time:") and
               not l.startswith(" Iteration") and not l.startswith("diis:") and "Memory" not in l]
        reports.append(own[:own.index(states[-1]) + 1] if states else own)
    c.check(reports[1] == reports[0] and reports[2] == reports[0],
            "dfcis: the same lines (but the DIIS weights) on 1, 2 and 3 processes")

# One process at a time: in `dfcis`, which holds three processors for its runs on three, the run
# of 200 states ran alone for two thirds of the entry's time.
if e2e.part("dfcis_limits"):
    groups = pbe + "$scf convergence=1e-7 $end\n"
    r = run(water, "task=energy theory=dfcis fit=v", groups + "$scf iterations=1 $end\n")
    c.check(r.returncode == 0 and sum(l.startswith(" Iteration") for l in r.lines) == 1 and
            not any(l.startswith("diis:") for l in r.lines), "dfcis iterations=1: no step", r)
    # Water in def2-SVP has 5 x 19 pairs: 200 states are reduced to 95.
    r = run(water, "task=energy theory=dfcis fit=v state=1,200",
            groups + "$scf iterations=2 $end\n")
    c.check(r.returncode == 0 and " states: 95 (the number of pairs)" in r.lines and
            "nan" not in r.stdout, "dfcis: 200 states reduced to 95", r)

if e2e.part("refusals"):
    cases = [
        (water, "theory=osdft", pbe, "", "needs as many alpha as beta electrons"),
        (water, "theory=osdft", "", "", "give $dft functional=pbe $end"),
        (water, "theory=osdft", pbe + "$scf iterations=0 $end\n", "", "at least one iteration"),
        (water, "theory=dfcis", pbe, "", "give fit=v in $control"),
        (water, "theory=dfcis fit=v", pbe, "\n charge=1 mult=2",
         "closed-shell restricted"),
        (water, "theory=dfcis fit=v task=gradient", pbe, "", "task=energy"),
    ]
    for atoms, control, groups, header, message in cases:
        if "mult" not in header and "alpha as beta" in message:
            header = "\n mult=3"
        r = run(atoms, "task=energy " + control if "task=" not in control else control, groups,
                header=header)
        c.check(r.returncode != 0 and message in r.stdout + r.stderr and
                "Open-Shell Singlet Density" not in r.stdout and "SCF Equations" not in r.stdout,
                "%s %s: refused with %r" % (control, header.strip(), message), r)

c.finish()
