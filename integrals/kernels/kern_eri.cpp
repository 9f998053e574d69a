/*
 * Contracts primitive pair records into electron repulsion blocks for shell quartets, and
 * densities with derivative records into gradients. Plain values and their gradient sum one side's
 * records into accumulators before the other side's vectors are applied. The magnetic, ls and
 * four-component forms call a primitive kernel per record pair and contract the bra first, then
 * the ket; their gradients take the density through the same weights in the opposite direction.
 * Shell pairs are numbered with the first centre fastest, and sub-blocks with the bra pair
 * fastest, an order that weights, densities and outputs share.
 */
#include "integrals/kernels/kern_eri.h"

#include "chem/basis.h"
#include "integrals/kernels/boys.h"
#include "integrals/kernels/eri_core.h"
#include "integrals/kernels/hermite_cube.h"
#include "integrals/kernels/kern_eri_prim.h"
#include "integrals/kernels/kern_limits.h"
#include "integrals/kernels/packed_order.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The shells of one type on one atom.
struct shell_set {
  const basis_atom_block* block;
  // first is the type's first column in the coefficient table; count is 0 when the atom has no
  // such shells.
  int l, first, count;
  // Coefficients lie in rows of nc columns, one row per primitive: with nc = 6, first = 2, q = 3
  // and k = 1 the index is 3 * 6 + 2 + 1 = 21.
  double coef(int set, int k, int q) const {
    return block->coef[set][i64{q} * block->nc + first + k];
  }
};

shell_set shells_of(const basis_atom_block& b, int l) {
  // Tested first so that shells_cum is not read for a type above lmax. Loops over the empty set
  // then do nothing.
  if (l > b.lmax) return {&b, l, 0, 0};
  return {&b, l, b.shells_cum[l], b.shells_cum[l + 1] - b.shells_cum[l]};
}

// One side of a quartet: its list, its two shell sets and sizes.
struct side {
  // Borrowed from the caller, like the atom blocks behind s1 and s2, so a side must not outlive
  // its arguments.
  const prim_pair_record* list;
  int count;
  shell_set s1, s2; // first and second centre
  int pairs;        // component pairs
  // Taken from the first record, which means a list must be uniform in L. Both stay 0 for an empty
  // list.
  int L, n;         // records' order and n(L)
  int shell_pairs() const { return s1.count * s2.count; }
  // Set-0 coefficient products of record r for every shell pair (k2 outer, k1 inner).
  void weights(double* w, const prim_pair_record& r, int set = 0) const {
    // w needs shell_pairs() elements. With s1.count = 3, the pair k1 = 1, k2 = 2 goes to w[7].
    for (int k2 = 0; k2 < s2.count; ++k2)
      for (int k1 = 0; k1 < s1.count; ++k1)
        w[k2 * s1.count + k1] = s1.coef(set, k1, r.prim_a) * s2.coef(set, k2, r.prim_b);
  }
};

side side_make(const prim_pair_record* list, int count, const basis_atom_block& X,
               const basis_atom_block& Y, int lx, int ly) {
  side s{list, count, shells_of(X, lx), shells_of(Y, ly), (2 * lx + 1) * (2 * ly + 1), 0, 0};
  if (count > 0) s.L = list[0].L, s.n = packed_count(s.L);
  return s;
}

// An empty side has a placeholder L of 0, so the test is left out when either list is empty. The
// gradients pass extra = -1 because their cube ends one order below the sum of the two L.
void check_order(const char* who, const side& bra, const side& ket, int extra) {
  if (bra.count > 0 && ket.count > 0) kern_check_order(who, bra.L + ket.L + extra);
}

// Offset of the sub-block of bra shell pair yb = b nA + a and ket shell pair yk = d nC + c.
i64 sub_offset(const side& bra, int yb, int yk) {
  // Counts sub-blocks, not elements, so callers multiply by the block size: with 3 bra shell
  // pairs, yb = 1 and yk = 2 give 2 * 3 + 1 = 7.
  return (i64{yk} * bra.shell_pairs() + yb);
}

// ---- Values, contracted over the inner side's primitives ------------------------------------

void quartet_fused(double* out, const side& bra, const side& ket, double threshold) {
  // The inner vectors meet a cube for each surviving record pair, the outer ones just once per
  // outer record and inner shell pair, so the side with more component pairs goes outside. A bra
  // of 15 pairs and a ket of 1 make the bra outer, as does a tie. The layout of out does not
  // depend on this choice.
  const bool outer_is_bra = ket.pairs <= bra.pairs; // fewer vectors meet the cube
  const side& O = outer_is_bra ? bra : ket;
  const side& I = outer_is_bra ? ket : bra;
  const i64 F = i64{bra.pairs} * ket.pairs;
  const int nx = I.shell_pairs(), ny = O.shell_pairs();
  const int order = bra.L + ket.L;
  // Rounds up to a multiple of 4: 10 becomes 12, and 20 stays 20.
  const int ld = (O.n + 3) & ~3; // accumulator rows padded for the products
  const i64 acc_each = i64{I.pairs} * ld;
  // Pool block: inner weights and their single nonzero index, outer weights, the per-record
  // Boys values and geometry of one outer record's inner loop, cube, panel, accumulators.
  const i64 per_record = order + 1 + 4;
  // The terms must add up to the arrays cut from the block below; a new or longer array needs its
  // share here too.
  mem_array<double> mem(i64{I.count} * (nx + 1 + per_record) + ny + nx + eri_cube_room +
                        eri_panel_room + (nx + 1) * acc_each + i64{O.n} * O.pairs +
                        i64{I.pairs} * O.pairs);
  double* wi = mem.data();                 // I.count x nx
  double* single = wi + i64{I.count} * nx; // index of the only nonzero weight, -1 none, -2 more
  double* batch = single + I.count;        // I.count x (Boys values, PQ, record index)
  double* wo = batch + i64{I.count} * per_record;
  double* touched = wo + ny;
  double* cube = touched + nx;
  double* panel = cube + eri_cube_room;
  double* acc = panel + eri_panel_room;   // nx blocks
  double* tmp = acc + nx * acc_each;      // one block
  double* ut = tmp + acc_each;            // outer vectors transposed
  double* prod = ut + i64{O.n} * O.pairs; // I.pairs x O.pairs
  for (int r = 0; r < I.count; ++r) {
    double* w = wi + i64{r} * nx;
    I.weights(w, I.list[r]);
    int s = -1;
    // The first nonzero weight stores its index and a second one turns it into -2, which further
    // ones leave as it is.
    for (int x = 0; x < nx; ++x)
      if (w[x] != 0) s = s == -1 ? x : -2;
    single[r] = s;
  }
  // The sign of the component order belongs to the ket. It falls on the rows when the ket is inner
  // and must otherwise be taken by the outer components.
  const bool sign_rows = outer_is_bra; // the matrix rows are the inner (ket) components
  for (int ro = 0; ro < O.count; ++ro) {
    const prim_pair_record& orec = O.list[ro];
    O.weights(wo, orec);
    bool any_weight = false;
    for (int y = 0; y < ny; ++y) any_weight |= wo[y] != 0;
    // An outer record whose coefficient products are zero for each shell pair is dropped before
    // any Boys work.
    if (!any_weight) continue;
    // Screening and Boys values of all inner records first: the polynomial evaluations of
    // different records are independent and overlap.
    int kept = 0;
    for (int ri = 0; ri < I.count; ++ri) {
      const int s = static_cast<int>(single[ri]);
      if (s == -1) continue;
      const prim_pair_record& irec = I.list[ri];
      // Bra and ket are put back in their places here, so the distance is bra minus ket in both
      // loop orders. Exchanging them would change the sign of the odd Hermite orders.
      const prim_pair_record& b = outer_is_bra ? orec : irec;
      const prim_pair_record& k = outer_is_bra ? irec : orec;
      double rho;
      const double pref = eri_pref(b, k, &rho);
      // A pair exactly at the threshold is dropped too; with threshold 0 this removes just the
      // pairs whose prefactor is zero.
      if (threshold >= std::fabs(pref)) continue;
      // Slots are filled without gaps. For order 2 a slot has 7 doubles: Boys values at 0 to 2,
      // the distance at 3 to 5 and the record index at 6.
      double* e = batch + kept * per_record;
      e[order + 1] = b.P[0] - k.P[0];
      e[order + 2] = b.P[1] - k.P[1];
      e[order + 3] = b.P[2] - k.P[2];
      e[order + 4] = ri;
      const double* pq = e + order + 1;
      const double x = rho * (pq[0] * pq[0] + pq[1] * pq[1] + pq[2] * pq[2]);
      // The cube is linear in its seed, so a single weight can be applied here and the contraction
      // can add straight into that shell pair's accumulator.
      const double scale = s >= 0 ? wi[i64{ri} * nx + s] : 1.0;
      boys_values(e, x, -2 * rho, pref * scale, order);
      ++kept;
    }
    if (kept == 0) continue;
    std::fill(acc, acc + nx * acc_each, 0.0);
    std::fill(touched, touched + nx, 0.0);
    for (int kk = 0; kk < kept; ++kk) {
      const double* e = batch + kk * per_record;
      const int ri = static_cast<int>(e[order + 4]);
      const int s = static_cast<int>(single[ri]);
      const prim_pair_record& irec = I.list[ri];
      // A cube of order 0 is the one seeded Boys value, so the recurrence is passed over.
      if (order == 0)
        cube[0] = e[0];
      else
        hermite_r_cube(order, e + order + 1, e, cube);
      if (s >= 0) {
        eri_contract(acc + s * acc_each, ld, irec.herm, I.n, I.pairs, cube, I.n, O.n, sign_rows,
                     panel);
        touched[s] = 1;
      } else {
        // A record that serves several shell pairs is contracted once with unit weight and then
        // spread, which avoids repeating the contraction for each of them.
        const double* w = wi + i64{ri} * nx;
        std::fill(tmp, tmp + acc_each, 0.0);
        eri_contract(tmp, ld, irec.herm, I.n, I.pairs, cube, I.n, O.n, sign_rows, panel);
        for (int x = 0; x < nx; ++x)
          if (w[x] != 0) {
            vec_axpy(acc + x * acc_each, tmp, w[x], acc_each);
            touched[x] = 1;
          }
      }
    }
    // The outer vectors are needed as O.n rows of O.pairs columns for the product below. They do
    // not depend on the inner shell pair, so one transposition per outer record is enough.
    eri_transpose(ut, orec.herm, O.n, O.pairs, O.n);
    for (int x = 0; x < nx; ++x) {
      // An untouched accumulator is still zero, so its product and the loop over outer shell pairs
      // are saved.
      if (touched[x] == 0) continue;
      std::fill(prod, prod + i64{I.pairs} * O.pairs, 0.0);
      eri_gemm(prod, O.pairs, acc + x * acc_each, ld, ut, O.pairs, I.pairs, O.pairs, O.n);
      for (int y = 0; y < ny; ++y) {
        const double w = wo[y];
        if (w == 0) continue;
        // A block of out has the ket component slow and the bra one fast. prod is inner by outer,
        // which is already that order when the bra is outer; otherwise it has to be transposed
        // while adding.
        if (outer_is_bra) {
          vec_axpy(out + sub_offset(bra, y, x) * F, prod, w, F); // (ket i, bra j) at i nb + j
        } else {
          double* dst = out + sub_offset(bra, x, y) * F;
          for (int j = 0; j < I.pairs; ++j) // prod (bra j, ket i)
            for (int i = 0; i < O.pairs; ++i)
              dst[i64{i} * bra.pairs + j] += w * prod[i64{j} * O.pairs + i];
        }
      }
    }
  }
}

// ---- Gradient, contracted over the inner side's primitives ----------------------------------

void quartet_grad_fused(const double* dens, double* gradient, const side& bra, const side& ket,
                        double threshold) {
  // Reduces the derivatives to 12 numbers without storing derivative blocks. The density is folded
  // with the outer record first, giving E and X; one cube per record pair then serves the
  // derivatives of both sides. The outer side is chosen as in quartet_fused.
  const bool outer_is_bra = ket.pairs <= bra.pairs;
  const side& O = outer_is_bra ? bra : ket;
  const side& I = outer_is_bra ? ket : bra;
  const i64 F = i64{bra.pairs} * ket.pairs;
  const int nx = I.shell_pairs(), ny = O.shell_pairs();
  // Gradient records hold seven vectors per component pair, n doubles apart: vector 0, read up to
  // order L - 1, and six derivative vectors read up to order L. That is why herm is stepped by 7 n
  // below.
  const int On1 = packed_count(O.L - 1), In1 = packed_count(I.L - 1);
  std::vector<double> wi(i64{I.count} * nx), wo(ny);
  std::vector<int> single(I.count);
  for (int r = 0; r < I.count; ++r) {
    double* w = wi.data() + i64{r} * nx;
    I.weights(w, I.list[r]);
    int s = -1;
    for (int x = 0; x < nx; ++x)
      if (w[x] != 0) s = s == -1 ? x : -2;
    single[r] = s;
  }
  // Rows have no padding here. Y is formed with the same stride, so the two can be multiplied as
  // one flat vector at the end.
  const i64 acc_each = i64{I.pairs} * O.n;
  const i64 e_each = i64{I.pairs} * O.pairs;
  const i64 x_each = i64{I.pairs} * On1;
  const i64 z_size = i64{I.pairs} * I.n;
  mem_array<double> mem(eri_boys_room + eri_cube_room + eri_panel_room + (nx + 1) * acc_each +
                        nx * (e_each + x_each) + x_each + z_size + acc_each);
  double* boys = mem.data();
  double* cube = boys + eri_boys_room;
  double* panel = cube + eri_cube_room;
  double* acc = panel + eri_panel_room;
  double* tmp = acc + nx * acc_each;
  double* E = tmp + acc_each;
  double* X = E + nx * e_each;
  double* xeff = X + nx * x_each;
  double* Z = xeff + x_each;
  double* Y = Z + z_size;
  double go[6] = {}, gi[6] = {};
  // In each term one side is cut at L - 1 while the other runs to L, so the cube ends one below
  // the sum: L values of 3 and 2 need order 4.
  const int order = bra.L + ket.L - 1;
  const bool inner_is_ket = outer_is_bra;
  for (int ro = 0; ro < O.count; ++ro) {
    const prim_pair_record& orec = O.list[ro];
    O.weights(wo.data(), orec);
    // E[x] = sum_y wo[y] density(y, x) as (inner pair x outer pair); X[x] = E[x] U0.
    bool any_density = false;
    for (int x = 0; x < nx; ++x) {
      double* e = E + x * e_each;
      std::fill(e, e + e_each, 0.0);
      for (int y = 0; y < ny; ++y) {
        const double w = wo[y];
        if (w == 0) continue;
        // The density has the layout of the value blocks, ket slow and bra fast. That matches
        // inner by outer when the bra is outer; in the other case it is transposed while it is
        // weighted.
        if (outer_is_bra) {
          vec_axpy(e, dens + sub_offset(bra, y, x) * F, w, F);
        } else {
          const double* d = dens + sub_offset(bra, x, y) * F;
          for (int i = 0; i < I.pairs; ++i) // inner = bra pair i, outer = ket pair j
            for (int j = 0; j < O.pairs; ++j)
              e[i64{i} * O.pairs + j] += w * d[i64{j} * bra.pairs + i];
        }
      }
      double* xx = X + x * x_each;
      std::fill(xx, xx + x_each, 0.0);
      // The step of 7 O.n goes from vector 0 of one outer component pair to that of the next, and
      // On1 limits the product to its lower orders.
      eri_gemm(xx, On1, e, O.pairs, orec.herm, 7 * i64{O.n}, I.pairs, On1, O.pairs);
      for (i64 k = 0; k < e_each && !any_density; ++k) any_density = e[k] != 0;
    }
    // The test is on the folded density, so an outer record also drops out when its weights are
    // nonzero but the density it meets is zero.
    if (!any_density) continue;
    std::fill(acc, acc + nx * acc_each, 0.0);
    for (int ri = 0; ri < I.count; ++ri) {
      const int s = single[ri];
      if (s == -1) continue;
      const prim_pair_record& irec = I.list[ri];
      const double* w = wi.data() + i64{ri} * nx;
      const prim_pair_record& b = outer_is_bra ? orec : irec;
      const prim_pair_record& k = outer_is_bra ? irec : orec;
      // A false return means the pair was screened out and the cube must not be used. A single
      // nonzero weight enters through the seed, so the matching X is then taken unweighted.
      if (!eri_cube(boys, cube, b, k, order, threshold, s >= 0 ? w[s] : 1.0)) continue;
      // Derivatives of the outer centres: inner vector 0 to order L - 1 meets the cube.
      const double* xsrc;
      if (s >= 0) {
        eri_contract(acc + s * acc_each, O.n, irec.herm, 7 * i64{I.n}, I.pairs, cube, In1, O.n,
                     inner_is_ket, panel);
        xsrc = X + s * x_each;
      } else {
        std::fill(tmp, tmp + acc_each, 0.0);
        eri_contract(tmp, O.n, irec.herm, 7 * i64{I.n}, I.pairs, cube, In1, O.n, inner_is_ket,
                     panel);
        std::fill(xeff, xeff + x_each, 0.0);
        for (int x = 0; x < nx; ++x)
          if (w[x] != 0) {
            // The cube had a unit seed here, so the weights go onto both uses of it: on the
            // contracted block for the outer derivatives and on X for the inner ones.
            vec_axpy(acc + x * acc_each, tmp, w[x], acc_each);
            vec_axpy(xeff, X + x * x_each, w[x], x_each);
          }
        xsrc = xeff;
      }
      // Derivatives of the inner centres: the density-weighted outer vector 0 meets the cube.
      std::fill(Z, Z + z_size, 0.0);
      // The rows now stand for outer components, so the sign flag is the reverse of the one used
      // for acc. Z gets one row of I.n values per inner component pair.
      eri_contract(Z, I.n, xsrc, On1, I.pairs, cube, On1, I.n, !inner_is_ket, panel);
      for (int i = 0; i < I.pairs; ++i) {
        const double* z = Z + i64{i} * I.n;
        const double* v = irec.herm + i64{i} * 7 * I.n;
        // Vector 0 is stepped over: derivative k6 is vector 1 + k6 of the component pair.
        for (int k6 = 0; k6 < 6; ++k6) gi[k6] += eri_dot(z, v + (1 + k6) * i64{I.n}, I.n);
      }
    }
    // acc is now summed over the inner records, so six products per inner shell pair replace six
    // per record pair. Shell pairs without a contribution have zero accumulators and add nothing.
    for (int x = 0; x < nx; ++x) {
      const double* e = E + x * e_each;
      const double* a = acc + x * acc_each;
      for (int k6 = 0; k6 < 6; ++k6) {
        std::fill(Y, Y + acc_each, 0.0);
        eri_gemm(Y, O.n, e, O.pairs, orec.herm + (1 + k6) * i64{O.n}, 7 * i64{O.n}, I.pairs, O.n,
                 O.pairs);
        go[k6] += eri_dot(a, Y, acc_each);
      }
    }
  }
  // The first six numbers belong to the bra and the last six to the ket, whichever side was outer.
  // They are added to what the caller's array holds.
  double* g_bra = gradient;
  double* g_ket = gradient + 6;
  for (int k = 0; k < 6; ++k) {
    (outer_is_bra ? g_bra : g_ket)[k] += go[k];
    (outer_is_bra ? g_ket : g_bra)[k] += gi[k];
  }
}

// ---- Record pair by record pair ----------------------------------------------------------------

// Runs `prim`(record pair) -> bool for every pair, ket outer; `bra_add`(rb) adds the primitive
// blocks to the half-contracted blocks, `ket_add`(rk) adds those to the output.
template <class Prim, class BraAdd, class KetAdd, class Clear>
void record_pairs(const side& bra, const side& ket, Prim&& prim, BraAdd&& bra_add, KetAdd&& ket_add,
                  Clear&& clear) {
  // prim returns false for a pair that was skipped, and its scratch block must then not be added.
  // ket_add runs even if no bra record survived, in which case it adds the zeros left by clear.
  for (int k = 0; k < ket.count; ++k) {
    clear();
    for (int b = 0; b < bra.count; ++b)
      if (prim(bra.list[b], ket.list[k])) bra_add(bra.list[b]);
    ket_add(ket.list[k]);
  }
}

// Real blocks of `width` F doubles per shell quartet, `vectors` ket vectors and bra vectors
// (1 plain/magnetic, 2 ls) with per-set weights (set index, factor).
void quartet_generic(double* out, const side& bra, const side& ket, int width, bool ls,
                     const char* who, int extra, double threshold, bool magnetic) {
  check_order(who, bra, ket, extra);
  const i64 F = i64{bra.pairs} * ket.pairs * width;
  const int nyb = bra.shell_pairs(), nyk = ket.shell_pairs();
  // Clearing comes before the empty-list return, so the caller gets zeros, and the contraction
  // steps can simply add.
  vec_fill(out, 0.0, F * nyb * nyk);
  if (bra.count == 0 || ket.count == 0) return;
  const int halves = ls ? 2 : 1;
  // H holds one set of nyb blocks, or two for ls, where the second belongs to the ket's set-1
  // coefficients. The 4 F of prim are the four ls blocks, as width is 1 in that case.
  mem_array<double> mem(halves * nyb * F + 4 * F + 4 * i64{nyb + nyk});
  double* H = mem.data();
  double* prim = H + halves * nyb * F;
  double* wb0 = prim + 4 * F;
  double* wb1 = wb0 + nyb;
  double* wk0 = wb1 + nyb;
  double* wk1 = wk0 + nyk;
  const i64 Fp = i64{bra.pairs} * ket.pairs;
  record_pairs(
      bra, ket,
      [&](const prim_pair_record& b, const prim_pair_record& k) {
        // A return of 0 from the primitive kernel is what lets its block be added. The magnetic
        // flag is looked at first, so ls selects a kernel only when it is off.
        if (magnetic)
          return kern_eri_prim_quartet_magnetic(prim, b, k, bra.pairs, ket.pairs, threshold) == 0;
        if (ls)
          return kern_eri_prim_quartet_ls(prim, prim + Fp, prim + 2 * Fp, prim + 3 * Fp, b, k,
                                          bra.pairs, ket.pairs, threshold) == 0;
        return kern_eri_prim_quartet(prim, b, k, bra.pairs, ket.pairs, threshold) == 0;
      },
      [&](const prim_pair_record& b) {
        bra.weights(wb0, b, 0);
        if (ls) {
          bra.weights(wb1, b, 1);
          // Set-1 products take a factor 0.25 here and again on the ket, so the term with set 1 on
          // both sides is scaled by 0.0625.
          for (int y = 0; y < nyb; ++y) wb1[y] *= 0.25;
        }
        for (int y = 0; y < nyb; ++y) {
          if (!ls) {
            if (wb0[y] != 0) vec_axpy(H + y * F, prim, wb0[y], F);
            continue;
          }
          // Both weights must vanish before the pair can be dropped, because either one alone
          // still feeds H0 and H1.
          if (wb0[y] == 0 && wb1[y] == 0) continue;
          // H0 += b0 (0,0) + b1 (1,0); H1 += b0 (0,1) + b1 (1,1).
          vec_axpy(H + y * F, prim, wb0[y], F);
          vec_axpy(H + y * F, prim + Fp, wb1[y], F);
          vec_axpy(H + (nyb + y) * F, prim + 2 * Fp, wb0[y], F);
          vec_axpy(H + (nyb + y) * F, prim + 3 * Fp, wb1[y], F);
        }
      },
      [&](const prim_pair_record& k) {
        ket.weights(wk0, k, 0);
        if (ls) {
          ket.weights(wk1, k, 1);
          for (int y = 0; y < nyk; ++y) wk1[y] *= 0.25;
        }
        for (int y = 0; y < nyk; ++y) {
          // For a fixed ket pair the nyb bra blocks follow one another in out just as they do in
          // H, so one call adds them together.
          double* dst = out + i64{y} * nyb * F;
          if (wk0[y] != 0) vec_axpy(dst, H, wk0[y], nyb * F);
          if (ls && wk1[y] != 0) vec_axpy(dst, H + nyb * F, wk1[y], nyb * F);
        }
      },
      [&] { vec_fill(H, 0.0, halves * nyb * F); });
}

// Weights of the four-component patterns for one pair of shells: (x1, x2) of the first centre
// and (y1, y2) of the second, for the large (small) components.
struct pattern {
  // x1 and x2 multiply the two parts of the first centre's components, y1 and y2 those of the
  // second. If either pair is zero, the factor in spinor_block_add is zero for the whole block.
  double x1, x2, y1, y2;
  bool zero_first() const { return x1 == 0 && x2 == 0; }
  bool zero_second() const { return y1 == 0 && y2 == 0; }
};

pattern pattern_of(const side& s, int k1, int k2, const prim_pair_record& r, bool small) {
  // The large pattern reads coefficient sets 0 and 2, the small one sets 1 and 3. The 0.5 per
  // centre makes 0.25 per shell pair, the same factor quartet_generic puts on its set-1 products.
  const int a = small ? 1 : 0, b = small ? 3 : 2;
  const double f = small ? 0.5 : 1.0;
  return {f * s.s1.coef(a, k1, r.prim_a), f * s.s1.coef(b, k1, r.prim_a),
          f * s.s2.coef(a, k2, r.prim_b), f * s.s2.coef(b, k2, r.prim_b)};
}

// dst += f_A f_B src over a spinor quartet block (D slowest, A fastest); the bra pattern splits
// A's entries (which carry the conjugation flag fastest) after 4 lA and B's after 2 lB, the ket
// pattern C's after 2 lC and D's after 2 lD.
void spinor_block_add(cdouble* dst, const cdouble* src, const pattern& p, bool bra, int la, int lb,
                      int lc, int ld) {
  // For la = 1, NA is 12: entries 0 to 3 take x1 and 4 to 11 take x2. For l = 0 the first part is
  // empty, so the second coefficient alone counts.
  const int NA = 2 * (4 * la + 2), NB = 4 * lb + 2, NC = 4 * lc + 2, ND = 4 * ld + 2;
  // One running index serves src and dst, so the loops must keep the storage order from D down to
  // A.
  i64 e = 0;
  for (int d = 0; d < ND; ++d)
    for (int c = 0; c < NC; ++c)
      for (int b = 0; b < NB; ++b)
        for (int a = 0; a < NA; ++a, ++e) {
          double f;
          if (bra)
            f = (a < 4 * la ? p.x1 : p.x2) * (b < 2 * lb ? p.y1 : p.y2);
          else
            f = (c < 2 * lc ? p.x1 : p.x2) * (d < 2 * ld ? p.y1 : p.y2);
          dst[e] += f * src[e];
        }
}

// A shell pair y (relative to the first pair asked for) that record r of a side reaches, with
// its patterns: a decontracted basis, whose records reach a few shell pairs each, pays only for
// those. `half` keeps the pairs k1 <= k2 only (a side whose two shell sets are one, of which a
// record of unique quartets holds that half).
struct spinor_reach {
  // Counted from the start of the window, so it indexes the half-contracted blocks directly.
  int y;
  pattern L, S;
};

// Refills the list for record r with the shell pairs of [first, first + count). Patterns are
// worked out once here rather than in the loops over primitive quartets. The range must lie within
// the side's shell pairs.
void spinor_reached(const side& s, bool half, int r, int first, int count,
                    std::vector<spinor_reach>& to) {
  to.clear();
  for (int y = first; y < first + count; ++y) {
    const int k1 = y % s.s1.count, k2 = y / s.s1.count;
    // With 3 shells in the set, 6 of the 9 pairs remain. The pairs left out keep zero blocks in
    // the output instead of a copy of their mirror image.
    if (half && k1 > k2) continue;
    const pattern L = pattern_of(s, k1, k2, s.list[r], false),
                  S = pattern_of(s, k1, k2, s.list[r], true);
    // A pair is dropped when one centre has zero coefficients in both patterns. Some pairs whose
    // factors are zero for another reason stay in the list and merely add zeros.
    if ((L.zero_second() && S.zero_second()) || (L.zero_first() && S.zero_first())) continue;
    to.push_back({y - first, L, S});
  }
}

} // namespace

// ---- Entry points ----------------------------------------------------------------------------

void kern_eri_quartet(double* out, const prim_pair_record* bra, const prim_pair_record* ket,
                      const basis_atom_block& A, const basis_atom_block& B,
                      const basis_atom_block& C, const basis_atom_block& D, int count_bra,
                      int count_ket, int lA, int lB, int lC, int lD, double threshold) {
  const side sb = side_make(bra, count_bra, A, B, lA, lB);
  const side sk = side_make(ket, count_ket, C, D, lC, lD);
  check_order("kern_eri_quartet", sb, sk, 0);
  const i64 total = i64{sb.pairs} * sk.pairs * sb.shell_pairs() * sk.shell_pairs();
  // quartet_fused adds into out, so it has to be cleared here. This also makes the result zero for
  // an empty list.
  vec_fill(out, 0.0, total);
  if (count_bra == 0 || count_ket == 0) return;
  quartet_fused(out, sb, sk, threshold);
}

// Each component quartet yields six doubles, so out needs six times the room of kern_eri_quartet.
void kern_eri_quartet_magnetic(double* out, const prim_pair_record* bra,
                               const prim_pair_record* ket, const basis_atom_block& A,
                               const basis_atom_block& B, const basis_atom_block& C,
                               const basis_atom_block& D, int count_bra, int count_ket, int lA,
                               int lB, int lC, int lD, double threshold) {
  quartet_generic(out, side_make(bra, count_bra, A, B, lA, lB),
                  side_make(ket, count_ket, C, D, lC, lD), 6, false, "kern_eri_quartet_magnetic", 0,
                  threshold, true);
}

// Four primitive blocks, combined with coefficient sets 0 and 1 on both sides, are summed into one
// real value per component quartet, so out has the size of the plain quartet.
void kern_eri_quartet_ls(double* out, const prim_pair_record* bra, const prim_pair_record* ket,
                         const basis_atom_block& A, const basis_atom_block& B,
                         const basis_atom_block& C, const basis_atom_block& D, int count_bra,
                         int count_ket, int lA, int lB, int lC, int lD, double threshold) {
  quartet_generic(out, side_make(bra, count_bra, A, B, lA, lB),
                  side_make(ket, count_ket, C, D, lC, lD), 1, true, "kern_eri_quartet_ls", 0,
                  threshold, false);
}

void kern_eri_quartet_4c(std::complex<double>* out, const prim_pair_record* bra,
                         const prim_pair_record* ket, const basis_atom_block& A,
                         const basis_atom_block& B, const basis_atom_block& C,
                         const basis_atom_block& D, int count_bra, int count_ket, int lA, int lB,
                         int lC, int lD, double threshold) {
  // One window covers the whole range of bra pairs and the callback does nothing, so out holds the
  // complete block on return. The maximum keeps the window positive when an atom lacks a shell
  // type.
  const int nyb = shells_of(A, lA).count * shells_of(B, lB).count;
  kern_eri_quartet_4c(out, bra, ket, A, B, C, D, count_bra, count_ket, lA, lB, lC, lD, threshold,
                      std::max(nyb, 1), false, [](int, int) {});
}

// Works through the bra shell pairs in windows so that out and the half-contracted blocks need
// room for just window bra pairs at a time. A primitive quartet is computed again in each window
// its bra record reaches, so a smaller window trades time for memory.
void kern_eri_quartet_4c(std::complex<double>* out, const prim_pair_record* bra,
                         const prim_pair_record* ket, const basis_atom_block& A,
                         const basis_atom_block& B, const basis_atom_block& C,
                         const basis_atom_block& D, int count_bra, int count_ket, int lA, int lB,
                         int lC, int lD, double threshold, int window, bool triangle,
                         const std::function<void(int first, int count)>& take) {
  const side sb = side_make(bra, count_bra, A, B, lA, lB);
  const side sk = side_make(ket, count_ket, C, D, lC, lD);
  check_order("kern_eri_quartet_4c", sb, sk, 0);
  // A has 2 (4 lA + 2) entries and B, C and D have 4 l + 2 each. Taking out the four factors 2 l +
  // 1, which are in the two pairs counts, leaves 4 * 2 * 2 * 2 = 32.
  const i64 G = 32 * i64{sb.pairs} * sk.pairs; // complex values per shell quartet
  const int nyb = sb.shell_pairs(), nyk = sk.shell_pairs();
  // The blocks are compared by address, so two equal copies of an atom block count as different
  // atoms and keep their full set of pairs.
  const bool bra_half = triangle && &A == &B && lA == lB;
  const bool ket_half = triangle && &C == &D && lC == lD;
  std::vector<std::vector<spinor_reach>> ket_reach(static_cast<std::size_t>(sk.count));
  // The ket lists hold for the whole call; the bra lists depend on the window and are rebuilt for
  // it.
  for (int r = 0; r < sk.count; ++r) spinor_reached(sk, ket_half, r, 0, nyk, ket_reach[r]);
  std::vector<std::vector<spinor_reach>> bra_reach(static_cast<std::size_t>(sb.count));
  std::vector<int> active; // bra records that reach the window
  mem_array<cdouble> mem(2 * i64{window} * G + 4 * G);
  cdouble* HL = mem.data();
  cdouble* HS = HL + window * G;
  cdouble* prim = HS + window * G;
  cdouble* const blocks[4] = {prim, prim + G, prim + 2 * G, prim + 3 * G};
  // Five bra pairs with window = 2 give (0, 2), (2, 2) and (4, 1). The window must be at least 1,
  // or the loop does not advance.
  for (int first = 0; first < nyb; first += window) {
    const int nw = std::min(window, nyb - first);
    vec_fill_complex(out, 0.0, 0.0, G * nw * nyk);
    if (count_bra > 0 && count_ket > 0) {
      active.clear();
      for (int r = 0; r < sb.count; ++r) {
        spinor_reached(sb, bra_half, r, first, nw, bra_reach[r]);
        if (!bra_reach[r].empty()) active.push_back(r);
      }
      for (int k = 0; k < sk.count; ++k) {
        if (ket_reach[k].empty()) continue;
        for (i64 i = 0; i < nw * G; ++i) HL[i] = HS[i] = 0;
        for (const int r : active) {
          // A nonzero return means the blocks were not filled for this pair, so nothing may be
          // added from them.
          if (kern_eri_prim_quartet_4c(blocks, sb.list[r], sk.list[k], lA, lB, lC, lD, threshold) !=
              0)
            continue;
          for (const spinor_reach& e : bra_reach[r]) {
            // Blocks 0 and 2 take the bra's large pattern, 1 and 3 its small one. Blocks 0 and 1
            // go to HL, which later gets the ket's large pattern, and 2 and 3 go to HS for the
            // small one.
            spinor_block_add(HL + e.y * G, blocks[0], e.L, true, lA, lB, lC, lD);
            spinor_block_add(HL + e.y * G, blocks[1], e.S, true, lA, lB, lC, lD);
            spinor_block_add(HS + e.y * G, blocks[2], e.L, true, lA, lB, lC, lD);
            spinor_block_add(HS + e.y * G, blocks[3], e.S, true, lA, lB, lC, lD);
          }
        }
        for (const spinor_reach& e : ket_reach[k]) {
          // The step between ket pairs is nw, not window, so a short last window is packed more
          // tightly and the callback must use the count it is given.
          cdouble* dst = out + i64{e.y} * nw * G;
          for (int y = 0; y < nw; ++y) {
            spinor_block_add(dst + y * G, HL + y * G, e.L, false, lA, lB, lC, lD);
            spinor_block_add(dst + y * G, HS + y * G, e.S, false, lA, lB, lC, lD);
          }
        }
      }
    }
    // Called for empty lists as well, with zeros in out. The next window overwrites out, so the
    // callback has to use or copy the data before it returns.
    take(first, nw);
  }
}

void kern_eri_quartet_grad(const double* density, double* gradient, const prim_pair_record* bra,
                           const prim_pair_record* ket, const basis_atom_block& A,
                           const basis_atom_block& B, const basis_atom_block& C,
                           const basis_atom_block& D, int count_bra, int count_ket, int lA, int lB,
                           int lC, int lD, double threshold) {
  const side sb = side_make(bra, count_bra, A, B, lA, lB);
  const side sk = side_make(ket, count_ket, C, D, lC, lD);
  check_order("kern_eri_quartet_grad", sb, sk, -1);
  // The gradient is accumulated, not cleared, so an empty list leaves it as it was.
  if (count_bra == 0 || count_ket == 0) return;
  quartet_grad_fused(density, gradient, sb, sk, threshold);
}

// Takes the density through the steps of kern_eri_quartet_ls in reverse: ket weights turn it into
// G0 and G1, bra weights turn those into four primitive densities, and the primitive kernel
// receives these with the gradient. The density has the layout of that function's output.
void kern_eri_quartet_ls_grad(const double* density, double* gradient, const prim_pair_record* bra,
                              const prim_pair_record* ket, const basis_atom_block& A,
                              const basis_atom_block& B, const basis_atom_block& C,
                              const basis_atom_block& D, int count_bra, int count_ket, int lA,
                              int lB, int lC, int lD, double threshold) {
  const side sb = side_make(bra, count_bra, A, B, lA, lB);
  const side sk = side_make(ket, count_ket, C, D, lC, lD);
  check_order("kern_eri_quartet_ls_grad", sb, sk, -1);
  if (count_bra == 0 || count_ket == 0) return;
  const i64 F = i64{sb.pairs} * sk.pairs;
  const int nyb = sb.shell_pairs(), nyk = sk.shell_pairs();
  mem_array<double> mem(2 * nyb * F + 4 * F + 2 * i64{nyb + nyk});
  double* G0 = mem.data();
  double* G1 = G0 + nyb * F;
  double* dv = G1 + nyb * F;
  double* wb0 = dv + 4 * F;
  double* wb1 = wb0 + nyb;
  double* wk0 = wb1 + nyb;
  double* wk1 = wk0 + nyk;
  for (int k = 0; k < sk.count; ++k) {
    const prim_pair_record& rk = sk.list[k];
    sk.weights(wk0, rk, 0);
    sk.weights(wk1, rk, 1);
    // G1 lies directly behind G0, so one fill clears both.
    vec_fill(G0, 0.0, 2 * nyb * F);
    for (int y = 0; y < nyk; ++y) {
      // The factor 0.25 on set 1 must match the one quartet_generic uses, or the gradient would no
      // longer belong to the same energy.
      const double k0 = wk0[y], k1 = 0.25 * wk1[y];
      if (k0 == 0 && k1 == 0) continue;
      vec_axpy(G0, density + i64{y} * nyb * F, k0, nyb * F);
      vec_axpy(G1, density + i64{y} * nyb * F, k1, nyb * F);
    }
    for (int b = 0; b < sb.count; ++b) {
      const prim_pair_record& rb = sb.list[b];
      sb.weights(wb0, rb, 0);
      sb.weights(wb1, rb, 1);
      vec_fill(dv, 0.0, 4 * F);
      for (int y = 0; y < nyb; ++y) {
        const double b0 = wb0[y], b1 = 0.25 * wb1[y];
        if (b0 == 0 && b1 == 0) continue;
        // The block order follows the value code: the bra's set index runs fastest and the ket's
        // slowest.
        vec_axpy(dv, G0 + y * F, b0, F);
        vec_axpy(dv + F, G0 + y * F, b1, F);
        vec_axpy(dv + 2 * F, G1 + y * F, b0, F);
        vec_axpy(dv + 3 * F, G1 + y * F, b1, F);
      }
      const double* const dens[4] = {dv, dv + F, dv + 2 * F, dv + 3 * F};
      kern_eri_prim_quartet_ls_grad(gradient, dens, rb, rk, sb.pairs, sk.pairs, threshold);
    }
  }
}

void kern_eri_quartet_4c_grad(const std::complex<double>* density, double* gradient,
                              const prim_pair_record* bra, const prim_pair_record* ket,
                              const basis_atom_block& A, const basis_atom_block& B,
                              const basis_atom_block& C, const basis_atom_block& D, int count_bra,
                              int count_ket, int lA, int lB, int lC, int lD, double threshold) {
  // Passes the full range of bra pairs as one window and keeps both halves of the shell pairs.
  const int nyb = shells_of(A, lA).count * shells_of(B, lB).count;
  kern_eri_quartet_4c_grad(density, gradient, bra, ket, A, B, C, D, count_bra, count_ket, lA, lB,
                           lC, lD, threshold, 0, nyb, false);
}

// The density covers only the bra pairs from bra_first on, bra_count of them for each ket pair,
// which is how the windowed value routine lays out one window. With triangle set, density in the
// pairs left out is not read.
void kern_eri_quartet_4c_grad(const std::complex<double>* density, double* gradient,
                              const prim_pair_record* bra, const prim_pair_record* ket,
                              const basis_atom_block& A, const basis_atom_block& B,
                              const basis_atom_block& C, const basis_atom_block& D, int count_bra,
                              int count_ket, int lA, int lB, int lC, int lD, double threshold,
                              int bra_first, int bra_count, bool triangle) {
  const side sb = side_make(bra, count_bra, A, B, lA, lB);
  const side sk = side_make(ket, count_ket, C, D, lC, lD);
  check_order("kern_eri_quartet_4c_grad", sb, sk, -1);
  if (count_bra == 0 || count_ket == 0) return;
  const i64 G = 32 * i64{sb.pairs} * sk.pairs;
  const int nw = bra_count;
  std::vector<std::vector<spinor_reach>> ket_reach(static_cast<std::size_t>(sk.count)),
      bra_reach(static_cast<std::size_t>(sb.count));
  const bool bra_half = triangle && &A == &B && lA == lB;
  const bool ket_half = triangle && &C == &D && lC == lD;
  for (int r = 0; r < sk.count; ++r)
    spinor_reached(sk, ket_half, r, 0, sk.shell_pairs(), ket_reach[r]);
  for (int r = 0; r < sb.count; ++r) spinor_reached(sb, bra_half, r, bra_first, nw, bra_reach[r]);
  mem_array<cdouble> mem(2 * nw * G + 4 * G);
  cdouble* GL = mem.data();
  cdouble* GS = GL + nw * G;
  cdouble* dv = GS + nw * G;
  for (int k = 0; k < sk.count; ++k) {
    const prim_pair_record& rk = sk.list[k];
    if (ket_reach[k].empty()) continue;
    // GL and GS are adjacent, so the 2 nw G elements cover both.
    for (i64 i = 0; i < 2 * nw * G; ++i) GL[i] = 0;
    for (const spinor_reach& e : ket_reach[k]) {
      const cdouble* src = density + i64{e.y} * nw * G;
      for (int y = 0; y < nw; ++y) {
        // The ket patterns come first here so that the sum over ket shell pairs is done once per
        // ket record and then serves its whole set of bra records.
        spinor_block_add(GL + y * G, src + y * G, e.L, false, lA, lB, lC, lD);
        spinor_block_add(GS + y * G, src + y * G, e.S, false, lA, lB, lC, lD);
      }
    }
    for (int b = 0; b < sb.count; ++b) {
      if (bra_reach[b].empty()) continue;
      for (i64 i = 0; i < 4 * G; ++i) dv[i] = 0;
      for (const spinor_reach& e : bra_reach[b]) {
        // The four densities pair up with the patterns as the four blocks do in
        // kern_eri_quartet_4c: the bra's large and small pattern alternate, with GL used for the
        // first two and GS for the last two.
        spinor_block_add(dv, GL + e.y * G, e.L, true, lA, lB, lC, lD);
        spinor_block_add(dv + G, GL + e.y * G, e.S, true, lA, lB, lC, lD);
        spinor_block_add(dv + 2 * G, GS + e.y * G, e.L, true, lA, lB, lC, lD);
        spinor_block_add(dv + 3 * G, GS + e.y * G, e.S, true, lA, lB, lC, lD);
      }
      const cdouble* const dens[4] = {dv, dv + G, dv + 2 * G, dv + 3 * G};
      kern_eri_prim_quartet_4c_grad(gradient, dens, sb.list[b], rk, lA, lB, lC, lD, threshold);
    }
  }
}

// Gives one estimate per shell pair from the quartets of each record with itself. The
// contributions are summed as absolute values, so opposite signs cannot cancel: weights 0.5 and
// -0.5 with g = 2 give 2, not 0.
void kern_eri_pair_estimate(double* out, const prim_pair_record* list, const basis_atom_block& A,
                            const basis_atom_block& B, int count, int lA, int lB,
                            double threshold) {
  const side s = side_make(list, count, A, B, lA, lB);
  const int ny = s.shell_pairs();
  vec_fill(out, 0.0, ny);
  if (count == 0) return;
  // The same record stands on both sides, so the cube order is twice its L.
  kern_check_order("kern_eri_pair_estimate", 2 * s.L);
  const i64 F = i64{s.pairs} * s.pairs;
  mem_array<double> mem(F + ny);
  double* block = mem.data();
  double* w = block + F;
  for (int r = 0; r < count; ++r) {
    // A nonzero return marks a skipped record; block is then not valid and the record adds nothing
    // to the estimate.
    if (kern_eri_prim_quartet(block, list[r], list[r], s.pairs, s.pairs, threshold)) continue;
    // The root turns the largest self-repulsion element into a factor for one side, so the product
    // of two estimates has the size of an integral, as in the Schwarz inequality.
    const double g = std::sqrt(vec_max_abs(block, F));
    s.weights(w, list[r]);
    for (int y = 0; y < ny; ++y)
      if (w[y] != 0) out[y] += g * std::fabs(w[y]);
  }
}

} // namespace molvane
