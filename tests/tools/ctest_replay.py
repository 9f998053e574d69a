#!/usr/bin/python3
"""Replays CTest's scheduling of a whole-suite run with known entry times: the wall time a run
with `-j J` would take when every entry takes the seconds a log gives it, and the processors
left idle.

    tests/tools/ctest_replay.py BUILD LOG [-j J] [--cost current|rule|longest|none]

BUILD gives the entries (`ctest --show-only=json-v1`: PROCESSORS, COST, fixtures and DEPENDS);
LOG is the output of a ctest run (" 12/841 Test #34: name ....   Passed   1.23 sec" lines) whose
times stand for the entries'. The order is CTest's (3.25, no cost data yet, as on a fresh
machine): the entries that others depend on first, level by level, each level by falling COST;
whenever an entry ends, the list is walked in that order and every entry whose processors are
free and whose dependencies have ended starts (PROCESSORS above J count as J). `--cost current`
takes the COST the build gives, `rule` that of molvane_entry_order's rule as written here,
`longest` the log's seconds (longest first), `none` none (the order of definition).

Replayed on 8 processors with the times of a whole-suite run on 8 cores under load (s28, 825
of 841 entries timed, the rest taken as 1 s): the rule 3502 s with 88 % of the processors held,
longest first 3861 s (80 %), the order of definition 3694 s (83 %). Longest first lets the
entries on one or two processors take every processor freed while those on three wait for three
free at once: the entries on three then end the run, two at a time beside two idle processors.
On 2 processors the order changes nothing (9181-9182 s)."""

import argparse
import heapq
import json
import os
import re
import subprocess
import sys


def entries(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                         capture_output=True, text=True, check=True).stdout
    found = []
    for t in json.loads(out)["tests"]:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        if props.get("DISABLED"):
            continue
        found.append({"name": t["name"], "processors": int(props.get("PROCESSORS", 1)),
                      "cost": float(props.get("COST", 0.0)),
                      "depends": list(props.get("DEPENDS", [])),
                      "setup": list(props.get("FIXTURES_SETUP", [])),
                      "required": list(props.get("FIXTURES_REQUIRED", []))})
    return found


def log_times(path):
    times = {}
    line_re = re.compile(r"Test +#\d+: (\S+) \.*\**\s*(\w[\w ]*?)\s+([\d.]+) sec")
    with open(path, errors="replace") as f:
        for line in f:
            m = line_re.search(line)
            if m:
                times[m.group(1)] = float(m.group(3))
    return times


def replay(tests, seconds, jobs):
    names = [t["name"] for t in tests]
    index = {n: k for k, n in enumerate(names)}
    setups = {}
    for k, t in enumerate(tests):
        for f in t["setup"]:
            setups.setdefault(f, []).append(k)
    deps = []
    for k, t in enumerate(tests):
        d = {index[n] for n in t["depends"] if n in index}
        for f in t["required"]:
            d.update(s for s in setups.get(f, []) if s != k)
        deps.append(d)
    # CTest's levels: those others depend on go deeper; the deepest level first.
    levels, rest = [], set(range(len(tests)))
    while rest:
        needed = set()
        for k in rest:
            needed.update(deps[k])
        levels.append(rest - needed)
        rest = rest & needed
    order = []
    for level in reversed(levels):
        order += sorted(sorted(level), key=lambda k: -tests[k]["cost"])
    pending, running, done = list(order), [], set()
    free, now, busy = jobs, 0.0, 0.0
    start_of = {}
    while pending or running:
        started = []
        for k in pending:
            p = min(tests[k]["processors"], jobs)
            if p <= free and deps[k] <= done:
                free -= p
                started.append(k)
                start_of[k] = now
                heapq.heappush(running, (now + seconds(tests[k]["name"]), k))
            elif free == 0:
                break
        pending = [k for k in pending if k not in set(started)]
        if not running:
            raise SystemExit("entries wait for dependencies that never run")
        end, k = heapq.heappop(running)
        now = end
        done.add(k)
        free += min(tests[k]["processors"], jobs)
        busy += min(tests[k]["processors"], jobs) * seconds(tests[k]["name"])
        while running and running[0][0] <= now:
            end, k = heapq.heappop(running)
            done.add(k)
            free += min(tests[k]["processors"], jobs)
            busy += min(tests[k]["processors"], jobs) * seconds(tests[k]["name"])
    last = sorted(start_of, key=lambda k: -(start_of[k] + seconds(tests[k]["name"])))[:5]
    return now, busy, [(tests[k]["name"], start_of[k], seconds(tests[k]["name"])) for k in last]


def rule_costs(tests):
    """The COST of molvane_entry_order's rule: end-to-end entries 1000 on three processors and 300
    on fewer, unit entries 600 on three, 1 on two and 0 on one; the one-process entries of
    molvane_cross_run_cases 500; those registered by hand 0."""
    for t in tests:
        name, p = t["name"], t["processors"]
        if name.startswith("e2e."):
            t["cost"] = 1000.0 if p > 2 else 300.0
        elif re.search(r"\.np\d+$", name) or name == "runtime.node_stops":
            t["cost"] = 600.0 if p > 2 else (1.0 if p == 2 else 0.0)
            if name.endswith(".np1") and t["setup"] and name.count(".") == 2:
                t["cost"] = 500.0
        else:
            t["cost"] = 0.0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("log")
    p.add_argument("-j", type=int, default=8)
    p.add_argument("--cost", choices=("current", "rule", "longest", "none"), default="current")
    a = p.parse_args()
    tests = entries(a.build)
    times = log_times(a.log)
    missing = [t["name"] for t in tests if t["name"] not in times]
    if missing:
        print("%d entries without a time in the log (taken as 1 s): %s" %
              (len(missing), " ".join(missing[:5])), file=sys.stderr)
    if a.cost == "rule":
        rule_costs(tests)
    elif a.cost == "longest":
        for t in tests:
            t["cost"] = times.get(t["name"], 0.0)
    elif a.cost == "none":
        for t in tests:
            t["cost"] = 0.0
    wall, busy, last = replay(tests, lambda n: times.get(n, 1.0), a.j)
    total = sum(min(t["processors"], a.j) * times.get(t["name"], 1.0) for t in tests)
    print("replayed wall %.0f s on %d processors; processor-s held %.0f (%.0f %% of %.0f)" %
          (wall, a.j, total, 100 * total / (a.j * wall), a.j * wall))
    for name, start, sec in last:
        print("  ends last: %-50s start %7.1f  %6.1f s" % (name, start, sec))


if __name__ == "__main__":
    main()
