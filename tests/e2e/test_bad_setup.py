"""Bad input to the set-up: every case stops with one message naming the item
and a non-zero exit, on one and on three processes."""

import os
import re
import shutil
import stat
import tempfile
from concurrent.futures import ThreadPoolExecutor

import e2e

# What the launcher does is part of what these checks are about: every run goes through it.
e2e.always_launch = True

c = e2e.Checker()
basis_dir = os.path.join(e2e.args().source, "data", "basis")

water = "$molecule\n cartesian\n 8 0 0 0.1173\n 1 0 0.7572 -0.4692\n 1 0 -0.7572 -0.4692\n$end\n"
dft = "$control task=energy basis=def2-svp.in $end\n"


def molecule(lines, header=""):
    return "$molecule\n%s cartesian\n%s$end\n" % (header, "".join(" %s\n" % l for l in lines))


def basis_file(text):
    """A basis file of its own for one case."""
    path = os.path.join(work, "case%d.in" % len(os.listdir(work)))
    with open(path, "w") as f:
        f.write(text)
    return path


def big_shells(count, l):
    """One hydrogen section of `count` shells of angular momentum l, with the
    four coefficients per primitive of the Dirac-Coulomb codes."""
    text = "$basis\n 1 %d\n" % count
    for k in range(count):
        text += "  %d 1\n   %.4f 1.0 1.0 1.0 1.0\n" % (l, 1.0 + 0.01 * k)
    return text + "$end\n"


work = tempfile.mkdtemp(prefix="molvane-bad-setup-")
int_min = "-2147483648"
cases = [
    # Basis exponents whose normalisation is not finite.
    ("$control task=energy theory=hf basis=%s $end\n" % basis_file(
        "$basis\n 1 1\n  0 1\n   1e308 1.0\n$end\n") + molecule(["1 0 0 0", "1 0 0 0.74"]),
     "cannot be normalised: its exponents are out of range"),
    ("$control task=energy theory=hf basis=%s $end\n" % basis_file(
        "$basis\n 1 1\n  0 1\n   1e-320 1.0\n$end\n") + molecule(["1 0 0 0", "1 0 0 0.74"]),
     "cannot be normalised"),
    # A block of one atom larger than a basis block holds (32-bit size).
    ("$control task=energy theory=hf four=2 basis=%s $end\n" % basis_file(big_shells(482, 8))
     + molecule(["1 0 0 0", "1 0 0 0.74"]), "more than a basis block holds"),
    # Integers at the end of their range.
    (dft + molecule(["8 0 0 0", "1 0 0 1"], " charge=%s\n" % int_min), "illegal charge/multiplicity"),
    (dft + molecule(["8 0 0 0", "1 0 0 1"], " mult=%s\n" % int_min), "illegal charge/multiplicity"),
    (dft + "$molecule\n z-matrix\n 8\n 1 %s 0.96\n$end\n" % int_min, "does not name an earlier atom"),
    (dft + water + "$grid\n nradial=2147483647\n$end\n", "grid: too many points for 3 atoms"),
    (dft + water + "$atoms\n active(87)=200000000\n$end\n", "*** error in '$atoms' : element 8, l = 7: 200000000 active"),
    ("$control task=energy theory=hf basis=def2-svp.in $end\n" + water
     + "$scf\n restrict=0\n$end\n$guess\n nb=%s\n$end\n" % int_min,
     "*** error in '$guess' : nb: orbital -2147483648"),
    # A charge that leaves an odd electron count needs an even multiplicity.
    (dft + molecule(["8 0 0 0", "1 0 0 1", "1 0 1 0"], " charge=1\n"),
     " illegal charge/multiplicity: 9 electrons need an even multiplicity, not 1 (charge= and "
     "mult= of the $molecule header; e.g. mult=2)"),
    # Print words: another separator, an unknown word, a word found inside another.
    ("$control task=energy basis=def2-svp.in print=vectors,molden $end\n" + water,
     "*** error in '$control' : print=VECTORS,MOLDEN: the separator ',' is not + or -"),
    ("$control task=energy basis=def2-svp.in print=molden+vectros $end\n" + water,
     "print=MOLDEN+VECTROS: unknown word VECTROS"),
    ("$control task=energy basis=def2-svp.in print=isodensity+density $end\n" + water,
     "the word DENSITY is found first inside another word"),
    # An element without orbital functions; a missing fitting basis.
    (dft + molecule(["87 0 0 0"], " mult=2\n"), "no functions in '$basis' for the element(s) 87"),
    ("$control task=energy basis=sto-3g.in $end\n" + water,
     "no group '$basis2' in '%s/sto-3g.in': the theory needs a fitting basis" % basis_dir),
    # Positions that overflow, coincident nuclei.
    (dft + molecule(["8 0 0 0", "1 0 0 1e308", "1 0 1 0"]), "atom 2: its position"),
    (dft + "$molecule\n z-matrix\n 8\n 1 1 1e308\n$end\n", "is not finite"),
    (dft + molecule(["8 0 0 0", "1 0 0 1", "1 0 0 1.0000001"]), "atoms 2 and 3 coincide"),
    # A wavelength without a finite photon energy; frozen-core counts.
    ("$control task=energy basis=def2-svp.in wavelength=1e-320 $end\n" + water,
     "has no finite photon energy"),
    (dft + water + "$scf\n core=-1\n$end\n", "*** error in '$scf' : core=-1"),
    (dft + water + "$scf\n core=1000\n$end\n", "*** error in '$scf' : core=1000"),
    # Guess orders outside 1..2 Nbasis.
    (dft + water + "$guess\n n=49\n$end\n", "*** error in '$guess' : n/na: orbital 49 outside 1..48"),
    (dft + water + "$guess\n n=0\n$end\n", "orbital 0 outside"),
    # Core potentials: powers outside the accepted set, Ncore = Z.
    ("$control task=energy theory=hf basis=%s $end\n" % basis_file(
        "$basis\n 3 1\n  0 1\n   1.0 1.0\n$end\n$ecp\n 3 2 0\n 1\n -1.0 3 1.0\n$end\n")
     + molecule(["3 0 0 0"], " mult=2\n"), "local term 1: power 3? (1 to 2)"),
    ("$control task=energy theory=hf basis=%s $end\n" % basis_file(
        "$basis\n 4 1\n  0 1\n   1.0 1.0\n$end\n$ecp\n 4 4 0\n 0\n$end\n")
     + molecule(["4 0 0 0"]), "Ncore = 4? (an even number below Z)"),
]

h2 = molecule(["1 0 0 0", "1 0 0 0.74"])
# A null device of the test's own where it may make one (as root, who could
# replace /dev/null, were the fault of a save file renamed over a device
# back), else /dev/null, whose directory the test cannot write.
device = os.path.join(work, "null")
try:
    os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
except OSError:
    c.check(os.geteuid() != 0, "a device of the test's own")
    device = "/dev/null"
# Two s exponents of one atom almost equal, a third apart: a singular overlap.
near = basis_file("$basis\n 1 3\n  0 1\n   1.0 1.0\n  0 1\n   1.0000001 1.0\n  0 1\n   0.3 1.0\n"
                  "$end\n$basis2\n 1 1\n  0 1\n   1.0 1.0\n$end\n")
option_cases = [
    # Counts and values of the SCF, integral and grid groups.
    (dft + water + "$scf iterations=20,2147483647 $end\n",
     "*** error in '$scf' : iterations(2)=2147483647 (allowed: 0 to 1000)"),
    (dft + water + "$scf convergence=1e300 $end\n",
     "*** error in '$scf' : convergence(1)=1e+300 (allowed: 0 <= convergence <= 1)"),
    (dft + water + "$scf restrict=5 $end\n", "*** error in '$scf' : restrict=5 (allowed: 0 or 1)"),
    (dft + water + "$integral direct=7 $end\n",
     "*** error in '$integral' : direct=7 (allowed: -1, 0 or 1)"),
    (dft + h2 + "$grid size(1)=1e308 $end\n",
     "*** error in '$grid' : size(1)=1e+308 (allowed: 1 <= size <= 100)"),
    (dft + h2 + "$grid small=1e308 $end\n",
     "*** error in '$grid' : small(1)=1e+308 (allowed: 0 <= small <= 0.001)"),
    (dft + h2 + "$grid accuracy=1e308 $end\n",
     "*** error in '$grid' : accuracy(1)=1e+308 (allowed: 0 <= accuracy <= 0.001)"),
    (dft + h2 + "$grid cutoff=0,1e308 $end\n",
     "*** error in '$grid' : cutoff(2)=1e+308 (allowed: 0 <= cutoff <= 0.001)"),
    (dft + h2 + "$grid spare=2147483647 $end\n", "*** error in '$grid' : spare=2147483647"),
    # Nearly dependent shells: refused with the atom and the shells, for
    # both SCF routes (DFT ran on and ended with exit 0, HF stopped mute).
    ("$control task=energy basis=%s $end\n" % near + h2,
     "basis: shells 1 and 2 (L=0) of atom 1 (element 1) are linearly dependent"),
    ("$control task=energy theory=hf basis=%s $end\n" % near + h2,
     "basis: shells 1 and 2 (L=0) of atom 1 (element 1) are linearly dependent"),
    # Atoms so far apart that the squares of their distance overflow.
    (dft + molecule(["1 0 0 0", "1 0 0 1e200"]),
     "atom 2: its position (0, 0, 1.88973e+200 bohr) lies beyond 1e+150 bohr"),
    (dft + "$control save=%s $end\n" % device + water, "save=%s is a device" % device),
    # The stored integrals against the scratch limit: one message from node
    # 0, what to set, before any integral is computed.
    ("$system disk=-2 $end\n$control task=energy theory=hf basis=def2-tzvp.in $end\n" +
     molecule(["6 0 0 0", "8 0 0 1.13"]),
     "\n out of disk space: the stored two-electron integrals (record VNNNN) need "),
]

sanitizer_words = ("runtime error", "Sanitizer")


def refused(table):
    def case(text, message, nodes):
        run_dir = tempfile.mkdtemp(dir=work)
        tmp = tempfile.mkdtemp(dir=work)
        r = e2e.run(text, nodes=nodes, env={"basis": basis_dir, "TMPDIR": tmp}, cwd=run_dir,
                    timeout=120)
        what = "%r on %d nodes" % (message, nodes)
        c.check(r.returncode != 0, what + ": non-zero exit", r)
        c.check((r.stdout + r.stderr).count(message) == 1, what + ": one message", r)
        c.check(not e2e.crash_signal(r.stdout), what + ": no signal", r)
        c.check(not any(w in r.stderr for w in sanitizer_words),
                what + ": no sanitizer report", r)
        c.check(os.listdir(tmp) == [] and os.listdir(run_dir) == ["input.inp"],
                what + ": no file left", r)

    # Three runs at a time: each stops during its set-up, so that its second goes to starting
    # the processes and to the launcher, not to the processors.
    with ThreadPoolExecutor(3) as pool:
        list(pool.map(lambda args: case(*args),
                      [(text, message, nodes) for nodes in (1, 3) for text, message in table]))


if e2e.part("reader"):
    refused(cases)

if e2e.part("options"):
    refused(option_cases)
    # The message of the integral limit says how much, against what, and
    # what to set.
    r = e2e.run(option_cases[-1][0], nodes=3, env={"basis": basis_dir},
                cwd=tempfile.mkdtemp(dir=work), timeout=120)
    c.check(re.search(r"need \d+\.\d\d GB of scratch store on node \d, with the records before "
                      r"them, and the store of a node holds 2 MB in memory \(\$system disk=-2\): "
                      r"set \$system disk=1 \(GB\) or more, or \$integral direct=1\n", r.stdout)
            is not None, "integral limit: the whole message", r)
    c.check("MPI_Abort" not in r.stdout, "integral limit: no abort lines on standard output", r)

if e2e.part("limits"):
    # Without a disk key the scratch limit is a share of the free space of the
    # scratch file system (at least 1 GB).
    r = e2e.run("$control task=nothing theory=script $end\n" + water, nodes=2,
                cwd=tempfile.mkdtemp(dir=work), timeout=120)
    free = os.statvfs(tempfile.gettempdir())
    share = int(0.8 * free.f_bavail * free.f_frsize / 2 / (1 << 30))
    shown = re.search(r"^ Disk: +(\d+) GB ", r.stdout, re.M)
    c.check(shown is not None and abs(int(shown.group(1)) - max(1, min(511, share))) <= 2,
            "default disk limit from the free space (%s against %d)" %
            (shown.group(1) if shown else None, share), r)

    # Hartree-Fock reserves no grid weights: 100 water molecules set up in a
    # scratch store of 1 GB, which the largest grid (0.9 GB of weights for the
    # two grids) and the SCF matrices would overfill.
    waters = []
    for k in range(100):
        x, y, z = 3.0 * (k % 5), 3.0 * ((k // 5) % 5), 3.0 * (k // 25)
        waters += ["8 %g %g %g" % (x, y, z + 0.1173), "1 %g %g %g" % (x, y + 0.7572, z - 0.4692),
                   "1 %g %g %g" % (x, y - 0.7572, z - 0.4692)]
    r = e2e.run("$system disk=1 $end\n$control task=setup theory=hf basis=def2-svp.in $end\n" +
                molecule(waters), nodes=1, env={"basis": basis_dir}, cwd=tempfile.mkdtemp(dir=work),
                timeout=120)
    c.check(r.returncode == 0, "HF set-up of 100 waters in 1 GB: exit 0", r)

    # Without an `energy` group a large molecule builds no Hessian of given
    # results: 6000 atoms set up in one scratch file of 1 GB, which their
    # 18000 x 18000 packed Hessian (1.3 GB) would not fit.
    atoms = ["%d %g %g %g" % (1 if k % 2 else 2, 3.0 * (k % 20), 3.0 * ((k // 20) % 20),
                              3.0 * (k // 400)) for k in range(6000)]
    r = e2e.run("$system disk=1 $end\n$control task=nothing theory=script $end\n" + molecule(atoms),
                nodes=1, cwd=work, timeout=120)
    c.check(r.returncode == 0, "6000 atoms without an energy group: exit 0", r)
    c.contains(r, "nothing to do after the set-up", "6000 atoms: the set-up ends")

shutil.rmtree(work)
c.finish()
