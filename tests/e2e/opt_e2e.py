"""Shared pieces of the optimiser end-to-end tests: inputs, runs of one case
on 1, 2 and 3 processes with their node-0 reports compared, and readers of
the report (energy blocks, molecule groups, scan lines)."""

import concurrent.futures
import os
import re
import shutil
import sys
import tempfile

import with_numpy  # noqa: F401  (re-runs under an interpreter with numpy)
import numpy as np

import e2e

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import opt_model  # noqa: E402

ANGSTROM = opt_model.ANGSTROM
NODES = (1, 2, 3)
TIMEOUT = 240

# Lines of the report that differ between runs or process counts.
_VOLATILE = re.compile(r"^ (date:|time:|node +\d+:|parallel execution|Disk: )")


def model_command(model):
    return "%s %s %s" % (sys.executable, os.path.join(here, "opt_model.py"), model)


def molecule_group(z, x, unit="bohr"):
    """A Cartesian `molecule` group; x in bohr, written in Angstrom."""
    scale = 1.0 / ANGSTROM if unit == "bohr" else 1.0
    return "$molecule\n cartesian\n" + "".join(
        "  %d %.10f %.10f %.10f\n" % (zz, r[0] * scale, r[1] * scale, r[2] * scale)
        for zz, r in zip(z, x)) + "$end\n"


def energy_group(e, g, h):
    """A `energy` group with energy, gradient and packed Hessian."""
    n3 = len(g)
    packed = [h[r][c] for r in range(n3) for c in range(r + 1)]
    return "$energy\n e=%.15e\n g=%s\n h=%s\n$end\n" % (
        e, " ".join("%.15e" % v for v in g), " ".join("%.15e" % v for v in packed))


def inputs(task="optimize", optimize="", z=None, x=None, extra=""):
    text = "$control task=%s theory=script $end\n" % task
    if optimize is not None:
        text += "$optimize %s $end\n" % optimize
    return text + molecule_group(z, x) + extra


def report(run, stopped=False, exit_line=None):
    """The node-0 report up to the exit report (the first line that begins
    with " =====", or the line `exit_line` where the report has other such
    lines), volatile lines left out. A run that ends in the fatal stop may
    show the stop message of every node and the launcher's abort lines, in
    any order: those runs compare as sorted sets of lines, with the exchange
    file names (with the process id) made alike."""
    lines = []
    for line in run.lines:
        if line == exit_line if exit_line else line.startswith(" ====="):
            break
        if _VOLATILE.match(line):
            continue
        if stopped:
            line = re.sub(r"z\d+\.(in|out)", "z#.\\1", line)
            if not line.strip() or line.startswith("Abort(") or line in lines:
                continue
        lines.append(line)
    # The other nodes' stop messages come in where they come in.
    return sorted(lines) if stopped else lines


class Case:
    """One input run on every process count of NODES (1 unless `all_nodes`
    is false), each in a folder of its own; `run` is the one-process run.
    The reports and exit statuses must agree. The model answers in process
    (the test build of the program, e2e.run's `models`) unless `in_process`
    is false, when a Python process per evaluation answers. The other
    tasks' runners derive from it: `command` names the model command, `collect` reads a
    run's folder before it goes, `check_node` adds checks per process
    count, `exit_line` ends the report, and with `require_failure` a case
    with expect_ok false must end with a non-zero exit status."""

    prefix = "molvane-opt-"
    exit_line = None
    require_failure = False

    def __init__(self, checker, what, model, text, env=None, all_nodes=True, expect_ok=True,
                 in_process=True):
        self.what = what
        full_env = {"energy": self.command(model)}
        full_env.update(env or {})

        def one(nodes):
            work = tempfile.mkdtemp(prefix=self.prefix)
            try:
                r = e2e.run(text, nodes=nodes, env=full_env, cwd=work, timeout=TIMEOUT,
                            models=in_process)
                self.collect(nodes, work)
                return r
            finally:
                shutil.rmtree(work, ignore_errors=True)

        counts = NODES if all_nodes else (1,)
        # The process counts run side by side: each run waits on its model
        # command most of the time.
        with concurrent.futures.ThreadPoolExecutor(len(counts)) as pool:
            self.runs = dict(zip(counts, pool.map(one, counts)))
        self.run = self.runs[1]
        base = report(self.run, not expect_ok, self.exit_line)
        for nodes, r in self.runs.items():
            if nodes == 1:
                continue
            other = report(r, not expect_ok, self.exit_line)
            same = other == base
            detail = ""
            if not same:
                for a, b in zip(base, other):
                    if a != b:
                        detail = "\n first difference:\n  1: %r\n  %d: %r" % (a, nodes, b)
                        break
                else:
                    detail = "\n lengths %d and %d" % (len(base), len(other))
            checker.check(same, "%s: report on %d processes as on 1%s" % (what, nodes, detail))
            checker.check(r.returncode == self.run.returncode,
                          "%s: exit status on %d processes" % (what, nodes), r)
            self.check_node(checker, nodes, r)
        if expect_ok:
            checker.check(self.run.returncode == 0, what + ": exit 0", self.run)
        elif self.require_failure:
            checker.check(self.run.returncode != 0, what + ": non-zero exit", self.run)

    def command(self, model):
        return model_command(model)

    def collect(self, nodes, work):
        pass

    def check_node(self, checker, nodes, run):
        pass

    @property
    def text(self):
        return self.run.stdout

    @property
    def lines(self):
        return self.run.lines


def energy_blocks(run):
    """(E, gradient, has_hessian) of every "eng>" block, in order."""
    blocks = []
    current = None
    for line in run.lines:
        if not line.startswith("eng>"):
            continue
        body = line[4:]
        if body.startswith("$Energy"):
            current = {"e": None, "g": [], "h": False, "in_g": False}
            continue
        if current is None:
            continue
        if body.startswith("$end"):
            blocks.append((current["e"], np.array(current["g"]), current["h"]))
            current = None
            continue
        s = body.strip()
        if s.startswith("E="):
            current["e"] = float(s[2:])
            current["in_g"] = False
        elif s.startswith("G="):
            current["g"] += [float(v) for v in s[2:].split()]
            current["in_g"] = True
        elif s.startswith("H="):
            current["h"] = True
            current["in_g"] = False
        elif re.match(r"^[A-Za-z]+=", s):
            current["in_g"] = False
        elif current["in_g"]:
            current["g"] += [float(v) for v in s.split()]
    return blocks


def molecule_groups(run, prefix):
    """Positions (bohr, n x 3) of every Cartesian molecule group on lines
    beginning with `prefix`."""
    groups = []
    current = None
    for line in run.lines:
        if not line.startswith(prefix):
            continue
        body = line[len(prefix):].strip()
        if body.lower().startswith("$molecule"):
            current = []
        elif body.lower().startswith("$end"):
            if current is not None:
                groups.append(np.array(current) * ANGSTROM)
            current = None
        elif current is not None and body and body[0].isdigit():
            current.append([float(v) for v in body.split()[1:4]])
    return groups


def final_structure(run):
    """The converged structure (the "MOL>" group)."""
    groups = molecule_groups(run, "MOL>")
    return groups[-1] if groups else None


def superposed_deviation(x, ref):
    """Largest atom distance after the best rigid superposition (mirror
    images allowed)."""
    a = x - x.mean(axis=0)
    b = ref - ref.mean(axis=0)
    u, _, vt = np.linalg.svd(a.T @ b)
    r = u @ vt
    return np.abs(a @ r - b).max()


def bond(x, i, j):
    return np.linalg.norm(x[i] - x[j])


def angle(x, i, j, k):
    u, v = x[i] - x[j], x[k] - x[j]
    return np.degrees(np.arccos(np.dot(u, v) / (np.linalg.norm(u) * np.linalg.norm(v))))


def step_blocks(run):
    """The report split at "Geometry Optimization Step" lines: text of each
    step, the set-up first."""
    parts = run.stdout.split("\n Geometry Optimization Step ")
    return parts[1:]
