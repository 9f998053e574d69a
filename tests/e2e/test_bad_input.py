"""Bad input end to end: every case stops with one clear message and a
non-zero exit on 1 and 3 processes, and leaves no file and no process of the
run behind, however the run is ended."""

import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import uuid

import e2e

c = e2e.Checker()
args = e2e.args()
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
    for nodes in (1, 3):
        for text, message in stops:
            r = run(text, nodes=nodes)
            what = "%r on %d nodes" % (text[:60], nodes)
            c.check(r.returncode != 0, what + ": non-zero exit", r)
            c.check(r.stdout.count(message) == 1, what + ": one message %r" % message, r)
            c.check("signal" not in r.stdout, what + ": no signal", r)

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
    for nodes in (1, 3):
        for values, position, shown in results:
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

    # L1: a run stopped by a signal while the command runs removes both
    # exchange files and ends the command.
    for nodes in (1, 3):
        run_ = Launch(script_gradient, nodes, env={"energy": "sleep 30"})
        started = wait_until(lambda: exchange_files(run_.dir) != [], 30)
        c.check(started, "command started on %d nodes" % nodes)
        run_.p.send_signal(signal.SIGTERM)
        code, gone, left = run_.finish()
        what = "SIGTERM to the launcher during the command on %d nodes" % nodes
        # (Hydra's launcher itself exits with 0 once it was sent SIGTERM,
        # whatever the nodes returned: the node's own report is checked.)
        c.check("process 0 received signal 15" in run_.out, what + ": node 0 stopped\n" + run_.out)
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
    c.check(wait_until(lambda: exchange_files(d) != [], 30),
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
        c.check(wait_until(lambda: exchange_files(run_.dir) != [], 30), "command started")
        c.check(len(run_.processes("molvane")) == 3, "three nodes alive")
        for pid in run_.processes(os.path.basename(args.mpiexec)[:15]
                                  if victim == "mpiexec" else victim):
            os.kill(pid, signal.SIGKILL)
        code, gone, left = run_.finish()
        what = "%s killed while the command runs" % victim
        c.check(gone, what + ": no process of the run lives on: %r" % left)
        # Killed outright by the launcher, node 0 cannot remove the exchange
        # files; after its proxy's death it gets the terminate signal first.
        if victim == "hydra_pmi_proxy":
            c.check(exchange_files(run_.dir) == [], what + ": no exchange file left")
finally:
    for d in workdirs:
        shutil.rmtree(d, ignore_errors=True)

c.finish()
