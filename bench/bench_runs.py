"""What the end-to-end benchmark scripts share: the structures of bench/data, the program run
on P processes with its wall time, and psi4 1.3.2 run on the same structure with T threads."""

import datetime
import os
import re
import resource
import shutil
import signal
import subprocess
import time

here = os.path.dirname(os.path.abspath(__file__))
numbers = {"H": 1, "C": 6, "N": 7, "O": 8}


# Structures a script builds itself (name -> atoms as atoms() returns them), found before the
# files of bench/data.
generated = {}


def atoms(name):
    """The atoms of bench/data/NAME.xyz, or of generated[NAME]: [symbol, x, y, z] (angstrom, as
    text)."""
    if name in generated:
        return generated[name]
    path = os.path.join(here, "data", name + ".xyz")
    lines = open(path).read().splitlines()
    return [l.split() for l in lines[2:2 + int(lines[0])]]


# psi4's Angstrom per bohr. The program's own constant differs in the eighth digit, which moves
# a benzene energy by 1e-8 Eh: the structures go in as bohr so that both programs see one geometry.
PSI4_BOHR = 0.52917721067


def psi4_mints_script(name, threads, memory, output, body):
    """A psi4 script that builds the MintsHelper `mints` of bench/data/NAME.xyz with cc-pVDZ
    (bohr, psi4's constant, no reorientation) on `threads` threads, then runs `body`, which
    prints "T= seconds" of its timed part."""
    geometry = "\n".join("%s %.12f %.12f %.12f" % (a[0], *(float(x) / PSI4_BOHR for x in a[1:]))
                          for a in atoms(name))
    return ("import time\nimport numpy as np\nimport psi4\n"
            'psi4.set_memory("%s")\npsi4.set_num_threads(%d)\n'
            'psi4.core.set_output_file("%s", False)\n'
            'mol = psi4.geometry("""0 1\nunits bohr\n%s\nno_reorient\nno_com\nsymmetry c1\n""")\n'
            'psi4.set_options({"basis": "cc-pvdz", "puream": True})\n'
            'wfn = psi4.core.Wavefunction.build(mol, psi4.core.get_global_option("BASIS"))\n'
            "mints = psi4.core.MintsHelper(wfn.basisset())\n"
            % (memory, threads, output, geometry)) + body


def molvane_input(name, control, groups="", molecule=""):
    """An input with the `control` group's settings, the structure (in bohr, converted with
    psi4's constant; `molecule` adds options such as "charge=1 multiplicity=2" to its group) and
    further `groups`."""
    text = "$control %s $end\n$molecule units=bohr%s\n cartesian\n" % (
        control, " " + molecule if molecule else "")
    text += "".join("  %d %.12f %.12f %.12f\n" % (numbers[a[0]], *(float(x) / PSI4_BOHR for x in a[1:]))
                    for a in atoms(name))
    return text + "$end\n" + groups


def load_average():
    """The one-minute load average, as printed beside figures taken on a shared machine."""
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def children_cpu():
    """CPU seconds (user + system) of the finished child processes so far."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_molvane(build, name, text, nodes, work, basis_dir=None):
    """Runs BUILD/molvane on `text` with `nodes` processes (single-threaded BLAS) in `work`, the
    basis files from `basis_dir` (default data/basis); returns the completed process and the
    wall seconds of the whole run (the CPU seconds of all its processes are in the process's
    attribute `cpu`)."""
    path = os.path.join(work, "%s.inp" % name)
    with open(path, "w") as f:
        f.write(text)
    env = dict(os.environ, basis=basis_dir or os.path.join(here, "..", "data", "basis"),
               OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    start, cpu = time.time(), children_cpu()
    # MPICH's launcher by name: a plain mpiexec may belong to another MPI.
    mpiexec = shutil.which("mpiexec.mpich") or "mpiexec"
    p = subprocess.run([mpiexec, "-n", str(nodes), os.path.join(build, "molvane"), path],
                       cwd=work, env=env, capture_output=True, text=True)
    p.cpu = children_cpu() - cpu
    return p, time.time() - start


_TIMER = re.compile(r"^ time: (.+?) *: +(\d+\.\d)(?: +\[[^]]*\])? +\d+\.\d% +(\d+\.\d)$", re.M)


def timers(out):
    """Per timer name of the report its (CPU, wall) seconds, from the timer's first line (the
    bracket of CPU seconds per process, printed on several processes, is skipped)."""
    found = {}
    for m in _TIMER.finditer(out):
        found.setdefault(m.group(1), (float(m.group(2)), float(m.group(3))))
    return found


def closing_timers(out):
    """Per timer name of the report its wall seconds from its last line (the closing table,
    which sums every call)."""
    return {m.group(1): float(m.group(3)) for m in _TIMER.finditer(out)}


def stream_molvane(build, name, text, nodes, work, on_line, line_buffered=False, basis=None):
    """Runs BUILD/molvane on `text` like run_molvane, handing every line of its report to
    on_line(line, seconds since the start) as it arrives; an on_line that returns True stops the
    run (SIGINT to our launcher, which passes it on). With line_buffered the report is written
    line by line (stdbuf), else as the program flushes it. `basis`: the basis directory (the
    repository's data/basis when None). Returns the exit code and the wall seconds."""
    path = os.path.join(work, "%s.inp" % name)
    with open(path, "w") as f:
        f.write(text)
    env = dict(os.environ, basis=basis or os.path.join(here, "..", "data", "basis"),
               OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    mpiexec = shutil.which("mpiexec.mpich") or "mpiexec"
    command = [mpiexec, "-n", str(nodes), os.path.join(build, "molvane"), path]
    start = time.time()
    p = subprocess.Popen((["stdbuf", "-oL"] if line_buffered else []) + command, cwd=work,
                         env=env, stdout=subprocess.PIPE, text=True)
    for line in p.stdout:
        if on_line(line, time.time() - start):
            p.send_signal(signal.SIGINT)
            break
    p.stdout.close()
    return p.wait(), time.time() - start


def value(out, pattern):
    """The number of the first group of `pattern` (multi-line) in `out`, or NaN."""
    m = re.search(pattern, out, re.M)
    return float(m.group(1)) if m else float("nan")


def counts(out):
    """(N, Nc, No, Nv) of the report's integral transformation line, or None."""
    m = re.search(r"^ N= *(\d+), Nc= *(\d+), No= *(\d+), Nv= *(\d+)", out, re.M)
    return tuple(int(x) for x in m.groups()) if m else None


def psi4_df_options(e_convergence, d_convergence, **more):
    """psi4's options (a Python dict literal) of a density-fitted SCF in spherical functions on
    the (99, 590) grid, with the given convergence and `more` options."""
    options = {"scf_type": "df", "puream": True, "dft_radial_points": 99,
               "dft_spherical_points": 590, "e_convergence": e_convergence,
               "d_convergence": d_convergence}
    options.update(more)
    return repr(options)


def _psi4_script(name, threads, work, tag, options, body):
    """Writes the psi4 script of run_psi4_timed into `work`; returns its path and that of the
    output file it names."""
    geometry = "\n".join(" ".join(x) for x in atoms(name))
    script = os.path.join(work, "psi4_%s_%s.py" % (tag, name))
    with open(script, "w") as f:
        f.write('import psi4, time\npsi4.set_memory("4 GB")\npsi4.set_num_threads(%d)\n'
                'psi4.core.set_output_file("psi4_%s_%s.out", False)\n'
                'psi4.geometry("""0 1\n%s\nno_reorient\nno_com\nsymmetry c1\n""")\n'
                "psi4.set_options(%s)\n%s" % (threads, tag, name, geometry, options, body))
    return script, os.path.join(work, "psi4_%s_%s.out" % (tag, name))


def _psi4_env(threads):
    return dict(os.environ, OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads))


def run_psi4_timed(name, threads, work, tag, options, body):
    """psi4 on the structure NAME (Angstrom, no reorientation, C1) with `options` (a Python dict
    literal) and `body`, Python lines (psi4 and time imported) that print what the caller
    parses; `tag` names the script and output files. Returns psi4's standard output."""
    script = _psi4_script(name, threads, work, tag, options, body)[0]
    p = subprocess.run(["/usr/bin/psi4", script], cwd=work, capture_output=True, text=True,
                       env=_psi4_env(threads))
    return p.stdout


def run_psi4_watched(name, threads, work, tag, options, body, patterns, poll=0.05,
                     banners=None):
    """run_psi4_timed that also watches psi4's output file while psi4 runs (psi4 writes it as it
    goes): returns psi4's standard output and, per regular expression of `patterns`, the seconds
    from the start of psi4 to the first poll that found a line matching it (None if none did),
    to within `poll` seconds. A list `banners` receives (seconds, module) for every module banner
    ("*   CCTRIPLES   *") in the order they appear, a module that runs twice twice."""
    script, output = _psi4_script(name, threads, work, tag, options, body)
    if os.path.exists(output):
        os.remove(output)
    seen = {p: None for p in patterns}
    compiled = {p: re.compile(p, re.M) for p in patterns}
    start = time.time()
    p = subprocess.Popen(["/usr/bin/psi4", script], cwd=work, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, env=_psi4_env(threads))
    text = ""

    def look():
        nonlocal text
        if os.path.exists(output):
            with open(output) as f:
                text = f.read()
        for q, c in compiled.items():
            if seen[q] is None and c.search(text):
                seen[q] = time.time() - start
        if banners is not None:
            found = re.findall(r"^ +\* +([A-Z0-9_]+) +\*$", text, re.M)
            banners.extend((time.time() - start, m) for m in found[len(banners):])

    while p.poll() is None:
        look()
        time.sleep(poll)
    look()
    return p.stdout.read(), seen


def run_psi4(name, threads, work, options, call, details=None, charge_multiplicity="0 1"):
    """psi4 on the structure NAME (no reorientation, C1, charge and multiplicity as given) with
    `options` (a Python dict literal) and `call`, Python lines that print "E= <energy>"; returns
    the energy and the wall seconds. A dict `details` receives the CPU seconds ("cpu"), the
    SCF iterations ("its"), psi4's output file ("log") and its standard output ("stdout")."""
    geometry = "\n".join(" ".join(a) for a in atoms(name))
    script = os.path.join(work, "psi4_%s.py" % name)
    output = os.path.join(work, "psi4_%s.out" % name)
    with open(script, "w") as f:
        f.write('''import psi4
psi4.set_memory("4 GB")
psi4.set_num_threads(%d)
psi4.core.set_output_file("psi4_%s.out", False)
psi4.geometry("""%s
%s
no_reorient
no_com
symmetry c1
""")
psi4.set_options(%s)
%s
''' % (threads, name, charge_multiplicity, geometry, options, call))
    start, cpu = time.time(), children_cpu()
    p = subprocess.run(["/usr/bin/psi4", script], cwd=work, capture_output=True, text=True,
                       env=dict(os.environ, OMP_NUM_THREADS=str(threads),
                                MKL_NUM_THREADS=str(threads)))
    wall = time.time() - start
    if details is not None:
        details["cpu"] = children_cpu() - cpu
        log = open(output).read() if os.path.exists(output) else ""
        details["its"] = len(re.findall(r"^ +@\S+ iter +\d+:", log, re.M))
        details["log"], details["stdout"] = log, p.stdout
    m = re.search(r"E= (\S+)", p.stdout)
    return (float(m.group(1)) if m else float("nan")), wall


_STAMP = r" at (\w{3} \w{3} +\d+ \d\d:\d\d:\d\d \d{4})"


def psi4_stamps(log):
    """The times (datetime, whole seconds) of the module starts (tstart) and stops (tstop) in
    psi4's output text `log`, each list in order."""
    def when(x):
        return datetime.datetime.strptime(" ".join(x.split()), "%a %b %d %H:%M:%S %Y")
    starts = re.findall(r"^\*\*\*" + _STAMP, log, re.M)
    stops = re.findall(r"^\*\*\* tstop\(\) called on \S+" + _STAMP, log, re.M)
    return [when(x) for x in starts], [when(x) for x in stops]


def psi4_seconds_after_scf(log):
    """psi4's seconds from the end of its first module (the SCF) to the end of its last one, from
    the time stamps of its output text `log` (whole seconds), or None with fewer than two
    modules."""
    stops = psi4_stamps(log)[1]
    return (stops[-1] - stops[0]).total_seconds() if len(stops) > 1 else None


# psi4 1.3.2 detci in cc-pVDZ (scf_type pk): the molecule block (charge, multiplicity, atoms) and
# `settings`, psi4 input lines (reference, active space or excitation level); the timing covers the
# CI alone.
_DETCI = """
import time
molecule {
%s
symmetry c1
no_reorient
no_com
}
set basis cc-pvdz
set scf_type pk
set qc_module detci
%s
set r_convergence 1e-6
set e_convergence 1e-8
set ci_maxiter 40
e_scf, wfn = energy('scf', return_wfn=True)
t0, c0 = time.time(), time.process_time()
energy('detci', ref_wfn=wfn)
psi4.print_out("\\nTIMING %%.3f\\n" %% (time.time() - t0))
psi4.print_out("\\nCPU TIMING %%.3f\\n" %% (time.process_time() - c0))
"""

_WATER = """0 1
O  0.000000  0.000000  0.117790
H  0.000000  0.755453 -0.471161
H  0.000000 -0.755453 -0.471161"""


def run_detci(molecule, settings, threads, env):
    """Runs detci on `molecule` with `settings` on `threads` threads; returns its CI wall
    seconds, its iterations and its output text."""
    import tempfile
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "detci.in"), "w") as f:
            f.write(_DETCI % (molecule, settings))
        subprocess.run(["psi4", "-n", str(threads), "detci.in", "detci.out"], cwd=work, env=env,
                       capture_output=True)
        text = open(os.path.join(work, "detci.out")).read()
    its = len(re.findall(r"^\s+@CI\s+\d+:", text, re.M))
    total = float(re.search(r"^TIMING (\S+)", text, re.M).group(1))
    return total, its, text


def run_water_detci(settings, threads, env):
    """detci on water/cc-pVDZ (RHF reference) with `settings` (run_detci)."""
    return run_detci(_WATER, settings, threads, env)


def run_psi4_tdscf(name, threads, work, options, method, tdscf_arguments):
    """psi4's SCF (`method`, `options` a Python dict literal) on the structure NAME, then
    tdscf_excitations(wfn, `tdscf_arguments`) timed alone: its seconds ("T") and the excitation
    energies ("X")."""
    geometry = "\n".join(" ".join(x) for x in atoms(name))
    script = os.path.join(work, "psi4_td_%s.py" % name)
    with open(script, "w") as f:
        f.write('''import psi4, time
psi4.set_memory("4 GB")
psi4.set_num_threads(%d)
psi4.core.set_output_file("psi4_td_%s.out", False)
psi4.geometry("""0 1
%s
no_reorient
no_com
symmetry c1
""")
psi4.set_options(%s)
from psi4.driver.procrouting.response.scf_response import tdscf_excitations
e, wfn = psi4.energy("%s", return_wfn=True)
t = time.time()
r = tdscf_excitations(wfn, %s)
print("T= %%.3f" %% (time.time() - t))
print("X= " + " ".join("%%.6f" %% x[0] for x in r))
''' % (threads, name, geometry, options, method, tdscf_arguments))
    p = subprocess.run(["/usr/bin/psi4", script], cwd=work, capture_output=True, text=True,
                       env=dict(os.environ, OMP_NUM_THREADS=str(threads),
                                MKL_NUM_THREADS=str(threads)))
    t = re.search(r"T= (\S+)", p.stdout)
    x = re.search(r"X= (.*)", p.stdout)
    return {"T": float(t.group(1)) if t else float("nan"),
            "X": [float(v) for v in x.group(1).split()] if x else []}
