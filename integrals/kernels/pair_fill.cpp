/*
 * Expands the products of two atoms' basis functions, primitive pair by primitive pair, in packed
 * Hermite vectors, one group of vectors for each pair of spherical functions. For a record,
 * pair_fill_record builds the one-dimensional tables in a shared work block, a pair_sph_hermite
 * routine assembles Cartesian component pairs from them, and sph_walk spreads these over the
 * spherical pairs into the record's herm. The vectors are then rescaled by their own
 * self-repulsion estimate, with the size moved into the record's K. Public fillers differ in the
 * variant, whose sizes and table needs come from info_of, and in how the records are listed: by
 * contracted shell pair, for one pair of l, or for all pairs of l. Order limits are checked before
 * the records are touched, and the records must arrive with L, K and room for the vectors already
 * set.
 */
#include "integrals/kernels/pair_fill.h"

#include "chem/basis.h"
#include "integrals/generated/hermite_kernels.h"
#include "integrals/kernels/boys.h"
#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/hermite_cube.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/sph_transform.h"
#include "integrals/kernels/tables_1d.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

constexpr int max_cart = (sph_max_l + 1) * (sph_max_l + 2) / 2; // 55
constexpr int max_sph = 2 * sph_max_l + 1;                      // 19
// Upper bound for one assembly block: 23 * 24 * 25 / 6 = 2300 packed components at order 22.
constexpr int assembly_room = 2300;                             // n(22)

// Table kinds in the order the fillers keep them in their work block.
enum kind { kE, kA, kB, kA2, kAB, kB2, kA2B, kAB2, kinds };

// S is the number of vectors per spherical pair, d the Hermite order beyond la + lb, eA and eB how
// far the E tables must reach past la and lb, and need the table kinds to build. S and d fix a
// record's size, (2la+1)(2lb+1) S n(la+lb+d) doubles: grad with la = 1, lb = 0 takes 3 * 7 * 10 =
// 210.
struct variant_info {
  int S, d, eA, eB;
  int blocks; // assembly blocks of 2300 doubles
  bool need[kinds];
};

// Differentiating a Gaussian by its centre mixes in the function one power higher, so eA and eB
// follow the highest derivative on each centre: ls_grad uses dA2dB and dAdB2, hence 2 and 2. The
// magnetic variant builds no derivative table but reads E itself at one power more on A, hence 1
// and 0. Flags left out of a list are false.
constexpr variant_info info_of(pair_variant v) {
  switch (v) {
  case pair_variant::values:
    return {1, 0, 0, 0, 1, {true}};
  case pair_variant::grad:
    return {7, 1, 1, 1, 6, {true, true, true}};
  case pair_variant::magnetic:
    return {4, 1, 1, 0, 3, {true}};
  case pair_variant::ls:
    return {2, 2, 1, 1, 5, {true, true, true, false, true}};
  case pair_variant::ls_grad:
    // S counts undifferentiated vectors and their six centre derivatives together: 2 + 2 * 6 = 14
    // here, 5 + 5 * 6 = 35 for c4_grad.
    return {14, 3, 2, 2, 30, {true, true, true, false, true, false, true, true}};
  case pair_variant::c4:
    return {5, 2, 1, 1, 5, {true, true, true, false, true}};
  case pair_variant::c4_grad:
    return {35, 3, 2, 2, 30, {true, true, true, true, true, true, true, true}};
  }
  return {};
}

// Spherical rows of every Cartesian component of order l: row[k][m] = C_l[m][k].
struct sph_rows {
  double row[max_cart][max_sph];
};

// Reads the transform matrix off column by column: transforming the unit vector of component k
// gives the weight of k in every spherical function. The unit entry is reset after each call so
// that the next one again sees a single 1.
void sph_rows_make(sph_rows& r, int l) {
  double unit[max_cart] = {};
  const int nc = packed_shell_size(l);
  for (int k = 0; k < nc; ++k) {
    unit[k] = 1;
    sph_transform(unit, r.row[k], l, 0);
    unit[k] = 0;
  }
}

// Moves the three axis pointers to the entries of one Cartesian pair, so that an assembler can
// index from Hermite order 0 without knowing the powers.
e1d_axes at(const e1d_axes& t, int xa, int xb, int ya, int yb, int za, int zb) {
  return {t.x + e1d_index(xa, xb, 0), t.y + e1d_index(ya, yb, 0), t.z + e1d_index(za, zb, 0)};
}

// The common walk of the spherical pair kernels: for every Cartesian pair (kb outer, ka inner)
// `assemble` writes the variant's blocks (in vector order) into `blocks` given the positioned
// tables; each block is spread over the component pairs with the product of the two rows.
template <class Assemble>
void sph_walk(double* out, int S, int blocks_used, int blocks_room, const pair_sph_tables& cart,
              int n, int la, int lb, Assemble&& assemble) {
  const int na = 2 * la + 1, nb = 2 * lb + 1;
  // The walk only adds to out, so whatever the record held before must be cleared first.
  vec_fill(out, 0.0, std::int64_t{S} * n * na * nb);
  // One allocation holds the assembly blocks followed by the two row tables; sizeof is divided by
  // 8 to count doubles. Blocks are packed n apart, not 2300 apart, so the room suffices for any n
  // up to 2300.
  mem_array<double> work(std::int64_t{blocks_room} * assembly_room + 2 * sizeof(sph_rows) / 8);
  double* const blocks = work.data();
  auto* rows_a = reinterpret_cast<sph_rows*>(blocks + std::int64_t{blocks_room} * assembly_room);
  auto* rows_b = rows_a + 1;
  sph_rows_make(*rows_a, la);
  sph_rows_make(*rows_b, lb);
  const std::int32_t *xa_of = cart.x[la], *ya_of = cart.y[la], *za_of = cart.z[la];
  const std::int32_t *xb_of = cart.x[lb], *yb_of = cart.y[lb], *zb_of = cart.z[lb];
  for (int kb = 0; kb < packed_shell_size(lb); ++kb) {
    const double* rb = rows_b->row[kb];
    for (int ka = 0; ka < packed_shell_size(la); ++ka) {
      const double* ra = rows_a->row[ka];
      // The blocks are not cleared between component pairs, so assemble has to write all n doubles
      // of each block that is spread below.
      assemble(blocks, xa_of[ka], xb_of[kb], ya_of[ka], yb_of[kb], za_of[ka], zb_of[kb]);
      for (int mb = 0; mb < nb; ++mb) {
        // Many Cartesian components do not enter a given spherical function; skipping zero weights
        // here and below saves whole groups of vector additions.
        if (rb[mb] == 0) continue;
        for (int ma = 0; ma < na; ++ma) {
          const double w = rb[mb] * ra[ma];
          if (w == 0) continue;
          // Function pairs run with ma fastest, and the S vectors of a pair lie together. With la
          // = 1, lb = 0, S = 7 and n = 10, vector 3 of ma = 2 starts at 2 * 70 + 30 = 170.
          double* dst = out + std::int64_t{mb * na + ma} * S * n;
          for (int s = 0; s < blocks_used; ++s)
            vec_axpy(dst + std::int64_t{s} * n, blocks + std::int64_t{s} * n, w, n);
        }
      }
    }
  }
}

} // namespace

int pair_variant_vectors(pair_variant v) {
  return info_of(v).S;
}
// A record for this variant needs L = la + lb + this value; the vectors are laid out with that
// length.
int pair_variant_extra_l(pair_variant v) {
  return info_of(v).d;
}
// Counts single-axis tables, each of e1d_size doubles, three to a kind: ls needs four kinds and so
// 12 tables. The fillers size their work block with it, so it must agree with the slots handed out
// in pair_fill_record.
int pair_fill_table_count(pair_variant v) {
  int c = 0;
  for (bool b : info_of(v).need) c += b;
  return 3 * c;
}

void pair_sph_hermite(double* out, e1d_axes E, const pair_sph_tables& cart, int n, int la, int lb) {
  sph_walk(out, 1, 1, 1, cart, n, la, lb,
           [&](double* blk, int xa, int xb, int ya, int yb, int za, int zb) {
             hermite_assemble(blk, at(E, xa, xb, ya, yb, za, zb), cart.inverse, xa + xb, ya + yb,
                              za + zb, n);
           });
}

void pair_sph_hermite_grad(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB,
                           const pair_sph_tables& cart, int n, int la, int lb) {
  sph_walk(out, 7, 7, 7, cart, n, la, lb,
           [&](double* blk, int xa, int xb, int ya, int yb, int za, int zb) {
             const int lx = xa + xb, ly = ya + yb, lz = za + zb;
             hermite_assemble(blk, at(E, xa, xb, ya, yb, za, zb), cart.inverse, lx, ly, lz, n);
             // The value is block 0 and the six centre derivatives are blocks 1 to 6. All use the
             // stride n of order la + lb + 1, although the value alone needs only la + lb.
             hermite_assemble_grad(blk + n, at(E, xa, xb, ya, yb, za, zb),
                                   at(dA, xa, xb, ya, yb, za, zb), at(dB, xa, xb, ya, yb, za, zb),
                                   cart.inverse, lx, ly, lz, n);
           });
}

void pair_sph_hermite_magnetic(double* out, e1d_axes E, const pair_sph_tables& cart,
                               const double A[3], const double B[3], int n, int la, int lb) {
  pair_centres centres{};
  for (int i = 0; i < 3; ++i) centres.A[i] = A[i], centres.B[i] = B[i];
  sph_walk(out, 4, 4, 4, cart, n, la, lb,
           [&](double* blk, int xa, int xb, int ya, int yb, int za, int zb) {
             const int lx = xa + xb, ly = ya + yb, lz = za + zb;
             hermite_assemble(blk, at(E, xa, xb, ya, yb, za, zb), cart.inverse, lx, ly, lz, n);
             // The second set of axes is E with the power on A raised by one in each direction,
             // which is why the E tables of this variant go to la + 1.
             hermite_assemble_field(blk + n, at(E, xa, xb, ya, yb, za, zb),
                                    at(E, xa + 1, xb, ya + 1, yb, za + 1, zb), cart.inverse,
                                    centres, lx, ly, lz, n);
           });
}

void pair_sph_hermite_ls(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dAdB,
                         const pair_sph_tables& cart, int n, int la, int lb) {
  // The comp assembly writes five blocks, so there is room for five, but only the first two are
  // spread into the record.
  sph_walk(out, 2, 2, 5, cart, n, la, lb,
           [&](double* blk, int xa, int xb, int ya, int yb, int za, int zb) {
             hermite_assemble_comp(blk, at(E, xa, xb, ya, yb, za, zb),
                                   at(dA, xa, xb, ya, yb, za, zb), at(dB, xa, xb, ya, yb, za, zb),
                                   at(dAdB, xa, xb, ya, yb, za, zb), cart.inverse, xa + xb, ya + yb,
                                   za + zb, n);
           });
}

void pair_sph_hermite_ls_grad(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dAdB,
                              e1d_axes dA2dB, e1d_axes dAdB2, const pair_sph_tables& cart, int n,
                              int la, int lb) {
  // Blocks 0, 1 of the comp assembly, then blocks 0..11 of comp_grad (30 blocks of room) right
  // after them: vectors 0, 1, 2..13.
  sph_walk(out, 14, 14, 32, cart, n, la, lb,
           [&](double* blk, int xa, int xb, int ya, int yb, int za, int zb) {
             const int lx = xa + xb, ly = ya + yb, lz = za + zb;
             const e1d_axes e = at(E, xa, xb, ya, yb, za, zb), a = at(dA, xa, xb, ya, yb, za, zb),
                            b = at(dB, xa, xb, ya, yb, za, zb),
                            ab = at(dAdB, xa, xb, ya, yb, za, zb);
             double* tmp = blk + 2 * n; // comp writes five blocks; keep the first two
             hermite_assemble_comp(tmp, e, a, b, ab, cart.inverse, lx, ly, lz, n);
             // The two kept blocks must be moved down before the next call, which starts writing
             // at block 2 and so overwrites tmp. Its 30 blocks end at block 31, hence the room of
             // 32.
             vec_copy(blk, tmp, 2 * std::int64_t{n});
             // The empty axes stand in the places of dA2 and dB2, kinds this variant does not
             // build. Of the result only blocks 0 to 11 are spread: six derivatives of the
             // product, then six of grad_A . grad_B.
             hermite_assemble_comp_grad(blk + 2 * n, e, a, b, e1d_axes{}, ab, e1d_axes{},
                                        at(dA2dB, xa, xb, ya, yb, za, zb),
                                        at(dAdB2, xa, xb, ya, yb, za, zb), cart.inverse, lx, ly, lz,
                                        n);
           });
}

void pair_sph_hermite_4c(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dAdB,
                         const pair_sph_tables& cart, int n, int la, int lb) {
  // Same assembly as in the ls routine, but here all five blocks are kept.
  sph_walk(out, 5, 5, 5, cart, n, la, lb,
           [&](double* blk, int xa, int xb, int ya, int yb, int za, int zb) {
             hermite_assemble_comp(blk, at(E, xa, xb, ya, yb, za, zb),
                                   at(dA, xa, xb, ya, yb, za, zb), at(dB, xa, xb, ya, yb, za, zb),
                                   at(dAdB, xa, xb, ya, yb, za, zb), cart.inverse, xa + xb, ya + yb,
                                   za + zb, n);
           });
}

void pair_sph_hermite_4c_grad(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dA2,
                              e1d_axes dAdB, e1d_axes dB2, e1d_axes dA2dB, e1d_axes dAdB2,
                              const pair_sph_tables& cart, int n, int la, int lb) {
  sph_walk(out, 35, 35, 35, cart, n, la, lb,
           [&](double* blk, int xa, int xb, int ya, int yb, int za, int zb) {
             const int lx = xa + xb, ly = ya + yb, lz = za + zb;
             const e1d_axes e = at(E, xa, xb, ya, yb, za, zb), a = at(dA, xa, xb, ya, yb, za, zb),
                            b = at(dB, xa, xb, ya, yb, za, zb),
                            ab = at(dAdB, xa, xb, ya, yb, za, zb);
             hermite_assemble_comp(blk, e, a, b, ab, cart.inverse, lx, ly, lz, n);
             // The 30 derivative blocks follow the five undifferentiated ones, as vectors 5 to 34;
             // all are spread, so room and use are both 35.
             hermite_assemble_comp_grad(
                 blk + 5 * n, e, a, b, at(dA2, xa, xb, ya, yb, za, zb), ab,
                 at(dB2, xa, xb, ya, yb, za, zb), at(dA2dB, xa, xb, ya, yb, za, zb),
                 at(dAdB2, xa, xb, ya, yb, za, zb), cart.inverse, lx, ly, lz, n);
           });
}

// Square root of the largest Coulomb self-repulsion among the vectors, each taken as a density of
// exponent p at one point. K and the constant prefactor are left out, since F[0] starts at 1. The
// result is a size for scaling, in the manner of a Schwarz factor.
double pair_hermite_self_estimate(const double* vectors, double p, int L, int count) {
  const int n = packed_count(L);
  // F has 41 entries, orders 0 to 40, so L may be at most 20 here; the cube and two vectors of up
  // to 2300 doubles follow it.
  mem_array<double> work(41 + std::int64_t{cube_size} + 2 * 2300);
  double* F = work.data();
  double* cube = F + 41;
  double* acc = cube + cube_size;
  double* copy = acc + 2300;
  F[0] = 1;
  // Two charges of equal exponent p have the reduced exponent p/2, so each order brings a factor
  // -2 (p/2) = -p. At zero distance the Boys function of order i is 1/(2i + 1), applied in a
  // second loop so that the recursion runs on the bare powers. For p = 2 and L = 1 the values are
  // 1, -2/3, 4/5.
  for (int i = 1; i <= 2 * L; ++i) F[i] = -p * F[i - 1];
  for (int i = 0; i <= 2 * L; ++i) F[i] = F[i] / (2 * i + 1);
  const double origin[3] = {0, 0, 0};
  hermite_r_cube(2 * L, origin, F, cube);
  const hermite_contract_fn contract = hermite_contract_table[L];
  const hermite_gather_fn gather = hermite_gather_table[L];
  double best = 0;
  for (int v = 0; v < count; ++v) {
    const double* x = vectors + std::int64_t{v} * n;
    vec_fill(acc, 0.0, n);
    vec_copy(copy, x, n);
    // Derivatives with respect to the second centre are minus those with respect to the first, so
    // odd orders change sign on one side. This is done on a copy because the dot product below
    // needs the unflipped vector.
    hermite_flip_odd(copy, L);
    contract(acc, cube, copy, gather);
    const double e = vec_dot(x, acc, n);
    // Starting from 0 keeps the square root defined when rounding makes a vanishing self-repulsion
    // slightly negative; with no vectors the result is 0.
    if (e > best) best = e;
  }
  return std::sqrt(best);
}

// Writes the vectors of one record, unscaled and without contraction coefficients, and returns
// their size estimate. Only rec.herm is used: P is computed locally and neither L nor K is read or
// changed, so the caller applies the scale.
double pair_fill_record(prim_pair_record& rec, pair_variant v, double a, double b,
                        const double A[3], const double B[3], int la, int lb, double* work,
                        const pair_sph_tables& cart) {
  const variant_info vi = info_of(v);
  const double p = a + b;
  double P[3];
  for (int i = 0; i < 3; ++i) P[i] = (a * A[i] + b * B[i]) / p;
  // Tables in the work block: kind k at slot k among the needed ones, three axes each.
  e1d_axes t[kinds] = {};
  double* next = work;
  // Kinds that are not needed take no slot and keep null axes. For ls, which skips kA2, the kinds
  // E, A, B, AB take slots 0 to 3, so the x table of AB starts at 9 e1d_size.
  for (int k = 0; k < kinds; ++k) {
    if (!vi.need[k]) continue;
    t[k] = {next, next + e1d_size, next + 2 * e1d_size};
    next += 3 * e1d_size;
  }
  // e1d_axes holds const pointers for the readers; the memory is the caller's writable work block,
  // so casting const away to fill it is legitimate.
  double* Ex[3] = {const_cast<double*>(t[kE].x), const_cast<double*>(t[kE].y),
                   const_cast<double*>(t[kE].z)};
  // E comes first because every derivative table is formed from it, including entries above la and
  // lb. For grad with la = 1, E runs to 2 on A while dA is made only to 1.
  for (int i = 0; i < 3; ++i)
    hermite_e1d_table(Ex[i], la + vi.eA, lb + vi.eB, A[i] - P[i], B[i] - P[i], p);
  for (int i = 0; i < 3; ++i) {
    const double* E = Ex[i];
    auto out = [&](kind k) {
      return const_cast<double*>(i == 0 ? t[k].x : i == 1 ? t[k].y : t[k].z);
    };
    if (vi.need[kA]) hermite_e1d_dA(out(kA), E, la, lb, a);
    if (vi.need[kB]) kern_ovl1d_deriv(out(kB), E, la, lb, b);
    if (vi.need[kA2]) hermite_e1d_dA2(out(kA2), E, la, lb, a);
    if (vi.need[kAB]) hermite_e1d_dAdB(out(kAB), E, la, lb, a, b);
    if (vi.need[kB2]) kern_ovl1d_deriv2(out(kB2), E, la, lb, b);
    if (vi.need[kA2B]) hermite_e1d_dA2dB(out(kA2B), E, la, lb, a, b);
    if (vi.need[kAB2]) hermite_e1d_dAdB2(out(kAB2), E, la, lb, a, b);
  }
  // The vector length used for writing is derived from la, lb and the variant, whereas
  // scale_record takes it from the record; the record's L must therefore equal this L.
  const int L = la + lb + vi.d, n = packed_count(L);
  switch (v) {
  case pair_variant::values:
    pair_sph_hermite(rec.herm, t[kE], cart, n, la, lb);
    break;
  case pair_variant::grad:
    pair_sph_hermite_grad(rec.herm, t[kE], t[kA], t[kB], cart, n, la, lb);
    break;
  case pair_variant::magnetic:
    pair_sph_hermite_magnetic(rec.herm, t[kE], cart, A, B, n, la, lb);
    break;
  case pair_variant::ls:
    pair_sph_hermite_ls(rec.herm, t[kE], t[kA], t[kB], t[kAB], cart, n, la, lb);
    break;
  case pair_variant::ls_grad:
    pair_sph_hermite_ls_grad(rec.herm, t[kE], t[kA], t[kB], t[kAB], t[kA2B], t[kAB2], cart, n, la,
                             lb);
    break;
  case pair_variant::c4:
    pair_sph_hermite_4c(rec.herm, t[kE], t[kA], t[kB], t[kAB], cart, n, la, lb);
    break;
  case pair_variant::c4_grad:
    pair_sph_hermite_4c_grad(rec.herm, t[kE], t[kA], t[kB], t[kA2], t[kAB], t[kB2], t[kA2B],
                             t[kAB2], cart, n, la, lb);
    break;
  }
  // One estimate covers all vectors of the record, derivatives included, so they share one scale
  // and keep their relative sizes.
  return pair_hermite_self_estimate(rec.herm, p, L, vi.S * (2 * la + 1) * (2 * lb + 1));
}

// Largest absolute coefficient of primitive q over the shells of angular momentum l in the first
// `sets` coefficient sets. A row holds one coefficient per shell, and shells_cum[l] to
// shells_cum[l + 1] bounds the shells of that l. The early return keeps an l beyond lmax from
// reading past shells_cum.
double pair_largest_coefficient(const basis_atom_block& block, int q, int l, int sets) {
  if (l > block.lmax) return 0;
  double m = 0;
  const int first = block.shells_cum[l], last = block.shells_cum[l + 1];
  for (int set = 0; set < sets; ++set) {
    const double* row = block.coef[set] + std::int64_t{q} * block.nc;
    for (int s = first; s < last; ++s) m = std::fmax(m, std::fabs(row[s]));
  }
  return m;
}

// The doubled order comes from pairing two expansions of order L, as the self estimate does, which
// needs Boys orders up to 2L. Two shells of l = 3 with d = 3 need 2 * 9 = 18.
void pair_fill_check_order(const char* who, int la, int lb, int d) {
  if (2 * (la + lb + d) > boys_max_order)
    mp_fatal(" %s: shells of l = %d and %d need Hermite order %d, above the limit %d\n", who, la,
             lb, 2 * (la + lb + d), boys_max_order);
}

namespace {

pair_sph_tables cart_of() {
  pair_sph_tables c{};
  cart_tables_get(&c.x, &c.y, &c.z, &c.inverse, nullptr);
  return c;
}

// Moves size between the vectors and K. The product of the two factors is what the record gains
// overall: the coefficient in fill_by_contraction, exactly 1 in fill_shell_records.
void scale_record(prim_pair_record& r, int S, int la, int lb, double factor, double k_factor) {
  const std::int64_t size = std::int64_t{S} * (2 * la + 1) * (2 * lb + 1) * packed_count(r.L);
  vec_scale(r.herm, factor, size);
  r.K *= k_factor;
}

// Lists per contracted shell pair.
void fill_by_contraction(pair_variant v, const char* who, prim_pair_record* const* starts,
                         const basis_atom_block& A, const basis_atom_block& B, const double* ca,
                         const double* cb) {
  // All shell pairs are checked before any record is written, including pairs whose list is empty.
  const variant_info vi = info_of(v);
  for (int j = 0; j < B.nc; ++j)
    for (int i = 0; i < A.nc; ++i) pair_fill_check_order(who, A.shell_l[i], B.shell_l[j], vi.d);
  const pair_sph_tables cart = cart_of();
  mem_array<double> work(std::int64_t{pair_fill_table_count(v)} * e1d_size);
  for (int jb = 0; jb < B.nc; ++jb)
    for (int ia = 0; ia < A.nc; ++ia) {
      const int k = jb * A.nc + ia, la = A.shell_l[ia], lb = B.shell_l[jb];
      // The records of shell pair k run from starts[k] up to starts[k + 1], so starts needs A.nc *
      // B.nc + 1 entries; equal neighbours mean an empty list.
      for (prim_pair_record* r = starts[k]; r != starts[k + 1]; ++r) {
        const double s = pair_fill_record(*r, v, A.exponent[r->prim_a], B.exponent[r->prim_b], ca,
                                          cb, la, lb, work.data(), cart);
        const double c = A.coef[0][std::int64_t{r->prim_a} * A.nc + ia] *
                         B.coef[0][std::int64_t{r->prim_b} * B.nc + jb];
        // The vectors end with a largest estimate of 1 and carry the sign of the coefficient,
        // while K takes the positive size. With s = 2 and c = -3 the vectors are multiplied by
        // -1/2 and K by 6, together -3.
        scale_record(*r, vi.S, la, lb, c / (s * std::fabs(c)), s * std::fabs(c));
      }
    }
}

void fill_shell_records(pair_variant v, prim_pair_record* list, const basis_atom_block& A,
                        const basis_atom_block& B, const double* ca, const double* cb, int count,
                        int la, int lb, int sets, double* work, const pair_sph_tables& cart) {
  const variant_info vi = info_of(v);
  for (int i = 0; i < count; ++i) {
    prim_pair_record& r = list[i];
    const double s = pair_fill_record(r, v, A.exponent[r.prim_a], B.exponent[r.prim_b], ca, cb, la,
                                      lb, work, cart);
    // These records serve every contracted shell of the given l, so no single coefficient can be
    // multiplied in. The largest one only sets the scale: with s = 2 and m = 3 the vectors are
    // divided by 6 and K is multiplied by 6. K then reflects the largest contribution the record
    // can make, and the consumer still has to apply the coefficients.
    const double m = pair_largest_coefficient(A, r.prim_a, la, sets) *
                     pair_largest_coefficient(B, r.prim_b, lb, sets);
    scale_record(r, vi.S, la, lb, 1 / (s * m), s * m);
  }
}

void fill_shell(pair_variant v, const char* who, int sets, prim_pair_record* list,
                const basis_atom_block& A, const basis_atom_block& B, const double* ca,
                const double* cb, int count, int la, int lb) {
  pair_fill_check_order(who, la, lb, info_of(v).d);
  const pair_sph_tables cart = cart_of();
  mem_array<double> work(std::int64_t{pair_fill_table_count(v)} * e1d_size);
  fill_shell_records(v, list, A, B, ca, cb, count, la, lb, sets, work.data(), cart);
}

void fill_lists(pair_variant v, const char* who, int sets, prim_pair_record* const* lists,
                const int* counts, const basis_atom_block& A, const basis_atom_block& B,
                const double* ca, const double* cb) {
  // Lists are indexed lb * 10 + la, which is unique for l up to 9. A list pointer is read only
  // where its count is positive, so entries of empty lists need not be set. Checking in a separate
  // pass means a failure comes before any list is changed.
  for (int lb = 0; lb <= B.lmax; ++lb)
    for (int la = 0; la <= A.lmax; ++la)
      if (counts[lb * 10 + la] > 0) pair_fill_check_order(who, la, lb, info_of(v).d);
  const pair_sph_tables cart = cart_of();
  // One work block serves all lists, since each record rebuilds its tables from scratch.
  mem_array<double> work(std::int64_t{pair_fill_table_count(v)} * e1d_size);
  for (int lb = 0; lb <= B.lmax; ++lb)
    for (int la = 0; la <= A.lmax; ++la)
      if (counts[lb * 10 + la] > 0)
        fill_shell_records(v, lists[lb * 10 + la], A, B, ca, cb, counts[lb * 10 + la], la, lb, sets,
                           work.data(), cart);
}

} // namespace

void pair_hermite_coefs(prim_pair_record* const* starts, const basis_atom_block& block_a,
                        const basis_atom_block& block_b, const double centre_a[3],
                        const double centre_b[3]) {
  fill_by_contraction(pair_variant::values, "pair_hermite_coefs", starts, block_a, block_b,
                      centre_a, centre_b);
}
void pair_hermite_coefs_grad(prim_pair_record* const* starts, const basis_atom_block& block_a,
                             const basis_atom_block& block_b, const double centre_a[3],
                             const double centre_b[3]) {
  fill_by_contraction(pair_variant::grad, "pair_hermite_coefs_grad", starts, block_a, block_b,
                      centre_a, centre_b);
}
void pair_hermite_coefs_magnetic(prim_pair_record* const* starts, const basis_atom_block& block_a,
                                 const basis_atom_block& block_b, const double centre_a[3],
                                 const double centre_b[3]) {
  fill_by_contraction(pair_variant::magnetic, "pair_hermite_coefs_magnetic", starts, block_a,
                      block_b, centre_a, centre_b);
}

// Stringizing the name lets a fatal order message show the public function that was called.
#define MOLVANE_SHELL_FILLER(name, variant, sets)                                                  \
  void name(prim_pair_record* list, const basis_atom_block& block_a,                               \
            const basis_atom_block& block_b, const double centre_a[3], const double centre_b[3],   \
            int count, int la, int lb) {                                                           \
    fill_shell(variant, #name, sets, list, block_a, block_b, centre_a, centre_b, count, la, lb);   \
  }
// The last argument is the number of coefficient sets searched for the largest coefficient: one
// where only the product is expanded, two for ls, four for the four-component variants. It affects
// only the split between vectors and K, not their product.
MOLVANE_SHELL_FILLER(pair_hermite_coefs_shell, pair_variant::values, 1)
MOLVANE_SHELL_FILLER(pair_hermite_coefs_shell_grad, pair_variant::grad, 1)
MOLVANE_SHELL_FILLER(pair_hermite_coefs_shell_ls, pair_variant::ls, 2)
MOLVANE_SHELL_FILLER(pair_hermite_coefs_shell_ls_grad, pair_variant::ls_grad, 2)
MOLVANE_SHELL_FILLER(pair_hermite_coefs_shell_4c, pair_variant::c4, 4)
MOLVANE_SHELL_FILLER(pair_hermite_coefs_shell_4c_grad, pair_variant::c4_grad, 4)
#undef MOLVANE_SHELL_FILLER

#define MOLVANE_LISTS_FILLER(name, variant, sets)                                                  \
  void name(prim_pair_record* const* lists, const int* counts, const basis_atom_block& block_a,    \
            const basis_atom_block& block_b, const double centre_a[3], const double centre_b[3]) { \
    fill_lists(variant, #name, sets, lists, counts, block_a, block_b, centre_a, centre_b);         \
  }
MOLVANE_LISTS_FILLER(pair_hermite_coefs_lists, pair_variant::values, 1)
MOLVANE_LISTS_FILLER(pair_hermite_coefs_lists_grad, pair_variant::grad, 1)
MOLVANE_LISTS_FILLER(pair_hermite_coefs_lists_magnetic, pair_variant::magnetic, 1)
MOLVANE_LISTS_FILLER(pair_hermite_coefs_lists_ls, pair_variant::ls, 2)
MOLVANE_LISTS_FILLER(pair_hermite_coefs_lists_ls_grad, pair_variant::ls_grad, 2)
#undef MOLVANE_LISTS_FILLER

} // namespace molvane
