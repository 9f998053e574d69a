// Last stage of the analytic Hessian: the orbital-response term and the property blocks
// (resp_hessian.h); the printer of atomic polar tensors; the four stages in order.
#include "properties/resp_hessian.h"
#include "properties/resp_hessian_util.h"

#include "chem/records.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdio>
#include <span>
#include <vector>

namespace molvane {

using namespace resp_hessian_detail;

// Node 0 does the algebra and the other nodes only run the timers. `Hessian` must already hold the
// explicit and S1-W1 terms, and `X` the solved responses, because this stage adds to the first and
// reads the second.
void resp_dot_products(const resp_hessian_settings& s) {
  timer("Dot Products", '0');
  timer("Dot Products", '-');
  if (mp_master()) {
    const int np = s.np(), n3 = 3 * s.natom;
    const i64 nvo = s.nvo();
    // Closed shells store alpha rotations only, so the factor 2 stands in for the equal beta part.
    const double scale = s.spins() == 1 ? 2.0 : 1.0;
    std::vector<double> H(packed_size(np)), X(np * nvo), Y(np * nvo);
    dic_read_at(rec::hessian, 0, std::span<double>(H));
    dic_read(rec_x, 0, X.data(), 8 * np * nvo);
    dic_read(rec_y, 0, Y.data(), 8 * np * nvo);
    // Element (i, k) gains s (X_k . Y_i + X_i . Y_k).
    for (int i = 0; i < np; ++i)
      for (int k = 0; k <= i; ++k)
        H[packed_slot(i, k)] += scale * (vec_dot(X.data() + k * nvo, Y.data() + i * nvo, nvo) +
                                         vec_dot(X.data() + i * nvo, Y.data() + k * nvo, nvo));
    dic_write_at(rec::hessian, 0, std::span<const double>(H));
    std::vector<double> dipole_x(3 * i64{n3});
    // Field rows follow all nuclear columns, so (n3 + f, c) is in the stored triangle. For two
    // atoms, c = 4 and f = 2 copy row 8, column 4 to element 14.
    for (int c = 0; c < n3; ++c)
      for (int f = 0; f < 3; ++f) dipole_x[3 * c + f] = H[packed_slot(n3 + f, c)];
    dic_write_at(rec::dipole_x, 0, std::span<const double>(dipole_x));
    double polariz[6];
    for (int f = 0, at = 0; f < 3; ++f)
      for (int g = 0; g <= f; ++g) polariz[at++] = H[packed_slot(n3 + f, n3 + g)];
    dic_write_at(rec::polarizability, 0, std::span<const double>(polariz, 6));
  }
  timer("Dot Products", '+');
  timer("Dot Products", 'r');
  // Ends the timer that resp_hessian_integrals started.
  timer("ANALYTIC SECOND DERIVATIVES", '+');
  timer("ANALYTIC SECOND DERIVATIVES", 'r');
}

// Each printed row is one dipole component and each column one coordinate of the atom, hence the
// stride of 3 through t.
void resp_print_polar_tensors(const double* dipole_x, int atoms, std::FILE* out) {
  std::fprintf(out, "\n Atomic Polar Tensors:\n");
  for (int a = 0; a < atoms; ++a) {
    const double* t = dipole_x + 9 * a;
    std::fprintf(out,
                 " atom %3d: { %8.5lf %8.5lf %8.5lf }\n           { %8.5lf %8.5lf %8.5lf }\n"
                 "           { %8.5lf %8.5lf %8.5lf }\n",
                 a + 1, t[0], t[3], t[6], t[1], t[4], t[7], t[2], t[5], t[8]);
  }
  std::fflush(out);
}

// An unconverged solve does not stop the run: the last stage still completes `Hessian`, and node 0
// prints a warning after it.
void resp_analytic_hessian(const resp_hessian_settings& s) {
  resp_hessian_integrals(s);
  resp_first_order_fock(s);
  const bool converged = cphf_solve(s);
  resp_dot_products(s);
  if (!converged && mp_master())
    std::printf(" the second derivatives rest on unconverged responses (raise the second value "
                "of $scf iterations=)\n");
}

} // namespace molvane
