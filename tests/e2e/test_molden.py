"""The Molden wave function of a report ("mos>" lines of print=vectors+molden), cut from the
report as the README says and read by other programs: Open Babel reads the structure back
(when obabel is installed), and molden_energy.py rebuilds, with psi4's integrals over the
file's basis (when psi4 is installed), orthonormal orbitals and the SCF energy of the run
(closed-shell water and the unrestricted methyl radical, HF/cc-pVDZ). The print words that
leave no Molden block say so."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import e2e

c = e2e.Checker()
source = e2e.args().source
here = os.path.dirname(os.path.abspath(__file__))
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(here, "data", "hf_reference.json")) as f:
    reference = json.load(f)
BOHR = reference["bohr_in_angstrom"]


def molecule(name):
    m = reference["molecules"][name]
    lines = ["$molecule units=bohr multiplicity=%d" % m.get("multiplicity", 1), " cartesian"]
    lines += ["  %d %.12f %.12f %.12f" % (a[0], a[1] / BOHR, a[2] / BOHR, a[3] / BOHR)
              for a in m["atoms_angstrom"]]
    return "\n".join(lines) + "\n$end\n", m


def cut(r, tag):
    """The lines of one tag with the tag stripped: sed -n 's/^mos>//p'."""
    return "".join(line[len(tag):] + "\n" for line in r.lines if line.startswith(tag))


def psi4_python():
    """A Python that imports psi4 (Debian keeps the module beside the psi4 script), or None."""
    for python in (sys.executable, "/usr/bin/python3"):
        if not os.path.exists(python):
            continue
        probe = subprocess.run([python, "-c", "import sys; sys.path.insert(1, "
                                "'/usr/lib/x86_64-linux-gnu'); import psi4, numpy"],
                               capture_output=True)
        if probe.returncode == 0:
            return python
    return None


python = psi4_python()
obabel = shutil.which("obabel")
if python is None:
    print("note: psi4 is not installed; the energy rebuilt from the Molden file is not checked")
if obabel is None:
    print("note: obabel is not installed; Open Babel's reading is not checked")

for name, restricted in (("h2o", True), ("ch3", False)):
    text, want = molecule(name)
    r = e2e.run("$control theory=hf task=energy basis=cc-pvdz.in print=vectors+molden $end\n"
                + text, env={"basis": basis_dir})
    c.check(r.returncode == 0, "%s: exit 0" % name, r)
    energy = e2e.eng_energy(r)
    c.check(energy is not None and abs(energy - want["energy"]) < 1e-8,
            "%s: SCF energy %s" % (name, energy), r)
    molden = cut(r, "mos>")
    c.check(molden.startswith("[Molden Format]\n[Atoms] AU\n"), "%s: Molden block" % name, r)
    path = os.path.join(tempfile.mkdtemp(), name + ".molden")
    with open(path, "w") as f:
        f.write(molden)
    spins = molden.count("Spin=Beta")
    c.check((spins == 0) == restricted, "%s: %s spin sets" % (name, "one" if restricted else "two"))

    if obabel:
        p = subprocess.run([obabel, "-imolden", path, "-oxyz"], capture_output=True, text=True)
        rows = [line.split() for line in p.stdout.splitlines()[2:] if line.strip()]
        atoms = want["atoms_angstrom"]
        c.check(p.returncode == 0 and len(rows) == len(atoms), "%s: obabel reads %d atoms (%s)"
                % (name, len(rows), p.stderr.strip()), r)
        worst = max((abs(float(x) - a) for row, at in zip(rows, atoms)
                     for x, a in zip(row[1:4], at[1:4])), default=1.0)
        # Open Babel converts with its own bohr (0.5291772 ... Angstrom): 1e-6 Angstrom.
        c.check(worst < 1e-5, "%s: obabel positions within %.1e Angstrom" % (name, worst))

    if python:
        # psi4 leaves files where it runs: in the file's own directory.
        p = subprocess.run([python, os.path.join(here, "molden_energy.py"), path],
                           capture_output=True, text=True, timeout=300,
                           cwd=os.path.dirname(path))
        values = dict(line.rsplit(" ", 1) for line in p.stdout.splitlines() if " " in line)
        c.check(p.returncode == 0 and "energy" in values, "%s: molden_energy.py ran (%s)"
                % (name, p.stderr[-2000:]), r)
        for key, value in values.items():
            if key.startswith("orthonormality"):
                c.check(float(value) < 1e-10, "%s: %s %s" % (name, key, value))
        if "energy" in values and energy is not None:
            rebuilt = float(values["energy"])
            c.check(abs(rebuilt - energy) < 1e-9, "%s: energy rebuilt from the file %.12f, "
                    "printed %.12f (%.1e)" % (name, rebuilt, energy, rebuilt - energy))

# MOLDEN without VECTORS: the report says where the orbitals went.
text, _ = molecule("h2o")
r = e2e.run("$control theory=hf task=energy basis=cc-pvdz.in print=molden $end\n" + text,
            env={"basis": basis_dir})
c.check(r.returncode == 0 and not any(l.startswith("mos>") for l in r.lines),
        "print=molden: no mos> lines", r)
c.contains(r, "print=MOLDEN: the Molden orbitals (\"mos>\" lines) need VECTORS too "
           "(print=vectors+molden)", "print=molden: the report says VECTORS is needed")

c.finish()
