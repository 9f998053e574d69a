"""Bad input to the set-up: every case stops with one message naming the item
and a non-zero exit, on one and on three processes."""

import os
import shutil
import tempfile

import e2e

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

for text, message in cases:
    for nodes in (1, 3):
        run_dir = tempfile.mkdtemp(dir=work)
        r = e2e.run(text, nodes=nodes, env={"basis": basis_dir}, cwd=run_dir, timeout=120)
        what = "%r on %d nodes" % (message, nodes)
        c.check(r.returncode != 0, what + ": non-zero exit", r)
        c.check(message in r.stdout or message in r.stderr, what + ": message", r)

# Without an `energy` group a large molecule builds no Hessian of given
# results: 6000 atoms set up in one scratch file of 1 GB, which their
# 18000 x 18000 packed Hessian (1.3 GB) would not fit.
atoms = ["%d %g %g %g" % (1 if k % 2 else 2, 3.0 * (k % 20), 3.0 * ((k // 20) % 20), 3.0 * (k // 400))
         for k in range(6000)]
r = e2e.run("$system disk=1 $end\n$control task=nothing theory=script $end\n" + molecule(atoms),
            nodes=1, cwd=work, timeout=120)
c.check(r.returncode == 0, "6000 atoms without an energy group: exit 0", r)
c.contains(r, "nothing to do after the set-up", "6000 atoms: the set-up ends")

shutil.rmtree(work)
c.finish()
