/*
 * Differentiates the exchange-correlation energy on the grid with respect to the nuclear
 * positions. A walk hands each point's basis values, weight and weight gradient to a visitor,
 * which forms the density variables with their nuclear derivatives in "slots", evaluates the
 * functional, contracts the two, restores the owner atom's share from the sum rule and adds the
 * point to the gradient. The densities come either from a packed density matrix or from fit
 * coefficients; the fitted drivers can treat several sets in one walk. Two further drivers use
 * higher functional derivatives: one for an energy expanded around a ground density, one for the
 * nuclear derivatives of the fit-vector potentials. Each node sums its own points, and the total
 * is taken up on node 0.
 */
#include "dft/xc_integration/xc_gradient.h"

#include "chem/records.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/partition_weights.h"
#include "dft/xc/xc_contract.h"
#include "dft/xc/xc_evaluate.h"
#include "dft/xc/xc_layout.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_nuclear_walk.h"
#include "dft/xc_integration/xc_response.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace molvane {
namespace {

using xc_walk::broadcast_copy;
using xc_walk::fit_weigh;
using gradient_point = xc_walk::point;

// The walk with basis values up to first (kind 0) or second (kind 1) derivatives.
template <class Weigh, class Visit>
void gradient_walk(const molecule& mol, basis_record& basis, const grid_record& grid, int kind,
                   Weigh weigh, Visit visit) {
  // The component count passed here is also the stride between the values of successive functions.
  // The visitors below compute the same xc_gradient_components(kind) for their stride, so the two
  // must stay equal.
  xc_walk::walk(mol, basis, grid, xc_gradient_components(kind), weigh, visit);
}

constexpr const char* timer_name = "Ex. - Corr.  Gradient";
// The regularisation scale of grid_xc_fock, whose energy the matrix route differentiates.
constexpr double matrix_route_scale = 1e-9;
// Component of the second derivative (d, e) among the basis values.
constexpr int second_index[3][3] = {{4, 7, 8}, {7, 5, 9}, {8, 9, 6}};
// Neighbour k, direction d starts at 24 k + 8 d. Of the 8 places the first holds the derivative of
// the density and the next three those of its gradient; the kernels here leave the other four at
// zero.
constexpr int slot_size = 24; // per neighbour: 3 directions x 8 slots

// The functional's kind, after the refusal of kinds the grid cannot integrate.
int checked_kind(const functional_record& f, const char* who) {
  xc_components(f, who);
  return f.kind;
}

// xgrad += sum over both spins of v_s . slots_s(k, d).
void contract_add(int kind, const double* va, const double* vb, const double* slots_a,
                  const double* slots_b, int B, double* xgrad) {
  // Kind 0 has no gradient variables, so only the first slot counts. The result is added, not set:
  // the caller clears xgrad, which lets xc_excited_gradient_terms pile up three contributions. In
  // the closed case both slot pointers are the same and the sum over two spins gives the full
  // density's term.
  const int nc = kind == 0 ? 1 : 4;
  for (int k = 0; k < 3 * B; ++k) {
    const double* sa = slots_a + 8 * k;
    const double* sb = slots_b + 8 * k;
    double sum = 0.0;
    for (int c = 0; c < nc; ++c) sum += va[c] * sa[c] + vb[c] * sb[c];
    xgrad[k] += sum;
  }
}

// The fitted route without its timer: nsets sets, gradient of node 0 added to.
void fit_gradient_sets(const molecule& mol, basis_record& fit, const grid_record& grid,
                       const double* alpha, const double* beta, const double* partition,
                       double* gradient, const functional_record& functional, int nsets, int closed,
                       const char* who) {
  const int kind = checked_kind(functional, who);
  const std::int64_t nfit = fit.nbasis, n3 = 3 * std::int64_t{mol.atoms};
  const bool open = closed == 0;
  const double small = grid.small[0];
  // One block holds alpha, beta only when open, then the partition density. With nsets = 2 and
  // nfit = 100 the partition starts at 200 when closed and at 400 when open. The extra element
  // keeps the allocation from being empty.
  mem_array<double> coefficients((open ? 2 : 1) * nsets * nfit + nfit + 1);
  double* a = coefficients.data();
  double* b = a + nsets * nfit;
  double* p = open ? b + nsets * nfit : b;
  broadcast_copy(alpha, a, nsets * nfit);
  if (open) broadcast_copy(beta, b, nsets * nfit);
  broadcast_copy(partition, p, nfit);
  // The points are summed apart from the caller's gradient, because that one already holds other
  // terms on node 0 and must enter the total only once.
  mem_array<double> sum(nsets * n3 + 1);
  std::fill(sum.begin(), sum.end(), 0.0);
  // Sized for a point that has every atom as a neighbour. When closed, slots_b is slots_a, so the
  // contraction below sees the alpha derivatives for both spins.
  mem_array<double> slots(2 * slot_size * std::int64_t{mol.atoms} + 1), xgrad(n3 + 1);
  double* slots_a = slots.data();
  double* slots_b = open ? slots_a + slot_size * mol.atoms : slots_a;

  gradient_walk(mol, fit, grid, kind, fit_weigh{p}, [&](const gradient_point& q) {
    for (int s = 0; s < nsets; ++s) {
      double va[4], vb[4], fa[4] = {}, fb[4] = {}, ex, ec;
      grid_fit_density_nuclear_derivs(kind, a + s * nfit, q.values, xc_gradient_components(kind),
                                      q.functions, q.starts, q.B, va, slots_a);
      if (open)
        grid_fit_density_nuclear_derivs(kind, b + s * nfit, q.values, xc_gradient_components(kind),
                                        q.functions, q.starts, q.B, vb, slots_b);
      // The 1 before the scale is the highest derivative order wanted, hence the null pointers for
      // the second and third derivatives. Closed passes the alpha variables twice.
      xc_evaluate(functional, va, open ? vb : va, ex, ec, fa, fb, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, 1, small);
      xc_gradient_contract(kind, fa, fb, slots_a, slots_b, q.B, xgrad.data());
      // This has to come after the contraction, which leaves only the motion of the owner's
      // functions in the owner's entry, and before the accumulation, which reads that entry for
      // the owner atom.
      grid_fill_owner_gradient(q.B, q.o, xgrad.data(), 1);
      grid_gradient_accumulate(q.B, q.neighbours, ex + ec, q.w, q.wgrad, xgrad.data(),
                               sum.data() + s * n3);
    }
  });

  // Collective, so every node must get here; only node 0 then adds the total to the caller's
  // array, where set s occupies 3 atoms doubles from s n3.
  mp_sum(sum.data(), nsets * n3);
  if (mp_master())
    for (std::int64_t k = 0; k < nsets * n3; ++k) gradient[k] += sum[k];
}

} // namespace

// ---- Point kernels ---------------------------------------------------------------------------

void grid_density_nuclear_derivs(int kind, const double* D, const double* values, int stride,
                                 const int* functions, const int* starts, int B, double* variables,
                                 double* slots) {
  // starts[k] to starts[k + 1] are the listed functions of neighbour k, so starts[B] is their
  // total number m. Everything below runs over this short list and not over the whole basis.
  const int m = starts[B];
  const int nv = kind == 0 ? 1 : 4; // D phi, then D d_x phi, D d_y phi, D d_z phi
  mem_array<double> scratch(std::int64_t{nv} * m + 1);
  double* t = scratch.data();
  std::fill(t, t + std::int64_t{nv} * m, 0.0);
  for (int i = 0; i < m; ++i) {
    const std::int64_t mu = functions[i];
    // D is a packed lower triangle: row mu starts at mu (mu + 1) / 2, so element (3, 1) is at 6 +
    // 1 = 7. The loop over j < i reads row[functions[j]] within this row, which requires the list
    // of functions to be in ascending order.
    const double* row = D + mu * (mu + 1) / 2;
    const double* vi = values + std::int64_t{i} * stride;
    for (int j = 0; j < i; ++j) {
      const double dij = row[functions[j]];
      if (dij == 0.0) continue;
      const double* vj = values + std::int64_t{j} * stride;
      for (int c = 0; c < nv; ++c) {
        // One stored element serves both triangles, so t[c m + i] ends as the sum over all j of
        // D_ij times component c of function j. The diagonal is added once, after the inner loop.
        t[c * m + i] += dij * vj[c];
        t[c * m + j] += dij * vi[c];
      }
    }
    const double dii = row[mu];
    for (int c = 0; c < nv; ++c) t[c * m + i] += dii * vi[c];
  }

  double rho = 0.0, grad[3] = {};
  for (int i = 0; i < m; ++i) {
    const double* v = values + std::int64_t{i} * stride;
    rho += v[0] * t[i];
    // The gradient of phi D phi has two equal terms for a symmetric D, hence the factor 2 and the
    // use of D phi alone. For kind 0 the gradient variables stay zero but are still written.
    if (kind != 0)
      for (int e = 0; e < 3; ++e) grad[e] += 2.0 * v[1 + e] * t[i];
  }
  variables[0] = rho;
  for (int e = 0; e < 3; ++e) variables[1 + e] = grad[e];

  std::fill(slots, slots + slot_size * B, 0.0);
  for (int k = 0; k < B; ++k) {
    double* sk = slots + slot_size * k;
    for (int i = starts[k]; i < starts[k + 1]; ++i) {
      const double* v = values + std::int64_t{i} * stride;
      for (int d = 0; d < 3; ++d) {
        double* sd = sk + 8 * d;
        // A function depends on the point minus its centre, so moving the centre gives minus the
        // derivative with respect to the point. The factor 2 again joins the two equal terms of
        // the symmetric matrix. The point itself is held fixed here, also for the atom that owns
        // it.
        sd[0] -= 2.0 * v[1 + d] * t[i];
        // The derivative of 2 (d_e phi) D phi by the product rule: once the moving function
        // carries d and the other one e, through the scratch rows of D d_e phi, and once the
        // moving function carries both, through the second derivatives.
        if (kind != 0)
          for (int e = 0; e < 3; ++e)
            sd[1 + e] -= 2.0 * (v[1 + d] * t[(1 + e) * m + i] + v[second_index[d][e]] * t[i]);
      }
    }
  }
}

// The same variables and slots as grid_density_nuclear_derivs, for a density linear in its
// coefficients: there is no second function to differentiate, so the factor 2 and the scratch
// array fall away. The variables gather over all neighbours, while the slots are gathered per
// neighbour, since moving one atom shifts only its own functions.
void grid_fit_density_nuclear_derivs(int kind, const double* c, const double* values, int stride,
                                     const int* functions, const int* starts, int B,
                                     double* variables, double* slots) {
  // The sums run in registers (the outputs may alias nothing the loop reads, but the compiler
  // cannot know): the same terms in the same order as adding into the outputs directly.
  double var[4] = {};
  std::fill(slots, slots + slot_size * B, 0.0);
  for (int k = 0; k < B; ++k) {
    double sum[3][4] = {};
    for (int i = starts[k]; i < starts[k + 1]; ++i) {
      const double ci = c[functions[i]];
      const double* v = values + std::int64_t{i} * stride;
      var[0] += ci * v[0];
      for (int d = 0; d < 3; ++d) {
        sum[d][0] -= ci * v[1 + d];
        if (kind != 0) {
          var[1 + d] += ci * v[1 + d];
          for (int e = 0; e < 3; ++e) sum[d][1 + e] -= ci * v[second_index[d][e]];
        }
      }
    }
    double* sk = slots + slot_size * k;
    // Only four of the eight places per direction are copied; the rest keep the zero of the fill
    // above.
    for (int d = 0; d < 3; ++d) std::copy(sum[d], sum[d] + 4, sk + 8 * d);
  }
  std::copy(var, var + 4, variables);
}

void xc_gradient_contract(int kind, const double* va, const double* vb, const double* slots_a,
                          const double* slots_b, int B, double* xgrad) {
  std::fill(xgrad, xgrad + 3 * B, 0.0);
  contract_add(kind, va, vb, slots_a, slots_b, B, xgrad);
}

void grid_fill_owner_gradient(int B, int o, double* array, int t) {
  for (int d = 0; d < 3; ++d) {
    double sum = 0.0;
    for (int k = 0; k < B; ++k)
      if (k != o) sum += array[std::int64_t{3 * k + d} * t];
    array[std::int64_t{3 * o + d} * t] = -sum;
  }
}

// Product rule for w e: the energy density times the weight's derivative plus the weight times the
// energy density's derivative. The point's arrays count neighbours, the gradient counts atoms, so
// a neighbour that is atom 7 adds to elements 21 to 23.
void grid_gradient_accumulate(int B, const int* neighbours, double e, double w, const double* wgrad,
                              const double* xgrad, double* gradient) {
  for (int k = 0; k < B; ++k) {
    double* g = gradient + 3 * std::int64_t{neighbours[k]};
    for (int d = 0; d < 3; ++d) g[d] += e * wgrad[3 * k + d] + w * xgrad[3 * k + d];
  }
}

// The energy expanded around the ground variables: the value, the first derivatives times u1, and
// a quarter of the second derivatives taken twice with u2. xc_excited_gradient_terms
// differentiates just this expression, so a change to a factor here must be carried over there.
double xc_excited_energy_density(int kind, double ex, double ec, const xc_blocks& f,
                                 const double* u1a, const double* u1b, const double* u2a,
                                 const double* u2b) {
  double ta[4] = {}, tb[4] = {};
  xc_kernel_times(ta, tb, f.saa, f.sab, f.sbb, u2a, u2b, kind);
  return ex + ec + xc_pair_dot(f.fa, f.fb, u1a, u1b, kind) +
         0.25 * xc_pair_dot(u2a, u2b, ta, tb, kind);
}

// Derivative of xc_excited_energy_density through its three densities. The ground variables enter
// through every functional derivative and give f + F2 u1 + F3[u2, u2] / 4; u1 gives f; u2 occurs
// twice in a symmetric form, so its quarter becomes F2 u2 / 2. The slots come in pairs, alpha then
// beta, for the ground density, u1 and u2 in this order.
void xc_excited_gradient_terms(int kind, const xc_blocks& f, const double* u1a, const double* u1b,
                               const double* u2a, const double* u2b, const double* const* slots,
                               int B, double* xgrad) {
  double t1a[4] = {}, t1b[4] = {}, t3a[4] = {}, t3b[4] = {}, t4a[4] = {}, t4b[4] = {};
  double gaa[10] = {}, gab[16] = {}, gbb[10] = {};
  xc_kernel_times(t1a, t1b, f.saa, f.sab, f.sbb, u1a, u1b, kind);
  // The third derivatives are first contracted with u2 into blocks shaped like second derivatives,
  // so the next call can apply them to u2 once more with the ordinary kernel product.
  xc_kernel3_times(gaa, gab, gbb, f.taaa, f.taab, f.tabb, f.tbbb, u2a, u2b, kind);
  xc_kernel_times(t3a, t3b, gaa, gab, gbb, u2a, u2b, kind);
  xc_kernel_times(t4a, t4b, f.saa, f.sab, f.sbb, u2a, u2b, kind);
  double p0a[4], p0b[4], p2a[4], p2b[4];
  for (int c = 0; c < 4; ++c) {
    p0a[c] = f.fa[c] + t1a[c] + 0.25 * t3a[c];
    p0b[c] = f.fb[c] + t1b[c] + 0.25 * t3b[c];
    p2a[c] = 0.5 * t4a[c];
    p2b[c] = 0.5 * t4b[c];
  }
  std::fill(xgrad, xgrad + 3 * B, 0.0);
  contract_add(kind, p0a, p0b, slots[0], slots[1], B, xgrad);
  contract_add(kind, f.fa, f.fb, slots[2], slots[3], B, xgrad);
  contract_add(kind, p2a, p2b, slots[4], slots[5], B, xgrad);
}

// ---- Drivers ---------------------------------------------------------------------------------

void grid_xc_gradient() {
  const timed_step timing(timer_name);
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const xc_settings settings = xc_read_settings();
  const int kind = checked_kind(settings.functional, "grid_xc_gradient");
  const bool open = settings.closed == 0;
  const std::int64_t n = basis->nbasis, packed = n * (n + 1) / 2;
  const std::int64_t n3 = 3 * std::int64_t{mol->atoms};

  mem_array<double> matrices((open ? 2 : 1) * packed + 1);
  double* Da = matrices.data();
  double* Db = open ? Da + packed : Da;
  if (mp_master()) {
    dic_get_array(rec::da, std::span<double>(Da, packed));
    if (open) dic_get_array(rec::db, std::span<double>(Db, packed));
  }
  // One broadcast covers both spins because Db directly follows Da in the same block.
  mp_bcast(Da, (open ? 2 : 1) * packed);
  mem_array<double> gradient(n3 + 1);
  std::fill(gradient.begin(), gradient.end(), 0.0);
  // Only node 0 starts from the stored gradient; the others start from zero. The points are added
  // straight into this array, so the sum over the nodes contains the earlier terms exactly once.
  if (mp_master()) dic_get_array(rec::gradient, std::span<double>(gradient.data(), n3));
  mem_array<double> slots(2 * slot_size * std::int64_t{mol->atoms} + 1), xgrad(n3 + 1);
  double* slots_a = slots.data();
  double* slots_b = open ? slots_a + slot_size * mol->atoms : slots_a;
  const int ncomp = xc_gradient_components(kind);
  const basis_record& orbital = *basis;

  gradient_walk(
      *mol, *basis, *grid, kind,
      [&](double& w, const double* values, int stride, const int* neighbours, const int* starts,
          const int* functions, int B, int o, double* wgrad) {
        // Here the partition weight and its gradient are formed from the orbital basis values at
        // the point, while the fitted routes take them from a partition density.
        grid_partition_weight(w, orbital, values, stride, neighbours, starts, functions, B, o,
                              wgrad);
      },
      [&](const gradient_point& q) {
        double va[4], vb[4], fa[4] = {}, fb[4] = {}, ex, ec;
        grid_density_nuclear_derivs(kind, Da, q.values, ncomp, q.functions, q.starts, q.B, va,
                                    slots_a);
        if (open)
          grid_density_nuclear_derivs(kind, Db, q.values, ncomp, q.functions, q.starts, q.B, vb,
                                      slots_b);
        xc_evaluate(settings.functional, va, open ? vb : va, ex, ec, fa, fb, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, 1, matrix_route_scale);
        xc_gradient_contract(kind, fa, fb, slots_a, slots_b, q.B, xgrad.data());
        grid_fill_owner_gradient(q.B, q.o, xgrad.data(), 1);
        grid_gradient_accumulate(q.B, q.neighbours, ex + ec, q.w, q.wgrad, xgrad.data(),
                                 gradient.data());
      });

  mp_sum(gradient.data(), n3);
  if (mp_master()) dic_put_array(rec::gradient, std::span<const double>(gradient.data(), n3));
}

// Store-driven form of the fitted gradient for one set. The arrays are filled on node 0 only, and
// fit_gradient_sets distributes what it needs; on the other nodes `gradient` stays unset and is
// not read. Beta is read in the closed case too but plays no part there.
void grid_xc_gradient_fit() {
  const timed_step timing(timer_name);
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  const xc_settings settings = xc_read_settings();
  checked_kind(settings.functional, "grid_xc_gradient_fit");
  const std::int64_t nfit = fit->nbasis, n3 = 3 * std::int64_t{mol->atoms};
  mem_array<double> arrays(3 * nfit + n3 + 1);
  double* partition = arrays.data();
  double* a = partition + nfit;
  double* b = a + nfit;
  double* gradient = b + nfit;
  if (mp_master()) {
    dic_get_array(rec::atomic_d, std::span<double>(partition, nfit));
    dic_get_array(rec::fit_da, std::span<double>(a, nfit));
    dic_get_array(rec::fit_db, std::span<double>(b, nfit));
    dic_get_array(rec::gradient, std::span<double>(gradient, n3));
  }
  fit_gradient_sets(*mol, *fit, *grid, a, b, partition, gradient, settings.functional, 1,
                    settings.closed, "grid_xc_gradient_fit");
  if (mp_master()) dic_put_array(rec::gradient, std::span<const double>(gradient, n3));
}

// The gradient is added to on node 0, not overwritten, and holds nsets blocks of 3 atoms doubles.
// Alpha and beta hold nsets blocks of fit coefficients, while one partition density serves all
// sets, since the weights do not depend on the set.
void grid_xc_gradient_fit_args(const molecule& mol, basis_record& fit, const grid_record& grid,
                               const double* alpha, const double* beta, const double* partition,
                               double* gradient, functional_record functional, int nsets,
                               int closed) {
  const timed_step timing(timer_name);
  fit_gradient_sets(mol, fit, grid, alpha, beta, partition, gradient, functional, nsets, closed,
                    "grid_xc_gradient_fit_args");
}

// Takes its records by name and runs the argument form on them. Lengths are passed in bytes, and
// the gradient record is read first and written back afterwards, so the new contribution joins
// what was stored.
void xc_fit_gradient(std::string_view molecule_name, std::string_view basis_name,
                     std::string_view grid_name, std::string_view gradient_name,
                     std::string_view alpha_name, std::string_view beta_name,
                     std::string_view partition_name, functional_record functional, int closed) {
  const pool_ptr<molecule> mol(mol_load(true, molecule_name));
  const pool_ptr<basis_record> fit(basis_load(true, basis_name, *mol));
  const pool_ptr<grid_record> grid(grid_read(true, grid_name));
  timer(timer_name, '0');
  const std::int64_t nfit = fit->nbasis, n3 = 3 * std::int64_t{mol->atoms};
  mem_array<double> arrays(3 * nfit + n3 + 1);
  double* gradient = arrays.data();
  double* a = gradient + n3;
  double* b = a + nfit;
  double* partition = b + nfit;
  if (mp_master()) {
    dic_read(alpha_name, 0, a, nfit * std::int64_t(sizeof(double)));
    dic_read(beta_name, 0, b, nfit * std::int64_t(sizeof(double)));
    dic_read(partition_name, 0, partition, nfit * std::int64_t(sizeof(double)));
    dic_read(gradient_name, 0, gradient, n3 * std::int64_t(sizeof(double)));
  }
  grid_xc_gradient_fit_args(*mol, *fit, *grid, a, b, partition, gradient, functional, 1, closed);
  if (mp_master()) dic_write(gradient_name, 0, gradient, n3 * std::int64_t(sizeof(double)));
  timer(timer_name, 'r');
}

void grid_xc_gradient_excited(const molecule& mol, basis_record& fit, const grid_record& grid,
                              const double* d0a, const double* d0b, const double* d1a,
                              const double* d1b, const double* d2a, const double* d2b,
                              const double* partition, double* gradient,
                              functional_record functional, int nsets, int closed) {
  const timed_step timing(timer_name);
  const int kind = checked_kind(functional, "grid_xc_gradient_excited");
  const std::int64_t nfit = fit.nbasis, n3 = 3 * std::int64_t{mol.atoms};
  const bool open = closed == 0;
  const int spins = open ? 2 : 1;
  const double small = grid.small[0];
  // Densities d0, d1, d2 (alpha, then beta when open), nsets Nfit each, then the partition.
  mem_array<double> coefficients(3 * spins * nsets * nfit + nfit + 1);
  const double* sources[3][2] = {{d0a, d0b}, {d1a, d1b}, {d2a, d2b}};
  double* density[3][2];
  for (int j = 0; j < 3; ++j)
    for (int sp = 0; sp < 2; ++sp) {
      // Open blocks run d0 alpha, d0 beta, d1 alpha and so on, so d2 beta is block 5. When closed
      // there are three blocks, the beta pointer falls on the alpha one, and the test below avoids
      // filling it a second time.
      density[j][sp] = coefficients.data() + (spins * j + (open ? sp : 0)) * nsets * nfit;
      if (sp < spins) broadcast_copy(sources[j][sp], density[j][sp], nsets * nfit);
    }
  double* p = coefficients.data() + 3 * spins * nsets * nfit;
  broadcast_copy(partition, p, nfit);
  mem_array<double> sum(nsets * n3 + 1);
  std::fill(sum.begin(), sum.end(), 0.0);
  mem_array<double> slot_block(3 * spins * slot_size * std::int64_t{mol.atoms} + 1), xgrad(n3 + 1);
  double* slots[6];
  for (int j = 0; j < 3; ++j)
    for (int sp = 0; sp < 2; ++sp)
      slots[2 * j + sp] = slot_block.data() + (spins * j + (open ? sp : 0)) * slot_size * mol.atoms;
  const int ncomp = xc_gradient_components(kind);

  gradient_walk(mol, fit, grid, kind, fit_weigh{p}, [&](const gradient_point& q) {
    for (int s = 0; s < nsets; ++s) {
      double u[3][2][4];
      for (int j = 0; j < 3; ++j)
        for (int sp = 0; sp < spins; ++sp)
          grid_fit_density_nuclear_derivs(kind, density[j][sp] + s * nfit, q.values, ncomp,
                                          q.functions, q.starts, q.B, u[j][sp], slots[2 * j + sp]);
      // The closed walk forms alpha only, but the functional and the kernel products take both
      // spins, so the beta variables are filled with a copy. The slots need none, as their beta
      // pointers already lead to alpha.
      if (!open)
        for (int j = 0; j < 3; ++j) std::copy(u[j][0], u[j][0] + 4, u[j][1]);
      // Cleared for every set, because the terms below read all four components of the first
      // derivatives, also when kind 0 uses only one.
      xc_blocks f{};
      double ex, ec;
      xc_evaluate(functional, u[0][0], u[0][1], ex, ec, f.fa, f.fb, f.saa, f.sab, f.sbb, f.taaa,
                  f.taab, f.tabb, f.tbbb, 3, small);
      // This is the value that multiplies the weight's gradient, so it must be the full expanded
      // energy density and not just ex + ec.
      const double e =
          xc_excited_energy_density(kind, ex, ec, f, u[1][0], u[1][1], u[2][0], u[2][1]);
      xc_excited_gradient_terms(kind, f, u[1][0], u[1][1], u[2][0], u[2][1], slots, q.B,
                                xgrad.data());
      grid_fill_owner_gradient(q.B, q.o, xgrad.data(), 1);
      grid_gradient_accumulate(q.B, q.neighbours, e, q.w, q.wgrad, xgrad.data(),
                               sum.data() + s * n3);
    }
  });

  mp_sum(sum.data(), nsets * n3);
  if (mp_master())
    for (std::int64_t k = 0; k < nsets * n3; ++k) gradient[k] += sum[k];
}

// Nuclear derivatives, at fixed coefficients, of the fit-vector potentials sum_p w_p (f_0 chi_mu +
// f . grad chi_mu). Three things move with an atom: the weight, the functional derivatives f
// through the density, and the functions chi_mu themselves; the first two share one pass over the
// functions and the third has its own. Each set gives a matrix with one row per atom and direction
// and nfit columns. The results are overwritten, on node 0 only, and result_b is left alone when
// closed.
void grid_xc_first_derivatives(const molecule& mol, basis_record& fit, const grid_record& grid,
                               const double* alpha, const double* beta, const double* partition,
                               double* result_a, double* result_b, functional_record functional,
                               int nsets, int closed) {
  const timed_step timing("Ex. - Corr.  1st Derivatives");
  const int kind = checked_kind(functional, "grid_xc_first_derivatives");
  const std::int64_t nfit = fit.nbasis, n3 = 3 * std::int64_t{mol.atoms};
  const bool open = closed == 0;
  const int spins = open ? 2 : 1;
  const double small = grid.small[0];
  // For 10 atoms and 500 fit functions this is 30 x 500 = 15000 doubles, held on every node for
  // each set and spin.
  const std::int64_t rows = n3 * nfit; // one set and spin
  mem_array<double> coefficients(spins * nsets * nfit + nfit + 1);
  double* a = coefficients.data();
  double* b = open ? a + nsets * nfit : a;
  double* p = a + spins * nsets * nfit;
  broadcast_copy(alpha, a, nsets * nfit);
  if (open) broadcast_copy(beta, b, nsets * nfit);
  broadcast_copy(partition, p, nfit);
  mem_array<double> sum(spins * nsets * rows + 1);
  std::fill(sum.begin(), sum.end(), 0.0);
  // Derivative and response slots per spin (24 doubles per neighbour, 8 per direction).
  const std::int64_t per_spin = slot_size * std::int64_t{mol.atoms};
  mem_array<double> slot_block(4 * per_spin + 1);
  std::fill(slot_block.begin(), slot_block.end(), 0.0);
  double* slots_a = slot_block.data();
  double* slots_b = slots_a + per_spin;
  double* t_a = slots_b + per_spin;
  double* t_b = t_a + per_spin;
  const int ncomp = xc_gradient_components(kind);
  const int nc = kind == 0 ? 1 : 4;
  // d_d of component c of a listed function: c = 0 the first derivative, c = 1..3 (the gradient
  // direction g = c - 1) the second derivative d_d d_g from xx, yy, zz, xy, xz, yz.
  constexpr int second[3][3] = {{4, 7, 8}, {7, 5, 9}, {8, 9, 6}};

  gradient_walk(mol, fit, grid, kind, fit_weigh{p}, [&](const gradient_point& q) {
    const int B = q.B;
    for (int s = 0; s < nsets; ++s) {
      double va[4], vb[4], fa[4] = {}, fb[4] = {}, ex, ec;
      double saa[xc_second_same_size], sab[xc_second_mixed_size], sbb[xc_second_same_size];
      grid_fit_density_nuclear_derivs(kind, a + s * nfit, q.values, ncomp, q.functions, q.starts, B,
                                      va, slots_a);
      if (open)
        grid_fit_density_nuclear_derivs(kind, b + s * nfit, q.values, ncomp, q.functions, q.starts,
                                        B, vb, slots_b);
      const double* sb = open ? slots_b : slots_a;
      xc_evaluate(functional, va, open ? vb : va, ex, ec, fa, fb, saa, sab, sbb, nullptr, nullptr,
                  nullptr, nullptr, 2, small);
      // Applies the second derivatives to all 3 B slot vectors at once: the change of the density
      // variables for each neighbour and direction becomes the change of the functional's first
      // derivatives.
      xc_kernel_apply(saa, sab, sbb, slots_a, sb, t_a, t_b, kind, 3 * B);
      for (int c = 0; c < nc; ++c) {
        // The sum rule is applied after the kernel instead of before it; the kernel is linear and
        // the same for all neighbours at a point, so the result is the same. Each component is a
        // separate array of stride 8.
        grid_fill_owner_gradient(B, q.o, t_a + c, 8);
        if (open) grid_fill_owner_gradient(B, q.o, t_b + c, 8);
      }
      for (int sp = 0; sp < spins; ++sp) {
        const double* f = sp == 0 ? fa : fb;
        const double* t = sp == 0 ? t_a : t_b;
        // All alpha sets come first, then all beta sets, which is what lets the end of the routine
        // copy each spin as one piece.
        double* out = sum.data() + (sp * nsets + s) * rows;
        for (int k = 0; k < B; ++k) {
          const int atom = q.neighbours[k];
          for (int d = 0; d < 3; ++d) {
            double* row = out + (3 * std::int64_t{atom} + d) * nfit;
            const double* tk = t + slot_size * k + 8 * d;
            double coef[4];
            // Weight derivative times f plus weight times the change of f, joined once per row so
            // that the loop over the functions needs a single dot product with (chi, grad chi).
            for (int c = 0; c < nc; ++c) coef[c] = q.wgrad[3 * k + d] * f[c] + q.w * tk[c];
            for (int i = 0; i < q.starts[B]; ++i) {
              const double* v = q.values + std::int64_t{i} * ncomp;
              double x = 0.0;
              for (int c = 0; c < nc; ++c) x += coef[c] * v[c];
              row[q.functions[i]] += x;
            }
            // The functions that move against the point: those of A when A does not own the
            // point (minus), every function off the owner when A owns it (the point moves).
            const bool owner = k == q.o;
            // With B = 3 and owner 0, the owner's rows take the functions of neighbours 1 and 2
            // with +w, and the rows of neighbour 2 take only its own functions with -w. The two
            // cancel in the sum over atoms, as a common shift requires. The owner's functions are
            // skipped because they move along with the point.
            for (int j = 0; j < B; ++j) {
              if (owner ? j == q.o : j != k) continue;
              const double sign = owner ? q.w : -q.w;
              for (int i = q.starts[j]; i < q.starts[j + 1]; ++i) {
                const double* v = q.values + std::int64_t{i} * ncomp;
                // The derivative along d of f_0 chi + f . grad chi: first derivatives go with the
                // density part and second derivatives with the gradient part, which drops out for
                // kind 0.
                double x = f[0] * v[1 + d];
                for (int c = 1; c < nc; ++c) x += f[c] * v[second[d][c - 1]];
                row[q.functions[i]] += sign * x;
              }
            }
          }
        }
      }
    }
  });

  mp_sum(sum.data(), spins * nsets * rows);
  if (mp_master()) {
    std::copy(sum.data(), sum.data() + nsets * rows, result_a);
    if (open) std::copy(sum.data() + nsets * rows, sum.data() + 2 * nsets * rows, result_b);
  }
}

} // namespace molvane
