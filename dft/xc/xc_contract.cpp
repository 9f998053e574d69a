// Contractions of the packed derivative blocks. The element of any index pair
// or triple is found through the position tables of xc_layout.h, which the
// compiler folds into constants.
#include "dft/xc/xc_contract.h"

#include <array>

#include "dft/xc/xc_layout.h"

namespace molvane {
namespace {

// Position of every ordered pair and triple of the 8 variables.
constexpr auto second_table = [] {
  std::array<std::array<xc_position, 8>, 8> t{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) t[i][j] = xc_second_position(i, j);
  return t;
}();

constexpr auto third_table = [] {
  std::array<std::array<std::array<xc_position, 8>, 8>, 8> t{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 8; ++k) t[i][j][k] = xc_third_position(i, j, k);
  return t;
}();

} // namespace

double xc_pair_dot(const double* u_a, const double* u_b, const double* v_a, const double* v_b,
                   int gradient) {
  if (!gradient) return u_a[0] * v_a[0] + u_b[0] * v_b[0];
  double s = 0.0;
  for (int k = 0; k < 4; ++k) s += u_a[k] * v_a[k] + u_b[k] * v_b[k];
  return s;
}

void xc_kernel_times(double* t_a, double* t_b, const double* second_aa, const double* second_ab,
                     const double* second_bb, const double* v_a, const double* v_b, int gradient) {
  // Here only element 0 of the vectors and blocks is read, so their gradient slots may be unset.
  // t_a[0] is stored before v_a[0] is read again for t_b, so t_a must not overlap v_a.
  if (!gradient) {
    t_a[0] = second_aa[0] * v_a[0] + second_ab[0] * v_b[0];
    t_b[0] = second_ab[0] * v_a[0] + second_bb[0] * v_b[0];
    return;
  }
  const double* block[3] = {second_aa, second_ab, second_bb};
  const double v[8] = {v_a[0], v_a[1], v_a[2], v_a[3], v_b[0], v_b[1], v_b[2], v_b[3]};
  double* out[2] = {t_a, t_b};
  // Rows 0 to 3 are the alpha variables, rows 4 to 7 the beta ones. The ab block is stored once,
  // so a beta row with an alpha column reads it transposed through the table: i = 5, j = 2 finds
  // the element of the pair (2, 5).
  for (int i = 0; i < 8; ++i) {
    double s = 0.0;
    for (int j = 0; j < 8; ++j) {
      const xc_position p = second_table[i][j];
      s += block[p.block][p.offset] * v[j];
    }
    // For example i = 6 lands in out[1][2], the y gradient component of t_b.
    out[i / 4][i % 4] = s;
  }
}

void xc_kernel3_times(double* g_aa, double* g_ab, double* g_bb, const double* third_aaa,
                      const double* third_aab, const double* third_abb, const double* third_bbb,
                      const double* v_a, const double* v_b, int gradient) {
  if (!gradient) {
    g_aa[0] = third_aaa[0] * v_a[0] + third_aab[0] * v_b[0];
    g_ab[0] = third_aab[0] * v_a[0] + third_abb[0] * v_b[0];
    g_bb[0] = third_abb[0] * v_a[0] + third_bbb[0] * v_b[0];
    return;
  }
  const double* block[4] = {third_aaa, third_aab, third_abb, third_bbb};
  const double v[8] = {v_a[0], v_a[1], v_a[2], v_a[3], v_b[0], v_b[1], v_b[2], v_b[3]};
  double* out[3] = {g_aa, g_ab, g_bb};
  // The result is symmetric in i and j, so the 36 unordered pairs are enough. They fill the 10 +
  // 16 + 10 output elements by assignment; nothing is accumulated on earlier contents.
  for (const xc_pair& ij : xc_all_pairs) {
    double s = 0.0;
    for (int k = 0; k < 8; ++k) {
      const xc_position p = third_table[ij.i][ij.j][k];
      s += block[p.block][p.offset] * v[k];
    }
    const xc_position q = second_table[ij.i][ij.j];
    out[q.block][q.offset] = s;
  }
}

} // namespace molvane
