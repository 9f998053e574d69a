/*
 * Turns one excitation vector into the nuclear gradient of that excited state, in two stages.
 * tddft_relaxed_density builds the unrelaxed difference density and the energy-weighted matrix W,
 * gathers a right-hand side from three kernel evaluations, solves the Z-vector equation and folds
 * the solution back into both matrices. It leaves densities, W and fit coefficients in the
 * caller's records, from which tddft_gradient contracts the derivative integrals and the grid
 * term. The small steps communicate through named records that they update in place, so their
 * order is part of the algorithm.
 */
#include "properties/tddft_gradient.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/xc_gradient.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/two_electron/fit_metric_deriv.h"
#include "integrals/two_electron/gradient_steps.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/packed_kernels.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "properties/resp_kernel.h"
#include "properties/resp_solvers.h"
#include "properties/tddft_detail.h"
#include "properties/tddft_report.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/orbital_gaps.h"
#include "scf/scf_blocks.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {
namespace {

using namespace tddft_detail;
using vec = std::vector<double>;

constexpr std::string_view response_timer = "Response Equations";
constexpr std::string_view stage_timers[] = {"Coulomb-type Integrals", "Numerical Integration",
                                             "Matrix Multiply", response_timer};
constexpr const char* coulomb_timer = "Coulomb-type Gradient";
constexpr const char* xc_timer = "Ex. - Corr.  Gradient";

// Work records of the relaxed-density stage (`td.XI` comes from the excitation stage).
constexpr std::string_view followed_record = "td.XI", w_a = "td.Wa", w_b = "td.Wb",
                           rhs_record = "td.Y", solution_record = "td.X", dens_a = "td.Xa",
                           dens_b = "td.Xb", kern_a = "td.Ya", kern_b = "td.Yb", coef_da = "td.dax",
                           coef_db = "td.dbx", coef_fa = "td.fax", coef_fb = "td.fbx",
                           subspace_record = "td.H", projection_record = "td.XY",
                           diagonal_record = "td.E0", product_record = "td.YK",
                           trial_record = "td.XK";

// Node 0 record access in doubles.
vec read(std::string_view name, i64 at, i64 n) {
  // A zero length, as for a spin without occupied-virtual pairs, returns an empty vector and
  // leaves the record unread.
  vec v(n);
  if (n > 0) dic_read(name, 8 * at, v.data(), 8 * n);
  return v;
}
void write(std::string_view name, i64 at, const vec& v) {
  if (!v.empty()) dic_write(name, 8 * at, v.data(), 8 * static_cast<i64>(v.size()));
}
// Takes the first n doubles of the source and places them at offset `at` of the target; this is
// how single results are filed into slots of a longer record.
void copy_record(std::string_view from, std::string_view to, i64 at, i64 n) {
  write(to, at, read(from, 0, n));
}

// Serial product on node 0; empty dimensions give nothing to do.
void mult(const double* A, storage_mode ma, const double* B, storage_mode mb, double* C,
          storage_mode mc, int n, int k, int m, double alpha, double beta) {
  // Only the outer dimensions are tested, as they decide whether there is a result at all.
  if (n > 0 && m > 0) mat_mult_serial(A, B, C, n, k, m, ma, mb, mc, alpha, beta);
}

// A^T K B (nr x nc, column-major) for a packed K of order n and column blocks A (n x nr), B.
vec mo_block(const vec& K, const double* A, int nr, const double* B, int nc, int n) {
  // The product with K comes first, giving an n x nc intermediate, and the projection onto A then
  // reduces the rows from n to nr.
  vec t(i64{n} * nc), out(i64{nr} * nc);
  mult(K.data(), mode_packed, B, mode_dense, t.data(), mode_dense, n, n, nc, 1.0, 0.0);
  mult(A, mode_transposed, t.data(), mode_dense, out.data(), mode_dense, nr, n, nc, 1.0, 0.0);
  return out;
}

// Block (rows r0 .., columns c0 ..) of a packed matrix of order n, dense column-major.
vec get_block(vec& packed, int n, int r0, int c0, int nr, int nc) {
  vec b(i64{nr} * nc);
  // The last argument selects the direction: 1 copies out of the packed matrix, 0 copies into it.
  if (nr > 0 && nc > 0)
    block_get_put(packed.data(), b.data(), n, n, mode_packed, r0, c0, nr, nc, 1);
  return b;
}
void put_block(vec& packed, int n, vec& b, int r0, int c0, int nr, int nc) {
  if (nr > 0 && nc > 0)
    block_get_put(packed.data(), b.data(), n, n, mode_packed, r0, c0, nr, nc, 0);
}
// packed block += a b
void add_block(vec& packed, int n, const vec& b, double a, int r0, int c0, int nr, int nc) {
  // Reads, adds and writes back, because put_block replaces what it covers. A block on the
  // diagonal has to be symmetric, since packed storage keeps one element for each symmetric pair.
  vec cur = get_block(packed, n, r0, c0, nr, nc);
  vec_axpy(cur.data(), b.data(), a, static_cast<i64>(cur.size()));
  put_block(packed, n, cur, r0, c0, nr, nc);
}

// C M C^T (packed) for a packed M of order n and dense C.
vec to_ao(const vec& mo, const double* c, int n) {
  // The result is symmetric because the MO matrix is, so the second product can go straight to
  // packed form.
  vec t(i64{n} * n), out(packed_size(n));
  mult(c, mode_dense, mo.data(), mode_packed, t.data(), mode_dense, n, n, n, 1.0, 0.0);
  mult(t.data(), mode_dense, c, mode_transposed, out.data(), mode_packed, n, n, n, 1.0, 0.0);
  return out;
}

// The spin's block of an excitation-type vector record, P = sqrt(Delta) u when `gap_scaled`.
vec spin_vector(std::string_view record, const spin_block& b, bool gap_scaled) {
  // Reads only this spin's part of the vector. Without gap scaling it returns the stored elements
  // as they are, which also suits Z-vector and right-hand-side records.
  vec v = read(record, b.offset, b.size());
  if (gap_scaled) tddft_gap_scale(v.data(), b.e.data(), b.e_virt(), 1, b.no, b.nv);
  return v;
}

std::string_view spin_name(int s, std::string_view a, std::string_view b) {
  return s == 0 ? a : b;
}

// Node 0: body(spin, block) for the spins in use; the other nodes return at once.
template <class Body>
void each_spin(const tddft_orbitals& orbitals, int n, int na, int nb, bool restricted,
               Body&& body) {
  // Every node calls load_blocks, but the body runs on node 0 alone, so it must not contain a
  // collective call: the other nodes would not take part.
  const std::vector<spin_block> blocks = load_blocks(orbitals, n, na, nb, restricted);
  if (!mp_master()) return;
  for (int s = 0; s < static_cast<int>(blocks.size()); ++s) body(s, blocks[s]);
}

// Node 0, one spin: W_oo += a C_o^T K C_o (records K and W of order n, read and written).
void add_kernel_oo(std::string_view k, std::string_view w, const spin_block& b, int n, double a) {
  // Reads the whole of W and writes it back, so a caller that holds its own copy of W must write
  // it before calling this.
  const vec K = read(k, 0, packed_size(n));
  vec W = read(w, 0, packed_size(n));
  add_block(W, n, mo_block(K, b.occ(), b.no, b.occ(), b.no, n), a, 0, 0, b.no, b.no);
  write(w, 0, W);
}

} // namespace

// Starts the MO-basis matrices T and W for the state. With Omega and the gap both 0.25 and a
// single element u = 1 / sqrt(0.25) = 2, P = 0.5 * 2 = 1 and M = 0.25 * 2 / 0.5 = 1, so T is +1 in
// the virtual and -1 in the occupied block: one electron moved.
void tddft_difference_density(std::string_view dens_a_name, std::string_view dens_b_name,
                              std::string_view w_a_name, std::string_view w_b_name,
                              const tddft_orbitals& orbitals, std::string_view vector, double omega,
                              int nbasis, int na, int nb, bool restricted) {
  const int n = nbasis;
  each_spin(orbitals, n, na, nb, restricted, [&](int s, const spin_block& b) {
    const int no = b.no, nv = b.nv;
    // Both start from the same stored vector u: p becomes sqrt(Delta) u, while x is turned below
    // into Omega u / sqrt(Delta).
    vec p = spin_vector(vector, b, true), x = spin_vector(vector, b, false);
    vec_scale(x.data(), omega, b.size());
    tddft_gap_scale(x.data(), b.e.data(), b.e_virt(), -1, no, nv); // M = X - Y
    // Zeroed because pair_blocks fills the two diagonal blocks only; the virtual-occupied block
    // stays zero until tddft_rhs_kernel writes it in W and tddft_z_insert in T.
    vec T(packed_size(n), 0.0), W(packed_size(n), 0.0);
    // The vv block a (A B^T + C D^T) and the oo block c (A^T B + C^T D) of nv x no blocks.
    const auto pair_blocks = [&](vec& M, const vec& A, const vec& B, const vec& C, const vec& D,
                                 double a, double c) {
      // Both results come out symmetric for the argument patterns used here, (P,P,M,M) and
      // (P,Q,Q,P), as the packed storage requires.
      vec vv(i64{nv} * nv), oo(i64{no} * no);
      mult(A.data(), mode_dense, B.data(), mode_transposed, vv.data(), mode_dense, nv, no, nv, a,
           0.0);
      mult(C.data(), mode_dense, D.data(), mode_transposed, vv.data(), mode_dense, nv, no, nv, a,
           1.0);
      mult(A.data(), mode_transposed, B.data(), mode_dense, oo.data(), mode_dense, no, nv, no, c,
           0.0);
      mult(C.data(), mode_transposed, D.data(), mode_dense, oo.data(), mode_dense, no, nv, no, c,
           1.0);
      put_block(M, n, vv, no, no, nv, nv);
      put_block(M, n, oo, 0, 0, no, no);
    };
    // T has to be formed while x still holds M. The opposite signs make the virtual trace cancel
    // the occupied one, so the difference density carries no net charge.
    pair_blocks(T, p, p, x, x, 0.5, -0.5);
    // Q = Delta P - Omega (X - Y) in place of X - Y.
    vec_scale(x.data(), -omega, b.size());
    // Adds Delta P to the -Omega M already in x. In the example of Omega = gap = 0.25 and P = M =
    // 1 this gives Q = 0.25 - 0.25 = 0.
    gap_mult(x.data(), p.data(), b.e.data(), b.e_virt(), no, nv);
    pair_blocks(W, p, x, x, p, 0.25, 0.25);
    // The orbital-energy part of W is taken from T, so T must be complete. The two calls cover the
    // occupied range starting at 0 and the virtual range starting at no.
    packed_add_energy_sum(W.data(), T.data(), b.e.data(), -0.5, 0, no);
    packed_add_energy_sum(W.data(), T.data(), b.e.data(), -0.5, no, nv);
    write(spin_name(s, dens_a_name, dens_b_name), 0, T);
    write(spin_name(s, w_a_name, w_b_name), 0, W);
  });
}

// First of the three right-hand-side steps. It takes the matrix left by resp_kernel3_fit, adds
// -1/4 of its occupied block to W and sets the right-hand side to 1/2 of its virtual-occupied
// block.
void tddft_rhs_second_order(std::string_view g_a, std::string_view g_b,
                            const tddft_orbitals& orbitals, std::string_view w_a_name,
                            std::string_view w_b_name, std::string_view rhs, int nbasis, int na,
                            int nb, bool restricted) {
  const int n = nbasis;
  each_spin(orbitals, n, na, nb, restricted, [&](int s, const spin_block& b) {
    add_kernel_oo(spin_name(s, g_a, g_b), spin_name(s, w_a_name, w_b_name), b, n, -0.25);
    vec r =
        mo_block(read(spin_name(s, g_a, g_b), 0, packed_size(n)), b.virt(), b.nv, b.occ(), b.no, n);
    vec_scale(r.data(), 0.5, b.size());
    // This write replaces the record and does not add to it, so it must come before
    // tddft_rhs_kernel and tddft_rhs_difference, which read and extend what it leaves.
    write(rhs, b.offset, r);
  });
}

// Second step, with K the kernel of the transition density: R += K_vv P - P K_oo, and the
// virtual-occupied block of W becomes -1/2 P K_oo. K must belong to the same gap-scaled vector
// that is read here as P.
void tddft_rhs_kernel(std::string_view k_a, std::string_view k_b, const tddft_orbitals& orbitals,
                      std::string_view w_a_name, std::string_view w_b_name, std::string_view rhs,
                      std::string_view vector, int nbasis, int na, int nb, bool restricted) {
  const int n = nbasis;
  each_spin(orbitals, n, na, nb, restricted, [&](int s, const spin_block& b) {
    const int no = b.no, nv = b.nv;
    const vec K = read(spin_name(s, k_a, k_b), 0, packed_size(n));
    const vec koo = mo_block(K, b.occ(), no, b.occ(), no, n);
    const vec kvv = mo_block(K, b.virt(), nv, b.virt(), nv, n);
    const vec p = spin_vector(vector, b, true);
    vec r = read(rhs, b.offset, b.size()), m(b.size());
    vec W = read(spin_name(s, w_a_name, w_b_name), 0, packed_size(n));
    // The final factor 1.0 keeps the second-order part already in r.
    mult(kvv.data(), mode_dense, p.data(), mode_dense, r.data(), mode_dense, nv, nv, no, 1.0, 1.0);
    mult(p.data(), mode_dense, koo.data(), mode_dense, m.data(), mode_dense, nv, no, no, 1.0, 0.0);
    // m = P K_oo serves twice, so it is subtracted from R before the next line rescales it for W.
    vec_axpy(r.data(), m.data(), -1.0, b.size());
    vec_scale(m.data(), -0.5, b.size());
    // Replaces the block, which is still zero at this point. tddft_z_insert later adds to it, so
    // the two steps cannot be swapped.
    put_block(W, n, m, no, 0, nv, no);
    write(rhs, b.offset, r);
    write(spin_name(s, w_a_name, w_b_name), 0, W);
  });
}

// Last step: adds twice the virtual-occupied block of the kernel of the unrelaxed difference
// density. That matrix is in the AO basis, and mo_block brings it back to orbitals.
void tddft_rhs_difference(std::string_view k_a, std::string_view k_b,
                          const tddft_orbitals& orbitals, std::string_view rhs, int nbasis, int na,
                          int nb, bool restricted) {
  const int n = nbasis;
  each_spin(orbitals, n, na, nb, restricted, [&](int s, const spin_block& b) {
    const vec K = read(spin_name(s, k_a, k_b), 0, packed_size(n));
    vec r = read(rhs, b.offset, b.size());
    vec_axpy(r.data(), mo_block(K, b.virt(), b.nv, b.occ(), b.no, n).data(), 2.0, b.size());
    write(rhs, b.offset, r);
  });
}

// Transforms MO matrices to the AO basis, optionally with the ground-state occupation added.
// Occupations of 0 transform the difference density alone, and the real counts give the density of
// the excited state. Input and output names may be the same, because each spin is read completely
// before it is written.
void tddft_mo_to_ao(std::string_view total, std::string_view out_a, std::string_view out_b,
                    const tddft_orbitals& orbitals, std::string_view mo_a, std::string_view mo_b,
                    int nbasis, int occ_a, int occ_b, bool restricted) {
  const int n = nbasis;
  vec sum;
  each_spin(orbitals, n, occ_a, occ_b, restricted, [&](int s, const spin_block& b) {
    vec mo = read(spin_name(s, mo_a, mo_b), 0, packed_size(n));
    const vec ones(n, 1.0);
    // Adds 1 to the first no diagonal elements: an occupied element of -0.02 in T becomes an
    // occupation of 0.98. With no = 0 nothing is added.
    mat_add_diagonal(mo.data(), ones.data(), 1.0, b.no, 0);
    vec ao = to_ao(mo, b.c.data(), n);
    write(spin_name(s, out_a, out_b), 0, ao);
    // The spin record has been written by now and keeps a single spin; the doubling only affects
    // the total, for which the loop sees just one of two equal spins.
    if (restricted) vec_scale(ao.data(), 2.0, static_cast<i64>(ao.size()));
    if (s == 0)
      sum = std::move(ao);
    else
      vec_axpy(sum.data(), ao.data(), 1.0, static_cast<i64>(ao.size()));
  });
  // An empty name for the total means that the caller wants the spin densities only.
  if (mp_master() && !total.empty()) write(total, 0, sum);
}

// Completes T and W with the Z-vector while both are still in the MO basis. T gets z/2 in its
// virtual-occupied block, and W gets -e_i z/2 there.
void tddft_z_insert(std::string_view dens_a_name, std::string_view dens_b_name,
                    std::string_view w_a_name, std::string_view w_b_name,
                    const tddft_orbitals& orbitals, std::string_view solution, int nbasis, int na,
                    int nb, bool restricted) {
  const int n = nbasis;
  each_spin(orbitals, n, na, nb, restricted, [&](int s, const spin_block& b) {
    vec z = read(solution, b.offset, b.size());
    vec_scale(z.data(), 0.5, b.size());
    vec T = read(spin_name(s, dens_a_name, dens_b_name), 0, packed_size(n));
    // The packed matrix is symmetric, so this one block stands for the occupied-virtual one too;
    // the factor 1/2 splits z between them. It must be stored before z is multiplied by the
    // orbital energies.
    put_block(T, n, z, b.no, 0, b.nv, b.no);
    vec W = read(spin_name(s, w_a_name, w_b_name), 0, packed_size(n));
    // Column i of the vo block (occupied orbital i) times e_i.
    mat_scale_by_vector(z.data(), b.e.data(), b.nv, b.no, mode_dense);
    // For z = 0.04 and e_i = -0.5 the halved element is 0.02, its product with e_i is -0.01, and W
    // gains +0.01.
    add_block(W, n, z, -1.0, b.no, 0, b.nv, b.no);
    write(spin_name(s, dens_a_name, dens_b_name), 0, T);
    write(spin_name(s, w_a_name, w_b_name), 0, W);
  });
}

// Subtracts the occupied block of the kernel of the relaxed difference density, so it has to run
// after tddft_z_insert and a new kernel call, and before W is transformed.
void tddft_w_kernel(std::string_view k_a, std::string_view k_b, const tddft_orbitals& orbitals,
                    std::string_view w_a_name, std::string_view w_b_name, int nbasis, int na,
                    int nb, bool restricted) {
  each_spin(orbitals, nbasis, na, nb, restricted, [&](int s, const spin_block& b) {
    add_kernel_oo(spin_name(s, k_a, k_b), spin_name(s, w_a_name, w_b_name), b, nbasis, -1.0);
  });
}

// Adds the ground-state part and writes one AO matrix summed over spins. The MO records are left
// as they were, because the diagonal is added to a local copy.
void tddft_w_to_ao(std::string_view out, const tddft_orbitals& orbitals, std::string_view w_a_name,
                   std::string_view w_b_name, int nbasis, int na, int nb, bool restricted) {
  const int n = nbasis;
  vec sum(mp_master() ? packed_size(n) : 0, 0.0);
  each_spin(orbitals, n, na, nb, restricted, [&](int s, const spin_block& b) {
    vec W = read(spin_name(s, w_a_name, w_b_name), 0, packed_size(n));
    // W is kept with a negative sign, so the occupied diagonal receives -e_i.
    mat_add_diagonal(W.data(), b.e.data(), -1.0, b.no, 0);
    const vec ao = to_ao(W, b.c.data(), n);
    vec_axpy(sum.data(), ao.data(), restricted ? 2.0 : 1.0, static_cast<i64>(ao.size()));
  });
  if (mp_master()) write(out, 0, sum);
}

// Solves the Z-vector equation with one right-hand side, one new trial vector per round, and
// returns the number of kernel evaluations. It uses the density and kernel records td.Xa, td.Xb,
// td.Ya and td.Yb as scratch, so the caller must have consumed or copied their contents.
int tddft_z_solve(const tddft_settings& s, int kmax, std::string_view rhs,
                  std::string_view solution) {
  const bool master = mp_master();
  const bool restricted = s.restrict != 0;
  const int n = s.nbasis, na = s.na, nb = s.nb;
  const i64 l = i64{n - na} * na + (restricted ? 0 : i64{n - nb} * nb);
  const tddft_orbitals orbitals;
  const std::string_view xb = restricted ? dens_a : dens_b, yb = restricted ? kern_a : kern_b;
  resp_kernel_records plain;
  plain.out_a = kern_a, plain.out_b = yb, plain.trial_a = dens_a, plain.trial_b = xb;
  // The trial and product records have room for the vector a last call may append beyond kmax.
  if (master) {
    write(solution, 0, vec(l, 0.0)); // Z = 0 unless the solver writes it
    dic_alloc(subspace_record, 8 * packed_size(kmax + 1));
    dic_alloc(projection_record, 8 * (kmax + 1));
    dic_alloc(diagonal_record, 8 * l);
    dic_alloc(product_record, 8 * (kmax + 1) * l);
    dic_alloc(trial_record, 8 * (kmax + 1) * l);
  }
  scf_denominators(diagonal_record, orbitals.ea, restricted ? "" : orbitals.eb, 0.1, n, na, nb, 0,
                   0);
  int m_old = 0, m_new = 0, evaluations = 0;
  double x_norm[1] = {0}, r_norm[1] = {0};
  xc_kernel_cache cache; // one ground state for the whole solve
  // Captures the counters and norms by reference; m_old and m_new carry the state of the subspace
  // from one call to the next.
  const auto solve = [&] {
    resp_subspace_linear(solution, rhs, trial_record, product_record, diagonal_record,
                         subspace_record, projection_record, x_norm, r_norm, s.convergence, nullptr,
                         m_old, m_new, 1, l);
  };
  // The first call enters with an empty subspace and sets up the first trial vector; from then on
  // each product is followed by another call.
  solve();
  while (m_new > 0) {
    // Stops before a product beyond kmax would be formed. The run goes on with what the solver has
    // left in the solution record, and the message gives the last residual norm.
    if (m_old + m_new > kmax) {
      if (master)
        std::printf(" relaxed density not converged: residual norm %.3e with %d vectors\n",
                    r_norm[0], m_old);
      break;
    }
    // The new vector has the index m_old, counted from 0, and its product below goes to the same
    // index.
    tddft_z_trial_density(dens_a, xb, orbitals, trial_record, n, na, nb, restricted, m_old);
    resp_kernel_fit(plain, s.functional, s.threshold, s.four, restricted ? 1 : 0, 1, 1, &cache);
    ++evaluations;
    tddft_z_products(kern_a, yb, orbitals, product_record, trial_record, n, na, nb, restricted,
                     m_old);
    solve();
    if (master) {
      std::printf(" iter=%2d: g=%10.8lf\n", m_old, r_norm[0]);
      std::fflush(stdout);
    }
  }
  if (master)
    for (std::string_view name :
         {trial_record, product_record, diagonal_record, projection_record, subspace_record})
      dic_free(name);
  return evaluations;
}

// Runs the response stage of the followed state. On return, slots 0, 1 and 2 of r.da and r.db hold
// the relaxed excited-state, ground-state and transition densities. Slot 0 of the fit records is
// not written here and must already hold the ground-state coefficients; slots 1 to 3 are filled
// in.
void tddft_relaxed_density(const tddft_settings& s, double omega, int kmax,
                           const tddft_density_records& r) {
  const bool master = mp_master();
  const bool restricted = s.restrict != 0;
  const int n = s.nbasis, na = s.na, nb = s.nb, nf = s.nfit;
  const i64 m = packed_size(n);
  const i64 l = i64{n - na} * na + (restricted ? 0 : i64{n - nb} * nb);
  for (std::string_view name : stage_timers) timer(name, '0');
  timer(response_timer, '-');
  if (master) {
    std::printf("\n Energy Gradient for State %2d, E=%11.8lf\n", s.followed, omega);
    std::fflush(stdout);
    // Beta work records are allocated, and freed at the end, in restricted runs too, although the
    // steps are then given the alpha names.
    for (std::string_view name : {w_a, w_b}) dic_alloc(name, 8 * m);
    dic_alloc(rhs_record, 8 * l);
    dic_alloc(solution_record, 8 * l);
    for (std::string_view name : {dens_a, dens_b, kern_a, kern_b}) dic_alloc(name, 8 * m);
    for (std::string_view name : {coef_da, coef_db, coef_fa, coef_fb}) dic_alloc(name, 8 * nf);
  }
  const tddft_orbitals orbitals;
  // Restricted: the alpha names stand in the beta places and no beta record is touched.
  const auto beta = [&](std::string_view a, std::string_view b) { return restricted ? a : b; };
  const std::string_view wb = beta(w_a, w_b), xb = beta(dens_a, dens_b), yb = beta(kern_a, kern_b);
  const std::string_view db = beta(r.da, r.db);
  resp_kernel_records plain;
  plain.out_a = kern_a, plain.out_b = yb, plain.trial_a = dens_a, plain.trial_b = xb;
  // The ground-state coefficients are read from the start of the caller's fit record, so filling
  // the later slots does not disturb them.
  plain.ground_a = r.fit_da, plain.ground_b = beta(r.fit_da, r.fit_db);
  // Same inputs as `plain`, but the fitted coefficients of the trial density and of its kernel are
  // returned too; these are needed only for kernels that enter the gradient.
  resp_kernel_records coefs = plain;
  coefs.coef_da = coef_da, coefs.coef_db = beta(coef_da, coef_db);
  coefs.coef_fa = coef_fa, coefs.coef_fb = beta(coef_fa, coef_fb);
  // Each call overwrites the kernel matrices, and the coefficient records if they are named, so
  // results have to be used or filed before the next call.
  const auto kernel = [&](const resp_kernel_records& k) {
    resp_kernel_fit(k, s.functional, s.threshold, s.four, restricted ? 1 : 0, 1, 1);
  };
  // Node 0: the coefficient records of the last kernel into slot `slot` of the fit records.
  const auto keep_coefficients = [&](int slot, bool densities) {
    if (!master) return;
    if (densities) {
      copy_record(coef_da, r.fit_da, slot * i64{nf}, nf);
      if (!restricted) copy_record(coef_db, r.fit_db, slot * i64{nf}, nf);
    }
    copy_record(coef_fa, r.fit_fa, slot * i64{nf}, nf);
    if (!restricted) copy_record(coef_fb, r.fit_fb, slot * i64{nf}, nf);
  };

  // The unrelaxed difference density and energy-weighted matrix; the transition density.
  tddft_difference_density(r.da, db, w_a, wb, orbitals, followed_record, omega, n, na, nb,
                           restricted);
  // Uses the gap-scaled form, so the trial record now holds the density of P = sqrt(Delta) u, the
  // same vector that tddft_rhs_kernel reads.
  tddft_trial_densities(dens_a, xb, orbitals, followed_record, n, na, nb, restricted, 0, 1);
  if (master) {
    // Filed now because the trial records are soon reused for the difference density and the
    // Z-vector.
    copy_record(dens_a, r.da, 2 * m, m);
    if (!restricted) copy_record(dens_b, r.db, 2 * m, m);
  }
  // R from the second-order term, K of the transition density and K of T.
  resp_kernel3_fit(coefs, s.functional, s.threshold, s.four, restricted ? 1 : 0, 1, 1);
  // The next kernel call writes to the same coefficient records, so the second-order ones are
  // copied first.
  keep_coefficients(3, false);
  tddft_rhs_second_order(kern_a, yb, orbitals, w_a, wb, rhs_record, n, na, nb, restricted);
  kernel(coefs);
  keep_coefficients(2, true);
  tddft_rhs_kernel(kern_a, yb, orbitals, w_a, wb, rhs_record, followed_record, n, na, nb,
                   restricted);
  // T goes to the AO basis without occupation; r.da keeps its MO form, which tddft_z_insert still
  // needs.
  tddft_mo_to_ao("", dens_a, xb, orbitals, r.da, db, n, 0, 0, restricted);
  kernel(plain);
  tddft_rhs_difference(kern_a, yb, orbitals, rhs_record, n, na, nb, restricted);

  tddft_z_solve(s, kmax, rhs_record, solution_record);

  // The relaxed difference density, its kernel, W, and the densities the gradient reads.
  tddft_z_insert(r.da, db, w_a, wb, orbitals, solution_record, n, na, nb, restricted);
  // Repeats the transformation with the Z-vector part included; the kernel records still hold the
  // solver's last trial and must be evaluated again.
  tddft_mo_to_ao("", dens_a, xb, orbitals, r.da, db, n, 0, 0, restricted);
  kernel(coefs);
  keep_coefficients(1, true);
  tddft_w_kernel(kern_a, yb, orbitals, w_a, wb, n, na, nb, restricted);
  // The last of the W steps: the MO records are not changed after it.
  tddft_w_to_ao(r.w, orbitals, w_a, wb, n, na, nb, restricted);
  // Converts slot 0 of r.da and r.db from MO to AO form in place and adds the ground-state
  // occupation. Nothing after this line may treat that slot as an MO matrix.
  tddft_mo_to_ao(r.d, r.da, db, orbitals, r.da, db, n, na, nb, restricted);
  // The trial record serves once more as scratch for the ground-state density, which is then filed
  // in slot 1.
  scf_density(dens_a, "", orbitals.ca, n, na);
  if (master) copy_record(dens_a, r.da, m, m);
  if (!restricted) {
    scf_density(dens_b, "", orbitals.cb, n, nb);
    if (master) copy_record(dens_b, r.db, m, m);
  }
  // Releases the work records of this stage together with td.XI, which was allocated by the
  // excitation stage.
  if (master)
    for (std::string_view name : {coef_fb, coef_fa, coef_db, coef_da, kern_b, kern_a, dens_b,
                                  dens_a, solution_record, rhs_record, w_b, w_a, followed_record})
      dic_free(name);
  timer(response_timer, '+');
  for (std::string_view name : stage_timers) timer(name, 'r');
}

// Sums the gradient on node 0 from nuclear, one-electron, fitted Coulomb and grid contributions,
// and writes the dipole on the way. It needs the records filled by tddft_relaxed_density, with
// three density slots and four potential slots per spin in the fit records.
void tddft_gradient(const tddft_gradient_settings& s, const tddft_density_records& r) {
  const bool master = mp_master();
  const bool restricted = s.restrict != 0;
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
  const int atoms = mol->atoms;
  const i64 n3 = 3 * i64{atoms}, n = basis->nbasis, m = packed_size(n), nf = fit->nbasis;
  const int spins = restricted ? 1 : 2;
  const auto spin_record = [&](int sp, std::string_view a, std::string_view b) {
    return sp == 0 ? a : b;
  };

  // Nuclear repulsion and the one-electron terms with the relaxed density D and W.
  vec G(n3, 0.0), D(master ? m : 0), W(master ? m : 0);
  if (master) {
    nuc_repulsion(G.data(), nullptr, mol->xyz, mol->charge, atoms);
    // Slot 0 is the relaxed density of one spin. The total is its double in a restricted run and
    // the sum of both spins otherwise; the dipole below uses the same D.
    D = read(r.da, 0, m);
    if (restricted)
      vec_scale(D.data(), 2.0, m);
    else
      vec_axpy(D.data(), read(r.db, 0, m).data(), 1.0, m);
    W = read(r.w, 0, m);
  }
  if (s.four == 1)
    one_electron_gradient_terms_rel(*mol, *basis, W.data(), D.data(), s.field, G.data(),
                                    s.threshold);
  else
    one_electron_gradient_terms(*mol, *basis, s.ecp ? rec::ecp.name : std::string_view{}, W.data(),
                                D.data(), s.field, G.data(), s.threshold);
  if (master) {
    // The dipole of the relaxed density about the origin.
    double dipole[3] = {0, 0, 0};
    for (int a = 0; a < atoms; ++a)
      for (int k = 0; k < 3; ++k) dipole[k] += mol->charge[a] * mol->xyz[3 * a + k];
    // Electrons count with the opposite sign to the nuclei, hence the subtraction. The record
    // holds one packed matrix per direction, component k at offset k * m.
    for (int k = 0; k < 3; ++k)
      dipole[k] -= mat_trace_product(D.data(), read(rec::sxyz.name, k * m, m).data(),
                                     static_cast<int>(n), 0, 0);
    dic_write(rec::dipole.name, 0, dipole, sizeof dipole);
  }

  // Three-index and fit-metric terms: per spin the pairs (relaxed difference density, f0),
  // (ground density, f1 + f0 + f3/4), (transition density, f2/2) with the metric pairs
  // (d1, dbar0/2 - c0), (d0, (dbar1 + dbar0)/2 - c1), (d2, dbar2/4 - c2); restricted runs
  // double the alpha densities and partner vectors for both spins.
  timer(coulomb_timer, '0');
  {
    const int k = 3 * spins;
    // The other nodes pass non-null arrays: the metric term tells a pair form by its pointer.
    vec P(master ? k * m : 1), c(master ? k * nf : 1), u(master ? k * nf : 1),
        v(master ? k * nf : 1);
    if (master) {
      vec d[2], f[2];
      for (int sp = 0; sp < spins; ++sp) {
        // The densities come in the order ground, relaxed difference, transition; the potentials
        // have the second-order one as a fourth slot.
        d[sp] = read(spin_record(sp, r.fit_da, r.fit_db), 0, 3 * nf);
        f[sp] = read(spin_record(sp, r.fit_fa, r.fit_fb), 0, 4 * nf);
      }
      // Total coefficients over both spins for all three slots, because the Coulomb part of the
      // metric term couples each spin to the total density.
      vec dbar = d[0];
      if (restricted)
        vec_scale(dbar.data(), 2.0, 3 * nf);
      else
        vec_axpy(dbar.data(), d[1].data(), 1.0, 3 * nf);
      const double scale = restricted ? 2.0 : 1.0;
      for (int sp = 0; sp < spins; ++sp) {
        double* p = P.data() + 3 * sp * m;
        vec dens = read(spin_record(sp, r.da, r.db), 0, 3 * m);
        // Slot 0 holds the full excited-state density, so the ground density in slot 1 is taken
        // off. Slot 1 itself is unchanged and goes into the second pair.
        vec_axpy(dens.data(), dens.data() + m, -1.0, m); // the relaxed difference density
        for (i64 i = 0; i < 3 * m; ++i) p[i] = scale * dens[i];
        const double* fs = f[sp].data();
        double* cs = c.data() + 3 * sp * nf;
        double* us = u.data() + 3 * sp * nf;
        double* vs = v.data() + 3 * sp * nf;
        for (i64 q = 0; q < nf; ++q) {
          // The partner vectors follow the order of the densities in P. With f0 = 1.0, f1 = 0.2,
          // f2 = 0.3 and f3 = 0.08 they are 1.0, 0.2 + 1.0 + 0.02 = 1.22 and 0.15.
          cs[q] = fs[q];
          cs[nf + q] = fs[nf + q] + fs[q] + 0.25 * fs[3 * nf + q];
          cs[2 * nf + q] = 0.5 * fs[2 * nf + q];
          // These use the c values set just above. With dbar0 = 2.0, dbar1 = 0.4, c0 = 1.0 and c1
          // = 1.22 the first is 1.0 - 1.0 = 0 and the second 0.5 * 2.4 - 1.22 = -0.02.
          vs[q] = 0.5 * dbar[q] - cs[q];
          vs[nf + q] = 0.5 * (dbar[nf + q] + dbar[q]) - cs[nf + q];
          vs[2 * nf + q] = 0.25 * dbar[2 * nf + q] - cs[2 * nf + q];
          // Slots 0 and 1 are exchanged on purpose: P begins with the relaxed difference density,
          // whereas the fit records begin with the ground density.
          us[q] = scale * d[sp][nf + q];
          us[nf + q] = scale * d[sp][q];
          us[2 * nf + q] = scale * d[sp][2 * nf + q];
        }
      }
    }
    if (s.four == 1)
      int3c_coulomb_fit_gradient(*basis, *fit, G.data(), P.data(), c.data(), k, 1, s.threshold);
    else
      int3c_coulomb_fit_gradient_b(*basis, *fit, G.data(), P.data(), c.data(), k, s.threshold);
    // Called on every node with the same pair count k; the placeholder arrays of length 1 are what
    // the other nodes pass in.
    fit2c_metric_gradient(*fit, u.data(), v.data(), G.data(), k);
  }
  timer(coulomb_timer, 'r');

  // Exchange-correlation of f(d0) + f'(d0).d1 + 1/4 d2.f''(d0).d2 on the moving grid.
  timer(xc_timer, '0');
  {
    // The grid term is collected in its own zeroed array and added to G on node 0 alone.
    vec d[2], partition(master ? nf : 0), xc(n3, 0.0);
    for (int sp = 0; sp < 2; ++sp)
      if (master && sp < spins) d[sp] = read(spin_record(sp, r.fit_da, r.fit_db), 0, 3 * nf);
    if (master) partition = read(rec::atomic_d.name, 0, nf);
    // Returns slot j of a spin's coefficients: 0 ground, 1 relaxed difference, 2 transition. It is
    // null on the other nodes and for beta in a restricted run, where d[1] was not read.
    const auto slot = [&](int sp, int j) -> const double* {
      return master && sp < spins ? d[sp].data() + j * nf : nullptr;
    };
    grid_xc_gradient_excited(*mol, *fit, *grid, slot(0, 0), slot(1, 0), slot(0, 1), slot(1, 1),
                             slot(0, 2), slot(1, 2), partition.data(), xc.data(), s.functional, 1,
                             restricted ? 1 : 0);
    if (master) vec_axpy(G.data(), xc.data(), 1.0, n3);
  }
  timer(xc_timer, 'r');
  // Only node 0 holds the complete sum, so it alone writes the 3 * atoms components.
  if (master) dic_write(rec::gradient.name, 0, G.data(), 8 * n3);
}

} // namespace molvane
