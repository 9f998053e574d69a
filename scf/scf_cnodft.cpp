/*
 * Evaluates closed-shell Kohn-Sham energy terms and the orbital gradient in one pass, with no
 * iteration. The orbitals' overlap is inverted to form the one-spin density, whose fit
 * coefficients drive the Coulomb energy, the grid, its weights and the exchange-correlation
 * vector. These then combine into one fitted potential, contracted into F and projected on the
 * orbitals. Node 0 does the record access, solves and printing between services that every node
 * calls in the same order.
 */
#include "scf/scf_cnodft.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/xc_fit_services.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "integrals/two_electron/fit_metric.h"
#include "linalg/eigen.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace molvane {

void cnodft_run(std::string_view molecule_record, std::string_view basis_record_name,
                std::string_view fit_basis, std::string_view grid_record_name,
                std::string_view weights, std::string_view atomic_record, std::string_view orbitals,
                const functional_record& functional, int o, double threshold) {
  using i64 = std::int64_t;
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, molecule_record));
  const pool_ptr<basis_record> basis(basis_load(true, basis_record_name, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, fit_basis, *mol));
  const pool_ptr<grid_record> grid(grid_read(true, grid_record_name));
  const int n = basis->nbasis, M = fit->nbasis;
  const i64 NN = packed_size(n), MM = packed_size(M), OO = packed_size(o), no = i64{n} * o;
  // Node 0's matrices (the others pass them to the collective services unread).
  mem_array<double> S(NN), H(NN), D(NN), F(NN), Co(no), Sno(no), Fno(no), Gno(no), X(no), Soo(OO),
      Foo(OO), Doo(OO), Woo(OO), U(i64{o} * o), T(i64{o} * o), l(o), V(MM), b(M), c(M), w(M),
      atomic(M), fa(M), fb(M), wgrid(i64{grid->points[0]} + 1);
  // Layout 0 goes with the packed triangles; the dense Gno passes its column count instead.
  auto print = [&](const char* title, const double* A, int rows, int layout) {
    if (!master) return;
    std::printf("%s\n", title);
    print_matrix(A, rows, layout);
  };

  int1e_overlap(*basis, S.data(), threshold);
  int1e_kinetic(*basis, H.data(), threshold);
  int1e_nuclear_attraction(*mol, *basis, H.data(), threshold);
  fit2c_metric(*fit, V.data());
  // V holds its factor from here on, and both later solves, for c and for w, reuse it.
  if (master) {
    packed_factor(V.data(), M);
    dic_read(orbitals, 0, Co.data(), 8 * no);
  }

  // S Co is kept, since the gradient at the end needs it again.
  mat_mult(S.data(), Co.data(), Sno.data(), n, n, o, mode_packed, mode_dense, mode_dense, 1, 0);
  mat_mult(Co.data(), Sno.data(), Soo.data(), o, n, o, mode_transposed, mode_dense, mode_packed, 1,
           0);
  print("Soo:", Soo.data(), o, 0);

  if (master) std::copy(Soo.begin(), Soo.end(), Doo.begin()); // eigen overwrites its input
  eigen(Doo.data(), U.data(), l.data(), o);
  // Scaling each eigenvector by 1/sqrt|l| makes U U^T the inverse. A single orbital with Soo = 4
  // gets the factor 1/2, so Doo = 1/4. The orbitals must be linearly independent, as a zero
  // eigenvalue has no inverse.
  if (master) mat_scale_vectors(U.data(), l.data(), o, o, 1);
  mat_mult(U.data(), U.data(), Doo.data(), o, o, o, mode_dense, mode_transposed, mode_packed, 1, 0);
  print("Doo:", Doo.data(), o, 0);

  mat_mult(Co.data(), Doo.data(), X.data(), n, o, o, mode_dense, mode_packed, mode_dense, 1, 0);
  mat_mult(X.data(), Co.data(), D.data(), n, o, n, mode_dense, mode_transposed, mode_packed, 1, 0);
  // D is the density of one spin; the factor 2 counts both.
  if (master) std::printf("EH=%15.10lf\n", 2 * mat_trace_product(H.data(), D.data(), n, 0, 0));

  int3c_coulomb_fit_rhs(*basis, *fit, D.data(), b.data(), 1, threshold);
  if (master) {
    packed_solve(V.data(), c.data(), b.data(), M, 1);
    // With the total density 2 D, half of (2b).(2c) gives 2 b.c.
    std::printf("EJ=%15.10lf\n", 2 * vec_dot(b.data(), c.data(), M));
    dic_read(atomic_record, 0, atomic.data(), 8 * i64{M});
  }

  constexpr int fine = 1, restricted = 1;
  // Both spins have the same density, so c is passed twice, here and to the later
  // exchange-correlation call.
  grid_build_and_integrate_fit(*mol, *fit, *grid, c.data(), c.data(), atomic.data(), functional,
                               restricted, fine);
  if (master) {
    std::printf(" grid: %8d\n", grid->points[0]);
    std::fflush(stdout);
    grid_write(grid_record_name, *grid);
  }
  grid_point_weights_fit(*mol, *fit, *grid, wgrid.data(), nullptr, atomic.data(), fine);
  if (master) dic_write(weights, 0, wgrid.data(), 8 * i64{grid->points[0]});
  double ex = 0, ec = 0;
  grid_xc_fit_vector(*mol, *fit, *grid, wgrid.data(), c.data(), c.data(), fa.data(), fb.data(), &ex,
                     &ec, functional, 1, restricted, fine);
  if (master) {
    std::printf("Ex=%15.10lf\nEc=%15.10lf\n", ex, ec);
    // Only the alpha vector is solved for, as beta equals it. Adding 2c, the Coulomb potential of
    // both spins, lets a single three-index contraction supply both parts of F.
    packed_solve(V.data(), w.data(), fa.data(), M, 1);
    vec_axpy(w.data(), c.data(), 2.0, M);
    // F must start as H because the contraction adds to it.
    std::copy(H.begin(), H.end(), F.begin());
  }
  mp_bcast(w.data(), M);
  int3c_coulomb_matrix(*basis, *fit, F.data(), w.data(), 1, threshold);

  mat_mult(F.data(), Co.data(), Fno.data(), n, n, o, mode_packed, mode_dense, mode_dense, 1, 0);
  mat_mult(Co.data(), Fno.data(), Foo.data(), o, n, o, mode_transposed, mode_dense, mode_packed, 1,
           0);
  print("Foo:", Foo.data(), o, 0);
  // T is dense because a product of two symmetric matrices need not be symmetric; Doo T is
  // symmetric again and fits packed Woo.
  mat_mult(Foo.data(), Doo.data(), T.data(), o, o, o, mode_packed, mode_packed, mode_dense, 1, 0);
  mat_mult(Doo.data(), T.data(), Woo.data(), o, o, o, mode_packed, mode_dense, mode_packed, 1, 0);
  print("Woo:", Woo.data(), o, 0);
  mat_mult(Fno.data(), Doo.data(), Gno.data(), n, o, o, mode_dense, mode_packed, mode_dense, 1, 0);
  // The closing -1, 1 subtract S Co Woo from the F Co Doo already in Gno. For one orbital with Soo
  // = 4 and F Co = e S Co, Foo = 4e and Woo = e/4, so both terms equal e S Co / 4 and cancel.
  mat_mult(Sno.data(), Woo.data(), Gno.data(), n, o, o, mode_dense, mode_packed, mode_dense, -1, 1);
  print("Gno:", Gno.data(), n, o);
}

} // namespace molvane
