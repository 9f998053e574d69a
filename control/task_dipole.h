// The DIPOLE task: the dipole moment, static polarisability, first hyperpolarisability, atomic
// polar tensors and polarisability derivatives by central differences in a uniform field.
//
// prop_dipole_hyperpolarizability (collective, no arguments) runs the energy engine with energy
// and gradient at 19 fields: zero, +-h along x, y, z, and the four sign combinations of h in
// each pair (y, x), (z, x), (z, y); h = |field[0]| of the record `field`, or 1e-4 when it is 0.
// The first evaluation may adapt the grid; the other 18 keep it. From the energies E, dipoles mu
// and gradients g:
//   dE_e        (E(+e) - E(-e)) / 2h                     the dipole from the energies;
//   a^mu[e][u]  (mu_u(+e) - mu_u(-e)) / 2h               symmetrised (asym(2): the largest
//                                                         difference of a pair before);
//   a^E[e][f]   second differences of E (diagonal (E(+e) - 2 E0 + E(-e)) / h^2, off-diagonal
//               (E(++) - E(-+) - E(+-) + E(--)) / 4h^2);
//   b[e][f][u]  the same second differences of mu_u, symmetrised over the index groups
//               (asym(3): the largest spread within a group before); b_iso the projection of
//               (b[x][x] + b[y][y] + b[z][z]) / 3 on the direction of mu0 (0 when |mu0| < 1e-8);
//   `DipoleX`   (g(+e) - g(-e)) / 2h per Cartesian coordinate and field component;
//   `PolarizX`  the second differences of g, packed xx, yx, yy, zx, zy, zz per coordinate;
//   `Polariz`   a^mu packed (xx, yx, yy, zx, zy, zz).
// It prints them (values from the energies in parentheses), the atomic polar tensors, and the
// three records as a "num>" energy block; `field` is zero afterwards. The field enters the SCF
// as -f . r on the electrons and f . Z R on the nuclei (E(f) = E0 + f . mu), so a^mu is
// d mu / d f = d2E/df2.
//
// Tested in tests/e2e/test_dipole_task.py.
#pragma once

namespace molvane {

void prop_dipole_hyperpolarizability();

} // namespace molvane
