/*
 * Runs the library's Coulomb kernels one angular-momentum class at a time and gathers their
 * shell-ordered output into whole-block arrays that a test can index by basis function. The record
 * and pair types each build a C-style list in the constructor and free it in the destructor, so a
 * kernel's inputs live exactly as long as the scope around the call. The two gathering functions
 * create these objects per class, call the kernel into a scratch buffer and scatter it by each
 * shell's first function. The remaining functions reduce arrays to one largest magnitude for
 * comparison.
 */
#include "coulomb_test_support.h"

#include "integrals/kernels/fit_records.h"
#include "integrals/kernels/kern_coulomb2c.h"
#include "integrals/kernels/kern_ri3c.h"
#include "integrals/kernels/pair_lists.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>

namespace molvane::coulomb_test {

// The build step sets both the list and its count, which the fill step then reads, so the two
// calls cannot be swapped.
type_records::type_records(const atom_basis& atom, int l) {
  fit_records_build(&list, &count, atom.block(), atom.position(), l, 1);
  fit_records_fill(list, count, atom.block(), l);
}

type_records::~type_records() {
  mem_free(list);
}

prim_records::prim_records(const atom_basis& atom) {
  fit_prim_records_build(&list, atom.position(), atom.block());
}

prim_records::~prim_records() {
  mem_free(list);
}

// The variant fixes two things that must agree: the extra angular momentum and vectors the list is
// laid out for, and the coefficient routine that then writes into it.
shell_pairs::shell_pairs(const atom_basis& A, const atom_basis& B, int la, int lb,
                         pair_variant variant, double threshold) {
  pair_list_shell(&list, &count, A.block(), B.block(), A.position(), B.position(), la, lb,
                  pair_variant_extra_l(variant), pair_variant_vectors(variant), threshold);
  // With a null list no coefficient routine is called, and the destructor tests for the same case.
  if (!list) return;
  const basis_atom_block &a = A.block(), &b = B.block();
  const double *pa = A.position(), *pb = B.position();
  switch (variant) {
  case pair_variant::values:
    pair_hermite_coefs_shell(list, a, b, pa, pb, count, la, lb);
    break;
  case pair_variant::grad:
    pair_hermite_coefs_shell_grad(list, a, b, pa, pb, count, la, lb);
    break;
  case pair_variant::ls:
    pair_hermite_coefs_shell_ls(list, a, b, pa, pb, count, la, lb);
    break;
  case pair_variant::ls_grad:
    pair_hermite_coefs_shell_ls_grad(list, a, b, pa, pb, count, la, lb);
    break;
  case pair_variant::c4:
    pair_hermite_coefs_shell_4c(list, a, b, pa, pb, count, la, lb);
    break;
  case pair_variant::c4_grad:
    pair_hermite_coefs_shell_4c_grad(list, a, b, pa, pb, count, la, lb);
    break;
  // The list stays as pair_list_shell made it, with no coefficient step here.
  case pair_variant::magnetic:
    break;
  }
}

shell_pairs::~shell_pairs() {
  if (list) mem_free(list);
}

// One list serves the whole block pair, so no angular momenta are passed; positions come before
// blocks here, unlike in pair_list_shell.
rihf_pairs::rihf_pairs(const atom_basis& A, const atom_basis& B, double threshold) {
  pair_lists_rihf(&list, &count, A.position(), B.position(), A.block(), B.block(), threshold);
}

rihf_pairs::~rihf_pairs() {
  if (list) mem_free(list);
}

namespace {

// The test on lmax keeps the lookup inside the block's range and turns a missing l into zero
// shells.
int shells_of(const basis_atom_block& b, int l) {
  return l <= b.lmax ? b.shells_per_l[l] : 0;
}

} // namespace

std::vector<double> two_centre_full(const atom_basis& F1, const atom_basis& F2, int order) {
  const basis_atom_block &b1 = F1.block(), &b2 = F2.block();
  // The number of component blocks per shell pair: 1, 1 + 3 = 4, or 1 + 3 + 6 = 10; any order
  // other than 0 and 1 takes 10.
  const int d = order == 0 ? 1 : order == 1 ? 4 : 10;
  const std::size_t n1 = b1.nf, n2 = b2.nf;
  std::vector<double> full(d * n1 * n2, 0.0);
  for (int l2 = 0; l2 <= b2.lmax; ++l2)
    for (int l1 = 0; l1 <= b1.lmax; ++l1) {
      const int m1 = shells_of(b1, l1), m2 = shells_of(b2, l2);
      if (m1 == 0 || m2 == 0) continue;
      type_records r1(F1, l1), r2(F2, l2);
      const int N1 = 2 * l1 + 1, N2 = 2 * l2 + 1;
      std::vector<double> out(std::size_t(m1) * m2 * d * N1 * N2);
      kern_coulomb2c_deriv(out.data(), r1.list, r2.list, b1, b2, r1.count, r2.count, order, l1, l2);
      for (int s2 = 0; s2 < m2; ++s2)
        for (int s1 = 0; s1 < m1; ++s1)
          for (int k = 0; k < d; ++k)
            for (int c2 = 0; c2 < N2; ++c2)
              for (int c1 = 0; c1 < N1; ++c1) {
                // shells_cum[l] + s is the shell's index within its block, and shell_first turns
                // that into its first function.
                const std::size_t f1 = b1.shell_first[b1.shells_cum[l1] + s1] + c1;
                const std::size_t f2 = b2.shell_first[b2.shells_cum[l2] + s2] + c2;
                // The kernel runs c1 fastest, then c2, k, s1, s2. With l1 = 1, l2 = 0, m1 = 2, d =
                // 4 and s2 = 0, s1 = 1, k = 2, c1 = 1 the source is ((0 + 1) * 4 + 2) * 3 + 1 =
                // 19. The target holds one n1 by n2 matrix per k, with f1 fastest.
                full[k * n1 * n2 + f1 + n1 * f2] =
                    out[((std::size_t(s2) * m1 + s1) * d + k) * N1 * N2 + c2 * N1 + c1];
              }
    }
  return full;
}

std::vector<double> three_index_full(const atom_basis& F, const atom_basis& B, const atom_basis& C,
                                     double threshold) {
  const basis_atom_block &f = F.block(), &b = B.block(), &c = C.block();
  const std::size_t nB = b.nf, nC = c.nf;
  std::vector<double> full(nB * nC * f.nf, 0.0);
  for (int lC = 0; lC <= c.lmax; ++lC)
    for (int lB = 0; lB <= b.lmax; ++lB) {
      if (shells_of(b, lB) == 0 || shells_of(c, lC) == 0) continue;
      // Built once per (lB, lC) and reused for every lK. The caller's threshold is not passed
      // here, so it acts only inside the kernel call.
      shell_pairs pairs(B, C, lB, lC, pair_variant::values);
      for (int lK = 0; lK <= f.lmax; ++lK) {
        const int mK = shells_of(f, lK), mB = shells_of(b, lB), mC = shells_of(c, lC);
        if (mK == 0) continue;
        type_records fit(F, lK);
        const int nc_fit = 2 * lK + 1, nc_pair = (2 * lB + 1) * (2 * lC + 1);
        const std::size_t f3 = std::size_t(nc_fit) * nc_pair;
        std::vector<double> out(std::size_t(mK) * mB * mC * f3);
        kern_ri3c_triplet(out.data(), fit.list, pairs.list, f, b, c, fit.count, pairs.count, lK, lB,
                          lC, threshold);
        for (int sc = 0; sc < mC; ++sc)
          for (int sb = 0; sb < mB; ++sb)
            for (int sk = 0; sk < mK; ++sk)
              for (int mc = 0; mc < 2 * lC + 1; ++mc)
                for (int mb = 0; mb < 2 * lB + 1; ++mb)
                  for (int mk = 0; mk < nc_fit; ++mk) {
                    const std::size_t mu = b.shell_first[b.shells_cum[lB] + sb] + mb;
                    const std::size_t nu = c.shell_first[c.shells_cum[lC] + sc] + mc;
                    const std::size_t k = f.shell_first[f.shells_cum[lK] + sk] + mk;
                    // Pair component with mb fastest: for lB = 1, mb = 1, mc = 2 it is 2 * 3 + 1 =
                    // 7, and with lK = 1, mk = 2 the offset in the shell block is 7 * 3 + 2 = 23.
                    const int i = mc * (2 * lB + 1) + mb;
                    // mu runs fastest, then nu, then the fitting function k.
                    full[mu + nB * (nu + nC * k)] =
                        out[((std::size_t(sc) * mB + sb) * mK + sk) * f3 + i * nc_fit + mk];
                  }
      }
    }
  return full;
}

// The length of a sets the loop, so b must be at least as long; empty input gives 0.
double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// The difference is taken in long double and narrowed only afterwards, so the reference is not
// rounded to double first.
double max_abs_diff(const std::vector<double>& a, const std::vector<long double>& b) {
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    m = std::max(m, static_cast<double>(std::fabs(a[i] - b[i])));
  return m;
}

double max_abs(const std::vector<long double>& x) {
  double m = 0;
  for (long double v : x) m = std::max(m, static_cast<double>(std::fabs(v)));
  return m;
}

} // namespace molvane::coulomb_test
