"""Processors held against processes run, per end-to-end entry.

Run the entries with MOLVANE_E2E_TRACE set to a directory (every e2e.run then leaves a line per
run in <script>.<part>.trace there), then

    python3 tests/tools/e2e_slots.py BUILD TRACE_DIR

prints per entry the processors it holds (PROCESSORS of its CTest entry), its wall time, the
most processes its runs had at once, their mean over the wall time, and the processor-seconds
held with no process of a run on them, largest first: an entry whose runs use fewer processes
than it holds keeps them from the others (molvane_e2e's ONE and TWO), one whose runs exceed it
puts more processes than cores on the machine."""

import glob
import json
import os
import subprocess
import sys


def main():
    build, folder = sys.argv[1], sys.argv[2]
    listing = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                                        capture_output=True, text=True, check=True).stdout)
    held = {t["name"]: next((p["value"] for p in t.get("properties", [])
                             if p["name"] == "PROCESSORS"), 1) for t in listing["tests"]}
    rows = []
    for path in glob.glob(os.path.join(folder, "*.trace")):
        name = "e2e." + os.path.basename(path)[:-len(".trace")]
        with open(path) as f:
            lines = f.read().split("\n")
        wall = float(lines[0].split()[1])
        runs = [tuple(float(x) for x in line.split()) for line in lines[1:] if line.strip()]
        h = held.get(name, 1)
        events = sorted([(s, n) for s, _, n in runs] + [(e, -n) for _, e, n in runs])
        peak = now = 0
        last = covered = 0.0
        for t, n in events:
            covered += min(now, h) * (t - last)
            last = t
            now += n
            peak = max(peak, now)
        used = sum((e - s) * n for s, e, n in runs)
        idle = h * wall - covered
        rows.append((idle, name, h, wall, peak, used / wall if wall else 0.0))
    print("%-44s %4s %7s %4s %5s %9s" % ("entry", "held", "wall", "peak", "mean", "unused"))
    for idle, name, h, wall, peak, mean in sorted(rows, reverse=True):
        print("%-44s %4d %7.1f %4d %5.2f %9.1f" % (name, h, wall, peak, mean, idle))
    print("processor-seconds held %.0f, unused %.0f" % (sum(r[2] * r[3] for r in rows),
                                                        sum(r[0] for r in rows)))


main()
