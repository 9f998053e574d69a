"""Shared pieces of the end-to-end tests: run the molvane binary on an input
and look at what it printed."""

import argparse
import os
import subprocess
import sys
import tempfile

_args = None


def args():
    global _args
    if _args is None:
        p = argparse.ArgumentParser()
        p.add_argument("--molvane", required=True)
        p.add_argument("--mpiexec", required=True)
        p.add_argument("--source", required=True)
        _args = p.parse_args()
    return _args


class Run:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.lines = stdout.splitlines()


def run(input_text=None, nodes=1, argv=None, env=None, input_name="input.inp", cwd=None,
        timeout=300):
    """Runs molvane on `input_text` (written to a file) with `nodes` processes."""
    a = args()
    workdir = cwd or tempfile.mkdtemp(prefix="molvane-e2e-")
    if argv is None:
        path = os.path.join(workdir, input_name)
        with open(path, "w") as f:
            f.write(input_text)
        argv = [path]
    full_env = dict(os.environ)
    full_env.update(env or {})
    cmd = [a.mpiexec, "-n", str(nodes), a.molvane] + list(argv)
    p = subprocess.run(cmd, cwd=workdir, env=full_env, capture_output=True, text=True,
                       timeout=timeout)
    return Run(p.returncode, p.stdout, p.stderr)


class Checker:
    """Collects failures so that one run reports all of them."""

    def __init__(self):
        self.failures = []
        self.count = 0

    def check(self, condition, what, run=None):
        self.count += 1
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
        for f in self.failures:
            print("FAILED:", f)
        passed = self.count - len(self.failures)
        print("%d passed, %d failed" % (passed, len(self.failures)))
        sys.exit(1 if self.failures else 0)
