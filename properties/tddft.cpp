/*
 * Computes excitation energies and transition moments on a Kohn-Sham reference with an iterative
 * subspace solve, and hands one chosen state on to the gradient stage. tddft_run owns the loop:
 * batches of trial vectors become packed densities, resp_kernel_fit turns these into kernel
 * matrices, and kernel_products projects the matrices back onto occupied-virtual pairs for the
 * subspace solver. The steps exchange data through named dictionary records that node 0 reads and
 * writes, while the matrix products and kernel calls are entered by every node. The Z-vector
 * wrappers reuse the same two builders for one vector, without the square-root gap scaling.
 */
#include "properties/tddft.h"

#include "chem/records.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "properties/resp_kernel.h"
#include "properties/resp_solvers.h"
#include "properties/tddft_detail.h"
#include "properties/tddft_gradient.h"
#include "properties/tddft_report.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/orbital_gaps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

namespace molvane {

namespace tddft_detail {

// Node 0 reads the orbitals of the spins in use; every node gets the counts.
std::vector<spin_block> load_blocks(const tddft_orbitals& orbitals, int n, int na, int nb,
                                    bool restricted) {
  // The last block is alpha in a restricted run and beta otherwise; vector_batch relies on this
  // when it takes the vector length from blocks.back().
  std::vector<spin_block> blocks(restricted ? 1 : 2);
  for (std::size_t s = 0; s < blocks.size(); ++s) {
    spin_block& b = blocks[s];
    b.no = s == 0 ? na : nb;
    b.nv = n - b.no;
    // The beta block follows the whole alpha block: with n = 7 and na = 3 alpha fills 3 * 4 = 12
    // elements, so beta starts at 12.
    b.offset = s == 0 ? 0 : i64{na} * (n - na);
    // Past this point only node 0 has orbitals; on the other nodes c and e stay empty, which is
    // why callers pass null pointers there instead of offsets into them.
    if (!mp_master()) continue;
    b.c.resize(i64{n} * n);
    b.e.resize(n);
    dic_read(s == 0 ? orbitals.ca : orbitals.cb, 0, b.c.data(), 8 * i64{n} * n);
    dic_read(s == 0 ? orbitals.ea : orbitals.eb, 0, b.e.data(), 8 * i64{n});
  }
  return blocks;
}

} // namespace tddft_detail

namespace {

using namespace tddft_detail;
using i64 = std::int64_t;

constexpr std::string_view main_timer = "Excitation Energies";
constexpr std::string_view reported_timers[] = {"Coulomb-type Integrals", "Numerical Integration",
                                                "Matrix Multiply", main_timer};
constexpr double singlet_factor = 0.7071067811865476; // 1/sqrt(2)
constexpr double print_threshold = 0.05;

// Work records, in their order of creation (freed in reverse, `td.XI` last).
constexpr std::string_view followed_record = "td.XI", vectors_record = "td.X",
                           subspace_record = "td.H", diagonal_record = "td.E0",
                           trial_record = "td.XK", product_record = "td.YK", density_a = "td.Xa",
                           density_b = "td.Xb", kernel_a = "td.Ya", kernel_b = "td.Yb";

// Node 0: vectors first .. first + count - 1 of a record of length-l vectors, one after another.
std::vector<double> read_vectors(std::string_view record, i64 l, int first, int count) {
  std::vector<double> v(mp_master() ? count * l : 0);
  if (mp_master()) dic_read(record, 8 * first * l, v.data(), 8 * count * l);
  return v;
}

// The spin blocks of a run and vectors first .. first + count - 1 of `trial` (node 0).
struct vector_batch {
  // Members are initialised in declaration order, and l is computed from blocks, v from l, so
  // these three must not be reordered.
  std::vector<spin_block> blocks;
  i64 l = 0;
  std::vector<double> v;
  vector_batch(const tddft_orbitals& orbitals, std::string_view trial, int n, int na, int nb,
               bool restricted, int first, int count)
      : blocks(load_blocks(orbitals, n, na, nb, restricted)),
        l(blocks.back().offset + blocks.back().size()), v(read_vectors(trial, l, first, count)) {}
};

// Node 0: one spin block of `count` vectors (vector length l) gathered into nv x (count no)
// column-major order: block j at j no nv.
std::vector<double> gather_block(const std::vector<double>& v, const spin_block& b, i64 l,
                                 int count) {
  std::vector<double> x(mp_master() ? count * b.size() : 0);
  // Within the batch the two spins alternate vector by vector; packing one spin's blocks side by
  // side lets a single matrix product handle the whole batch. With l = 20 and a beta block of 8 at
  // offset 12, the beta part of vector 1 moves from 32 to 8.
  if (mp_master())
    for (int j = 0; j < count; ++j)
      vec_copy(x.data() + j * b.size(), v.data() + j * l + b.offset, b.size());
  return x;
}

} // namespace

// Overwrites the projected kernel block with the full squared-problem product, element by element.
// Gaps must not be negative because of the square root, and `trial` is the vector without gap
// scaling.
void tddft_product_combine(double* product, const double* trial, const double* e_occ,
                           const double* e_virt, int nocc, int nvirt) {
  for (int i = 0; i < nocc; ++i)
    for (int a = 0; a < nvirt; ++a) {
      const i64 p = i64{i} * nvirt + a;
      const double gap = e_virt[a] - e_occ[i];
      // With gap 0.25, projected kernel 0.4 and trial element 1.0 this gives 0.5 * 0.4 + 0.0625 *
      // 1.0 = 0.2625.
      product[p] = std::sqrt(gap) * product[p] + gap * gap * trial[p];
    }
}

// Forms a half-transformed matrix T for the whole batch with one product, then one packed density
// per vector from T and the occupied orbitals. Slots of the output records are counted from the
// start of the batch, not from `first`.
void tddft_detail::trial_densities(std::string_view out_a, std::string_view out_b,
                                   const tddft_orbitals& orbitals, std::string_view trial,
                                   int nbasis, int na, int nb, bool restricted, int first,
                                   int count, bool gap_scaled) {
  const bool master = mp_master();
  const int n = nbasis;
  const i64 m = packed_size(n);
  const vector_batch batch(orbitals, trial, n, na, nb, restricted, first, count);
  const auto& blocks = batch.blocks;
  const i64 l = batch.l;
  const std::vector<double>& v = batch.v;
  for (std::size_t s = 0; s < blocks.size(); ++s) {
    const spin_block& b = blocks[s];
    // Starts at zero and is written even when the spin has no occupied-virtual pairs, so the
    // kernel call then reads a zero density and not the previous batch.
    std::vector<double> d(master ? count * m : 0);
    if (b.size() > 0) {
      // This is a copy, so the gap scaling below leaves the vectors of the batch as they were
      // read.
      std::vector<double> x = gather_block(v, b, l, count);
      std::vector<double> t(master ? count * i64{n} * b.no : 0);
      if (master && gap_scaled)
        for (int j = 0; j < count; ++j)
          tddft_gap_scale(x.data() + j * b.size(), b.e.data(), b.e.data() + b.no, 1, b.no, b.nv);
      // T = C_virt x for all vectors at once (n x count no), then D_j = T_j C_occ^T + C_occ T_j^T.
      const double* c = master ? b.c.data() : nullptr;
      // Every node enters the product, but the operands exist on node 0 alone. The virtual
      // orbitals start at column no, hence the offset n * no.
      mat_mult(master ? c + i64{n} * b.no : nullptr, x.data(), t.data(), n, b.nv, count * b.no,
               mode_dense, mode_dense, mode_dense, 1.0, 0.0);
      for (int j = 0; j < count; ++j) {
        const double* tj = master ? t.data() + j * i64{n} * b.no : nullptr;
        double* dj = master ? d.data() + j * m : nullptr;
        // The first product replaces the slot (factor 0.0 on the old content) and the second adds
        // its transpose (factor 1.0); the packed result needs both halves to be the symmetric
        // density.
        mat_mult(tj, c, dj, n, b.no, n, mode_dense, mode_transposed, mode_packed, 1.0, 0.0);
        mat_mult(c, tj, dj, n, b.no, n, mode_dense, mode_transposed, mode_packed, 1.0, 1.0);
      }
    }
    if (master) dic_write(s == 0 ? out_a : out_b, 0, d.data(), 8 * count * m);
  }
}

// The reverse path of trial_densities: kernel matrices are taken from slot 0 upwards, while the
// products go to the same vector numbers as the trial vectors they belong to.
void tddft_detail::kernel_products(std::string_view kernel_a, std::string_view kernel_b,
                                   const tddft_orbitals& orbitals, std::string_view product,
                                   std::string_view trial, int nbasis, int na, int nb,
                                   bool restricted, int first, int count, bool squared) {
  const bool master = mp_master();
  const int n = nbasis;
  const i64 m = packed_size(n);
  const vector_batch batch(orbitals, trial, n, na, nb, restricted, first, count);
  const auto& blocks = batch.blocks;
  const i64 l = batch.l;
  const std::vector<double>& v = batch.v;
  // Collects both spins, so that each product vector is written whole after the spin loop.
  std::vector<double> p(master ? count * l : 0);
  for (std::size_t s = 0; s < blocks.size(); ++s) {
    const spin_block& b = blocks[s];
    // A spin without pairs owns no elements of the vector, so nothing in p is left unset by
    // skipping it.
    if (b.size() == 0) continue;
    std::vector<double> y(master ? count * m : 0), yc(master ? count * i64{n} * b.no : 0),
        bb(master ? count * b.size() : 0);
    if (master) dic_read(s == 0 ? kernel_a : kernel_b, 0, y.data(), 8 * count * m);
    const double* c = master ? b.c.data() : nullptr;
    // Y_j C_occ for every vector, then C_virt^T [Y_1 C_occ ...] at once: element (a, i) of
    // vector j at j no nv + i nv + a, the vector layout.
    for (int j = 0; j < count; ++j)
      mat_mult(master ? y.data() + j * m : nullptr, c,
               master ? yc.data() + j * i64{n} * b.no : nullptr, n, n, b.no, mode_packed,
               mode_dense, mode_dense, 1.0, 0.0);
    mat_mult(master ? c + i64{n} * b.no : nullptr, yc.data(), bb.data(), b.nv, n, count * b.no,
             mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
    if (!master) continue;
    for (int j = 0; j < count; ++j) {
      double* out = bb.data() + j * b.size();
      // The trial block as stored, without the sqrt(Delta) that trial_densities may have applied
      // to its own copy; the diagonal gap term acts on this unscaled vector.
      const double* x = v.data() + j * l + b.offset;
      if (squared)
        tddft_product_combine(out, x, b.e.data(), b.e_virt(), b.no, b.nv);
      else
        gap_mult(out, x, b.e.data(), b.e_virt(), b.no, b.nv);
      vec_copy(p.data() + j * l + b.offset, out, b.size());
    }
  }
  if (master) dic_write(product, 8 * first * l, p.data(), 8 * count * l);
}

// Puts one sqrt(Delta) on the trial side; tddft_products puts the other on the projected side,
// which keeps the squared problem symmetric. The two must be used as a pair.
void tddft_trial_densities(std::string_view out_a, std::string_view out_b,
                           const tddft_orbitals& orbitals, std::string_view trial, int nbasis,
                           int na, int nb, bool restricted, int first, int count) {
  trial_densities(out_a, out_b, orbitals, trial, nbasis, na, nb, restricted, first, count, true);
}

void tddft_products(std::string_view kernel_a, std::string_view kernel_b,
                    const tddft_orbitals& orbitals, std::string_view product,
                    std::string_view trial, int nbasis, int na, int nb, bool restricted, int first,
                    int count) {
  kernel_products(kernel_a, kernel_b, orbitals, product, trial, nbasis, na, nb, restricted, first,
                  count, true);
}

// Handles a single vector and always fills slot 0 of the density records; pair it with
// tddft_z_products, which uses the plain gap instead of its square.
void tddft_z_trial_density(std::string_view out_a, std::string_view out_b,
                           const tddft_orbitals& orbitals, std::string_view trial, int nbasis,
                           int na, int nb, bool restricted, int index) {
  trial_densities(out_a, out_b, orbitals, trial, nbasis, na, nb, restricted, index, 1, false);
}

void tddft_z_products(std::string_view kernel_a, std::string_view kernel_b,
                      const tddft_orbitals& orbitals, std::string_view product,
                      std::string_view trial, int nbasis, int na, int nb, bool restricted,
                      int index) {
  kernel_products(kernel_a, kernel_b, orbitals, product, trial, nbasis, na, nb, restricted, index,
                  1, false);
}

// Checks the request, sizes the subspace, iterates until the solver asks for no more vectors or
// the space is full, then reports and prepares the followed state. All nodes must enter with the
// same settings, since the branches lead into collective calls.
double tddft_run(const tddft_settings& s) {
  const bool master = mp_master();
  // A restricted run carries alpha orbitals only and lets them stand for both spins, which needs
  // equal occupations.
  if (s.restrict != 0 && s.na != s.nb)
    mp_fatal_collective("\n TDDFT has no restricted open-shell form (Na = %d, Nb = %d): use "
                        "$scf restrict=0 $end for unrestricted excitations\n",
                        s.na, s.nb);
  const bool restricted = s.restrict != 0;
  const int n = s.nstates, nbasis = s.nbasis;
  const int nva = nbasis - s.na, nvb = nbasis - s.nb;
  const i64 la = i64{nva} * s.na, lb = i64{nvb} * s.nb, l = restricted ? la : la + lb;
  // The pair count bounds the number of independent vectors: 7 orbitals with 5 of each spin
  // occupied give 2 * 5 = 10 in a restricted run and 20 in an unrestricted one.
  if (n < 1 || n > l)
    mp_fatal_collective("\n TDDFT: %d excited states asked for, but the orbitals give %lld "
                        "occupied-virtual pairs\n",
                        n, static_cast<long long>(l));
  if (s.followed < 1 || s.followed > n)
    mp_fatal_collective("\n TDDFT: the followed state %d is not one of the %d states\n", s.followed,
                        n);
  // Two start vectors per wanted state, capped by the pair count; for 6 states this is 12, or 10
  // if there are only 10 pairs.
  const int k0 = static_cast<int>(std::min<i64>(l, 2 * i64{n}));
  // With 6 states, 16 iterations and enough pairs the limit is 12 + 6 * 17 = 114. A negative
  // iteration count is treated as zero.
  const int kmax =
      static_cast<int>(std::min<i64>(l, k0 + i64{n} * (std::max(s.iterations, 0) + 1)));
  // An unrestricted vector needs two densities, so 10 vectors there take as many matrices as 20
  // restricted ones.
  const int batch = std::min(n, restricted ? 20 : 10);
  const i64 npack = packed_size(nbasis);
  if (master) {
    std::printf("\n\n Time-Dependent Density Functional Theory for Excited States:\n Na = %3d, "
                "Nb = %3d, La = %7lld, Lb = %7lld, L = %7lld, Kmax = %3d\n",
                s.na, s.nb, static_cast<long long>(la), static_cast<long long>(lb),
                static_cast<long long>(l), kmax);
    std::fflush(stdout);
  }
  for (std::string_view name : reported_timers) timer(name, '0');
  timer(main_timer, '-');

  // The trial record has room for the vectors a last solver call may append.
  if (master) {
    dic_alloc(followed_record, 8 * l);
    dic_alloc(vectors_record, 8 * n * l);
    dic_alloc(subspace_record, 8 * packed_size(kmax));
    dic_alloc(diagonal_record, 8 * l);
    dic_alloc(trial_record, 8 * (kmax + i64{n}) * l);
    dic_alloc(product_record, 8 * kmax * l);
    dic_alloc(density_a, 8 * batch * npack);
    if (!restricted) dic_alloc(density_b, 8 * batch * npack);
    dic_alloc(kernel_a, 8 * batch * npack);
    if (!restricted) dic_alloc(kernel_b, 8 * batch * npack);
  }
  // In a restricted run the beta names alias the alpha records, so the calls in the loop need no
  // separate branch.
  const std::string_view beta_density = restricted ? density_a : density_b;
  const std::string_view beta_kernel = restricted ? kernel_a : kernel_b;
  const tddft_orbitals orbitals;
  resp_initial_vectors(trial_record, diagonal_record, orbitals.ea, orbitals.eb, 0, s.na, s.nb, nva,
                       nvb, restricted, k0, true);

  resp_kernel_records kernel;
  kernel.out_a = kernel_a, kernel.out_b = beta_kernel;
  kernel.trial_a = density_a, kernel.trial_b = beta_density;
  std::vector<double> omega(n), residual(n);
  xc_kernel_cache cache; // one ground state for the whole solve
  cache.spin_floor = s.matrix_xc;
  int m_old = 0, m_new = k0, iteration = 0;
  bool converged = false;
  // m_old counts the vectors that already have products, m_new those that wait for theirs. Only
  // the new ones go through the kernel; the solver then updates both counts.
  for (;;) {
    for (int f = m_old; f < m_old + m_new; f += batch) {
      // The last batch may be short: 30 new vectors with a batch of 20 are handled as 20 and then
      // 10.
      const int k = std::min(batch, m_old + m_new - f);
      tddft_trial_densities(density_a, beta_density, orbitals, trial_record, nbasis, s.na, s.nb,
                            restricted, f, k);
      resp_kernel_fit(kernel, s.functional, s.threshold, s.four, restricted ? 1 : 0, k, 1, &cache);
      tddft_products(kernel_a, beta_kernel, orbitals, product_record, trial_record, nbasis, s.na,
                     s.nb, restricted, f, k);
    }
    resp_subspace_eigen(vectors_record, trial_record, product_record, diagonal_record,
                        subspace_record, omega, residual, s.convergence, m_old, m_new, l, n, batch,
                        2);
    // The test below may stop the run collectively, so all nodes need the same eigenvalues before
    // it.
    mp_bcast(omega.data(), n);
    for (int i = 0; i < n; ++i)
      if (!(omega[i] >= 0.0))
        mp_fatal_collective("\n TDDFT state %d has the squared excitation energy %.6e: the "
                            "reference is unstable (a lower Kohn-Sham solution exists)\n",
                            i + 1, omega[i]);
    // The solver returns squared energies, so 0.09 becomes 0.3. This has to follow the sign test,
    // after which omega holds energies for the rest of the function.
    for (double& w : omega) w = std::sqrt(w);
    if (master) {
      std::printf(" iteration %2d: K = %3d\n E = ", iteration, m_old);
      for (double w : omega) std::printf(" %10.7lf", w);
      std::printf("\n g = ");
      for (double g : residual) std::printf(" %10.7lf", g);
      std::printf("\n");
      std::fflush(stdout);
    }
    // No new vectors means that the solver has nothing left to improve.
    if (m_new == 0) {
      converged = true;
      break;
    }
    ++iteration;
    // Leaves before a round whose products, plus up to n further vectors, would pass kmax. With
    // kmax = 114 and n = 6, 102 old and 6 new vectors still go on (114), while 108 and 6 stop
    // (120). This also keeps product writes inside td.YK.
    if (m_old + m_new + n > kmax) break;
  }
  // An unconverged solve is reported but does not end the run; the moments, the summary and the
  // gradient stage use the last vectors.
  if (master && !converged)
    std::printf(" TDDFT not converged: largest residual norm %.3e after %d iterations (K = %d)\n",
                *std::max_element(residual.begin(), residual.end()), iteration, m_old);

  std::vector<double> moments(master ? 3 * n : 0);
  tddft_transition_moments("Molecule", "Basis", vectors_record, orbitals, moments.data(),
                           omega.data(), s.na, s.nb, n, s.four, restricted, s.threshold);
  const int followed = s.followed - 1;
  if (master) {
    tddft_print_transitions(vectors_record, omega, s.na, s.nb, nva, nvb, restricted,
                            print_threshold);
    tddft_print_summary(s.escf, omega, moments.data());
    std::vector<double> x(l);
    dic_read(vectors_record, 8 * followed * l, x.data(), 8 * l);
    // Dividing by sqrt(Omega) gives the scaling that tddft_difference_density expects. The
    // restricted factor shares the norm between two equal spins, 2 * 0.7071^2 = 1. For Omega =
    // 0.25 the restricted scale is 0.7071 / 0.5 = 1.4142.
    vec_scale(x.data(), (restricted ? singlet_factor : 1.0) / std::sqrt(omega[followed]), l);
    dic_write(followed_record, 0, x.data(), 8 * l);
    // The followed vector has been copied out by now. These records must go before the
    // relaxed-density stage, which allocates several of the same names again with other lengths.
    if (!restricted) dic_free(kernel_b);
    dic_free(kernel_a);
    if (!restricted) dic_free(density_b);
    dic_free(density_a);
    for (std::string_view name :
         {product_record, trial_record, diagonal_record, subspace_record, vectors_record})
      dic_free(name);
  }
  timer(main_timer, '+');
  for (std::string_view name : reported_timers) timer(name, 'r');
  // The caller's spans must have room for n energies and 3n moments, because the copies take their
  // length from the source.
  if (master && !s.energies.empty()) std::copy(omega.begin(), omega.end(), s.energies.begin());
  if (master && !s.moments.empty()) std::copy(moments.begin(), moments.end(), s.moments.begin());
  // Ownership of td.XI passes to tddft_relaxed_density, which frees it at its end; without a
  // gradient it is freed here.
  if (s.gradient)
    tddft_relaxed_density(s, omega[followed], kmax);
  else if (master)
    dic_free(followed_record);
  // The energies are known on every node, but the return value is meaningful on node 0 only.
  return master ? omega[followed] : 0.0;
}

} // namespace molvane
