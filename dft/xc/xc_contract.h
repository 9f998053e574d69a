// Contractions of the exchange-correlation derivative blocks with pairs of
// variable vectors (v_a, v_b), each 4 doubles in the order of a first block
// (density, then the x, y, z gradient components). With `gradient` = 0 only
// the density components (element 0 of every vector and block) are used, and
// only element 0 of each output is written.
#pragma once

namespace molvane {

// u_a . v_a + u_b . v_b.
double xc_pair_dot(const double* u_a, const double* u_b, const double* v_a, const double* v_b,
                   int gradient);

// The second-derivative matrix times (v_a, v_b):
// t_a = F_aa v_a + F_ab v_b, t_b = F_ab^T v_a + F_bb v_b.
void xc_kernel_times(double* t_a, double* t_b, const double* second_aa, const double* second_ab,
                     const double* second_bb, const double* v_a, const double* v_b, int gradient);

// The third-derivative tensor contracted on its last index with (v_a, v_b),
// written in the layouts of the second blocks (10, 16, 10).
void xc_kernel3_times(double* g_aa, double* g_ab, double* g_bb, const double* third_aaa,
                      const double* third_aab, const double* third_abb, const double* third_bbb,
                      const double* v_a, const double* v_b, int gradient);

} // namespace molvane
