/*
 * Evaluates NDDO integrals over Slater-type shells by expanding each shell in ng Gaussians and
 * passing the primitives to the Gaussian kernels. Shell pairs become nddo_pair_list objects, which
 * own the screened primitive records with their Hermite data; the two-electron and attraction
 * routines combine such lists, while overlap and kinetic energy go straight to one-electron
 * kernels. Callers can build lists once and reuse them, or use the overloads that take shells and
 * build them per call. A derivative kernel taking two-centre pairs needs lists built with the
 * gradient flag.
 */
#include "semiempirical/nddo/nddo_sto.h"

#include "integrals/kernels/kern_charges.h"
#include "integrals/kernels/kern_coulomb.h"
#include "integrals/kernels/kern_coulomb_nddo.h"
#include "integrals/kernels/pair_lists_nddo.h"
#include "integrals/one_electron/int1e_nddo.h"
#include "integrals/one_electron/sto_tables.h"
#include "runtime/mem.h"

#include <algorithm>
#include <numbers>
#include <vector>

namespace molvane {
namespace {

// A shell's expansion.
struct expansion {
  // Room for four primitives, so ng must not exceed 4; a shell pair then has at most 16 primitive
  // pairs.
  double e[4], c[4];
  int ng;
  expansion(const nddo_shell& s, int n) : ng(n) { basis_sto_expand(e, c, s.zeta, s.n, s.l, n); }
};

int width(const nddo_shell& s) {
  return 2 * s.l + 1;
}

} // namespace

// Both shells sit at a.at and b.at is not read. No screening takes place, so the count is always
// ng * ng.
nddo_pair_list::nddo_pair_list(nddo_one_centre, const nddo_shell& a, const nddo_shell& b, int ng)
    : count_(ng * ng), components_(width(a) * width(b)) {
  const expansion xa(a, ng), xb(b, ng);
  pair_hermite_nddo_b(&list_, a.at, xa.e, xb.e, xa.c, xb.c, ng, ng, a.l, b.l);
}

// The 16 primitive pairs on each side are the ng = 4 maximum. Raising that limit requires a larger
// work room, or the kernel would run past the caller's buffer.
static_assert(nddo_sto_work_room >= kern_coulomb_low_room(16, 16, 49));

// The workspace is used for values alone; the derivative kernel takes none, so `work` is ignored
// when d is not 0.
void nddo_sto_eri2(double* out, const nddo_pair_list& bra, const nddo_pair_list& ket, int d,
                   double* work) {
  const int na = bra.components(), nk = ket.components();
  if (d == 0)
    kern_coulomb_hermite_low(out, bra.list(), ket.list(), bra.count(), ket.count(), na, nk,
                             nddo_sto_threshold, work);
  else
    kern_coulomb_hermite_nddo(out, bra.list(), ket.list(), bra.count(), ket.count(), na, nk, d,
                              nddo_sto_threshold);
}

nddo_pair_list::nddo_pair_list(const nddo_shell& a, const nddo_shell& b, int ng, bool grad)
    : components_(width(a) * width(b)) {
  const expansion xa(a, ng), xb(b, ng);
  // Screening may discard primitive pairs of distant shells. The gradient flag changes how the
  // records are laid out and filled, so a list serves just the kernels of its kind.
  pair_list_nddo(&list_, &count_, a.at, b.at, xa.e, xb.e, xa.c, xb.c, ng, ng, a.l, b.l,
                 grad ? 1 : 0, grad ? 7 : 1, nddo_sto_threshold);
  // Nothing survived, so there are no records to fill. Routines that take shells test count() for
  // this case.
  if (count_ == 0) return;
  if (grad)
    pair_hermite_nddo_grad(list_, a.at, b.at, xa.e, xb.e, xa.c, xb.c, a.l, b.l, count_);
  else
    pair_hermite_nddo(list_, a.at, b.at, xa.e, xb.e, xa.c, xb.c, a.l, b.l, count_);
}

nddo_pair_list::~nddo_pair_list() {
  // The records come from the list builders and are released here, so the pointer from list() must
  // not outlive the object.
  if (list_) mem_free(list_);
}

void nddo_sto_eri4(double* out, const nddo_pair_list& bra, const nddo_pair_list& ket,
                   double* work) {
  kern_coulomb_hermite_low(out, bra.list(), ket.list(), bra.count(), ket.count(), bra.components(),
                           ket.components(), nddo_sto_threshold, work);
}

void nddo_sto_overlap(double* out, const nddo_shell& a, const nddo_shell& b, int d, int ng) {
  const expansion xa(a, ng), xb(b, ng);
  // A negative d selects a separate overlap kernel; other values are passed on as the derivative
  // order.
  if (d < 0)
    int1e_kern_nddo_overlap_b(out, a.at, b.at, xa.e, xb.e, xa.c, xb.c, ng, ng, a.l, b.l,
                              nddo_sto_threshold);
  else
    int1e_kern_nddo_overlap(out, a.at, b.at, xa.e, xb.e, xa.c, xb.c, ng, ng, a.l, b.l, d,
                            nddo_sto_threshold);
}

void nddo_sto_kinetic(double* out, const nddo_shell& a, const nddo_shell& b, int d, int ng) {
  const expansion xa(a, ng), xb(b, ng);
  int1e_kern_nddo_kinetic(out, a.at, b.at, xa.e, xb.e, xa.c, xb.c, ng, ng, a.l, b.l, d,
                          nddo_sto_threshold);
}

void nddo_sto_attraction(double* out, const nddo_shell& a, const nddo_shell& b, const double* K,
                         int ng) {
  const int nvec = width(a) * width(b);
  // Zeroed first because the kernel is skipped when screening leaves no pairs, and the caller must
  // still get a defined block.
  std::fill(out, out + nvec, 0.0);
  const nddo_pair_list pairs(a, b, ng, false);
  if (pairs.count()) kern_point_potential_nddo(out, K, pairs.list(), pairs.count(), nvec);
}

void nddo_sto_attraction_grad(double* out, const nddo_shell& a, const nddo_shell& b,
                              const double* K, int ng) {
  const int nvec = width(a) * width(b);
  // Seven blocks of nvec numbers: two p shells have 9 products, so `out` needs room for 63.
  std::fill(out, out + 7 * nvec, 0.0);
  const nddo_pair_list pairs(a, b, ng, true);
  if (pairs.count()) kern_point_potential_nddo_grad(out, K, pairs.list(), pairs.count(), nvec);
}

void nddo_sto_eri4(double* out, const nddo_shell& a, const nddo_shell& b, const nddo_shell& k,
                   const nddo_shell& m, int ng) {
  const nddo_pair_list bra(a, b, ng, false);
  // An empty bra makes the whole block zero, so the workspace and the ket list are not built.
  if (!bra.count()) {
    std::fill(out, out + bra.components() * width(k) * width(m), 0.0);
    return;
  }
  std::vector<double> work(nddo_sto_work_room);
  nddo_sto_eri4(out, bra, nddo_pair_list(k, m, ng, false), work.data());
}

void nddo_sto_eri4_grad(double* out, const nddo_shell& a, const nddo_shell& b, const nddo_shell& k,
                        const nddo_shell& m, int ng) {
  const int na = width(a) * width(b), nk = width(k) * width(m);
  // Thirteen blocks of na * nk. Four p shells give 81 integrals and 1053 numbers; `out` must hold
  // them even when an early return leaves them zero.
  std::fill(out, out + 13 * na * nk, 0.0);
  const nddo_pair_list bra(a, b, ng, true);
  if (!bra.count()) return;
  const nddo_pair_list ket(k, m, ng, true);
  if (!ket.count()) return;
  kern_coulomb_hermite_nddo_a(out, bra.list(), ket.list(), bra.count(), ket.count(), na, nk,
                              nddo_sto_threshold);
}

void nddo_sto_eri3_grad(double* out, const nddo_shell& a, const nddo_shell& b, const nddo_shell& k,
                        const nddo_shell& m, int ng) {
  const int na = width(a) * width(b), nk = width(k) * width(m);
  std::fill(out, out + 7 * na * nk, 0.0);
  const nddo_pair_list bra(a, b, ng, true);
  if (!bra.count()) return;
  // The ket is built without gradient data, unlike in nddo_sto_eri4_grad, because this kernel
  // takes a plain ket list; hence seven blocks instead of thirteen.
  const nddo_pair_list ket(k, m, ng, false);
  if (!ket.count()) return;
  kern_coulomb_hermite_nddo_b(out, bra.list(), ket.list(), bra.count(), ket.count(), na, nk,
                              nddo_sto_threshold);
}

void nddo_sto_point_attraction(double* out, const nddo_shell& a, const nddo_shell& b,
                               const double* B, int d, int ng) {
  const nddo_pair_list products(nddo_one_centre{}, a, b, ng);
  // Poses the point B as a ket with a single primitive pair of very large p, so the two-electron
  // kernel can be reused. The record and its one coefficient live on the stack, which is enough
  // for the duration of the call.
  double one[1] = {1.0};
  prim_pair_record point[2] = {};
  point[0].p = 1e8;
  point[0].K = 2 * std::numbers::pi;
  std::copy(B, B + 3, point[0].P);
  point[0].herm = point[0].herm2 = one;
  // The kernel is told of one pair; this extra record marks where the first one's coefficients
  // end.
  point[1].herm = point[1].herm2 = one + 1;
  kern_coulomb_hermite_nddo(out, products.list(), point, products.count(), 1, width(a) * width(b),
                            1, d, nddo_sto_threshold);
}

void nddo_sto_eri2(double* out, const nddo_shell& a, const nddo_shell& b, const nddo_shell& k,
                   const nddo_shell& m, int d, int ng) {
  // Both products are one-centre, at a.at and k.at; the positions of b and m are ignored.
  const nddo_pair_list bra(nddo_one_centre{}, a, b, ng), ket(nddo_one_centre{}, k, m, ng);
  std::vector<double> work(nddo_sto_work_room);
  nddo_sto_eri2(out, bra, ket, d, work.data());
}

} // namespace molvane
