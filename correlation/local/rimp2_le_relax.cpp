#include "correlation/local/rimp2_le_relax.h"

#include "chem/records.h"
#include "correlation/local/le_gradient.h"
#include "correlation/local/ri_pair.h"
#include "correlation/mp2/ri/ri_gradient_density.h"
#include "correlation/mp2/ri/rimp2_relax.h"
#include "correlation/mp2/stored/mp2_dense.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/ri_transform.h"
#include "scf/scf_ri_kernels.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;
using mp2_dense::gemm;

constexpr const char* timer_back = "Transformation (m|vo) -> (m|no)";
constexpr const char* timer_nn = "Transformation (m|no) -> (m|nn)";

// The records of the pair-screened RI-MP2 (rimp2_le_run's names).
struct le_records {
  std::string_view index = rec::corr::imnn.name, data = rec::corr::vmnn.name;
  std::string_view pair_index = "ICmnn", pair_data = "Cmnn", metric = rec::corr::vmm.name;
  std::string_view pmm = rec::corr::pmm.name, Ca = "Ca";
  std::string_view Rmna = "Rmna", Smna = "Smna", Rmaa = "Rmaa", Rmva = "Rmva", Smaa = "Smaa",
                   Smva = "Smva", Pmva = "Pmva", Qmva = "Qmva", Pmna = "Pmna", Qmna = "Qmna";
  std::string_view Fnn = "ri.Fnn", dm = "dm", vm = "vm", D0 = "ri.D0", D = "D";
};

vec read(std::string_view name, i64 count) {
  vec v(count);
  if (count > 0) dic_read(name, 0, v.data(), 8 * count);
  return v;
}

// Collective: the robust J of node 0's packed density record D into node 0's packed record J
// (d into dm, gamma - V d into vm).
void robust_coulomb(const le_records& r, std::string_view J, std::string_view D, int n, int M) {
  const timed_step t("Coulomb Matrix");
  ri_pair_density_to_fit(r.pair_index, r.pair_data, D, r.dm, 1);
  scf_ri_density_to_fit(r.index, r.data, D, r.vm, 1);
  ri_fit_residual(r.metric, r.dm, r.vm, M, 1);
  scf_ri_fit_to_matrix(r.index, r.data, J, r.dm, 1);
  ri_pair_fit_to_matrix(r.pair_index, r.pair_data, r.Fnn, r.vm, 1);
  if (!mp_master()) return;
  const i64 p = packed_size(n);
  vec j = read(J, p);
  const vec f = read(r.Fnn, p);
  vec_axpy(j.data(), f.data(), 1.0, p);
  dic_write(J, 0, j.data(), 8 * p);
}

// Collective: node 0's record J (element i nv + a) := the robust J(D)_ai of the density D = 2 sum
// x_ai (U_a U_i^T + U_i U_a^T) of a vo vector x, from the (m|vo) rows alone. With S_i the pair-fit
// rows and A_i = R_i - V S_i (what Rmva holds after the Lagrangian): the fit d = 4 sum x_ai S_ia
// and the residual gamma - V d = 4 sum x_ai A_ia =: g, so J_ai = R_ia . d + S_ia . g = A_ia . d +
// S_ia . (V d + g). `dg` holds this node's part of [d; g] (2 M doubles, from half_densities_vo's
// pass over the same rows); node 0 forms w = V d + g.
void coulomb_vo(const le_records& r, std::vector<double>& dg, std::string_view J, int na, int nv,
                int M) {
  const timed_step t("Coulomb Matrix");
  const int nodes = mp_nodes(), node = mp_node();
  const i64 row = i64{nv} * M, length = i64{na} * nv, P = packed_size(M);
  vec w(i64{M} + 1), Jx(length + 1, 0.0);
  mp_sum(dg.data(), 2 * i64{M});
  if (mp_master()) {
    vec V(P + 1);
    dic_read(r.metric, 16 * P, V.data(), 8 * P);
    mat_mult_serial(V.data(), dg.data(), w.data(), M, M, 1, mode_packed, mode_dense, mode_dense,
                    1.0, 0.0);
    vec_axpy(w.data(), dg.data() + M, 1.0, M);
  }
  mp_bcast(dg.data(), 2 * i64{M});
  mp_bcast(w.data(), M);
  mem_array<double> Si(row + 1), Ai(row + 1);
  for (int i = node; i < na && row > 0; i += nodes) {
    dic_read(r.Smva, 8 * row * (i / nodes), Si.data(), 8 * row);
    dic_read(r.Rmva, 8 * row * (i / nodes), Ai.data(), 8 * row);
    double* Ji = Jx.data() + i64{i} * nv;
    mat_mult_serial(Ai.data(), dg.data(), Ji, nv, M, 1, mode_transposed, mode_dense, mode_dense,
                    1.0, 0.0);
    mat_mult_serial(Si.data(), w.data(), Ji, nv, M, 1, mode_transposed, mode_dense, mode_dense, 1.0,
                    1.0);
  }
  mp_sum(Jx.data(), length);
  if (mp_master() && length > 0) dic_write(J, 0, Jx.data(), 8 * length);
}

// Collective: Pmna = sum_p S_ip Dn_p (integral layout) and Qmna = sum_p (R - V S)_ip Dn_p (pair
// layout) over the occupied then the virtual p, Dn node 0's N x N record (row p).
void half_densities(const le_records& r, std::string_view Dn, int na, int nv) {
  const timed_step t(timer_back);
  ri_transform_mpo_to_mno(r.Smaa, r.Pmna, r.Rmna, Dn, -na, na, na, 0);
  ri_transform_mpo_to_mno(r.Smva, r.Pmna, r.Pmna, Dn, 0, na, nv, 1);
  ri_pair_transform_mpo_to_mno(r.Rmaa, r.Qmna, r.Smna, Dn, -na, na, na, 0);
  ri_pair_transform_mpo_to_mno(r.Rmva, r.Qmna, r.Qmna, Dn, 0, na, nv, 1);
}

// Collective: half_densities for the density of node 0's vo vector X (x_ai at i nv + a): with
// Dn_j = sum_a x_aj U_a and Dn_a = sum_j x_aj U_j, the virtual part sum_a S_ia Dn_a is
// sum_j Z_ij U_j with Z_ij = sum_a x_aj S_ia, so every back-transformation runs over the occupied
// orbitals only: the rows [S_ij | Z_ij] (M x 2 Na) against the orbitals [Dn_j ; U_j] in one pass
// for each layout (likewise with R - V S). The same pass sums this node's part of coulomb_vo's
// [d; g] = 4 sum_i [S_i; A_i] x_i into dg (2 M doubles).
void half_densities_vo(const le_records& r, std::string_view Dn, std::string_view X, int na, int nv,
                       int n, int M, std::vector<double>& dg) {
  const timed_step t(timer_back);
  const int local = ri_mpo_local_rows(na), nodes = mp_nodes(), node = mp_node();
  const i64 vrow = i64{nv} * M, orow = i64{na} * M, length = i64{na} * nv;
  std::vector<double> x(length + 1);
  if (mp_master() && length > 0) dic_read(X, 0, x.data(), 8 * length);
  mp_bcast(x.data(), length);
  const std::string_view DU = "ri.DnUa", ZS = "ri.ZSmaa", ZR = "ri.ZRmaa";
  if (mp_master()) {
    const i64 rows = i64{na} * n;
    vec both(std::max<i64>(1, 2 * rows));
    if (rows > 0) {
      dic_read(Dn, 0, both.data(), 8 * rows);
      dic_read(r.Ca, 0, both.data() + rows, 8 * rows);
    }
    dic_alloc(DU, 8 * std::max<i64>(1, 2 * rows));
    if (rows > 0) dic_write(DU, 0, both.data(), 8 * 2 * rows);
  }
  dic_alloc(ZS, 8 * std::max<i64>(1, 2 * orow * local));
  dic_alloc(ZR, 8 * std::max<i64>(1, 2 * orow * local));
  dg.assign(2 * i64{M} + 1, 0.0);
  {
    mem_array<double> in(vrow + 1), out(2 * orow + 1);
    for (int k = 0; k < local && orow > 0; ++k)
      for (const auto& [occ, vir, to, at] :
           {std::tuple{r.Smaa, r.Smva, ZS, 0}, std::tuple{r.Rmaa, r.Rmva, ZR, M}}) {
        dic_read(occ, 8 * orow * k, out.data(), 8 * orow);
        if (vrow > 0) {
          dic_read(vir, 8 * vrow * k, in.data(), 8 * vrow);
          // Z (M x na) = S_i (M x nv) x (nv x na).
          mat_mult_serial(in.data(), x.data(), out.data() + orow, M, nv, na, mode_dense, mode_dense,
                          mode_dense, 1.0, 0.0);
          // d (at 0) or g (at M) += 4 S_i x_i, i = node + k nodes.
          mat_mult_serial(in.data(), x.data() + (node + i64{k} * nodes) * nv, dg.data() + at, M, nv,
                          1, mode_dense, mode_dense, mode_dense, 4.0, 1.0);
        } else {
          vec_fill(out.data() + orow, 0.0, orow);
        }
        dic_write(to, 8 * 2 * orow * k, out.data(), 8 * 2 * orow);
      }
  }
  ri_transform_mpo_to_mno(ZS, r.Pmna, r.Rmna, DU, -na, na, 2 * na, 0);
  ri_pair_transform_mpo_to_mno(ZR, r.Qmna, r.Smna, DU, -na, na, 2 * na, 0);
  dic_free(ZR);
  dic_free(ZS);
  if (mp_master()) dic_free(DU);
}

} // namespace

double rimp2_le_relax(const rimp2_le_relax_setup& s) {
  const le_records r;
  const int n = s.n, na = s.na, nv = n - na, M = s.nfit;
  const i64 p = packed_size(n), nn = i64{n} * n;
  if (mp_master()) {
    dic_alloc(r.Fnn, 8 * p);
    dic_alloc(r.dm, 8 * 2 * i64{M});
    dic_alloc(r.vm, 8 * 2 * i64{M});
  }
  vec dg; // this node's part of [d; g] of the current vo vector (half_densities_vo)
  rimp2_relax_hooks hooks;
  hooks.title = " HF response:\n";
  hooks.line = " it=%2d: g=%12.8lf, time=%7.1lf\n";
  hooks.timer = "HF response";
  hooks.lagrangian = [&](std::string_view Y) {
    {
      const timed_step t(timer_back);
      ri_transform_mvo_to_mno_mp2(r.Pmva, r.Pmna, r.Rmna, r.Ca, Y, 0, na, nv);
      ri_pair_transform_mpo_to_mno(r.Qmva, r.Qmna, r.Smna, r.Ca, 0, na, nv, 0, Y);
    }
    {
      const timed_step t(timer_nn);
      ri_transform_mno_to_mnn_mp2(r.Pmna, r.index, r.data, Y, 0, na);
      ri_pair_contract_mno(r.Qmna, r.pair_index, r.pair_data, Y, 0, na);
    }
    // From here on the integral rows hold R - V S.
    ri_rows_subtract_metric(r.Rmaa, r.Smaa, r.metric, M, na, na);
    ri_rows_subtract_metric(r.Rmva, r.Smva, r.metric, M, nv, na);
  };
  hooks.response = [&](std::string_view J, std::string_view Da, std::string_view Dn,
                       std::string_view F, std::string_view X) {
    if (!J.empty()) {
      if (mp_master()) {
        vec d = read(Da, p);
        for (double& x : d) x *= 2;
        dic_write(r.D, 0, d.data(), 8 * p);
      }
      robust_coulomb(r, J, r.D, n, M);
    }
    if (X.empty())
      half_densities(r, Dn, na, nv);
    else
      half_densities_vo(r, Dn, X, na, nv, n, M, dg);
    const timed_step t("Exchange Matrix");
    if (mp_master()) {
      const vec zero(i64{na} * n, 0.0);
      dic_write(F, 0, zero.data(), 8 * i64{na} * n);
    }
    ri_transform_mno_to_mnn_mp2(r.Pmna, r.index, r.data, F, 0, na);
    ri_pair_contract_mno(r.Qmna, r.pair_index, r.pair_data, F, 0, na);
    if (!mp_master()) return;
    vec f = read(F, i64{na} * n);
    for (double& x : f) x = -x;
    dic_write(F, 0, f.data(), 8 * i64{na} * n);
  };
  // The iterations' J takes the partial [d; g] that the response hook's pass over the same vector
  // left (the relaxation calls coulomb_vo right after response, with the same X); used once.
  hooks.coulomb_vo = [&](std::string_view, std::string_view J) {
    if (dg.empty())
      mp_fatal_collective("\n the robust J of a response vector was asked for before its half "
                          "densities\n");
    coulomb_vo(r, dg, J, na, nv, M);
    dg.clear();
  };
  hooks.gradient = [&] {
    // A = D0 (the reference) and B = 2 D - D0, node 0's ri.D0.
    vec U, A, B;
    if (mp_master()) {
      U = read(r.Ca, nn);
      vec ref(nn, 0.0);
      for (int i = 0; i < na; ++i) ref[i64{i} * n + i] = 2.0;
      A = mp2_dense::mo_to_ao(U, ref, n);
      B = read(r.D, p);
      for (i64 k = 0; k < p; ++k) B[k] = 2 * B[k] - A[k];
      dic_alloc(r.D0, 8 * 2 * p);
      dic_write(r.D0, 0, A.data(), 8 * p);
      dic_write(r.D0, 8 * p, B.data(), 8 * p);
    } else {
      A.assign(p, 0.0), B.assign(p, 0.0);
    }
    mp_bcast(A.data(), p);
    mp_bcast(B.data(), p);
    {
      // The robust Coulomb part: d and gamma - V d of both densities.
      const timed_step t("Coulomb Matrix");
      ri_pair_density_to_fit(r.pair_index, r.pair_data, r.D0, r.dm, 2);
      scf_ri_density_to_fit(r.index, r.data, r.D0, r.vm, 2);
      ri_fit_residual(r.metric, r.dm, r.vm, M, 2);
      vec d(2 * i64{M});
      if (mp_master()) {
        d = read(r.dm, 2 * i64{M});
        ri_fit_packed_update(r.pmm, d.data(), d.data() + M, nullptr, M, 1);
      }
      mp_bcast(d.data(), 2 * i64{M});
      ri_gradient_coulomb_weights(r.index, r.data, A.data(), B.data(), d.data(), d.data() + M);
      le_pair_gradient_density(r.pair_index, r.pair_data, r.D0, r.vm, 2);
    }
    {
      // The exchange part K(A/2, B/2): dn = -2 (B/2)_mo = -(C^T S B S C), its metric term over
      // the rows S_o (occupied then virtual blocks) of this node.
      const timed_step t("Exchange Matrix");
      vec dm(nn, 0.0);
      if (mp_master()) {
        vec Sfull(nn), SU(nn);
        mp2_dense::unpack(read(rec::s.name, p).data(), Sfull.data(), n);
        gemm(false, false, n, n, n, 1.0, U.data(), Sfull.data(), 0.0, SU.data());
        vec half = B;
        for (double& x : half) x *= 0.5;
        dm = mp2_dense::ao_to_mo(SU, half, n);
        vec h(nn);
        gemm(true, false, n, n, n, -2.0, dm.data(), U.data(), 0.0, h.data());
        dic_write("ri.Dna", 0, h.data(), 8 * nn);
      }
      mp_bcast(dm.data(), nn);
      half_densities(r, "ri.Dna", na, nv);
      const int nodes = mp_nodes();
      const i64 row = i64{n} * M;
      mem_array<double> So(row + 1), X(row + 1), W(i64{M} * M + 1);
      vec_fill(W.data(), 0.0, i64{M} * M);
      for (int o = mp_node(); o < na; o += nodes) {
        const int k = o / nodes;
        dic_read(r.Smaa, 8 * i64{na} * M * k, So.data(), 8 * i64{na} * M);
        if (nv > 0) dic_read(r.Smva, 8 * i64{nv} * M * k, So.data() + i64{na} * M, 8 * i64{nv} * M);
        // X (M x N) = S_o dm, W += X S_o^T.
        mat_mult_serial(So.data(), dm.data(), X.data(), M, n, n, mode_dense, mode_dense, mode_dense,
                        1.0, 0.0);
        mat_mult_serial(X.data(), So.data(), W.data(), M, n, M, mode_dense, mode_transposed,
                        mode_dense, 1.0, 1.0);
      }
      mp(W.data(), i64{M} * M, mp_double, 0, '+');
      if (mp_master()) ri_fit_packed_update(r.pmm, nullptr, nullptr, W.data(), M, 1);
    }
    {
      const timed_step t(timer_back);
      ri_transform_mpo_to_mno(r.Pmva, r.Pmna, r.Pmna, r.Ca, 0, na, nv, 1);
      ri_pair_transform_mpo_to_mno(r.Qmva, r.Qmna, r.Qmna, r.Ca, 0, na, nv, 1);
    }
    const timed_step t(timer_nn);
    ri_transform_mno_to_mnn(r.Pmna, r.index, r.data, r.Ca, 0, na, 1);
    ri_pair_back_transform(r.Qmna, r.pair_index, r.pair_data, r.Ca, 0, na, 1);
    if (mp_master()) dic_free(r.D0);
  };
  hooks.release = [&] {
    dic_free(r.Qmna);
    dic_free(r.Pmna);
  };
  rimp2_relax_names names;
  names.index = r.index, names.data = r.data, names.metric = r.metric, names.packed = r.pmm;
  names.mno_a = r.Rmna;
  const double g =
      rimp2_relax(names, {}, n, s.nc, na, na, 1, M, s.convergence, s.derivative, &hooks);
  if (mp_master())
    for (const std::string_view name : {r.vm, r.dm, r.Fnn}) dic_free(name);
  return g;
}

} // namespace molvane
