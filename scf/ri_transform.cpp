#include "scf/ri_transform.h"

#include "integrals/two_electron/ri3c_store.h"
#include "linalg/mult.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>

namespace molvane {
namespace {

using i64 = std::int64_t;

} // namespace

i64 ri_mno_record_bytes(int S, int F, int nfit, i64 nown, int b, int ncomp) {
  return 8 * (i64{F} + 2 * i64{S} + nown * (i64{ncomp} * b * nfit + F + 1)) + 40;
}

void ri_transform_mnn_to_mno(std::string_view out, std::string_view index, std::string_view data,
                             std::string_view orbitals, int first, int count, int ncomp) {
  const ri3c_header h = ri3c_read_header(index);
  const int S = h.S, F = h.F, N = h.nbasis(), b = count;
  const int* ffB = h.ffB.data();
  const int* ffF = h.ffF.data();
  i64 nown = 0;
  for (int s = 0; s < h.n; ++s) nown += ffB[h.own[s] + 1] - ffB[h.own[s]];

  mem_array<double> U(i64{b} * N + 1);
  if (mp_master()) dic_read(orbitals, 8 * i64{first} * N, U.data(), 8 * i64{b} * N);
  mp_bcast(U.data(), i64{b} * N);

  dic_alloc(out, ri_mno_record_bytes(S, F, h.nfit(), nown, b, ncomp));
  dic_write(out, 0, &h.S, 4);
  dic_write(out, -1, &h.F, 4);
  dic_write(out, -1, h.ffB.data(), 4 * (i64{S} + 1));
  dic_write(out, -1, h.ffF.data(), 4 * (i64{F} + 1));
  dic_write(out, -1, &h.n, 4);
  dic_write(out, -1, h.own.data(), 4 * i64{S});
  dic_seek(index, 4 * h.header_ints(), 0);
  dic_seek(data, 0, 0);

  mem_array<int> row(h.row_ints());
  mem_array<double> G(i64{b} * N + 1);        // U at the partner functions, NB x b
  mem_array<double> V(i64{N} * h.nfit() + 1); // one own function's NB x NF array
  mem_array<double> X(i64{b} * h.nfit() + 1); // its b x NF result
  for (int s = 0; s < h.n; ++s) {
    dic_read(index, -1, row.data(), 4 * h.row_ints());
    const int nb = row[0], nf = row[S + 1];
    const int* orbital_list = row.data() + 1;
    const int* fit_list = row.data() + S + 2;
    dic_write(out, -1, row.data() + S + 1, 4 * (i64{F} + 1));
    int NB = 0, NF = 0;
    for (int k = 0; k < nf; ++k) NF += ffF[fit_list[k] + 1] - ffF[fit_list[k]];
    // G(p, o) column-major NB x b: U[first + o] at the listed partner functions.
    for (int k = 0; k < nb; ++k) NB += ffB[orbital_list[k] + 1] - ffB[orbital_list[k]];
    for (int o = 0; o < b; ++o) {
      int p = 0;
      for (int k = 0; k < nb; ++k)
        for (int j = ffB[orbital_list[k]]; j < ffB[orbital_list[k] + 1]; ++j)
          G[i64{o} * NB + p++] = U[i64{o} * N + j];
    }
    const int own_functions = (ffB[h.own[s] + 1] - ffB[h.own[s]]) * ncomp;
    for (int j = 0; j < own_functions; ++j) {
      const i64 size = i64{NB} * NF;
      if (size > 0) dic_read(data, -1, V.data(), 8 * size);
      if (NF > 0 && b > 0) {
        if (NB > 0)
          // X(m, o) = sum_p V(m, p) G(p, o): V column-major NF x NB, X column-major NF x b.
          mat_mult_serial(V.data(), G.data(), X.data(), NF, NB, b, mode_dense, mode_dense,
                          mode_dense, 1.0, 0.0);
        else
          std::fill(X.data(), X.data() + i64{NF} * b, 0.0);
        dic_write(out, -1, X.data(), 8 * i64{NF} * b);
      }
    }
  }
}

} // namespace molvane
