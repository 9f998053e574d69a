// Gaussian expansions of Slater functions (STO-nG).
//
// For each number of Gaussians nG = 2, 3, 4 and each Slater function
// r^(n-1) exp(-zeta r) with n = 1..7 and l = 0..n-1 (entry l + n(n-1)/2),
// the least-squares expansion of the normalised function for zeta = 1 in
// Gaussians r^l exp(-a r^2): nG pairs (exponent, coefficient of the bare
// primitive), exponents descending. The tables (integrals/one_electron/generated/sto_tables.cpp)
// are written by integrals/one_electron/tools/sto_fit.py.
#pragma once

namespace molvane {

constexpr int sto_entries = 28;
constexpr int sto_max_n = 7;

template <int NG> struct sto_entry {
  double term[NG][2]; // (exponent, coefficient)
};

extern const sto_entry<2> sto_table_2g[sto_entries];
extern const sto_entry<3> sto_table_3g[sto_entries];
extern const sto_entry<4> sto_table_4g[sto_entries];

// The expansion of r^(n-1) exp(-zeta r) in ng Gaussians: exponents
// zeta^2 a_i and coefficients zeta^(l+3/2) c_i. Stops the run for n outside
// 1..7, l outside 0..n-1 or ng other than 2, 3, 4.
void basis_sto_expand(double* exponents, double* coefficients, double zeta, int n, int l, int ng);

} // namespace molvane
