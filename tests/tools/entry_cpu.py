#!/usr/bin/python3
"""The processor time of CTest entries: runs the entries whose names match a regular expression
(as `ctest -R`) with their command, working directory and environment, and prints for each its
wall time and the user and system time of its whole process tree (the launcher, its proxy, the
nodes, the scripts and the programs they start: every descendant that was waited for), then the
sums. Entries run `--jobs` at a time (default 1: on a loaded machine the waiting processes of
collective runs take more processor time, so compare figures taken at one setting and load).

  tests/tools/entry_cpu.py BUILD_DIR REGEX [--jobs N] [--repeat K] [--sort] [--prefix CMD ...]

With `--repeat`, each entry runs K times and the smallest figures are printed. `--prefix` runs
each command under another (`--prefix taskset -c 0,1`, `--prefix strace -f -c -o FILE`). The
exit code is 1 when an entry failed."""

import argparse
import json
import os
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor


def entries(build, pattern):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                         capture_output=True, text=True, check=True).stdout
    found = []
    for t in json.loads(out)["tests"]:
        if not re.search(pattern, t["name"]):
            continue
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        if props.get("DISABLED"):
            continue
        found.append({"name": t["name"], "command": t["command"],
                      "cwd": props.get("WORKING_DIRECTORY", build),
                      "env": props.get("ENVIRONMENT", []),
                      "processors": props.get("PROCESSORS", 1)})
    return found


def run_once(entry, prefix):
    env = dict(os.environ)
    for item in entry["env"]:
        key, _, value = item.partition("=")
        env[key] = value
    started = time.monotonic()
    p = subprocess.Popen(prefix + entry["command"], cwd=entry["cwd"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - started
    code = os.waitstatus_to_exitcode(status)
    return code, wall, usage.ru_utime, usage.ru_stime, output


def measure(entry, prefix, repeat):
    best = None
    for _ in range(repeat):
        code, wall, user, system, output = run_once(entry, prefix)
        row = (code, wall, user, system)
        if best is None or code != 0 or user + system < best[2] + best[3]:
            best = row
        if code != 0:
            sys.stderr.write("%s failed (%d):\n%s\n" % (entry["name"], code,
                                                       output.decode(errors="replace")[-4000:]))
            break
    return best


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("regex")
    p.add_argument("--jobs", type=int, default=1)
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--sort", action="store_true", help="largest processor time first")
    p.add_argument("--prefix", nargs=argparse.REMAINDER, default=[])
    a = p.parse_args()
    chosen = entries(a.build, a.regex)
    if not chosen:
        sys.exit("no entry matches %r" % a.regex)
    with ThreadPoolExecutor(a.jobs) as pool:
        rows = list(pool.map(lambda e: (e, measure(e, a.prefix, a.repeat)), chosen))
    if a.sort:
        rows.sort(key=lambda r: -(r[1][2] + r[1][3]))
    print("%-52s %3s %8s %8s %8s %8s" % ("entry", "np", "wall s", "user s", "sys s", "cpu s"))
    total = [0.0, 0.0, 0.0]
    failed = 0
    for e, (code, wall, user, system) in rows:
        mark = "" if code == 0 else "  FAILED (%d)" % code
        failed += code != 0
        print("%-52s %3s %8.2f %8.2f %8.2f %8.2f%s" % (e["name"], e["processors"], wall, user,
                                                       system, user + system, mark))
        total[0] += wall
        total[1] += user
        total[2] += system
    print("%-52s %3s %8.2f %8.2f %8.2f %8.2f" % ("sum of %d entries" % len(rows), "", total[0],
                                                 total[1], total[2], total[1] + total[2]))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
