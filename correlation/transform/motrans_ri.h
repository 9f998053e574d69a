// The closed-shell MO integral records of the CI, coupled-cluster and perturbation methods built
// from the stored three-index fit integrals instead of the four-index record: every (pq|rs) is
// sum_k B^k_pq B^k_rs with the symmetrically fitted B^k_pq = sum_m (V^-1/2)_km (m|pq).
//
// motrans_ri_closed(names, M, N, Nc, No, Nv, singles), collective, writes the same Fock blocks,
// orbital energies and final integral records as motrans_closed (motrans.h: names, element
// definitions, row layouts), so the drivers cannot tell the two apart; there is no core block,
// no half-transformed AO record and no header line. Steps:
//   1. node 0: Fno = F C_o, Fnv = F C_v, Foo, eo, with singles Fvo, then Fvv, ev
//   (motrans_kernels.h);
//   2. timer "transform. (m|nn) ->  (m|no)": the (m|no) records Rmno (occupied) and Rmnv (virtual)
//      of the fit integrals (scf/ri_transform.h);
//   3. timer "transform. (m|no) ->  (m|oo)": the row-cyclic (m|po) records Rmoo (rows j of o,
//      row [i][m] = (m|i j)), Rmvo (rows j of o, [a][m] = (m|a j)), Rmvv (rows d of v,
//      [a][m] = (m|a d));
//   4. timer "transform. (m|oo) ->  (k|oo)": each of them in place V^-1/2 (m|..) -> B^k_..;
//   5. timer "transform. (m|oo) -> (oo|oo)": Roooo and Rvvoo (rows_same of Rmoo and Rmvo), Rvovo
//      (rows_all of Rmvv and Rmoo), with singles Rvooo (rows_cross of Rmvo and Rmoo) and Rvvvo
//      (rows_cross_v of Rmvv and Rmvo), then Rvvvv (rows_same of Rmvv).
// Each step timer is started, stopped and reported; none is reset. The caller creates the Fock,
// orbital-energy and final integral records (as for motrans_closed) and frees the five
// three-index MO records afterwards (steps 2 and 3 create them).
//
// The row kernels (collective), on row-cyclic records whose rows hold blocks of M fit values
// (m fastest; a block of `width` orbitals p is the M x width matrix X(m, p)):
//   motrans_ri_metric_rows(out, in, metric, M, width, rows): out row = V^-1/2 (M x width in row),
//     V^-1/2 the second packed M x M block of the metric record (from element M(M+1)/2), read on
//     node 0 and broadcast; out may be in (in place); another out is created (or size-checked)
//     as rows x (M width);
//   motrans_ri_rows_same(out, in, M, rows, width): out row i (rows width^2) = for j < rows the
//     block in_j^T in_i, stored [j][q][p] = sum_m in_j(m, p) in_i(m, q);
//   motrans_ri_rows_all(out, X, Y, M, rowsY, width): X of width rows (width x M each) read as one
//     M x width^2 matrix, Y of rowsY rows (rowsY x M); out row k = X^T Y_k, stored [i][d][a] =
//     sum_m X_d(m, a) Y_k(m, i);
//   motrans_ri_rows_cross(out, X, Y, M, rowsY, width): X and Y of rowsY rows, X rows width x M,
//     Y rows rowsY x M; out row i = for j < rowsY the block X_j^T Y_i, stored [j][k][a] =
//     sum_m X_j(m, a) Y_i(m, k);
//   motrans_ri_rows_cross_v(out, X, Y, M, rowsY, width): X of width rows, Y of rowsY rows, both
//     width x M; out row k = for l < width the block X_l^T Y_k, stored [l][a][c] =
//     sum_m X_l(m, c) Y_k(m, a).
// The assembly kernels gather every input row on every node (the owner of row r, node r mod
// nodes, broadcasts it), then each node forms the output rows it owns one by one
// (mat_mult_serial) and writes them at their local slots; a node without output rows still
// broadcasts its input rows. One pool request holds all gathered rows and one output row; the
// largest is rows_same for Rvvvv (M Nv^2 + Nv^3 doubles).
//
// Tests: tests/correlation/test_motrans_ri.cpp (water/def2-SVP with the def2-svp-jk fitting set,
// random orbitals and Fock matrix: every record against sum_k B^k_pq B^k_rs formed densely from
// the in-core three-index integrals to 1e-12, the Fock blocks against C^T F C, singles 0 leaving
// Fvo, Rvooo, Rvvvo untouched; on 1, 2 and 3 processes); tests/e2e/test_ri_closed.py (the methods
// on these records against psi4's density-fitted ones, water/cc-pVDZ with cc-pVDZ-RI).
#pragma once

#include <string_view>

namespace molvane {

struct motrans_ri_names {
  std::string_view index{"IMNN"}, data{"VMNN"}, metric{"VMM"}, fock{"Fa"}, mos{"Ca"};
  std::string_view Fno{"ci.Fno"}, Fnv{"ci.Fnv"}, Foo{"ci.Foo"}, Fvo{"ci.Fvo"}, Fvv{"ci.Fvv"};
  std::string_view eo{"ci.eo"}, ev{"ci.ev"};
  std::string_view Rmno{"ci.Rmno"}, Rmnv{"ci.Rmnv"}, Rmoo{"ci.Rmoo"}, Rmvo{"ci.Rmvo"},
      Rmvv{"ci.Rmvv"};
  std::string_view Roooo{"ci.Roooo"}, Rvooo{"ci.Rvooo"}, Rvvoo{"ci.Rvvoo"}, Rvovo{"ci.Rvovo"},
      Rvvvo{"ci.Rvvvo"}, Rvvvv{"ci.Rvvvv"};
};

void motrans_ri_closed(const motrans_ri_names& names, int M, int N, int Nc, int No, int Nv,
                       int singles);

void motrans_ri_metric_rows(std::string_view out, std::string_view in, std::string_view metric,
                            int M, int width, int rows);
void motrans_ri_rows_same(std::string_view out, std::string_view in, int M, int rows, int width);
void motrans_ri_rows_all(std::string_view out, std::string_view X, std::string_view Y, int M,
                         int rowsY, int width);
void motrans_ri_rows_cross(std::string_view out, std::string_view X, std::string_view Y, int M,
                           int rowsY, int width);
void motrans_ri_rows_cross_v(std::string_view out, std::string_view X, std::string_view Y, int M,
                             int rowsY, int width);

} // namespace molvane
