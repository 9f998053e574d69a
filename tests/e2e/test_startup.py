"""Start-up, system options, the exit report and input errors, end to end."""

import os
import re
import tempfile

import e2e

# What the launcher does is part of what these checks are about: every run goes through it.
e2e.always_launch = True

c = e2e.Checker()

# A run that only sets up: the external-program theory reads no basis set and
# a task that matches nothing ends after the set-up.
setup_only = ("\n$control task=setup theory=script $end\n"
              "$molecule\n cartesian\n 1 0 0 0\n 1 0 0 0.74\n$end\n")


def exit_report_lines(r, nodes):
    c.has_line(r, " ============================================================")
    c.check(sum(l.startswith(" Memory used = ") for l in r.lines) == nodes, "memory lines", r)
    c.check(sum(l.startswith("  Disk  used = ") for l in r.lines) == nodes, "disk lines", r)
    c.check(sum(l.startswith(" CPU  time =") for l in r.lines) == nodes, "cpu lines", r)
    c.check(any(re.match(r" REAL time = +[0-9.]+ sec", l) for l in r.lines), "real time", r)
    c.check(any(l.startswith(" ratio     =") for l in r.lines), "ratio", r)
    c.check(sum(l.startswith(" date: ") for l in r.lines) == 2, "two date lines", r)


# The basic run on one and three nodes.
for nodes in (1, 3):
    r = e2e.run("$system memory=64 disk=-16 $end\n" + setup_only, nodes=nodes)
    c.check(r.returncode == 0, "exit code 0 with %d nodes" % nodes, r)
    c.check(re.match(r" Molvane [0-9.]+ \(.+\)$", r.lines[0]) is not None, "product line", r)
    c.check(r.lines[1:3] != [] and r.lines[2] == "", "banner text and empty line", r)
    c.check(re.match(r" date: \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$", r.lines[3]) is not None,
            "date line", r)
    c.check(r.lines[4] == "", "empty line after the date", r)
    for k in range(nodes):
        c.check(any(re.match(r" node %2d: '.+'$" % k, l) for l in r.lines), "node %d line" % k, r)
    c.check(("\n System options:\n" in r.stdout), "system options title", r)
    c.has_line(r, " Memory: 64 (64) MB + 16 MB")
    parallel = " parallel execution on  3 processors"
    c.check((parallel in r.lines) == (nodes == 3), "parallel line", r)
    c.check(("Message passing statistics:" in r.stdout) == (nodes == 3), "statistics", r)
    if nodes == 3:
        rows = [l for l in r.lines if re.match(r" +[0-2] +\d+ +\d+ +[0-9.]+ +\d+ +\d+ +[0-9.]+$", l)]
        c.check(len(rows) == 3, "three statistics rows", r)
    exit_report_lines(r, nodes)

# One value of memory serves every node; two give node 0 and the others.
r = e2e.run("$system memory=512 disk=-200 $end" + setup_only, nodes=2)
c.has_line(r, " Memory: 512 (512) MB + 200 MB")
r = e2e.run("$system memory=512,64 $end $system disk=-1 $end" + setup_only, nodes=2)
c.has_line(r, " Memory: 512 (64) MB + 1 MB")
# Pools of 2048 MB and more are 64-bit.
r = e2e.run("$system memory=4096 disk=-1 $end" + setup_only)
c.check(r.returncode == 0, "4096 MB pool", r)
c.has_line(r, " Memory: 4096 (4096) MB + 1 MB")

# Scratch files in TMPDIR, gone after the run; the path key overrides it.
for nodes in (1, 3):
    scratch = tempfile.mkdtemp(prefix="molvane-scratch-")
    r = e2e.run("$system memory=16 disk=1 $end" + setup_only, nodes=nodes, env={"TMPDIR": scratch})
    c.check(r.returncode == 0, "disk=1 run", r)
    c.has_line(r, " Disk:   1 GB '%s'" % scratch)
    c.check(os.listdir(scratch) == [], "scratch directory empty after the run", r)
other = tempfile.mkdtemp(prefix="molvane-path-")
r = e2e.run("$system disk=2 path=%s $end" % other + setup_only, env={"TMPDIR": "/nonexistent"})
c.has_line(r, " Disk:   2 GB '%s'" % other)
c.check(os.listdir(other) == [], "path directory empty", r)

# Report files: one per node, or one for node 0.
work = tempfile.mkdtemp(prefix="molvane-out-")
with open(os.path.join(work, "in.inp"), "w") as f:
    f.write("$system disk=-1 $end" + setup_only)
r = e2e.run(argv=["in.inp", "a.out", "b.out"], nodes=2, cwd=work)
c.check(r.returncode == 0 and r.stdout == "", "two report files", r)
c.check(" node  0:" in open(os.path.join(work, "a.out")).read(), "node 0 report", r)
c.check(open(os.path.join(work, "b.out")).read() == "", "node 1 writes nothing", r)
os.remove(os.path.join(work, "a.out"))
os.remove(os.path.join(work, "b.out"))
r = e2e.run(argv=["in.inp", "a.out", "b.out"], nodes=3, cwd=work)
c.check(r.returncode == 0, "three nodes, two files", r)
c.check(" parallel execution on  3 processors" in open(os.path.join(work, "a.out")).read(),
        "node 0 writes the first file", r)
c.check(not os.path.exists(os.path.join(work, "b.out")), "second file untouched", r)

# Errors: one message, a non-zero exit, no hang.
errors = [
    ("$system memroy=64 $end", "*** error in '$system' : unknown name memroy"),
    ("$system memory=64", "*** error in '$system' : '$end' not found"),
    ("$system path=", "*** error in '$system' reading variable 'path'"),
    ("$system memory=0 $end", "*** error in '$system' : memory=0,-1 MB is out of range"),
    ("$system path=/%s $end" % ("x" * 130), "*** error in '$system' : path longer than 127"),
    ("$system disk=600 $end", "0: too many tmp files (600)"),
]
for nodes in (1, 3):
    for text, message in errors:
        r = e2e.run(text, nodes=nodes)
        c.check(r.returncode != 0, "non-zero exit for %r" % text, r)
        c.check(r.stdout.count(message) == 1, "one message %r" % message, r)

# A fatal stop after the store is open leaves no scratch file on any node.
for nodes in (1, 3):
    scratch = tempfile.mkdtemp(prefix="molvane-scratch-")
    r = e2e.run("$system disk=1 $end $control task=energy theory=script $end", nodes=nodes,
                env={"TMPDIR": scratch})
    c.check(r.returncode != 0 and " molecule?" in r.stdout, "stop without a molecule", r)
    c.check(os.listdir(scratch) == [], "scratch directory empty after a fatal stop", r)

r = e2e.run(argv=[])
c.check(r.returncode != 0 and r.stdout == "", "no input argument", r)
r = e2e.run(argv=["x"])
c.check(r.returncode != 0, "missing input file exits non-zero", r)
c.check(" Cannot open input file 'x'." in r.stderr.splitlines(), "missing input message", r)

c.finish()
