"""Orbitals of a Molvane report's Molden block ("mos>" lines, printed with `print=vectors+molden`)
in psi4's order of atomic functions, for the psi4 reference scripts that start psi4 from
Molvane's orbitals."""

import numpy as np


def molden_orbitals(wfn, report):
    """Molvane's orbitals from the Molden block of `report`, in psi4's AO order (Molden p
    functions x, y, z; psi4's pure p functions z, x, y; d functions in the same order), made
    orthonormal in psi4's overlap (the block prints 13 digits)."""
    lines = [l[4:].rstrip("\n") for l in open(report) if l.startswith("mos>")]
    basis = wfn.basisset()
    shells, k = [], lines.index("[GTO]") + 1
    am = {"s": 0, "p": 1, "d": 2, "f": 3}
    while not lines[k].startswith("["):
        t = lines[k].split()
        if len(t) >= 2 and t[0] in am:
            shells.append(am[t[0]])
            k += int(t[1])
        k += 1
    assert shells == [basis.shell(s).am for s in range(basis.nshell())]
    order, first = [], 0
    for l in shells:
        order += [first + 1, first + 2, first] if l == 1 else list(range(first, first + 2 * l + 1))
        first += 2 * l + 1
    columns, k = [], lines.index("[MO]") + 1
    while k < len(lines):
        if lines[k].strip().startswith("Occup="):
            c = np.zeros(basis.nbf())
            k += 1
            while k < len(lines) and lines[k].split() and lines[k].split()[0].isdigit():
                index, value = lines[k].split()
                c[order[int(index) - 1]] = float(value)
                k += 1
            columns.append(c)
        else:
            k += 1
    C = np.array(columns).T
    w, v = np.linalg.eigh(C.T @ wfn.S().to_array() @ C)
    return C @ (v @ np.diag(w ** -0.5) @ v.T)
