#!/usr/bin/env python3
"""Closed-shell coupled-cluster gradients: water in cc-pVTZ (N = 58) by default, every electron
correlated (psi4 1.3.2 has no frozen-core coupled-cluster gradient), theory CCSD (`--theory
ccsd4t`: psi4's CCSD(T); `--theory ccsdsd`: the excited state of CCSD from CIS root IE of
`--state IE,NE`, psi4's EOM-CCSD with one root) task GRADIENT with the AO particle ladder (`$ci
v4=0`, the default) and the stored all-virtual integrals (`$ci v4=1`; CCSDSD always stores them
and runs once) on 1, 2 and 4 processes, beside psi4 1.3.2 `gradient('ccsd')`,
`gradient('ccsd(t)')` or `gradient('eom-ccsd')` (`roots_per_irrep [1]`) on as many threads (or on
`--psi4-threads`) when /usr/bin/psi4 exists.

Printed per run of ours (wall seconds): the whole program, also its CPU seconds over all
processes (on a loaded machine those compare where wall times do not); the integral
transformation; the amplitudes ("CCSD Energy") and the multipliers ("CCSD Response"), each also
per pass (the iteration lines of the run); for CCSDSD the state's right and left solves (from
its " state=" line to the multipliers' header, less the source), the state's response source
(before the multipliers' header) and the state's part of the density (after the "CCSD D.M."
line), which have no timers of their own and are timed from the arrival of the report's lines;
the density blocks ("CCSD D.M."); the back-transformation into the Lagrangian (the first
"density matrix transformation"); the orbital relaxation (from " HF Response Contributions:" to
the line after its iterations); the derivative integrals ("Two-Electron Gradient"); "after",
everything from the end of the multipliers to the exit report (densities, back-transformations,
relaxation, one- and two-electron gradient); for CCSD4T the triples step ("vvvvooo terms",
energy and the density's records) in wall and node 0's CPU seconds; the energy against psi4's of
the same invocation.

Printed per psi4 run: its wall and CPU seconds and the wall time of each coupled-cluster module
(psi4 1.3.2 prints no start and stop stamps for them: the psi4 script wraps each module function
and notes the clock around its call; a module that runs twice, as cclambda and ccdensity do for
EOM-CCSD, shows both), "SCF" from the start of the gradient to the first module, and "rest" from
the end of the last module to the end of the gradient (the derivative integrals of Deriv). The
comparison lines then put our multipliers beside psi4's cclambda and our "after" beside psi4's
ccdensity + rest; for CCSDSD also our source + state density beside psi4's ccdensity.

Usage: bench/bench_cc_gradient.py BUILD_DIR [--nodes 1,2,4] [--v4 0,1] [--basis cc-pvtz]
                                  [--molecule h2o] [--theory ccsd] [--state 1,3]
                                  [--psi4-threads T,...] [--no-psi4]"""

import argparse
import ast
import os
import re
import tempfile
import time

import bench_runs
from bench_runs import molvane_input

TIMERS = ("integral transformation", "CCSD Energy", "CCSD Response", "CCSD D.M.",
          "density matrix transformation", "Two-Electron Gradient", "vvvvooo terms")
PSI4_METHOD = {"ccsd": "ccsd", "ccsd4t": "ccsd(t)", "ccsdsd": "eom-ccsd"}


def first(lines, test, start=0):
    """The index of the first of `lines` ((seconds, text) pairs) from `start` whose text passes
    `test`, or None."""
    return next((i for i in range(start, len(lines)) if test(lines[i][1])), None)


def last_before(lines, i):
    """The index of the last non-empty line before index i, or None."""
    return next((k for k in range(i - 1, -1, -1) if lines[k][1].strip()), None)


def next_after(lines, i, skip=lambda text: False):
    """The index of the first non-empty line after index i that `skip` does not pass, or
    None."""
    return first(lines, lambda text: text.strip() != "" and not skip(text), i + 1)


def span(lines, i, k):
    """Seconds from the arrival of line i to that of line k (None where either is missing)."""
    return lines[k][0] - lines[i][0] if i is not None and k is not None else None


def stamps(lines, wall):
    """Our steps timed from the arrival of the report's lines (see the docstring)."""
    out = {}
    resp = first(lines, lambda l: l.startswith(" time: CCSD Response"))
    if resp is None:
        return out
    end = first(lines, lambda l: l.startswith(" ======"), resp)
    out["after"] = (lines[end][0] if end is not None else wall) - lines[resp][0]
    hf = first(lines, lambda l: l.startswith(" HF Response Contributions:"), resp)
    if hf is not None:
        out["relax"] = span(lines, hf, next_after(lines, hf, lambda l: l.startswith(" iter.")))
    header = first(lines, lambda l: l.startswith(" E1(CCSD):"))
    state = first(lines, lambda l: l.startswith(" state="))
    if state is not None and header is not None:
        out["source"] = span(lines, last_before(lines, header), header)
        out["state"] = span(lines, state, last_before(lines, header))
        dm = first(lines, lambda l: l.startswith(" time: CCSD D.M."), resp)
        if dm is not None:
            out["state dens."] = span(lines, dm, next_after(lines, dm))
    # Passes: the CCSD lines before its timer, the E1(CCSD) lines after the multipliers' header.
    ampl = first(lines, lambda l: l.startswith(" time: CCSD Energy"))
    out["ampl. passes"] = sum(1 for s, l in lines[:ampl or 0]
                              if re.match(r" it\. *\d+: E =.*, T =", l))
    if header is not None:
        out["mult. passes"] = sum(1 for s, l in lines[header:resp]
                                  if re.match(r" it\. *\d+: G =", l))
    return out


def run_molvane(build, a, v4, nodes, work):
    control = "theory=%s task=gradient basis=%s.in" % (a.theory, a.basis)
    if a.theory == "ccsdsd":
        control += " state=%s" % a.state
    groups = "$scf convergence=1e-9 core=0 $end\n$ci v4=%d $end\n" % v4
    lines = []
    cpu = bench_runs.children_cpu()
    rc, wall = bench_runs.stream_molvane(
        build, a.molecule, molvane_input(a.molecule, control, groups), nodes, work,
        lambda line, seconds: lines.append((seconds, line.rstrip("\n"))), True)
    out = "\n".join(l for s, l in lines)
    t = bench_runs.timers(out)
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    r = {"rc": rc, "wall": wall, "cpu": bench_runs.children_cpu() - cpu,
         "timers": {c: t[c][1] for c in TIMERS if c in t},
         "cpu timers": {c: t[c][0] for c in TIMERS if c in t},
         "energy": float(energy.group(1)) if energy else float("nan")}
    r.update(stamps(lines, wall))
    return r


# psi4's coupled-cluster modules, each wrapped in the psi4 script to note its wall-clock start
# and end: psi4 1.3.2 prints start and stop stamps for the SCF and cctransort only.
PSI4_MODULES = ("cctransort", "ccenergy", "cchbar", "cceom", "cclambda", "ccdensity", "cctriples")
PSI4_CALL = """import time
_steps = []


def _timed(name, f):
    def call(*args, **kwargs):
        t = time.time()
        try:
            return f(*args, **kwargs)
        finally:
            _steps.append((name, t, time.time()))
    return call


%s
_start = time.time()
psi4.gradient("%s")
_end = time.time()
print("E= %%.12f" %% psi4.variable("CURRENT ENERGY"))
print("STEPS " + repr([("SCF", _start, _start)] + _steps + [("rest", _end, _end)]))
"""


def psi4_steps(marks):
    """psi4's steps in order, (name, wall seconds), from the marks of PSI4_CALL: "SCF" from the
    start of the gradient to the first module (the SCF and its integrals), each module call,
    "rest" from the end of the last module to the end of the gradient (Deriv's derivative
    integrals)."""
    steps = []
    for k in range(1, len(marks)):
        name, start, end = marks[k]
        if k == 1:
            steps.append(("SCF", start - marks[0][2]))
        if k + 1 < len(marks):
            steps.append((name, end - start))
        else:
            steps.append(("rest", end - marks[k - 1][2]))
    return steps


def run_psi4(a, threads, work):
    options = {"basis": a.basis, "scf_type": "pk", "reference": "rhf", "puream": True,
               "freeze_core": False, "e_convergence": 1e-10, "d_convergence": 1e-10,
               "r_convergence": 1e-9}
    if a.theory == "ccsdsd":
        # One root; the EOM residual to 1e-8: at 1e-9 psi4's Davidson stalls at about 1.1e-9 on
        # water/cc-pVDZ, slides onto a zero eigenvalue and the gradient stops.
        options.update({"roots_per_irrep": [1], "cceom__r_convergence": 1e-8})
    wraps = "\n".join("psi4.core.%s = _timed(%r, psi4.core.%s)" % (m, m, m) for m in PSI4_MODULES)
    start, cpu = time.time(), bench_runs.children_cpu()
    banners = []
    out, _ = bench_runs.run_psi4_watched(a.molecule, threads, work, "gradient", repr(options),
                                         PSI4_CALL % (wraps, PSI4_METHOD[a.theory]), [],
                                         poll=0.5, banners=banners)
    wall, cpu = time.time() - start, bench_runs.children_cpu() - cpu
    e = re.search(r"^E= (\S+)", out, re.M)
    marks = re.search(r"^STEPS (.*)$", out, re.M)
    if not e:
        print("psi4 on %d threads gave no energy after %.0f s; the end of its output:\n%s" %
              (threads, wall, "\n".join(out.splitlines()[-20:])))
    # psi4 runs its triples inside other modules' calls: they are timed from the arrival of each
    # CCTRIPLES banner in its output file to that of the next banner (or the end of the run).
    triples = sum((banners[k + 1][0] if k + 1 < len(banners) else wall) - t
                  for k, (t, m) in enumerate(banners) if m == "CCTRIPLES")
    return {"energy": float(e.group(1)) if e else float("nan"), "wall": wall, "cpu": cpu,
            "steps": psi4_steps(ast.literal_eval(marks.group(1))) if marks else [],
            "triples": triples, "banners": banners}


def psi4_sum(steps, *names):
    return sum(s for n, s in steps if n in names)


def fmt(x, width=6):
    return "%*.1f" % (width, x) if x is not None else " " * (width - 1) + "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nodes", default="1,2,4")
    ap.add_argument("--v4", default="0,1")
    ap.add_argument("--basis", default="cc-pvtz")
    ap.add_argument("--molecule", default="h2o")
    ap.add_argument("--theory", default="ccsd", choices=sorted(PSI4_METHOD))
    ap.add_argument("--state", default="1,3")
    ap.add_argument("--psi4-threads", default="")
    ap.add_argument("--no-psi4", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    threads = [int(n) for n in (a.psi4_threads or a.nodes).split(",")]
    ladders = [1] if a.theory == "ccsdsd" else [int(v) for v in a.v4.split(",")]
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    state = a.theory == "ccsdsd"
    load_before = bench_runs.load_average()
    with tempfile.TemporaryDirectory() as work:
        results = {}
        for n in nodes:
            for v4 in ladders:
                results[v4, n] = run_molvane(build, a, v4, n, work)
        if psi4:
            for n in threads:
                results["psi4", n] = run_psi4(a, n, work)
    load_after = bench_runs.load_average()
    ref = results["psi4", threads[0]]["energy"] if psi4 else float("nan")
    print("\n%s %s/%s gradient%s, every electron correlated (load average %s before, %s after)"
          % (a.molecule, a.theory.upper(), a.basis, " state=%s" % a.state if state else "",
             load_before, load_after))
    print(" v4 procs     wall      cpu transf.  ampl. /pass" + ("  state source" if state else "") +
          "  mult. /pass  dens." + (" st.dens." if state else "") +
          " back-tr.  relax  d.int.  after" + (" triples   cpu" if a.theory == "ccsd4t" else "") +
          "            energy    - psi4")
    for v4 in ladders:
        for n in nodes:
            r = results[v4, n]
            t = r["timers"]

            def per_pass(total, passes):
                return total / passes if total is not None and passes else None

            row = " %2d %5d %8.1f %8.1f %7s %6s %5s" % (
                v4, n, r["wall"], r["cpu"], fmt(t.get("integral transformation"), 7),
                fmt(t.get("CCSD Energy")),
                fmt(per_pass(t.get("CCSD Energy"), r.get("ampl. passes")), 5))
            if state:
                row += " %6s %6s" % (fmt(r.get("state")), fmt(r.get("source")))
            row += " %6s %5s %6s" % (fmt(t.get("CCSD Response")),
                                     fmt(per_pass(t.get("CCSD Response"), r.get("mult. passes")),
                                         5), fmt(t.get("CCSD D.M.")))
            if state:
                row += " %8s" % fmt(r.get("state dens."), 8)
            row += " %8s %6s %7s %6s" % (
                fmt(t.get("density matrix transformation"), 8), fmt(r.get("relax")),
                fmt(t.get("Two-Electron Gradient"), 7), fmt(r.get("after")))
            if a.theory == "ccsd4t":
                row += " %7s %5s" % (fmt(t.get("vvvvooo terms"), 7),
                                     fmt(r["cpu timers"].get("vvvvooo terms"), 5))
            row += "  %16.10f %8.1e%s" % (r["energy"], r["energy"] - ref,
                                          "" if r["rc"] == 0 else "  (exit %d)" % r["rc"])
            print(row)
    if not psi4:
        return
    method = PSI4_METHOD[a.theory]
    for n in threads:
        p = results["psi4", n]
        print(" psi4 gradient('%s') on %d threads: %.1f s (CPU %.1f s); %s" % (
            method, n, p["wall"], p["cpu"], ", ".join("%s %.1f" % s for s in p["steps"])))
    # The comparisons: on as many processes as psi4 has threads (else on the most processes).
    for n in threads:
        p = results["psi4", n]
        steps = p["steps"]
        lam = psi4_sum(steps, "cclambda")
        dens_rest = psi4_sum(steps, "ccdensity", "rest")
        ours = results[ladders[-1], n if n in nodes else nodes[-1]]
        procs = n if n in nodes else nodes[-1]
        mult = ours["timers"].get("CCSD Response")
        print(" %d processes (v4=%d) against psi4 on %d threads: multipliers %s s against "
              "cclambda %.1f s; after the multipliers %s s against ccdensity + rest %.1f s" %
              (procs, ladders[-1], n, fmt(mult, 1), lam, fmt(ours.get("after"), 1), dens_rest))
        print("   whole run %.1f s wall, %.1f CPU s (all processes) against psi4's %.1f s wall, "
              "%.1f CPU s" % (ours["wall"], ours["cpu"], p["wall"], p["cpu"]))
        if a.theory == "ccsd4t":
            print("   triples step (energy and the density's records) %s s (node 0's CPU %s s) "
                  "against psi4's triples (its CCTRIPLES banners to the next banners) %.1f s" %
                  (fmt(ours["timers"].get("vvvvooo terms"), 1),
                   fmt(ours["cpu timers"].get("vvvvooo terms"), 1), p["triples"]))
        if state:
            mine = (ours.get("source") or 0) + (ours.get("state dens.") or 0)
            print("   state source + state density %.1f s against ccdensity %.1f s" %
                  (mine, psi4_sum(steps, "ccdensity")))


if __name__ == "__main__":
    main()
