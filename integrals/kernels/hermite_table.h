// Hermite contractions of many vectors through one table of cube entries.
//
// With the Hermite cube R filled for one record pair, the table T[b][a] = R[key(b) + key(a)]
// (b < nI components of the input side, a < nO of the output side; row b at b nO) turns the
// contraction of every input vector c_j into a matrix product,
//   acc_j[a] += sum_b c_j[b] T[b][a],
// each sum taken in ascending b with every product rounded before it is added (the kernels'
// library has no floating-point contraction). Started from a cleared acc and then added to an
// output, this gives the same bits as the straight-line hermite_contract_table member with the
// gather of the input order (integrals/generated/hermite_kernels.h), one vector at a time; the
// table is filled once per record pair instead of once per vector.
//
// Used by the fitted-Coulomb kernels (kern_fit_pairs.cpp) and the tabled pair-pair Coulomb
// kernel (kern_coulomb.cpp); tested through them (tests/integrals/test_kern_fit_pairs.cpp,
// test_kern_coulomb.cpp).
#pragma once

#include "integrals/kernels/packed_order.h"

#include <cstdint>

namespace molvane {

// T[b][a] = R[key[b] + key[a]], b < nI, a < nO.
inline void hermite_table_fill(double* table, const double* cube, int nO, int nI,
                               const std::int32_t* key) {
  for (int b = 0; b < nI; ++b) {
    const double* R = cube + key[b];
    double* row = table + std::int64_t{b} * nO;
    for (int a = 0; a < nO; ++a) row[a] = R[key[a]];
  }
}

// acc_j[a] += sum_b c_j[b] T[b][a] (a < NO, b < nI) for JB consecutive vectors j (c_j at
// herm + j nI), each sum in ascending b; the JB NO sums stay in registers over b.
template <int NO, int JB>
inline void hermite_table_block(double* acc, const double* herm, int nI, const double* table) {
  double s[JB][NO];
  for (int j = 0; j < JB; ++j)
    for (int a = 0; a < NO; ++a) s[j][a] = acc[j * NO + a];
  for (int b = 0; b < nI; ++b) {
    const double* row = table + std::int64_t{b} * NO;
    for (int j = 0; j < JB; ++j) {
      const double x = herm[std::int64_t{j} * nI + b];
      for (int a = 0; a < NO; ++a) s[j][a] += x * row[a];
    }
  }
  for (int j = 0; j < JB; ++j)
    for (int a = 0; a < NO; ++a) acc[j * NO + a] = s[j][a];
}

// hermite_table_block over every vector j < nvec (acc_j at acc + j nO); NO = 0: nO given at run
// time, in column strips of 16 and the rest.
template <int NO>
void hermite_table_contract(double* acc, const double* herm, int nvec, int nO, int nI,
                            const double* table) {
  if constexpr (NO > 0) {
    constexpr int JB = NO <= 4 ? 4 : NO <= 10 ? 2 : 1;
    int j = 0;
    for (; j + JB <= nvec; j += JB)
      hermite_table_block<NO, JB>(acc + std::int64_t{j} * NO, herm + std::int64_t{j} * nI, nI,
                                  table);
    for (; j < nvec; ++j)
      hermite_table_block<NO, 1>(acc + std::int64_t{j} * NO, herm + std::int64_t{j} * nI, nI,
                                 table);
  } else {
    constexpr int W = 16;
    for (int j = 0; j < nvec; ++j) {
      const double* c = herm + std::int64_t{j} * nI;
      double* aj = acc + std::int64_t{j} * nO;
      int a0 = 0;
      for (; a0 + W <= nO; a0 += W) {
        double s[W];
        for (int a = 0; a < W; ++a) s[a] = aj[a0 + a];
        for (int b = 0; b < nI; ++b) {
          const double x = c[b];
          const double* row = table + std::int64_t{b} * nO + a0;
          for (int a = 0; a < W; ++a) s[a] += x * row[a];
        }
        for (int a = 0; a < W; ++a) aj[a0 + a] = s[a];
      }
      for (int b = 0; b < nI; ++b) {
        const double x = c[b];
        const double* row = table + std::int64_t{b} * nO;
        for (int a = a0; a < nO; ++a) aj[a] += x * row[a];
      }
    }
  }
}

using hermite_table_contract_fn = void (*)(double* acc, const double* herm, int nvec, int nO,
                                           int nI, const double* table);

// hermite_table_contract for an output side of order L (nO = n(L)): fixed sizes up to L = 4.
inline hermite_table_contract_fn hermite_table_contract_of(int L) {
  switch (L) {
  case 0:
    return hermite_table_contract<1>;
  case 1:
    return hermite_table_contract<4>;
  case 2:
    return hermite_table_contract<10>;
  case 3:
    return hermite_table_contract<20>;
  case 4:
    return hermite_table_contract<35>;
  default:
    return hermite_table_contract<0>;
  }
}

} // namespace molvane
