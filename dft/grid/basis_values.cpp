#include "dft/grid/basis_values.h"

#include "dft/grid/grid_exp.h"

#include "dft/harmonics/solid_harmonics.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

namespace molvane {
namespace {

// The harmonic scratch is sized for L <= basis_max_l. The basis reader refuses any shell above
// that limit, and that check is the only guard: no level outside 0..8 reaches the harmonics.
static_assert(basis_max_l <= 8, "the harmonic scratch covers L <= 8");
constexpr std::size_t record_slots = std::max<std::size_t>(4, solid_harm_record_slots(basis_max_l));

using harm_routine = void (*)(std::span<double>, solid_harm_point_record, int);
constexpr harm_routine harmonics[4] = {solid_harm_values, solid_harm_grad, solid_harm_hess,
                                       solid_harm_3rd};

// Component of the second derivative (a, b) and of the third derivative (a, b, c), a <= b <= c.
constexpr int second[3][3] = {{4, 7, 8}, {7, 5, 9}, {8, 9, 6}};
struct triple {
  int a, b, c;
};
constexpr triple third[10] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {0, 0, 1}, {0, 0, 2},
                              {0, 1, 1}, {1, 1, 2}, {0, 2, 2}, {1, 2, 2}, {0, 1, 2}};
constexpr int pair_first[6] = {0, 1, 2, 0, 0, 1}, pair_second[6] = {0, 1, 2, 1, 2, 2};

// Radial parts of the derivatives of one shell at displacement d, from R, R', R'', R''':
//   B_a = d_a R',  A_ab = delta_ab R' + d_a d_b R'',
//   T_abc = (delta_ab d_c + delta_ac d_b + delta_bc d_a) R'' + d_a d_b d_c R'''.
// Then d_a phi = R S_a + B_a S, d_ab phi = R S_ab + B_a S_b + B_b S_a + A_ab S and
// d_abc phi = R S_abc + B_a S_bc + B_b S_ac + B_c S_ab + A_ab S_c + A_ac S_b + A_bc S_a + T_abc S.
// Every index below is a constant, so the component loops unroll into straight-line code.
template <int order> struct shell_factors {
  double r0, b[3], a[3][3], t[10];
  shell_factors(const double* d, const double* f) : r0(f[0]) {
    if constexpr (order >= 1)
      for (int i = 0; i < 3; ++i) b[i] = d[i] * f[1];
    if constexpr (order >= 2)
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a[i][j] = (i == j ? f[1] : 0.0) + d[i] * d[j] * f[2];
    if constexpr (order >= 3) set_third(d, f, std::make_index_sequence<10>());
  }
  template <std::size_t... k>
  void set_third(const double* d, const double* f, std::index_sequence<k...>) {
    ((t[k] = ((third[k].a == third[k].b ? d[third[k].c] : 0.0) +
              (third[k].a == third[k].c ? d[third[k].b] : 0.0) +
              (third[k].b == third[k].c ? d[third[k].a] : 0.0)) *
                 f[2] +
             d[third[k].a] * d[third[k].b] * d[third[k].c] * f[3]),
     ...);
  }
};

template <std::size_t k, int order>
inline double second_component(const double* S, const shell_factors<order>& f) {
  constexpr int i = pair_first[k], j = pair_second[k];
  return f.r0 * S[4 + k] + f.b[i] * S[1 + j] + f.b[j] * S[1 + i] + f.a[i][j] * S[0];
}

template <std::size_t k> inline double third_component(const double* S, const shell_factors<3>& f) {
  constexpr int i = third[k].a, j = third[k].b, l = third[k].c;
  return f.r0 * S[10 + k] + f.b[i] * S[second[j][l]] + f.b[j] * S[second[i][l]] +
         f.b[l] * S[second[i][j]] + f.a[i][j] * S[1 + l] + f.a[i][l] * S[1 + j] +
         f.a[j][l] * S[1 + i] + f.t[k] * S[0];
}

template <int order, std::size_t... k>
inline void write_second(double* out, const double* S, const shell_factors<order>& f,
                         std::index_sequence<k...>) {
  ((out[4 + k] = second_component<k>(S, f)), ...);
}

template <std::size_t... k>
inline void write_third(double* out, const double* S, const shell_factors<3>& f,
                        std::index_sequence<k...>) {
  ((out[10 + k] = third_component<k>(S, f)), ...);
}

// The components of one function from its harmonic's components S.
template <int order>
inline void write_function(double* out, const double* S, const shell_factors<order>& f) {
  out[0] = f.r0 * S[0];
  if constexpr (order >= 1)
    for (int i = 0; i < 3; ++i) out[1 + i] = f.r0 * S[1 + i] + f.b[i] * S[0];
  if constexpr (order >= 2) write_second(out, S, f, std::make_index_sequence<6>());
  if constexpr (order >= 3) write_third(out, S, f, std::make_index_sequence<10>());
}

template <int order>
int basis_values(const basis_record& basis, const double* point, const int* neighbours,
                 std::span<double> values, std::span<int> functions, std::span<int> starts) {
  constexpr int c = int(solid_harm_components(order));
  constexpr int factors = order + 1; // R, R', R'', R''' as needed
  int widest = 0, longest = 0;
  for (const int* b = neighbours; *b >= 0; ++b) {
    widest = std::max(widest, basis.atom_block[*b]->nc);
    longest = std::max(longest, basis.atom_block[*b]->na);
  }
  constexpr std::size_t harm_size = c * solid_harm_count(basis_max_l);
  mem_array<double> scratch(std::int64_t(record_slots + harm_size) + factors * widest + longest);
  const std::span<double> record(scratch.data(), record_slots);
  const std::span<double> harm(scratch.data() + record_slots, harm_size);
  double* const radial = scratch.data() + record_slots + harm_size; // [shell][factor]
  double* const primitive = radial + factors * widest;              // exp(-alpha_k r^2)

  int m = 0, j = 0;
  for (; neighbours[j] >= 0; ++j) {
    starts[j] = m;
    const int atom = neighbours[j];
    const basis_atom_block& block = *basis.atom_block[atom];
    const double* centre = basis.positions + 3 * atom;
    const double d[3] = {point[0] - centre[0], point[1] - centre[1], point[2] - centre[2]};
    const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    if (block.na == 0 || r2 > block.extent[0]) continue;

    // Radial factors of every shell from the primitives in reach; the extents fall with the
    // ascending exponents, so these are the first ones.
    const int nc = block.nc;
    std::fill(radial, radial + factors * nc, 0.0);
    int reach = 0;
    while (reach < block.na && r2 <= block.extent[reach]) ++reach;
    for (int k = 0; k < reach; ++k) primitive[k] = -block.exponent[k] * r2;
    grid_exp_block(primitive, primitive, reach);
    int lreach = 0; // the largest L of the shells these primitives reach
    for (int k = 0; k < reach; ++k) {
      const double alpha2 = -2 * block.exponent[k];
      double e[factors];
      e[0] = primitive[k];
      for (int f = 1; f < factors; ++f) e[f] = alpha2 * e[f - 1];
      const double* coef = block.coef[0] + std::int64_t{k} * nc;
      const std::int32_t* uses = block.use_list + std::int64_t{k} * nc;
      for (int u = 0; u < block.use_count[k]; ++u) {
        const int s = uses[u];
        lreach = std::max(lreach, int(block.shell_l[s]));
        for (int f = 0; f < factors; ++f) radial[factors * s + f] += coef[s] * e[f];
      }
    }

    // Harmonics only up to that L: far from the atom, where only its diffuse shells reach,
    // this skips most of them (each level's numbers do not depend on the levels above it).
    record[1] = d[0];
    record[2] = d[1];
    record[3] = d[2];
    harmonics[order](harm, record, lreach);

    const int first = basis.atom_first[atom];
    for (int s = 0; s < nc; ++s) {
      const double* f = radial + factors * s;
      if (std::all_of(f, f + factors, [](double v) { return v == 0.0; })) continue;
      const shell_factors<order> sf(d, f);
      const int l = block.shell_l[s];
      const double* S = harm.data() + std::size_t(c) * l * l;
      const int index = first + block.shell_first[s];
      assert(values.size() >= std::size_t(c) * (m + 2 * l + 1) && functions.size() > 2u * l + m);
      for (int q = 0; q <= 2 * l; ++q, ++m, S += c) {
        functions[m] = index + q;
        write_function<order>(values.data() + std::size_t(c) * m, S, sf);
      }
    }
  }
  starts[j] = m;
  return m;
}

} // namespace

int grid_basis_values(const basis_record& basis, const double* point, const int* neighbours,
                      std::span<double> values, std::span<int> functions, std::span<int> starts) {
  return basis_values<0>(basis, point, neighbours, values, functions, starts);
}

int grid_basis_values_d1(const basis_record& basis, const double* point, const int* neighbours,
                         std::span<double> values, std::span<int> functions,
                         std::span<int> starts) {
  return basis_values<1>(basis, point, neighbours, values, functions, starts);
}

int grid_basis_values_d2(const basis_record& basis, const double* point, const int* neighbours,
                         std::span<double> values, std::span<int> functions,
                         std::span<int> starts) {
  return basis_values<2>(basis, point, neighbours, values, functions, starts);
}

int grid_basis_values_d3(const basis_record& basis, const double* point, const int* neighbours,
                         std::span<double> values, std::span<int> functions,
                         std::span<int> starts) {
  return basis_values<3>(basis, point, neighbours, values, functions, starts);
}

} // namespace molvane
