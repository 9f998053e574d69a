// CC0D and MP2S: the doubles with rotated orbitals in place of singles (cc_rotated.h).
#include "correlation/amplitudes/cc_rotated.h"

#include "chem/records.h"
#include "correlation/amplitudes/cc_steps.h"
#include "correlation/amplitudes/corr_front_closed.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/dispatch/corr_orbitals.h"
#include "correlation/kernels/cc_named.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/kernels/cc_terms.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/records/rec_print.h"
#include "correlation/relax/semicanonical.h"
#include "correlation/transform/motrans.h"
#include "integrals/two_electron/sint_fock.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/diis.h"
#include "scf/scf_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace molvane {
namespace {

using cc_steps::add_vo;
using cc_steps::add_vvoo;
using cc_steps::dot_vo;
using cc_steps::dot_vvoo;

// The singles residual of the doubles at T1 = 0: G1 := Fvo + the doubles' couplings.
void rotation_residual(const cc_closed_names& r, int No, int Nv) {
  // The factor 0 discards the old Gvo, so this copy of Fvo must come before the three coupling
  // terms, which add to it.
  add_vo(r.Gvo, r.Fvo, 1.0, 0.0, No, Nv);
  cc_term_vvoo_vo_to_vo(r.Tvvoo, r.Fvo, r.Gvo, 1, 1, No, Nv, -2);
  cc_term_XbijkYbajk(r.Rvooo, r.Tvvoo, r.Gvo, -1, 1, No, Nv);
  cc_term_XbcajYbcij(r.Rvvvo, r.Tvvoo, r.Gvo, No, Nv);
}

// One block of a DIIS step: parameters T and residual G with their slot sets X and Y; a
// master-only P x Q record (vo form) or a row-cyclic doubles record.
struct diis_block {
  // X collects the past T and Y the past G of the same block; both use one slot number, so a
  // weight found from the residuals applies to the parameters too.
  std::string_view T, G, X, Y;
  bool doubles = false;
  int P = 0, Q = 0; // vo form: P fastest; doubles: Nv, No
};

// DIIS over several blocks with k slots: the overlaps of the blocks add up in one matrix.
class block_diis {
public:
  // Each block gets its own pair of slot records, held by slots_ for the life of the object.
  // Doubles slots have the shape P, P, Q, Q, the others P, Q.
  block_diis(std::vector<diis_block> blocks, int k) : blocks_(std::move(blocks)), k_(k) {
    for (const diis_block& b : blocks_) {
      if (b.doubles) {
        slots_.add(b.X, b.P, b.P, b.Q, b.Q, k);
        slots_.add(b.Y, b.P, b.P, b.Q, b.Q, k);
      } else {
        slots_.add(b.X, b.P, b.Q, 1, 0, k);
        slots_.add(b.Y, b.P, b.Q, 1, 0, k);
      }
    }
  }

  // The pass into slot q, the weights from the newest m slots, every T and G replaced by its
  // combination; node 0 prints the " diis:" line.
  void step() {
    // T and G are saved before anything is replaced, so slot q_ pairs the parameters with the
    // residual they gave. From here to the end of the step both must belong to the same pass.
    const double one = 1.0;
    for (const diis_block& b : blocks_) {
      if (b.doubles) {
        combine_vector_set_vvoo(b.X, b.T, &one, 0.0, q_, 0, 1, b.Q, b.P, 0);
        combine_vector_set_vvoo(b.Y, b.G, &one, 0.0, q_, 0, 1, b.Q, b.P, 0);
      } else {
        combine_vector_set_vo(b.X, b.T, &one, 0.0, q_, 0, 1, b.P, b.Q);
        combine_vector_set_vo(b.Y, b.G, &one, 0.0, q_, 0, 1, b.P, b.Q);
      }
    }
    // m_ counts the filled slots and stops at k_. With k_ = 3 the passes use q_ = 0, 1, 2, 0 and
    // m_ = 1, 2, 3, 3.
    m_ = std::min(m_ + 1, k_);
    std::vector<double> row(std::size_t(m_), 0.0), part(std::size_t(m_), 0.0);
    // Only slot q_ has changed, so one row of overlaps <Y_q|Y_j> is enough; the other elements of
    // B_ stay valid from earlier passes. Summing over the blocks gives one set of weights for all
    // of them.
    for (const diis_block& b : blocks_) {
      std::fill(part.begin(), part.end(), 0.0);
      if (b.doubles)
        dot_records_vvoo(b.Y, b.Y, part.data(), 0, q_, m_, b.Q, b.P);
      else
        dot_records_vo(b.Y, b.Y, part.data(), 0, q_, m_, b.P, b.Q);
      for (int j = 0; j < m_; ++j) row[std::size_t(j)] += part[std::size_t(j)];
    }
    if (mp_master()) {
      // B_ is a packed lower triangle, element (P, Q) with P >= Q at P(P+1)/2 + Q. For q_ = 1 and
      // j = 3 this is P = 3, Q = 1, index 7. The layout does not depend on m_, so it can grow
      // without moving older elements.
      for (int j = 0; j < m_; ++j) {
        const int P = std::max(q_, j), Q = std::min(q_, j);
        B_[std::size_t(P) * (P + 1) / 2 + Q] = row[std::size_t(j)];
      }
      diis_solve(std::span<const double>(B_.data(), std::size_t(m_) * (m_ + 1) / 2),
                 std::span<double>(c_.data(), std::size_t(m_)), m_);
      diis_print(std::span<const double>(c_.data(), std::size_t(m_)), q_, m_);
    }
    // T and G are combined with the same weights, so that the caller's denominator step can act on
    // the extrapolated G as the residual belonging to the extrapolated T.
    for (const diis_block& b : blocks_) {
      if (b.doubles) {
        combine_vector_set_vvoo(b.T, b.X, c_.data(), 0.0, 0, 0, m_, b.Q, b.P, 0);
        combine_vector_set_vvoo(b.G, b.Y, c_.data(), 0.0, 0, 0, m_, b.Q, b.P, 0);
      } else {
        combine_vector_set_vo(b.T, b.X, c_.data(), 0.0, 0, 0, m_, b.P, b.Q);
        combine_vector_set_vo(b.G, b.Y, c_.data(), 0.0, 0, 0, m_, b.P, b.Q);
      }
    }
    // The slots form a ring: once all are filled, the next pass overwrites the oldest one.
    q_ = q_ + 1 == k_ ? 0 : q_ + 1;
  }

private:
  std::vector<diis_block> blocks_;
  // k_ must stay declared before B_ and c_, whose initialisers read it for their sizes.
  int k_, q_ = 0, m_ = 0;
  record_stack slots_;
  mem_array<double> B_{std::int64_t(k_) * (k_ + 1) / 2 + 1}, c_{std::int64_t(k_) + 1};
};

// The determinant of the first Nc + No orbitals of C: density D0, Fock matrix and its energy E0
// (node 0) with the nuclear repulsion.
double reference_pass(const cc_rotated_names& r, int N, int Nocc, double nuclear) {
  scf_density(r.D0, {}, r.cc.C, N, Nocc);
  // r.fock is an output here and is handed on to scf_fock_energy below; the callers read it as the
  // Fock matrix once this function has returned, so the calls cannot be reordered.
  sint_jk_separate(r.J, r.fock, r.D0, r.cc.V, N);
  const scf_fock_records f{r.H, {}, r.J, r.fock, r.fock, r.fock, {}, r.D0, r.D0, {}};
  scf_energy_terms e;
  e.nuclear = nuclear;
  scf_fock_energy(f, e, std::nullopt, N, 1);
  return e.total;
}

motrans_closed_names transformation_names(const cc_rotated_names& r, bool vvvv) {
  motrans_closed_names t;
  t.integrals = r.cc.V, t.fock = r.fock, t.mos = r.cc.C;
  t.Fvo = r.cc.Fvo, t.Foo = r.cc.Foo, t.Fvv = r.cc.Fvv, t.Foc = r.Foc, t.Fvc = r.Fvc;
  t.ec = r.ec, t.eo = r.cc.eo, t.ev = r.cc.ev;
  t.Roooo = r.cc.Roooo, t.Rvooo = r.cc.Rvooo, t.Rvvoo = r.cc.Rvvoo, t.Rvovo = r.cc.Rvovo,
  t.Rvvvo = r.cc.Rvvvo, t.Rvvvv = r.cc.Rvvvv;
  // MP2S passes vvvv = false: the names of the vvvv integrals and of the three records Rnnnv,
  // Rnvnv and Rnvvv are then empty.
  if (!vvvv) t.Rnnnv = t.Rnvnv = t.Rnvvv = t.Rvvvv = {};
  return t;
}

double nuclear_repulsion() {
  // The dictionary is read on node 0 and the value broadcast, so every node returns the same
  // energy.
  double e = mp_master() ? dic_get(rec::enn) : 0.0;
  mp_bcast(&e, 1);
  return e;
}

// A value that is not finite on node 0 stops all nodes.
void check_finite(const char* method, int pass, double E, double g) {
  // Node 0 decides and broadcasts the verdict, so that all nodes enter the collective stop
  // together rather than some of them going on with the pass.
  int bad = mp_master() && !(std::isfinite(E) && std::isfinite(g)) ? 1 : 0;
  mp_bcast(&bad, 1);
  if (bad != 0)
    mp_fatal_collective("\n %s: the energy or the residual norm of pass %d is not finite\n", method,
                        pass);
}

void check_counts(const char* method, const cc_closed_counts& c) {
  // At least one pass is needed to set the result, and block_diis needs at least one slot to store
  // into.
  if (c.n < 1 || c.k < 1)
    mp_fatal_collective("\n %s: iteration limit %d and %d DIIS slots: both must be at least 1\n",
                        method, c.n, c.k);
}

// T2 in the orbitals rotated by Coo and Cvv (new orbital r = sum_s C[r][s] old orbital s):
// both virtual and both occupied indices, through the pair transposition.
void carry_doubles(std::string_view T2, int No, int Nv) {
  // Each half rotates one virtual and one occupied index in place; the transposition between them
  // brings the other pair into position. No second transposition follows, so the indices end up
  // pair-swapped, which is the same record because T_ij^ab = T_ji^ba.
  for (int half = 0; half < 2; ++half) {
    cc_term_vvoo_vv_b(T2, T2, "cc.Cvv", 1, 0, No, Nv, 1);
    cc_term_vvoo_oo_j(T2, T2, "cc.Coo", 1, 0, No, Nv, 1);
    if (half == 0) cc_term_Xbaji(T2, No, Nv, 1);
  }
}

void result_lines(const cc_rotated_result& out, const cc_closed_names& r,
                  const cc_closed_counts& c) {
  rec_printf_master(" Total Energy   = %15.8lf\n", out.E);
  print_top_amplitudes(r.Tvvoo, c.Nc, c.No, c.Nv, 32, 0.1);
}

} // namespace

// G2 comes without the energy shift; cc0d_solve adds -E T2 afterwards, before it takes the norm.
// Foo and Fvv are in general not diagonal here, since the orbitals are made semicanonical on the
// first and the closing pass only.
void cc0d_residual(const cc_closed_names& r, int No, int Nv) {
  rotation_residual(r, No, Nv);
  ccd_residual_r(r, No, Nv, 1);
}

// G2 = R + D T2 with D = e_a + e_b - e_i - e_j, which vanishes for the MP2 doubles. With D = 2 and
// R = 0.1, T2 = -0.05 gives 0.1 - 0.1 = 0. The form needs canonical orbitals, as the off-diagonal
// Fock elements do not enter.
void mp2s_residual(const cc_closed_names& r, int No, int Nv) {
  rotation_residual(r, No, Nv);
  add_vvoo(r.Gvvoo, r.Rvvoo, 1.0, 0.0, No, Nv);
  apply_denominators_vvoo(r.Gvvoo, r.Tvvoo, r.eo, r.ev, 1.0, 1.0, No, Nv, 1);
}

// Each pass builds the determinant of the current orbitals, transforms the integrals to them,
// evaluates the residual of T2 and of the orbital rotations, and takes a DIIS and denominator
// step. The rotations T1 are totals from the orbitals of pass 0, not increments. A closing pass in
// semicanonical orbitals gives the result. Energies in the result are set on node 0 only, the
// converged flag on all nodes.
cc_rotated_result cc0d_solve(const cc_rotated_names& r, const cc_closed_counts& c) {
  check_counts("CC0D", c);
  const cc_closed_names& a = r.cc;
  const int N = c.N, Nc = c.Nc, No = c.No, Nv = c.Nv;
  const bool core = Nc > 0, master = mp_master();
  const double nuclear = nuclear_repulsion();
  rec_printf_master(" CCD\n");
  record_stack work;
  work.add("cc.Bno", N, N, 1, 0);
  if (core) {
    work.add("cc.Toc", No, Nc, 1, 0);
    work.add("cc.Tvc", Nv, Nc, 1, 0);
    work.add("cc.Goc", No, Nc, 1, 0);
    work.add("cc.Gvc", Nv, Nc, 1, 0);
  }
  work.add(a.Gvo, Nv, No, 1, 0);
  work.add(a.Gvvoo, Nv, Nv, No, No);
  work.add(a.Qoo, No, No, 1, 0);
  work.add(a.Qvv, Nv, Nv, 1, 0);
  work.add(a.Qoooo, No, No, No, No);
  work.add(a.Qvvoo, Nv, Nv, No, No);
  // Made even for Nc = 0, because the core block is passed to semicanonicalize_block in either
  // case.
  work.add("cc.Ccc", Nc, Nc, 1, 0);
  work.add("cc.Coo", No, No, 1, 0);
  work.add("cc.Cvv", Nv, Nv, 1, 0);
  std::vector<diis_block> blocks;
  // With core orbitals, their rotations with the occupied and the virtual orbitals are two more
  // DIIS blocks, extrapolated with the same weights as the singles and doubles.
  if (core) {
    blocks.push_back({"cc.Toc", "cc.Goc", "cc.Xoc", "cc.Yoc", false, No, Nc});
    blocks.push_back({"cc.Tvc", "cc.Gvc", "cc.Xvc", "cc.Yvc", false, Nv, Nc});
  }
  blocks.push_back({a.Tvo, a.Gvo, "cc.Xvo", "cc.Yvo", false, Nv, No});
  blocks.push_back({a.Tvvoo, a.Gvvoo, "cc.Xvvoo", "cc.Yvvoo", true, Nv, No});
  block_diis diis(std::move(blocks), c.k);
  if (core) {
    // With no source vectors and the factor 0 the call clears the record: all rotations start from
    // zero.
    combine_vector_set_vo("cc.Toc", {}, nullptr, 0.0, 0, 0, 0, No, Nc);
    combine_vector_set_vo("cc.Tvc", {}, nullptr, 0.0, 0, 0, 0, Nv, Nc);
  }
  combine_vector_set_vo(a.Tvo, {}, nullptr, 0.0, 0, 0, 0, Nv, No);

  const motrans_closed_names t = transformation_names(r, true);
  cc_rotated_result out;
  // Set at the end of a pass to make the next one the closing pass.
  bool final = false;
  for (int pass = 0; pass < c.n; ++pass) {
    const double E0 = reference_pass(r, N, Nc + No, nuclear);
    // In between, the orbitals must not be mixed within the core, occupied or virtual block: T1,
    // T2 and the DIIS slots of different passes are combined element by element and so need one
    // common orbital basis. Coo and Cvv keep the mixing for carry_doubles.
    if (final || pass == 0) {
      semicanonicalize_block(r.fock, a.C, "cc.Ccc", r.ea, N, 0, Nc);
      semicanonicalize_block(r.fock, a.C, "cc.Coo", r.ea, N, Nc, No);
      semicanonicalize_block(r.fock, a.C, "cc.Cvv", r.ea, N, Nc + No, Nv);
    }
    // The rotations refer to the orbitals of pass 0.
    if (pass == 0 && master)
      record_lincomb("cc.Bno", a.C, {}, 1.0, 0.0, 0, 0, 0, std::int64_t(N) * N);
    rec_printf_master(" E0=%16.10lf\n", E0);
    motrans_closed(t, N, Nc, No, Nv, 1, 4, 0);
    if (pass == 0) {
      // The start is the MP2 doubles T2 = -R / (e_a + e_b - e_i - e_j); later passes keep the
      // updated T2.
      apply_denominators_vvoo(a.Tvvoo, a.Rvvoo, a.eo, a.ev, 0.0, -1.0, No, Nv, -1);
      const double e2 = dot_vvoo(a.Tvvoo, a.Rvvoo, No, Nv);
      rec_printf_master(" E2=%16.10lf\n", e2);
    }
    // The integrals are already in the newly mixed orbitals while T2 still refers to the old ones,
    // so T2 must follow before any product with them is formed.
    if (final && pass > 0) carry_doubles(a.Tvvoo, No, Nv);
    const double tt = dot_vvoo(a.Tvvoo, a.Tvvoo, No, Nv);
    const double E = dot_vvoo(a.Tvvoo, a.Rvvoo, No, Nv);
    cc0d_residual(a, No, Nv);
    if (core) {
      const double one = 1.0;
      // The core rotations have no doubles coupling here: their residual is the bare Fock block,
      // and they come to rest when Foc and Fvc vanish.
      combine_vector_set_vo("cc.Goc", r.Foc, &one, 0.0, 0, 0, 1, No, Nc);
      combine_vector_set_vo("cc.Gvc", r.Fvc, &one, 0.0, 0, 0, 1, Nv, Nc);
    }
    // The shift -<T|V> T2 completes the doubles equation; it has to precede the norm and the DIIS
    // step, which would otherwise see a residual that does not vanish at the solution.
    add_vvoo(a.Gvvoo, a.Tvvoo, -E, 1.0, No, Nv);
    const double g_oc = core ? dot_vo("cc.Goc", "cc.Goc", Nc, No) : 0.0;
    const double g_vc = core ? dot_vo("cc.Gvc", "cc.Gvc", Nc, Nv) : 0.0;
    const double g_vo = dot_vo(a.Gvo, a.Gvo, No, Nv), g_2 = dot_vvoo(a.Gvvoo, a.Gvvoo, No, Nv);
    const double g = std::sqrt(g_oc + g_vc + g_vo + g_2);
    check_finite("CC0D", pass, E, g);
    if (master) {
      out.E = E0 + E, out.E0 = E0, out.converged = c.tau >= g;
      std::printf(" it.%3d:\n E =%16.10lf G2=%10.8lf G1=%10.8lf,%10.8lf,%10.8lf\n", pass, out.E,
                  std::sqrt(g_2), std::sqrt(g_vo), std::sqrt(g_vc), std::sqrt(g_oc));
      std::printf(" E0=%16.10lf\n Ec=%16.10lf\n T=%10.8lf\n", E0, E, std::sqrt(tt));
      std::fflush(stdout);
    }
    // Leaving before the update keeps C and T2 those of the printed energy.
    if (final) break;
    // The closing pass follows convergence or takes the last allowed pass: with c.n = 10, pass 8
    // announces it and pass 9 is it. Its own norm then decides out.converged.
    int announce = master && (c.tau >= g || pass + 2 == c.n) ? 1 : 0;
    mp_bcast(&announce, 1);
    final = announce != 0;

    // DIIS comes first, so that the slots hold each T with its own G; the denominator steps then
    // move the extrapolated T by -G / D. For e_i = -0.5, e_a = 0.5 and G = 0.02, T1 falls by 0.02.
    diis.step();
    if (core) {
      apply_denominators_vo("cc.Toc", "cc.Goc", r.ec, a.eo, 1.0, -1.0, Nc, No, -1);
      apply_denominators_vo("cc.Tvc", "cc.Gvc", r.ec, a.ev, 1.0, -1.0, Nc, Nv, -1);
    }
    apply_denominators_vo(a.Tvo, a.Gvo, a.eo, a.ev, 1.0, -1.0, No, Nv, -1);
    apply_denominators_vvoo(a.Tvvoo, a.Gvvoo, a.eo, a.ev, 1.0, -1.0, No, Nv, -1);
    // The new C is made from the saved orbitals cc.Bno and the total rotations. Starting from the
    // current C instead would apply the earlier rotations twice.
    corr_rotate_orbitals(a.C, "cc.Bno", core ? "cc.Toc" : "", core ? "cc.Tvc" : "", a.Tvo, N, Nc,
                         No, Nv);
  }
  // The flag was set on node 0 only.
  int converged = out.converged ? 1 : 0;
  mp_bcast(&converged, 1);
  out.converged = converged != 0;
  result_lines(out, a, c);
  return out;
}

// Only the rotations T1 are iterated to convergence: T2 is formed anew in every pass from that
// pass's integrals and orbital energies. Unlike CC0D there is no closing pass, as each pass
// already works in canonical orbitals, and core orbitals get no rotations of their own.
cc_rotated_result mp2s_solve(const cc_rotated_names& r, const cc_closed_counts& c) {
  check_counts("MP2S", c);
  const cc_closed_names& a = r.cc;
  const int N = c.N, Nc = c.Nc, No = c.No, Nv = c.Nv;
  const bool master = mp_master();
  const double nuclear = nuclear_repulsion();
  record_stack work;
  work.add("cc.Bno", N, N, 1, 0);
  work.add(a.Gvo, Nv, No, 1, 0);
  work.add(a.Gvvoo, Nv, Nv, No, No);
  block_diis diis({{a.Tvo, a.Gvo, "ci.T1K", "ci.G1K", false, Nv, No},
                   {a.Tvvoo, a.Gvvoo, "ci.T2K", "ci.G2K", true, Nv, No}},
                  c.k);
  if (master) record_lincomb("cc.Bno", a.C, {}, 1.0, 0.0, 0, 0, 0, std::int64_t(N) * N);
  combine_vector_set_vo(a.Tvo, {}, nullptr, 0.0, 0, 0, 0, Nv, No);

  const motrans_closed_names t = transformation_names(r, false);
  cc_rotated_result out;
  for (int pass = 0; pass < c.n; ++pass) {
    const double E0 = reference_pass(r, N, Nc + No, nuclear);
    // Must precede the transformation: the closed formula for T2 below holds only with Foo and Fvv
    // diagonal.
    scf_canonicalize(r.fock, {}, a.C, r.ea, {}, N, Nc, No);
    rec_printf_master(" E0=%16.12lf\n", E0);
    motrans_closed(t, N, Nc, No, Nv, 1, 3, 0);
    apply_denominators_vvoo(a.Tvvoo, a.Rvvoo, a.eo, a.ev, 0.0, -1.0, No, Nv, -1);
    const double tt = dot_vvoo(a.Tvvoo, a.Tvvoo, No, Nv);
    const double E = dot_vvoo(a.Tvvoo, a.Rvvoo, No, Nv);
    mp2s_residual(a, No, Nv);
    // G2 is left out of the norm because it vanishes, up to rounding, for the T2 just formed.
    const double g = std::sqrt(dot_vo(a.Gvo, a.Gvo, No, Nv));
    check_finite("MP2S", pass, E, g);
    int state = 0; // 1: leave the loop
    if (master) {
      out.E = E0 + E, out.E0 = E0, out.converged = c.tau >= g;
      std::printf(" it.%3d: E =%14.10lf, T =%12.8lf, G =%12.10lf\n", pass, E, std::sqrt(tt), g);
      std::fflush(stdout);
      // Node 0 holds the norm and decides; the broadcast makes all nodes leave in the same pass,
      // before the step changes C and the amplitudes.
      state = out.converged || pass + 1 == c.n ? 1 : 0;
    }
    mp_bcast(&state, 1);
    if (state != 0) break;
    diis.step();
    apply_denominators_vo(a.Tvo, a.Gvo, a.eo, a.ev, 1.0, -1.0, No, Nv, -1);
    apply_denominators_vvoo(a.Tvvoo, a.Gvvoo, a.eo, a.ev, 1.0, -1.0, No, Nv, -1);
    corr_rotate_orbitals(a.C, "cc.Bno", "", "", a.Tvo, N, Nc, No, Nv);
  }
  int converged = out.converged ? 1 : 0;
  mp_bcast(&converged, 1);
  out.converged = converged != 0;
  result_lines(out, a, c);
  return out;
}

cc_rotated_result cc_rotated_run(bool cc0d, const cc_closed_counts& c) {
  const int N = c.N, Nc = c.Nc, No = c.No, Nv = c.Nv;
  // The records live until this function returns, and the solver finds them through the default
  // names in r. The level 4 or 3 matches the one the chosen solver passes to motrans_closed.
  record_stack rec;
  corr_closed_records(rec, corr_closed_shape{N, Nc, No, Nv, true, cc0d ? 4 : 3});
  rec.add("ci.Tvo", Nv, No, 1, 0);
  rec.add("ci.Tvvoo", Nv, Nv, No, No);
  rec.add("ci.D0nn", N, -1, 1, 0);
  rec.add("ci.Jnn", N, -1, 1, 0);
  const cc_rotated_names r;
  return cc0d ? cc0d_solve(r, c) : mp2s_solve(r, c);
}

} // namespace molvane
