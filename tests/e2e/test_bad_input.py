"""Bad input end to end: every case stops with one clear message and a
non-zero exit on 1 and 3 processes, and leaves no file and no process of the
run behind, however the run is ended."""

import glob
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import e2e

# What the launcher does is part of what these checks are about: every run goes through it.
e2e.always_launch = True

c = e2e.Checker()
args = e2e.args()
here = os.path.dirname(os.path.abspath(__file__))
workdirs = []

# Water for the external-program theory: 10 numbers (energy and gradient).
molecule = ("$molecule\n cartesian\n 8 0 0 0.1173\n 1 0 0.7572 -0.4692\n"
            " 1 0 -0.7572 -0.4692\n$end\n")
script_setup = "$control task=setup theory=script $end\n" + molecule
script_gradient = "$control task=gradient theory=script $end\n" + molecule


def workdir():
    d = tempfile.mkdtemp(prefix="molvane-bad-")
    workdirs.append(d)
    return d


def run(text=None, nodes=1, **kw):
    kw.setdefault("cwd", workdir())
    return e2e.run(text, nodes=nodes, timeout=120, **kw)


def exchange_files(d):
    return glob.glob(os.path.join(d, "z*.in")) + glob.glob(os.path.join(d, "z*.out"))


def node0_pid(processes):
    """The node of rank 0 among (pid, name) pairs of molvane processes."""
    for pid, name in processes:
        if name != "molvane":
            continue
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                if b"PMI_RANK=0" in f.read().split(b"\0"):
                    return pid
        except OSError:
            continue
    return None


# ---- Processes of one run, found by a tag in their environment ------------

def tagged_processes(tag):
    """Live processes whose environment holds the tag: the launcher, its
    proxy, the nodes and the commands they started."""
    marker = ("MOLVANE_RUN_TAG=%s" % tag).encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
            if stat[stat.rindex(")") + 2] == "Z":
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/comm" % pid) as f:
                found.append((int(pid), f.read().strip()))
        except (OSError, ValueError):
            continue
    return found


def wait_until(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class Launch:
    """molvane started under the launcher in the background, its output
    collected while it runs."""

    def __init__(self, text, nodes, env=None):
        self.dir = workdir()
        self.tag = uuid.uuid4().hex
        with open(os.path.join(self.dir, "input.inp"), "w") as f:
            f.write(text)
        full_env = dict(os.environ)
        full_env.update(env or {})
        full_env["MOLVANE_RUN_TAG"] = self.tag
        self.p = subprocess.Popen([args.mpiexec, "-n", str(nodes), args.molvane, "input.inp"],
                                  cwd=self.dir, env=full_env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        self.out = ""
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for line in self.p.stdout:
            self.out += line

    def processes(self, comm=None):
        return [pid for pid, name in tagged_processes(self.tag) if comm in (None, name)]

    def finish(self):
        """Waits for the launcher; then nothing of the run may live on."""
        try:
            code = self.p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.p.kill()
            code = self.p.wait()
        self.reader.join()
        gone = wait_until(lambda: not self.processes(), 15)
        left = tagged_processes(self.tag)
        for pid, _ in left:  # never leave a stray process on the machine
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        return code, gone, left


try:
    if e2e.part("stops"):
        # ---- Input the reader stops on: message and exit on 1 and 3 nodes ----
        nine_digits = "9" * (1 << 20)
        stops = [
            # C2: the matrix sizes of the MULTIPLY task are 64-bit counts.
            ("$control task=multiply theory=script $end\n" + molecule +
             "$test nabc=2147483647,2147483647,2147483647 nnn=1 $end\n",
             "\n we need 9223372036854775807 bytes of memory...\n"),
            ("$control task=multiply theory=script $end\n" + molecule +
             "$test nabc=2147483647,1,1 nnn=1 $end\n", " bytes of memory...\n"),
            # C5: extreme integers are range-checked before arithmetic.
            ("$system disk=-2147483648 $end\n" + script_setup,
             "*** error in '$system' : disk=-2147483648 is out of range\n"),
            # S3: real numbers beyond the double range are refused, not infinite.
            ("$control task=setup theory=script field=0,0,1e999 $end\n" + molecule,
             "*** error in '$control' reading variable 'field'\n"),
            ("$control task=setup theory=script field=-%s $end\n" % nine_digits + molecule,
             "*** error in '$control' reading variable 'field'\n"),
            # S9: no empty directory in the scratch path list.
            ("$system disk=1 path=: $end\n" + script_setup,
             "*** error in '$system' : empty directory in path ':'\n"),
            ("$system disk=1 path=/tmp: $end\n" + script_setup,
             "*** error in '$system' : empty directory in path '/tmp:'\n"),
            ("$system disk=1 path=/tmp::/tmp $end\n" + script_setup,
             "*** error in '$system' : empty directory in path '/tmp::/tmp'\n"),
        ]
        def stopped(text, message, nodes):
            r = run(text, nodes=nodes)
            what = "%r on %d nodes" % (text[:60], nodes)
            c.check(r.returncode != 0, what + ": non-zero exit", r)
            c.check(r.stdout.count(message) == 1, what + ": one message %r" % message, r)
            c.check(not e2e.crash_signal(r.stdout), what + ": no signal", r)

        # The tables' runs three at a time: each stops while reading its input or at the
        # command's output, so that its second goes to the launcher, not to the processors.
        with ThreadPoolExecutor(3) as pool:
            list(pool.map(lambda case: stopped(*case),
                          [(text, message, nodes) for nodes in (1, 3) for text, message in stops]))

        # An empty TMPDIR is the default directory, never the root directory.
        for nodes in (1, 3):
            r = run("$system disk=1 $end\n" + script_setup, nodes=nodes, env={"TMPDIR": ""})
            c.check(r.returncode == 0, "empty TMPDIR on %d nodes: exit 0" % nodes, r)
            c.has_line(r, " Disk:   1 GB '/tmp'")

        # An endless input stops with a message instead of filling the memory.
        for nodes in (1, 3):
            r = run(argv=["/dev/zero"], nodes=nodes)
            c.check(r.returncode != 0, "/dev/zero on %d nodes: non-zero exit" % nodes, r)
            c.contains(r, "*** error in '$system' : input longer than 64 MB\n")

        # S2: the report file is never the input file, under any name.
        for nodes in (1, 3):
            for output in ("in.inp", "./in.inp", "hard.link"):
                d = workdir()
                with open(os.path.join(d, "in.inp"), "w") as f:
                    f.write(script_setup)
                os.link(os.path.join(d, "in.inp"), os.path.join(d, "hard.link"))
                r = run(argv=["in.inp", output], nodes=nodes, cwd=d)
                what = "output %r on %d nodes" % (output, nodes)
                c.check(r.returncode != 0, what + ": non-zero exit", r)
                c.check("0: output file '%s' is the input file" % output in r.stderr, what, r)
                c.check(open(os.path.join(d, "in.inp")).read() == script_setup,
                        what + ": input intact", r)

        # S6: the command's output holds finite numbers only; the message names
        # the number's place.
        results = [
            ("nan 0 0 0 0 0 0 0 0 0", 1, "nan"),
            ("-1 0 0 0 inf 0 0 0 0 0", 5, "inf"),
            ("-1 0 1e999 0 0 0 0 0 0 0", 3, "1e999"),
            ("-1 -INFINITY", 2, "-INFINITY"),
            ("-1 %s 0 0 0 0 0 0 0 0" % nine_digits, 2, "9" * 40 + "..."),
        ]
        def bad_output(values, position, shown, nodes):
            d = workdir()
            with open(os.path.join(d, "values"), "w") as f:
                f.write(values + "\n")
            r = run(script_gradient, nodes=nodes, cwd=d, env={"energy": "cat values"})
            what = "command output %r on %d nodes" % (values[:30], nodes)
            c.check(r.returncode != 0, what + ": non-zero exit", r)
            message = (r" command failed: number %d of 'z\d+\.out' is not a finite number: %s$"
                       % (position, re.escape(shown)))
            c.check(sum(re.match(message, l) is not None for l in r.lines) == 1,
                    what + ": message", r)
            c.check(exchange_files(d) == [], what + ": no exchange file left", r)

        with ThreadPoolExecutor(3) as pool:
            list(pool.map(lambda case: bad_output(*case),
                          [case + (nodes,) for nodes in (1, 3) for case in results]))

    if e2e.part("options"):
        # ---- Options of the optimiser, path, vibration and save-file groups ----
        # Each stops before any evaluation with one message naming the group,
        # the key and what is allowed; no signal, no sanitizer report, nothing
        # left in TMPDIR or beside the input.
        h2 = "$molecule\n cartesian\n 1 0 0 0\n 1 0 0 0.74\n$end\n"
        two = molecule + molecule  # two structures for the path tasks

        def script(task, groups="", structures=molecule):
            return "$control task=%s theory=script $end\n" % task + groups + structures

        def opt(task, options, structures=molecule):
            return script(task, "$optimize %s $end\n" % options, structures)

        # The energy group of H2 with a Hessian (21 values) that `h` may replace.
        def h2_energy(h="0.5 0 0 0 0 0 0 0 0 0.5 -0.5 0 0 0 0 0 0 0 0 0 0.5"):
            return "$energy e=-1 g=0 0 0 0 0 0 h=%s $end\n" % h

        sixth_mode = ("$surface nv=6 h=0.1,0.1,0.1,0.1,0.1,0.1 r=1,0,0,0,0,0, 0,1,0,0,0,0,"
                      " 0,0,1,0,0,0, 0,0,0,1,0,0, 0,0,0,0,1,0, 0,0,0,0,0,1"
                      " nx(6)=3 x(601)=-1,0,1 vx(601)=0.1,0,0.1 $end\n")
        maxint = 2147483647
        harmonic_model = "%s %s harmonic" % (sys.executable, os.path.join(here, "opt_model.py"))
        options = [
            # Counts taken at face value: allocations beyond any machine, signed
            # overflow, or runs of days.
            (opt("transit", "points=%d" % maxint, two),
             "*** error in '$optimize' : points=2147483647 (allowed: 1 to 1000 for task TRANSIT)"),
            (opt("extremal", "points=%d" % maxint),
             "*** error in '$optimize' : points=2147483647 (allowed: 1 to 10000 for task "
             "EXTREMAL)"),
            (opt("path", "points=%d" % maxint, two),
             "*** error in '$optimize' : points=2147483647 (allowed: 2 to 1000 for task PATH)"),
            (opt("irc", "points=%d" % maxint),
             "*** error in '$optimize' : points=2147483647 (allowed: 0 to 10000 for task IRC)"),
            (opt("irc4", "points=%d" % maxint),
             "*** error in '$optimize' : points=2147483647 (allowed: 0 to 10000 for task IRC4)"),
            (opt("irc", "points=100000"), "points=100000 (allowed: 0 to 10000 for task IRC)"),
            (opt("scan", "fix=1,1,2,0,0 value=0.9,1.0 points=100000"),
             "points=100000 (allowed: 1 to 1000 for task SCAN)"),
            (opt("scan", "fix=1,1,2,0,0 value=0.9,1.0 points=-1"),
             "points=-1 (allowed: 1 to 1000 for task SCAN)"),
            (script("hessian", h2_energy(), h2).replace("theory=script", "theory=script "
                                                        "derivative=numeric") +
             "$d2edr2 steps=5,2 $end\n",
             "*** error in '$d2edr2' : steps"),
            (script("anharmonic", "$surface nv=1 h=0.1 $end\n", h2),
             "*** error in '$surface' : r of mode 1 (elements 1 to 6) has the length 0"),
            # Values no step can use.
            (opt("optimize", "fix=1,1,2,0,0 value=-1"),
             "*** error in '$optimize' : value(1)=-1 (allowed: 0 < value <= 100 Angstrom for a "
             "stretch)"),
            (opt("optimize", "fix=1,1,2,0,0 value=1e308"), "value(1)=1e+308 (allowed: 0 < value"),
            (opt("optimize", "fix=2,2,1,3,0 value=100,200"),
             "value(2)=200 (allowed: 0 <= value <= 180 degrees for a bend)"),
            (opt("optimize", "fix=1,1,2,0,0 value=1,1,1"),
             "value(3)=1 (allowed: a target and a second value for each of the 1 constraints"),
            (opt("irc4", "radius=0"),
             "*** error in '$optimize' : radius(1)=0 (allowed: 0 < radius"),
            (opt("irc", "radius=-0.1"), "radius(1)=-0.1 (allowed: 0 < radius <= 10)"),
            (opt("optimize", "exact=2"), "exact=2 (allowed: 0 or 1)"),
            (opt("optimize", "tolerance=0"), "tolerance(1)=0 (allowed: 0 < tolerance <= 1)"),
            (opt("optimize", "trust=0.1,0.5"), "the minimum radius is above the maximum"),
            (opt("optimize", "steps=%d" % maxint), "steps=2147483647 (allowed: 0 to 10000)"),
            (opt("optimize", "follow=10"),
             "follow=10 (allowed: 1 to 9 (the modes of the structure))"),
            (opt("optimize", "weight=1,1e308"), "weight(2)=1e+308 (allowed: 0 < weight <= 1000)"),
            (script("hessian", h2_energy() + "$thermo temperature=1e308 $end\n", h2),
             "*** error in '$thermo' : temperature(1)=1e+308 (allowed: 0 < temperature <= "
             "100000 K)"),
            (script("hessian", h2_energy() + "$thermo sigma=1e308 $end\n", h2),
             "sigma=1e+308 (allowed: 0 < sigma <= 1000)"),
            (script("hessian", h2_energy(), h2).replace("theory=script", "theory=script "
                                                        "derivative=numeric") +
             "$d2edr2 length=1e-300 $end\n",
             "*** error in '$d2edr2' : length=1e-300 (allowed: 1e-06 <= length <= 1 bohr)"),
            (script("hessian", h2_energy(h="1e308 " + "0 " * 20), h2),
             "*** error in '$energy' : the Hessian h is beyond what the steps can use: its squares "
             "overflow (atoms 1 x and 1 x: 1e+308)"),
            (script("setup", "", molecule.replace(" cartesian", " charge=-2147483648\n cartesian")),
             " illegal charge/multiplicity"),
            (script("multiply", "$test nnn=%d $end\n" % maxint),
             "*** error in '$test' : nnn=2147483647 (allowed: 0 to 2147 (millions of multiply-adds "
             "per shape))"),
        ]

        def scratch_left(tmp, cwd, keep):
            return sorted(os.listdir(tmp)) + sorted(set(os.listdir(cwd)) - set(keep))

        def refused(text, message, nodes, env=None, prepare=None, keep=("input.inp",)):
            """One table case: the message once, a non-zero exit, no signal, no
            sanitizer report, TMPDIR and the working directory as they were."""
            d = workdir()
            if prepare:
                prepare(d)
            tmp = tempfile.mkdtemp(dir=d, prefix="tmp")
            full_env = {"TMPDIR": tmp, "energy": "false"}
            full_env.update(env or {})
            r = run(text, nodes=nodes, cwd=d, env=full_env)
            what = "%r on %d nodes" % (message[:70], nodes)
            c.check(r.returncode != 0, what + ": non-zero exit", r)
            c.check((r.stdout + r.stderr).count(message) == 1, what + ": one message", r)
            c.check(not e2e.crash_signal(r.stdout), what + ": no signal", r)
            c.check("runtime error" not in r.stderr and "Sanitizer" not in r.stderr,
                    what + ": no sanitizer report", r)
            keep = set(keep) | {os.path.basename(tmp)}
            c.check(scratch_left(tmp, d, keep) == [], what + ": no file left: %r" %
                    scratch_left(tmp, d, keep), r)
            return r

        # The orbital save file: never a FIFO (the read blocked for ever), a
        # device (renamed over: /dev/full became a regular file), a link or a
        # directory. The device is a full device of the case's own where the
        # test may make one (as root, who could replace /dev/full, were the
        # fault back), else /dev/full, whose directory the test cannot write.
        def fifo(d):
            os.mkfifo(os.path.join(d, "fifo"))

        device_dir = workdir()
        device = os.path.join(device_dir, "full")
        try:
            os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
        except OSError:
            c.check(os.geteuid() != 0, "a device of the test's own")
            device = "/dev/full"

        def link(d):
            os.symlink("elsewhere", os.path.join(d, "link"))

        saves = [
            (script("setup", "$guess read=1 $end\n").replace("theory=script",
                                                           "theory=script save=fifo"),
              "*** error in '$control' : save=fifo is a FIFO (allowed: a regular file or a new "
              "name)",
             fifo, ("input.inp", "fifo")),
            (script("setup").replace("theory=script", "theory=script save=" + device),
             "save=%s is a device" % device, None, ("input.inp",)),
            (script("setup").replace("theory=script", "theory=script save=link"),
             "save=link is a symbolic link", link, ("input.inp", "link")),
            (script("setup").replace("theory=script", "theory=script save=/tmp"),
             "save=/tmp is a directory", None, ("input.inp",)),
        ]

        for nodes in (1, 3):
            # The table's runs three at a time on either count: each stops while reading its
            # input, so that its second goes to the launcher (measured: 1.0 s on 1 process,
            # 1.5 s on 3, 0.3 s of processor time), not to the processors.
            with ThreadPoolExecutor(3) as pool:
                list(pool.map(lambda case: refused(case[0], case[1], nodes), options))
                list(pool.map(lambda case: refused(case[0], case[1], nodes, prepare=case[2],
                                                   keep=case[3]), saves))
            # A sixth mode of H2 with its points: read and checked within the
            # buffers (it read beyond them); after the Hessian from the model no
            # reference energy stops it.
            refused(script("anharmonic", sixth_mode, h2), "*** error in '$surface' : no reference "
                    "energy vo", nodes, env={"energy": harmonic_model})
            # A gradient whose squares overflow (a norm of infinity ended the
            # optimisation as converged).
            refused(script("optimize"),
                    " the gradient from theory SCRIPT is beyond what the steps can use: its "
                    "squares "
                    "overflow (atom 1 z: 1e+154)",
                    nodes, env={"energy": "echo -1 0 0 1e154 0 0 -1e154 0 0 0"})
            # A file-size limit met by the scratch store: its signal is ignored
            # and the failed write named. (MPICH's shared memory needs a few MB
            # of file at start-up; the stored integrals of six waters take more
            # than 32 MB on each of 3 nodes.)
            d = workdir()
            waters = "".join(" 8 %d 0 0.1173\n 1 %d 0.7572 -0.4692\n 1 %d -0.7572 -0.4692\n" %
                             (3 * k, 3 * k, 3 * k) for k in range(6))
            r = e2e.run("$control task=energy theory=hf basis=def2-svp.in $end\n$molecule\n"
                        " cartesian\n" + waters + "$end\n", nodes=nodes, cwd=d, timeout=120,
                        env={"basis": os.path.join(args.source, "data", "basis")},
                        preexec=lambda: resource.setrlimit(resource.RLIMIT_FSIZE,
                                                           (32 << 20, 32 << 20)))
            what = "file-size limit on %d nodes" % nodes
            c.check(r.returncode != 0, what + ": non-zero exit", r)
            c.check(not e2e.crash_signal(r.stdout), what + ": no signal", r)
            c.check(re.search(r"\d: out of disk space \(VNNNN\): writing \d+ bytes at \d+ of the "
                              r"scratch file \S+/tmp\d+\.0 failed: File too large", r.stdout)
                    is not None, what + ": message", r)

        # The same limit on one node of three (node 0, then node 1): that node alone stops, in
        # the middle of the integrals, and every node ends at once with its message.
        for stopping in (0, 1):
            d = workdir()
            with open(os.path.join(d, "input.inp"), "w") as f:
                f.write("$control task=energy theory=hf basis=def2-svp.in $end\n$molecule\n"
                        " cartesian\n" + waters + "$end\n")
            binary = [args.molvane, "input.inp"]
            limited = ["prlimit", "--fsize=%d" % (24 << 20)] + binary
            parts = [limited if k == stopping else binary for k in range(3)]
            cmd = [args.mpiexec] + [x for k, part in enumerate(parts)
                                    for x in ([":"] if k else []) + ["-n", "1"] + part]
            start = time.monotonic()
            p = subprocess.run(cmd, cwd=d, capture_output=True, text=True, timeout=120,
                               env=dict(os.environ, basis=os.path.join(args.source, "data",
                                                                       "basis")))
            r = e2e.Run(p.returncode, p.stdout, p.stderr)
            what = "file-size limit on node %d alone" % stopping
            c.check(r.returncode != 0 and time.monotonic() - start < 60, what + ": the run ends",
                    r)
            c.check(len(re.findall(r"\n%d: out of disk space \(VNNNN\): writing \d+ bytes at "
                                   r"\d+ of the scratch file" % stopping, r.stdout + r.stderr))
                    == 1, what + ": one message", r)

    if e2e.part("signals"):
        # L1: a run stopped by a signal while the command runs removes both
        # exchange files and ends the command.
        for nodes in (1, 3):
            run_ = Launch(script_gradient, nodes, env={"energy": "sleep 30"})
            started = wait_until(lambda: run_.processes("sleep") != [], 30)
            c.check(started, "command started on %d nodes" % nodes)
            run_.p.send_signal(signal.SIGTERM)
            code, gone, left = run_.finish()
            what = "SIGTERM to the launcher during the command on %d nodes" % nodes
            # (Hydra's launcher itself exits with 0 once it was sent SIGTERM,
            # whatever the nodes returned: the node's own report is checked.)
            c.check("process 0 received signal 15" in run_.out,
                    what + ": node 0 stopped\n" + run_.out)
            c.check(gone, what + ": nothing lives on: %r" % left)
            c.check(exchange_files(run_.dir) == [], what + ": no exchange file left")
        # The same run without a launcher, sent the signal once the command runs
        # (as timeout(1) would; waiting for the command keeps a loaded machine
        # from sending it before the program is up).
        d = workdir()
        with open(os.path.join(d, "input.inp"), "w") as f:
            f.write(script_gradient)
        tag = uuid.uuid4().hex
        env = dict(os.environ, energy="sleep 30", MOLVANE_RUN_TAG=tag)
        p = subprocess.Popen([args.molvane, "input.inp"], cwd=d, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        c.check(wait_until(lambda: any(n == "sleep" for _, n in tagged_processes(tag)), 30),
                "timeout without a launcher: command started")
        p.send_signal(signal.SIGTERM)
        try:
            stdout, _ = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            stdout, _ = p.communicate()
        c.check(p.returncode != 0 and "process 0 received signal 15" in stdout,
                "timeout without a launcher: stopped by the signal")
        c.check(exchange_files(d) == [], "timeout without a launcher: no exchange file left")
        c.check(wait_until(lambda: not tagged_processes(tag), 15),
                "timeout without a launcher: the command is ended")

        # H2: no node outlives its launcher. Killed outright, the launcher or
        # its proxy (the parent of the nodes) can no longer end the nodes: they
        # end themselves, during a fatal stop of node 0 (nodes 1 and 2 wait in a
        # collective step) and while node 0 runs the external command.
        for victim in ("mpiexec", "hydra_pmi_proxy"):
            run_ = Launch("$control zz44=1 $end\n", 3)
            wait_until(lambda: "unknown name zz44" in run_.out, 60)
            for pid in run_.processes(os.path.basename(args.mpiexec)[:15]
                                      if victim == "mpiexec" else victim):
                os.kill(pid, signal.SIGKILL)
            code, gone, left = run_.finish()
            what = "%s killed during a fatal stop" % victim
            c.check(code != 0, what + ": non-zero exit")
            c.check(gone, what + ": no process of the run lives on: %r" % left)

            run_ = Launch(script_gradient, 3, env={"energy": "sleep 30"})
            c.check(wait_until(lambda: run_.processes("sleep") != [], 30), "command started")
            c.check(len(run_.processes("molvane")) == 3, "three nodes alive")
            for pid in run_.processes(os.path.basename(args.mpiexec)[:15]
                                      if victim == "mpiexec" else victim):
                os.kill(pid, signal.SIGKILL)
            code, gone, left = run_.finish()
            what = "%s killed while the command runs" % victim
            c.check(gone, what + ": no process of the run lives on: %r" % left)
            # The exchange files have no names: nothing is left, however node 0
            # ended.
            c.check(exchange_files(run_.dir) == [], what + ": no exchange file left")

        # Node 0 killed outright while the command runs: its exchange files
        # vanish with it, the command ends, the run ends with a non-zero status.
        for nodes in (1, 3):
            run_ = Launch(script_gradient, nodes, env={"energy": "sleep 30"})
            c.check(wait_until(lambda: run_.processes("sleep") != [], 30), "command started")
            c.check(os.listdir(run_.dir) == ["input.inp"], "the exchange files have no names")
            victim = node0_pid(tagged_processes(run_.tag))
            c.check(victim is not None, "node 0 found")
            if victim is not None:
                os.kill(victim, signal.SIGKILL)
            code, gone, left = run_.finish()
            what = "node 0 killed while the command runs on %d nodes" % nodes
            c.check(code != 0, what + ": non-zero exit")
            c.check(gone, what + ": no process of the run lives on: %r" % left)
            c.check(os.listdir(run_.dir) == ["input.inp"], what + ": no file left: %r" %
                    os.listdir(run_.dir))
finally:
    for d in workdirs:
        shutil.rmtree(d, ignore_errors=True)

c.finish()
