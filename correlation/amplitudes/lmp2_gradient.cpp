#include "correlation/amplitudes/lmp2_gradient.h"

#include "chem/records.h"
#include "correlation/relax/hf_response.h"
#include "correlation/relax/loc_response.h"
#include "correlation/relax/local_relax.h"
#include "correlation/relax/second_space_response.h"
#include "correlation/transform/motrans_density.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The Fock term of one block of orbitals B = V T (columns first .. first+n-1; V the canonical
// orbitals "Ca", e their energies, T = V^T S B), P_loc the symmetric part of the block's density.
// add: W_B += 2 S V diag(e) T P_loc = 2 F B P_loc, which makes the Lagrangian of the block the
// whole dE/dB. Otherwise (after the block's response turned W into that of the canonical
// orbitals) P_can = T P_loc T^T is written over P and W -= 2 S V diag(e) P_can, the term that
// hf_response adds from P_can itself. Collective; node 0 holds the data.
void block_fock_term(std::string_view mos, std::string_view P, int first, int n, int N, bool add) {
  const bool master = mp_master();
  const i64 Nn = i64{N} * n, nn = i64{n} * n;
  const auto size = [&](i64 count) { return master ? count : 1; };
  mem_array<double> V(size(Nn)), B(size(Nn)), SV(size(Nn)), W(size(Nn)), S(size(packed_size(N))),
      e(size(n)), T(size(nn)), Pl(size(nn)), Y(size(nn)), Pc(size(nn));
  if (master) {
    dic_read(rec::orbitals_ca.name, 8 * i64{first} * N, V.data(), 8 * Nn);
    dic_read(mos, 8 * i64{first} * N, B.data(), 8 * Nn);
    dic_read(rec::s.name, 0, S.data(), 8 * packed_size(N));
    dic_read(rec::orbitals_ea.name, 8 * i64{first}, e.data(), 8 * i64{n});
    dic_read(P, 0, Pl.data(), 8 * nn);
    dic_read("ci.Wno", 8 * i64{first} * N, W.data(), 8 * Nn);
    // The energy sum_kl P_kl f_kl sees the symmetric part of P only.
    for (int k = 0; k < n; ++k)
      for (int l = 0; l < k; ++l)
        Pl[i64{k} * n + l] = Pl[i64{l} * n + k] = 0.5 * (Pl[i64{k} * n + l] + Pl[i64{l} * n + k]);
  }
  mat_mult(S.data(), V.data(), SV.data(), N, N, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(SV.data(), B.data(), T.data(), n, N, n, mode_transposed, mode_dense, mode_dense, 1.0,
           0.0);
  if (master)
    for (int k = 0; k < n; ++k)
      for (int m = 0; m < N; ++m) SV[i64{k} * N + m] *= e[k];
  mat_mult(T.data(), Pl.data(), Y.data(), n, n, n, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  if (add) {
    mat_mult(SV.data(), Y.data(), W.data(), N, n, n, mode_dense, mode_dense, mode_dense, 2.0, 1.0);
  } else {
    mat_mult(Y.data(), T.data(), Pc.data(), n, n, n, mode_dense, mode_transposed, mode_dense, 1.0,
             0.0);
    mat_mult(SV.data(), Pc.data(), W.data(), N, n, n, mode_dense, mode_dense, mode_dense, -2.0,
             1.0);
    if (master) dic_write(P, 0, Pc.data(), 8 * nn);
  }
  if (master) dic_write("ci.Wno", 8 * i64{first} * N, W.data(), 8 * Nn);
}

// Steps 2 and 3 of local_relaxed_density: the Lagrangian of the localised orbitals made whole,
// then taken to the canonical ones, with the dipole-matrix terms.
void local_orbital_terms(std::string_view mos, std::string_view oo, std::string_view vv, int N,
                         int Nc, int No, int Nv) {
  block_fock_term(mos, oo, Nc, No, N, true);
  block_fock_term(mos, vv, Nc + No, Nv, N, true);
  corr_localisation_response(rec::sxyz.name, rec::orbitals_ca.name, mos, rec::s.name, "ci.Wno",
                             "ci.Wno", lmp2_dipole_response_record, Nc, No, N, 0);
  corr_localisation_response(rec::sxyz.name, rec::orbitals_ca.name, mos, rec::s.name, "ci.Wno",
                             "ci.Wno", lmp2_dipole_response_record, Nc + No, Nv, N, 1);
}

// The virtual block of the orbitals rebuilt by a second basis: its Fock term, the response of
// the split (W of the canonical virtual orbitals, the weights of the second basis's overlaps)
// and the Fock term taken out again in its canonical form for hf_response. The occupied
// orbitals are the canonical ones.
void second_space_terms(std::string_view mos, std::string_view vv, const second_space_split& x,
                        int N, int Nc, int No, int Nv) {
  block_fock_term(mos, vv, Nc + No, Nv, N, true);
  corr_second_space_response(rec::orbitals_ca.name, mos, rec::s.name, x.Sfp, x.Spp, "ci.Wno", x.Wfp,
                             x.Wpp, Nc + No, Nv, x.nv, N, x.m);
  block_fock_term(mos, vv, Nc + No, Nv, N, false);
}

// After the back-transformation: the relaxation in the canonical orbitals and its gate. Localised
// orbitals: the whole Lagrangian of the canonical orbitals is in ci.Wno (local_orbital_terms),
// the AO density of the blocks goes into "D" and ccresp_local_relax solves; otherwise
// hf_response takes the canonical oo and vv blocks.
void relaxation_tail(const corr_settings& s, std::string_view integrals, std::string_view mos,
                     std::string_view oo, std::string_view vv, int N, int Nc, int No, int Nv,
                     bool localised, int limit) {
  hf_response_result z;
  if (localised) {
    local_block_density(rec::d.name, mos, oo, Nc, No, N, 0);
    local_block_density(rec::d.name, mos, vv, Nc + No, Nv, N, 1);
    z = ccresp_local_relax(rec::d.name, rec::w.name, "ci.Wno", rec::orbitals_ca.name,
                           rec::orbitals_ea.name, "ci.Wvo", "ci.Xvo", integrals, "ci.D0nn",
                           "ci.D1nn", "ci.F1nn", N, Nc + No, limit, s.conv[0]);
  } else {
    z = hf_response(rec::d.name, rec::w.name, oo, vv, rec::orbitals_ea.name, "ci.Xvo", "ci.Wvo",
                    "ci.Wno", rec::orbitals_ca.name, "ci.D0nn", "ci.D1nn", "ci.F1nn", integrals, N,
                    Nc, No, Nv, limit, s.conv[0]);
  }
  relax_gradient_gate(s.keyword, z.converged, z.g);
}

} // namespace

void lmp2_dipole_record(int N) {
  if (mp_master()) dic_alloc(lmp2_dipole_response_record, 8 * 3 * packed_size(N));
}

void local_relaxed_density(const corr_settings& s, const motrans_closed_names& t,
                           const motrans_density_blocks& d, std::string_view oo,
                           std::string_view vv, int N, int Nc, int No, int Nv, int level,
                           bool localised, int limit) {
  motrans_density_closed(t, d, "ci.Wno", N, Nc, No, Nv, 0, level);
  if (localised) local_orbital_terms(t.mos, oo, vv, N, Nc, No, Nv);
  relaxation_tail(s, t.integrals, t.mos, oo, vv, N, Nc, No, Nv, localised, limit);
  motrans_density_gradient(t.integrals, t.mos, "ci.D0nn", "ci.D1nn", t.Rnnno,
                           level == 4 ? t.Rnnnv : std::string_view{}, {}, {}, N, Nc, No, Nv, level,
                           0);
}

void nested_relaxed_density(const corr_settings& s, const motrans_local_names& t,
                            const motrans_local_density_blocks& d, std::string_view OO,
                            std::string_view VV, int N, int Nc, int No, int Nv, int NO, int NV,
                            bool localised, int limit, const second_space_split* split) {
  motrans_density_local(t, d, "ci.Wno", N, Nc, No, Nv, NO, NV);
  if (localised) local_orbital_terms(t.mos, OO, VV, N, Nc, NO, NV);
  if (split) second_space_terms(t.mos, VV, *split, N, Nc, NO, NV);
  relaxation_tail(s, t.integrals, t.mos, OO, VV, N, Nc, NO, NV, localised, limit);
  motrans_density_gradient(t.integrals, t.mos, "ci.D0nn", "ci.D1nn", t.RnnnO, t.Rnnnv, {}, {}, N,
                           Nc, NO, Nv, 4, 0);
}

void lmp2_relaxed_density(const corr_settings& s, int N, int Nc, int No, int Nv) {
  motrans_closed_names t;
  t.mos = "loc_Cno";
  t.Rnnnv = t.Rnvnv = t.Rnvvv = t.Rvvvv = {};
  motrans_density_blocks d;
  d.vvvv = {};
  local_relaxed_density(s, t, d, "ci.Foo", "ci.Fvv", N, Nc, No, Nv, 2, true, s.iterations);
}

} // namespace molvane
