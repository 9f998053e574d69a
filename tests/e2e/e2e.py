"""Shared pieces of the end-to-end tests: run the molvane binary on an input
and look at what it printed.

Every temporary file or directory of a script and of the runs it starts
lives in one directory of the script's own, removed when the script ends;
the script then fails if TMPDIR does not look as it did at its start. A
script may be split into parts (`--part NAME`, one CTest entry each) that
run side by side; without `--part` it runs all of them. With
MOLVANE_E2E_VERBOSE set, every passed check is printed too, with the figures
its message carries (measured differences from references)."""

import argparse
import atexit
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

_args = None
_tmp = None  # (TMPDIR as found, its entries at the start, the script's own directory)


def _own_tmpdir():
    global _tmp
    outer = tempfile.gettempdir()
    before = set(os.listdir(outer))
    own = tempfile.mkdtemp(prefix="molvane-e2e-")
    _tmp = (outer, before, own)
    tempfile.tempdir = own
    os.environ["TMPDIR"] = own
    atexit.register(shutil.rmtree, own, True)


# With MOLVANE_E2E_TRACE set to a directory, every run leaves its start, end and process count
# there, in <script>.<part>.trace (tests/tools/e2e_slots.py sets them against the processors the
# entries hold): [the script's start, a lock, the runs].
_trace = None


def _trace_run(started, nodes):
    if _trace is not None:
        with _trace[1]:
            _trace[2].append((started - _trace[0], time.monotonic() - _trace[0], nodes))


def _write_trace(path):
    with open(path, "w") as f:
        f.write("end %.3f\n" % (time.monotonic() - _trace[0]))
        for row in _trace[2]:
            f.write("%.3f %.3f %d\n" % row)


def args():
    global _args
    if _args is None:
        p = argparse.ArgumentParser()
        p.add_argument("--molvane", required=True)
        p.add_argument("--models", default=None)
        p.add_argument("--mpiexec", required=True)
        p.add_argument("--source", required=True)
        p.add_argument("--part", default=None)
        _args = p.parse_args()
        global _trace
        folder = os.environ.get("MOLVANE_E2E_TRACE")
        if folder:
            _trace = [time.monotonic(), threading.Lock(), []]
            name = os.path.basename(sys.argv[0])[5:-3] + ("." + _args.part if _args.part else "")
            atexit.register(_write_trace, os.path.join(folder, name + ".trace"))
        _own_tmpdir()
    return _args


def part(name):
    """Whether this run includes the part `name` of its script."""
    chosen = args().part
    return chosen is None or chosen == name


def four_column_basis_dir(name="h2o-4c.in", library="def2-svp.in"):
    """A temporary directory holding `name`: the basis file `library` of data/basis with the
    four coefficient columns of the four-component bases (tests/tools/four_column_basis.py)."""
    source = args().source
    spec = importlib.util.spec_from_file_location(
        "four_column_basis", os.path.join(source, "tests", "tools", "four_column_basis.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    directory = tempfile.mkdtemp(prefix="basis-4c-")
    with open(os.path.join(source, "data", "basis", library)) as f:
        text = module.convert(f.read())
    with open(os.path.join(directory, name), "w") as f:
        f.write(text)
    return directory


class Run:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.lines = stdout.splitlines()


def crash_signal(stdout):
    """Whether the launcher's report in `stdout` names a signal that ended a node. After an
    abort the launcher may hang up the nodes it cleans up and say so ("Hangup (signal 1)"),
    by a race between the abort's message and the node's exit: that is no crash."""
    return "signal" in stdout.replace("Hangup (signal 1)", "")


def named_sets_basis_dir(library_dir, sets, name="two.in"):
    """A temporary directory holding `name`: one basis file whose groups are the files of
    `library_dir` named in `sets` ((set name, file name) pairs) under their set names, for a
    molecule group with " set=A&B" (orbital basis A, second basis B)."""
    folder = tempfile.mkdtemp(prefix="molvane-bases-")
    groups = []
    for set_name, file_name in sets:
        with open(os.path.join(library_dir, file_name)) as f:
            text = f.read()
        start = text.index("$basis\n") + len("$basis\n")
        groups.append(" set=%s\n%s" % (set_name, text[start:text.index("$end", start)]))
    with open(os.path.join(folder, name), "w") as f:
        f.write("Basis sets %s.\n$basis\n" % ", ".join(n for n, _ in sets) + "".join(groups) +
                "$end\n")
    return folder


# Scripts that check what the launcher does (its signals, its abort lines, its start of the
# nodes) set this, so that their one-process runs go through it too.
always_launch = False


def run(input_text=None, nodes=1, argv=None, env=None, input_name="input.inp", cwd=None,
        timeout=300, models=False, preexec=None, launcher=None):
    """Runs molvane on `input_text` (written to a file) with `nodes` processes.
    With `models`, the test build of the program that answers the model
    commands of opt_model.py in process (`--models`, when given) runs
    instead: the same program, without a Python process per evaluation.
    A one-process run starts the program itself (MPI's singleton start: the
    same run without the launcher's and its proxy's start-up, a third less
    processor time for a small run) unless `launcher` is true or the script
    checks the launcher (`always_launch`); runs on more processes always
    go through the launcher."""
    a = args()
    binary = a.models if models and a.models else a.molvane
    workdir = cwd or tempfile.mkdtemp(prefix="molvane-run-")
    if argv is None:
        path = os.path.join(workdir, input_name)
        with open(path, "w") as f:
            f.write(input_text)
        argv = [path]
    full_env = dict(os.environ)
    full_env.update(env or {})
    if launcher is None:
        launcher = always_launch
    singleton = nodes == 1 and not launcher
    # MPI's topology discovery moves each process onto every core in turn to read its processor
    # registers: on a loaded machine it waits for each core. The kernel's own description of
    # the topology serves as well, without the input-output devices (PCI configuration reads),
    # as the program itself sets for a run on one machine.
    full_env.setdefault("HWLOC_COMPONENTS", "-x86,-linuxio")
    # Nor the plugins of hwloc that find nothing on one machine without accelerators (OpenGL,
    # OpenCL, PCI, libxml2). UCX's transports are chosen by UCX_TLS below (UCX_MODULES is not
    # set: the UCX installed here does not read it and warns about it on every process).
    full_env.setdefault("HWLOC_PLUGINS_BLACKLIST",
                        "hwloc_gl,hwloc_opencl,hwloc_pci,hwloc_xml_libxml")
    if nodes == 1:
        # One process talks to no other: UCX (MPI's transport) with its loop-back transport
        # alone, without probing and setting up shared memory and the network at the start
        # (about a fifth of a small run's processor time).
        full_env.setdefault("UCX_TLS", "self")
    else:
        # Processes of one machine: the loop-back and POSIX shared-memory transports, as the
        # program itself chooses, without probing the network interfaces and setting up TCP and
        # the other shared-memory transports at every start.
        full_env.setdefault("UCX_TLS", "self,posix")
    cmd = ([] if singleton else [a.mpiexec, "-n", str(nodes)]) + [binary]
    cmd += list(argv)
    # In a session of its own, as the launcher's proxy starts its nodes: the scheduler shares
    # the processors among sessions first, and a run left in the session of the script (and of
    # every other script under CTest) would get a share of that session's share.
    started = time.monotonic()
    p = subprocess.run(cmd, cwd=workdir, env=full_env, capture_output=True, text=True,
                       timeout=timeout, preexec_fn=preexec, start_new_session=singleton)
    _trace_run(started, nodes)
    return Run(p.returncode, p.stdout, p.stderr)


def run_atoms(control, atoms, groups="", nodes=1, header="", timeout=900):
    """Runs the `control` settings with def2-svp.in (the repository's basis directory) on
    `atoms` ((Z, x, y, z) in Angstrom, `header` after "$molecule"), 128 MB of memory and an
    in-memory store, with further `groups` before the molecule."""
    lines = ["$molecule%s" % header, " cartesian"] + ["  %d %.6f %.6f %.6f" % a for a in atoms]
    text = ("$system memory=128 disk=-128 $end\n$control %s basis=def2-svp.in $end\n" % control
            + groups + "\n".join(lines) + "\n$end\n")
    basis = os.path.join(args().source, "data", "basis")
    return run(text, nodes=nodes, env={"basis": basis}, timeout=timeout)


def method_block(r, method):
    """The lines of a correlated method's block: from its header " METHOD:" to the line before
    the timers or the energy block ([] without the header)."""
    start = index(r.lines, lambda l: l == " %s:" % method)
    if start < 0:
        return []
    out = []
    for line in r.lines[start:]:
        if line.startswith(" time:") or line.startswith("eng>"):
            break
        out.append(line)
    return out


# Lines of a report that follow the process count, the machine or the clock: the header's date,
# nodes and disk, the timers, the per-node counts of the stored integrals, and the exit report.
_NODE_OR_CLOCK = re.compile(
    r"^\s*(date:|parallel execution|node +\d+:|Disk|Memory|time:|CPU +time|REAL time|ratio"
    r"|Message passing|node +sent|wait:|wall seconds each node waited)|blocks, +\d+ integrals on node|^(\s+[\d.]+){7}$")
# An SCF pass line: its last column is the time.
_SCF_PASS = re.compile(r"^ +\d+ +-?\d+\.\d{10} ")


def report_lines(r):
    """The lines of a run's report that must be the same on any number of processes: all but
    those of _NODE_OR_CLOCK, the SCF pass lines without their time column and the " Iteration k"
    lines of CAS-SCF without their time."""
    out = []
    for l in r.lines:
        if _NODE_OR_CLOCK.search(l):
            continue
        if _SCF_PASS.match(l):
            l = l.rsplit(None, 1)[0]
        elif l.startswith(" Iteration ") and "time =" in l:
            l = l.split(":")[0]
        out.append(l)
    return out


def first_difference(r, other):
    """None when two runs print the same report lines (report_lines), else the first pair of
    lines that differ (None standing for a missing line)."""
    a, b = report_lines(r), report_lines(other)
    for k in range(max(len(a), len(b))):
        x = a[k] if k < len(a) else None
        y = b[k] if k < len(b) else None
        if x != y:
            return x, y
    return None


def eng_energy(r):
    """The energy of a run's energy block ("eng> E="), or None."""
    for line in r.lines:
        if line.startswith("eng> E="):
            return float(line[7:])
    return None


def eng_gradient(r):
    """The rows of the energy block's gradient: "eng> G=", then the "eng>   " lines after it."""
    rows = None
    for line in r.lines:
        if line.startswith("eng> G="):
            rows = [[float(x) for x in line[7:].split()]]
        elif rows is not None and line.startswith("eng>   "):
            rows.append([float(x) for x in line[7:].split()])
        elif rows is not None:
            break
    return rows or []


def occupations(r):
    """The numbers printed after " occupation numbers:" (rows of five), [] without the line."""
    start = index(r.lines, lambda l: l == " occupation numbers:")
    out = []
    for line in r.lines[start + 1:] if start >= 0 else []:
        try:
            out += [float(x) for x in line.split()]
        except ValueError:
            break
    return out


def report_to_occupations(r, first):
    """A correlated report without its timers: from the line `first` to the last row of the
    occupation numbers ([] without either)."""
    start = index(r.lines, lambda l: l == first)
    end = index(r.lines, lambda l: l == " occupation numbers:")
    if start < 0 or end < 0:
        return []
    end += 1 + (len(occupations(r)) + 4) // 5
    return [l for l in r.lines[start:end] if not l.startswith(" time")]


def lines_in_order(r, patterns):
    """Whether lines matching the patterns (whole lines) come in this order."""
    at = 0
    for pattern in patterns:
        found = index(r.lines, lambda l: re.fullmatch(pattern, l) is not None, at)
        if found < 0:
            return False
        at = found + 1
    return True


def energy_block_values(r, prefix="eng>"):
    """{key: values} of the last energy block with this line prefix ("eng>", "num>"): every
    number after "key=" up to the next key."""
    out, key, start = {}, None, None
    for i, line in enumerate(r.lines):
        if line.startswith(prefix + "$Energy"):
            start = i
    if start is None:
        return out
    for line in r.lines[start + 1:]:
        if line.startswith(prefix + "$end"):
            break
        body = line[len(prefix):]
        m = re.match(r"\s*([A-Za-z]+)=(.*)", body)
        if m:
            key, body = m.group(1), m.group(2)
            out[key] = []
        if key is not None:
            out[key] += [float(v) for v in body.split()]
    return out


def frequencies(r):
    """(frequency, imaginary as negative) of the vibrational summary table."""
    out = []
    for line in r.lines:
        m = re.match(r"^ \| +\d+ \| +([\d.]+)(.)\|", line)
        if m:
            out.append(-float(m.group(1)) if m.group(2) == "i" else float(m.group(1)))
    return out


# The two-electron systems of the correlated references (tests/correlation/reference/cc_psi4.py):
# H2 at 0.74 Angstrom on z and He at the origin, [Z, x, y, z] in Angstrom.
TWO_ELECTRON = {"h2": [[1, 0.0, 0.0, 0.0], [1, 0.0, 0.0, 0.74]], "he": [[2, 0.0, 0.0, 0.0]]}


def correlated_molecule(reference, name):
    """The molecule group of H2 or He (TWO_ELECTRON, converted with the reference's
    "bohr_in_angstrom") or else of molecule `name` of the reference (reference_molecule)."""
    if name not in TWO_ELECTRON:
        return reference_molecule(reference, name)
    bohr = reference["bohr_in_angstrom"]
    lines = ["$molecule units=bohr", " cartesian"]
    lines += ["  %d %.12f %.12f %.12f" % (a[0], a[1] / bohr, a[2] / bohr, a[3] / bohr)
              for a in TWO_ELECTRON[name]]
    return "\n".join(lines) + "\n$end\n"


def reference_molecule(reference, name, shift=None):
    """The molecule group, in bohr, of molecule `name` of a reference file with
    "bohr_in_angstrom" and per molecule "multiplicity" and "atoms_angstrom" (or
    "atoms_bohr"): [Z, x, y, z] rows; `shift` = (atom, axis, step) moves one
    coordinate."""
    m = reference["molecules"][name]
    if "atoms_bohr" in m:
        atoms = [list(a) for a in m["atoms_bohr"]]
    else:
        bohr = reference["bohr_in_angstrom"]
        atoms = [[a[0]] + [x / bohr for x in a[1:]] for a in m["atoms_angstrom"]]
    if shift:
        atoms[shift[0]][1 + shift[1]] += shift[2]
    lines = ["$molecule units=bohr multiplicity=%d" % m.get("multiplicity", 1), " cartesian"]
    lines += ["  %d %.12f %.12f %.12f" % tuple(a) for a in atoms]
    return "\n".join(lines) + "\n$end\n"


def dft_reference_group(name, mult=""):
    """The molecule group (Angstrom) of molecule `name` of data/dft_energy_reference.json, whose
    atoms are [symbol, x, y, z] rows of H, C, N and O; `mult` is a line such as " mult=2\n"
    placed before "cartesian"; "ne" is a neon atom at the origin."""
    if name == "ne":
        return "$molecule\n cartesian\n 10 0.0 0.0 0.0\n$end\n"
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "data", "dft_energy_reference.json")) as f:
        atoms = json.load(f)["molecules"][name]
    numbers = {"H": 1, "C": 6, "N": 7, "O": 8}
    return "$molecule\n" + mult + " cartesian\n" + "".join(
        "  %d %s %s %s\n" % (numbers[a[0]], a[1], a[2], a[3]) for a in atoms) + "$end\n"


# Water at psi4's geometry of the reference energies (Angstrom), as a `molecule` group.
water_group = """$molecule
 cartesian
  8   0.000000  0.000000  0.117790
  1   0.000000  0.755453 -0.471161
  1   0.000000 -0.755453 -0.471161
$end
"""


def index(lines, test, start=0):
    """The first line number from `start` whose line passes `test`, or -1."""
    for i in range(start, len(lines)):
        if test(lines[i]):
            return i
    return -1


def node0_report(r, first):
    """The node-0 report from the first line starting with `first` to the exit report."""
    start = index(r.lines, lambda l: l.startswith(first))
    end = index(r.lines, lambda l: l.startswith(" Memory used"), max(start, 0))
    return r.lines[start:end] if start >= 0 and end > start else None


def same_on_nodes(c, text, what, first, **kw):
    """Runs `text` on 1, 2 and 3 processes: each exits 0 and the node-0 reports (node0_report
    from `first`) are the same; returns the one-process run."""
    runs = on_nodes(lambda n: run(text, nodes=n, **kw))
    for n, r in zip((1, 2, 3), runs):
        c.check(r.returncode == 0, "%s: exit 0 on %d processes" % (what, n), r)
    reports = [node0_report(r, first) for r in runs]
    c.check(reports[0] and reports[1] == reports[0] and reports[2] == reports[0],
            "%s: the same report on 1, 2 and 3 processes" % what, runs[2])
    return runs[0]


def on_nodes(job, counts=(1, 2, 3)):
    """job(nodes) for each process count, side by side within the processors the entry holds
    (MOLVANE_E2E_SLOTS, which molvane_e2e sets; three when run by hand): on three, the one- and
    two-process runs together, then the three-process one; one after the other on fewer. An
    entry holding three that may use two cores only (CTest gives it both, as it gives the
    three-process run) still runs the one- and two-process runs together: one after the other,
    the second core sat idle through the one-process run, and the three processes of the pair
    share two cores as those of the three-process run do (2 cores, loaded: the decane of
    test_loc_mp2.py 64 s against 74 s, ethylene's of test_osdft.py 21 s against 27 s). On one
    core, one run at a time. Returns the results in the order of `counts`."""
    slots = int(os.environ.get("MOLVANE_E2E_SLOTS", "3"))
    if entry_slots() < 2:
        slots = 1
    return side_by_side([(n, lambda n=n: job(n), []) for n in counts], slots)


def entry_slots():
    """The processes an end-to-end entry runs at once: the three its CTest entry holds, or as many
    as the cores it may use where there are fewer (processes beyond the cores wait for each
    other in every collective)."""
    return max(1, min(3, len(os.sched_getaffinity(0))))


def side_by_side(jobs, slots=None):
    """Runs `jobs`, (processes, function, after) with `after` the indices of earlier jobs whose
    results it needs, side by side within `slots` processes (default: entry_slots()); returns the
    functions' results in order. Of the jobs whose `after` have finished, the first in the list
    starts as soon as its processes are free (a job on more processes is not overtaken by later
    ones on fewer); function(*results of after)."""
    if slots is None:
        slots = entry_slots()
    results, done, started = [None] * len(jobs), [False] * len(jobs), [False] * len(jobs)
    free = [slots]
    cond = threading.Condition()
    failure = []

    def finished(k, future):
        with cond:
            if future.exception() is not None:
                failure.append(future.exception())
            else:
                results[k] = future.result()
            done[k] = True
            free[0] += min(jobs[k][0], slots)
            cond.notify_all()

    with ThreadPoolExecutor(max(1, slots)) as pool:
        with cond:
            while not all(done) and not failure:
                ready = [k for k in range(len(jobs))
                         if not started[k] and all(done[a] for a in jobs[k][2])]
                if ready and min(jobs[ready[0]][0], slots) <= free[0]:
                    k = ready[0]
                    started[k] = True
                    free[0] -= min(jobs[k][0], slots)
                    future = pool.submit(jobs[k][1], *[results[a] for a in jobs[k][2]])
                    future.add_done_callback(lambda f, k=k: finished(k, f))
                    continue
                cond.wait()
    if failure:
        raise failure[0]
    return results


def check_gradient_differences(checker, label, r, energy_at, coordinates, natoms, step,
                               tol=5e-8):
    """The analytic gradient of run r (natoms rows) against central differences of
    energy_at(shift) (shift = (atom, axis, displacement); None where a run failed) from the
    steps +-step and +-2 step (error of order step^4) along the coordinates (atom, axis), three
    runs at a time (energy_at must allow that): exit 0,
    a gradient summing to zero and every difference within tol (the printed energies, 13 digits,
    limit them to about 1.5e-8). Returns the row of a table."""
    g = eng_gradient(r)
    checker.check(r.returncode == 0 and len(g) == natoms, "%s: exit 0 and a gradient" % label, r)
    if len(g) != natoms:
        return "%-22s no gradient" % label
    checker.check(all(abs(sum(row[k] for row in g)) < 1e-9 for k in range(3)),
                  "%s: the gradient sums to zero" % label, r)
    worst = 0.0
    # The displaced runs three at a time (the processes an end-to-end entry holds).
    shifts = [(atom, axis, s * step) for atom, axis in coordinates for s in (1, -1, 2, -2)]
    with ThreadPoolExecutor(3) as pool:
        energies = list(pool.map(energy_at, shifts))
    for k, (atom, axis) in enumerate(coordinates):
        e = energies[4 * k:4 * k + 4]
        d = None if None in e else (8 * (e[0] - e[1]) - (e[2] - e[3])) / (12 * step)
        diff = abs(g[atom][axis] - d) if d is not None else 1.0
        worst = max(worst, diff)
        checker.check(diff < tol, "%s: dE/dx(%d,%d) %.9f against the difference %s" %
                      (label, atom, axis, g[atom][axis], d), r)
    return "%-22s largest difference %.1e" % (label, worst)


class Checker:
    """Collects failures so that one run reports all of them."""

    def __init__(self):
        args()
        self.failures = []
        self.count = 0

    def check(self, condition, what, run=None):
        self.count += 1
        if condition and os.environ.get("MOLVANE_E2E_VERBOSE"):
            print("ok:", what)  # the measured figures that the messages carry
        if not condition:
            detail = ""
            if run is not None:
                detail = "\n--- stdout ---\n%s\n--- stderr ---\n%s" % (run.stdout, run.stderr)
            self.failures.append(what + detail)

    def has_line(self, run, line, what=None):
        self.check(line in run.lines, what or "line %r" % line, run)

    def contains(self, run, text, what=None):
        self.check(text in run.stdout, what or "text %r" % text, run)

    def finish(self):
        if _tmp is not None:
            outer, before, own = _tmp
            shutil.rmtree(own, ignore_errors=True)
            # Under CTest TMPDIR is the script's own. Run by hand in a shared
            # one, other programs' files and other scripts' directories come
            # and go: only what a run of this script names is counted.
            left = sorted(n for n in set(os.listdir(outer)) - before
                          if n.startswith("molvane") and not n.startswith("molvane-e2e-")
                          and not n.startswith("molvane_test"))
            self.check(not left, "TMPDIR as found at the start (left: %s)" % ", ".join(left))
        for f in self.failures:
            print("FAILED:", f)
        passed = self.count - len(self.failures)
        print("%d passed, %d failed" % (passed, len(self.failures)))
        sys.exit(1 if self.failures else 0)
