"""A unit test whose fatal stop is taken by one node of three ends the whole run.

Runs the faulty tests of node_stops.cpp under the launcher: an unexpected stop on node 0 or
node 1 ends every process at once with the stop's message and the test's name; a stop the test
expects but only one node takes ends the run after the wait at the end of the test; the sound
test passes. On one process a failed test does not end the run.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--mpiexec", required=True)
parser.add_argument("--program", required=True)
args = parser.parse_args()

failures = []


def run(test, nodes, stopping_node=0, wait=None, limit=90):
    """Exit code, standard output and error, and seconds of the run; None when it had to be
    killed after `limit` seconds."""
    env = dict(os.environ, MOLVANE_STOPPING_NODE=str(stopping_node))
    if wait is not None:
        env["MOLVANE_TEST_STOP_WAIT"] = str(wait)
    cmd = [args.mpiexec, "-n", str(nodes), args.program, "--gtest_filter=NodeStops." + test]
    start = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        return None
    return p.returncode, out, err, time.monotonic() - start


def check(ok, what, result):
    if not ok:
        failures.append(what)
        print("FAILED: %s" % what)
        if result:
            print("exit code %d after %.1f s\n--- stdout\n%s--- stderr\n%s" %
                  (result[0], result[3], result[1], result[2]))


for node in (0, 1):
    name = "UnexpectedStopOnOneNode"
    r = run(name, 3, node)
    check(r is not None, "node %d: the run ends" % node, r)
    if r:
        code, out, err, seconds = r
        check(code != 0, "node %d: non-zero exit" % node, r)
        check("\n%d: size('T')=16 (8)\n" % node in out, "node %d: the stop's message" % node, r)
        check("[node %d] NodeStops.%s: a fatal stop left the test" % (node, name) in err,
              "node %d: the node and the test named" % node, r)
        check(seconds < 30, "node %d: the run ends promptly (%.1f s)" % (node, seconds), r)

name = "ExpectedStopOnOneNode"
r = run(name, 3, 1, wait=2)
check(r is not None, "expected stop on one node: the run ends", r)
if r:
    code, out, err, seconds = r
    check(code != 0, "expected stop on one node: non-zero exit", r)
    check("[node 1] NodeStops.%s: this node took a fatal stop and the other nodes have not come "
          "to the end of the test within 2 s: the run ends" % name in err,
          "expected stop on one node: the node and the test named", r)
    check(seconds < 30, "expected stop on one node: the run ends promptly (%.1f s)" % seconds, r)

r = run("StopOnEveryNode", 3, 2)
check(r is not None and r[0] == 0, "a stop on every node passes", r)

r = run("*", 1)
check(r is not None and r[0] != 0, "one process: the unexpected stop fails", r)
if r:
    check("[       OK ] NodeStops.StopOnEveryNode" in r[1], "one process: the run goes on", r)

if failures:
    sys.exit(1)
print("all checks passed")
