"""Reads a Molden wave function (closed or open shell, spherical functions) and rebuilds,
with psi4's integrals over the basis of the file, the overlap of its orbitals and the
Hartree-Fock energy of its occupations: an independent check that the file holds what the
SCF had. Test-only; needs psi4's Python module (Debian package psi4).

Usage: molden_energy.py FILE  -> prints "orthonormality <max |C^T S C - 1|>" per spin set
and "energy <E>" (Eh).
"""

import sys

import numpy as np


def import_psi4():
    try:
        import psi4  # noqa: F401
    except ImportError:
        sys.path.insert(1, "/usr/lib/x86_64-linux-gnu")  # where Debian's psi4 keeps its module
        import psi4  # noqa: F401
    return sys.modules["psi4"]


def read_molden(path):
    atoms, shells, orbitals, flags = [], {}, [], set()
    section, atom = None, None
    with open(path) as f:
        lines = f.read().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        i += 1
        if not line:
            continue
        if line.startswith("["):
            section = line.split("]")[0][1:].upper()
            flags.add(section)
            if section == "ATOMS" and "AU" not in line.upper():
                raise SystemExit("atoms must be in bohr ([Atoms] AU)")
            continue
        words = line.split()
        if section == "ATOMS":
            atoms.append((words[0], int(words[2]), [float(x) for x in words[3:6]]))
        elif section == "GTO":
            if words[0].isdigit():  # "atom [0]" opens an atom's shells
                atom = int(words[0]) - 1
                shells.setdefault(atom, [])
            elif words[0].isalpha():
                count = int(words[1])
                prims = [tuple(float(x.replace("D", "E")) for x in lines[i + k].split()[:2])
                         for k in range(count)]
                i += count
                shells[atom].append(("spdfghi".index(words[0].lower()), prims))
        elif section == "MO":
            if words[0].startswith("Sym="):
                orbitals.append({"c": []})
            elif "=" in words[0]:
                key, value = line.split("=", 1)
                orbitals[-1][key.strip().lower()] = value.strip()
            else:
                orbitals[-1]["c"].append(float(words[1]))
    if "5D" not in flags:
        raise SystemExit("this check takes spherical d and f functions ([5D])")
    return atoms, shells, orbitals


def main():
    path = sys.argv[1]
    atoms, shells, orbitals = read_molden(path)
    psi4 = import_psi4()
    psi4.core.be_quiet()
    psi4.set_memory("500 MB")
    psi4.set_num_threads(1)

    # One basis per atom (labels X1, X2 ...), coefficients of normalised primitives; psi4
    # normalises the contraction as the writer's program does.
    geometry = ["units bohr", "no_com", "no_reorient", "symmetry c1"]
    assign, sets = [], []
    for k, (symbol, z, xyz) in enumerate(atoms):
        label = "%s%d" % (symbol.capitalize(), k + 1)
        geometry.append("%s %.15f %.15f %.15f" % (label, *xyz))
        name = "own%d" % (k + 1)
        assign.append("assign %s %s" % (label.lower(), name))
        text = "[%s]\nspherical\n****\n%s 0\n" % (name, symbol.capitalize())
        for l, prims in shells[k]:
            text += "%s %d 1.00\n" % ("SPDFGHI"[l], len(prims))
            text += "".join("  %.16e %.16e\n" % p for p in prims)
        sets.append(text + "****")
    molecule = psi4.geometry("\n".join(geometry))
    psi4.basis_helper("\n".join(assign + sets), name="molden_file")
    basis = psi4.core.BasisSet.build(molecule, "ORBITAL", psi4.core.get_global_option("BASIS"))
    mints = psi4.core.MintsHelper(basis)

    # Molden orders the functions of a p shell x, y, z, psi4 z, x, y: order[k] is psi4's index
    # of the file's function k. d and higher shells agree (m = 0, +1, -1, +2, -2, ...).
    order = []
    for k in range(len(atoms)):
        for l, _ in shells[k]:
            first = len(order)
            order += [first + 1, first + 2, first] if l == 1 else \
                list(range(first, first + 2 * l + 1))
    n = len(order)
    if n != basis.nbf():
        raise SystemExit("%d functions in the file, %d in psi4's basis" % (n, basis.nbf()))

    S = np.asarray(mints.ao_overlap())
    H = np.asarray(mints.ao_kinetic()) + np.asarray(mints.ao_potential())
    eri = np.asarray(mints.ao_eri())

    energy = molecule.nuclear_repulsion_energy()
    densities = []
    for spin in ("Alpha", "Beta"):
        mos = [o for o in orbitals if o.get("spin", "Alpha").lower() == spin.lower()]
        if not mos:
            continue
        C = np.zeros((n, len(mos)))
        occupation = np.zeros(len(mos))
        for j, o in enumerate(mos):
            C[order, j] = o["c"]
            occupation[j] = float(o["occup"])
        overlap = C.T @ S @ C
        print("orthonormality %s %.3e" % (spin, np.abs(overlap - np.eye(len(mos))).max()))
        densities.append((C, occupation))

    if len(densities) == 1:  # restricted: occupations 2, 1 or 0
        C, occupation = densities[0]
        da = C @ np.diag(np.minimum(occupation, 1.0)) @ C.T
        db = C @ np.diag(np.maximum(occupation - 1.0, 0.0)) @ C.T
    else:
        da = densities[0][0] @ np.diag(densities[0][1]) @ densities[0][0].T
        db = densities[1][0] @ np.diag(densities[1][1]) @ densities[1][0].T
    J = np.einsum("pqrs,rs->pq", eri, da + db)
    Ka = np.einsum("prqs,rs->pq", eri, da)
    Kb = np.einsum("prqs,rs->pq", eri, db)
    energy += np.sum((da + db) * H) + 0.5 * np.sum((da + db) * J) \
        - 0.5 * np.sum(da * Ka) - 0.5 * np.sum(db * Kb)
    print("energy %.12f" % energy)


if __name__ == "__main__":
    main()
