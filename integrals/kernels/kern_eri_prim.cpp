#include "integrals/kernels/kern_eri_prim.h"

#include "integrals/kernels/eri_core.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/spinor.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

// One pool block: Boys values, cube, panel, then `extra` doubles.
struct quartet_work {
  mem_array<double> mem;
  double *boys, *cube, *panel, *rest;
  explicit quartet_work(i64 extra) : mem(eri_boys_room + eri_cube_room + eri_panel_room + extra) {
    boys = mem.data();
    cube = boys + eri_boys_room;
    panel = cube + eri_cube_room;
    rest = panel + eri_panel_room;
  }
};

// Blocks of I(bra vector vb, ket vector vk), vb, vk < m, of records with S = m vectors per pair:
// blocks[m vk + vb][i n_bra + j]. The side with fewer accumulator doubles accumulates.
int values_m(double* const* blocks, const prim_pair_record& bra, const prim_pair_record& ket,
             int n_bra, int n_ket, int m, double threshold) {
  double rho;
  if (threshold >= std::fabs(eri_pref(bra, ket, &rho))) return 1;
  const int o = packed_count(bra.L), h = packed_count(ket.L);
  const int rb = m * n_bra, rk = m * n_ket;
  const bool ket_side = i64{o} * n_ket > i64{h} * n_bra;
  const int acc_n = ket_side ? h : o, src_n = ket_side ? o : h;
  const int acc_rows = ket_side ? rb : rk, other_rows = ket_side ? rk : rb;
  const int lda = acc_n, ldp = other_rows;
  const i64 acc_size = i64{acc_rows} * lda, tr_size = i64{acc_n} * ldp;
  quartet_work w(acc_size + tr_size + i64{acc_rows} * ldp);
  double* acc = w.rest;
  double* tr = acc + acc_size;
  double* prod = tr + tr_size;
  eri_cube(w.boys, w.cube, bra, ket, bra.L + ket.L, -1.0, 1.0);
  const prim_pair_record& src = ket_side ? bra : ket;
  const prim_pair_record& other = ket_side ? ket : bra;
  std::fill(acc, acc + acc_size, 0.0);
  eri_contract(acc, lda, src.herm, src_n, acc_rows, w.cube, src_n, acc_n, !ket_side, w.panel);
  // tr[c][r] = other side's vector r, component c.
  for (int c = 0; c < acc_n; ++c) {
    double* t = tr + i64{c} * ldp;
    for (int r = 0; r < other_rows; ++r) t[r] = other.herm[i64{r} * acc_n + c];
  }
  std::fill(prod, prod + i64{acc_rows} * ldp, 0.0);
  eri_gemm(prod, ldp, acc, lda, tr, ldp, acc_rows, ldp, acc_n);
  for (int vk = 0; vk < m; ++vk)
    for (int vb = 0; vb < m; ++vb) {
      double* out = blocks[m * vk + vb];
      for (int i = 0; i < n_ket; ++i)
        for (int j = 0; j < n_bra; ++j)
          out[i64{i} * n_bra + j] = ket_side ? prod[i64{j * m + vb} * ldp + i * m + vk]
                                             : prod[i64{i * m + vk} * ldp + j * m + vb];
    }
  return 0;
}

// Copies vectors 0..m-1 of every pair (S per pair, n doubles each), each cut to its first `keep`
// components, into rows (pair, v) of dst.
void gather_rows(double* dst, const double* herm, int pairs, int S, int m, int n, int keep) {
  for (int p = 0; p < pairs; ++p)
    for (int v = 0; v < m; ++v)
      std::copy_n(herm + (i64{p} * S + v) * n, keep, dst + (i64{p} * m + v) * keep);
}

// One half of a derivative kernel. The source side (s) contributes vectors 0..m-1 read to order
// Ls - 1, the accumulating side (a) its derivative vectors; E[va + m vs] is the density as an
// (s pairs x a pairs) matrix for (a-side vector va, s-side vector vs). Adds to grad[0..5].
struct half_side {
  const prim_pair_record* rec;
  int pairs;
  int n;  // n(L)
  int n1; // n(L - 1)
};

void grad_half(double* grad, const double* const* E, const half_side& a, const half_side& s, int S,
               int m, bool sign_rows, const double* cube, double* panel, double* work) {
  const int rs = m * s.pairs;
  double* src = work;
  double* acc = src + i64{rs} * s.n1;
  double* y = acc + i64{rs} * a.n;
  gather_rows(src, s.rec->herm, s.pairs, S, m, s.n, s.n1);
  std::fill(acc, acc + i64{rs} * a.n, 0.0);
  eri_contract(acc, a.n, src, s.n1, rs, cube, s.n1, a.n, sign_rows, panel);
  for (int vs = 0; vs < m; ++vs)
    for (int va = 0; va < m; ++va) {
      const double* D = E[va + m * vs];
      for (int k = 0; k < 6; ++k) {
        std::fill(y, y + i64{s.pairs} * a.n, 0.0);
        eri_gemm(y, a.n, D, a.pairs, a.rec->herm + i64{m + 6 * va + k} * a.n, i64{S} * a.n, s.pairs,
                 a.n, a.pairs);
        double g = 0;
        for (int p = 0; p < s.pairs; ++p)
          g += eri_dot(acc + (i64{p} * m + vs) * a.n, y + i64{p} * a.n, a.n);
        grad[k] += g;
      }
    }
}

// Both halves; densities D[vb + m vk] in the output layout. False when screened out.
bool grad_m(double* grad, const double* const* D, const prim_pair_record& bra,
            const prim_pair_record& ket, int n_bra, int n_ket, int S, int m, double threshold) {
  double rho;
  if (threshold >= std::fabs(eri_pref(bra, ket, &rho))) return false;
  const half_side b{&bra, n_bra, packed_count(bra.L), packed_count(bra.L - 1)};
  const half_side k{&ket, n_ket, packed_count(ket.L), packed_count(ket.L - 1)};
  const i64 half = i64{m} * std::max(n_bra, n_ket) * (std::max(b.n, k.n) * 2) +
                   i64{std::max(n_bra, n_ket)} * std::max(b.n, k.n);
  const i64 dens = i64{m} * m * n_bra * n_ket;
  quartet_work w(half + dens);
  eri_cube(w.boys, w.cube, bra, ket, bra.L + ket.L - 1, -1.0, 1.0);
  // Bra half: the ket's vectors meet the cube; the density as (ket pairs x bra pairs).
  grad_half(grad, D, b, k, S, m, true, w.cube, w.panel, w.rest);
  // Ket half: the bra's vectors meet the cube; transposed densities, indexed [vk + m vb].
  double* t = w.rest + half;
  const double* Et[25];
  for (int vb = 0; vb < m; ++vb)
    for (int vk = 0; vk < m; ++vk) {
      double* x = t + i64{vk + m * vb} * n_bra * n_ket;
      eri_transpose(x, D[vb + m * vk], n_bra, n_ket, n_bra);
      Et[vk + m * vb] = x;
    }
  grad_half(grad + 6, Et, k, b, S, m, false, w.cube, w.panel, w.rest);
  return true;
}

} // namespace

int kern_eri_prim_quartet(double* out, const prim_pair_record& bra, const prim_pair_record& ket,
                          int n_bra, int n_ket, double threshold) {
  double* const blocks[1] = {out};
  return values_m(blocks, bra, ket, n_bra, n_ket, 1, threshold);
}

int kern_eri_prim_quartet_ls(double* out0, double* out1, double* out2, double* out3,
                             const prim_pair_record& bra, const prim_pair_record& ket, int n_bra,
                             int n_ket, double threshold) {
  double* const blocks[4] = {out0, out1, out2, out3};
  return values_m(blocks, bra, ket, n_bra, n_ket, 2, threshold);
}

int kern_eri_prim_quartet_5x5(double* const out[25], const prim_pair_record& bra,
                              const prim_pair_record& ket, int n_bra, int n_ket, double threshold) {
  return values_m(out, bra, ket, n_bra, n_ket, 5, threshold);
}

int kern_eri_prim_quartet_magnetic(double* out, const prim_pair_record& bra,
                                   const prim_pair_record& ket, int n_bra, int n_ket,
                                   double threshold) {
  double rho;
  if (threshold >= std::fabs(eri_pref(bra, ket, &rho))) return 1;
  const int o = packed_count(bra.L), h = packed_count(ket.L);
  quartet_work w(i64{n_ket} * o + i64{n_bra} * h);
  double* acc_b = w.rest;
  double* acc_k = acc_b + i64{n_ket} * o;
  eri_cube(w.boys, w.cube, bra, ket, bra.L + ket.L, -1.0, 1.0);
  std::fill(acc_b, acc_b + i64{n_ket} * o + i64{n_bra} * h, 0.0);
  eri_contract(acc_b, o, ket.herm, 4 * i64{h}, n_ket, w.cube, h, o, true, w.panel);
  eri_contract(acc_k, h, bra.herm, 4 * i64{o}, n_bra, w.cube, o, h, false, w.panel);
  const i64 F = i64{n_bra} * n_ket;
  for (int v = 1; v <= 3; ++v)
    for (int i = 0; i < n_ket; ++i)
      for (int j = 0; j < n_bra; ++j) {
        out[(v - 1) * F + i64{i} * n_bra + j] =
            eri_dot(acc_b + i64{i} * o, bra.herm + (i64{j} * 4 + v) * o, o);
        out[(v + 2) * F + i64{i} * n_bra + j] =
            eri_dot(acc_k + i64{j} * h, ket.herm + (i64{i} * 4 + v) * h, h);
      }
  return 0;
}

void kern_eri_prim_quartet_grad(double* gradient, const double* density,
                                const prim_pair_record& bra, const prim_pair_record& ket, int n_bra,
                                int n_ket, double threshold) {
  const double* const D[1] = {density};
  grad_m(gradient, D, bra, ket, n_bra, n_ket, 7, 1, threshold);
}

void kern_eri_prim_quartet_ls_grad(double* gradient, const double* const density[4],
                                   const prim_pair_record& bra, const prim_pair_record& ket,
                                   int n_bra, int n_ket, double threshold) {
  grad_m(gradient, density, bra, ket, n_bra, n_ket, 14, 2, threshold);
}

int kern_eri_prim_quartet_5x5_grad(double* gradient, const double* const density[25],
                                   const prim_pair_record& bra, const prim_pair_record& ket,
                                   int n_bra, int n_ket, double threshold) {
  return grad_m(gradient, density, bra, ket, n_bra, n_ket, 35, 5, threshold) ? 0 : 1;
}

namespace {

// The 16 real blocks of each spinor block among the 25 (block 5 w + v of bra vector v, ket
// vector w): ket group g, bra component h; -1 for absent.
void spinor_groups(int which, int idx[16]) {
  for (int i = 0; i < 16; ++i) idx[i] = -1;
  switch (which) {
  case 0:
    idx[0] = 0;
    break; // LL|LL
  case 1:
    for (int h = 0; h < 4; ++h) idx[h] = 1 + h;
    break; // SS|LL
  case 2:
    for (int g = 0; g < 4; ++g) idx[4 * g] = 5 * (g + 1);
    break; // LL|SS
  default:
    for (int g = 0; g < 4; ++g)
      for (int h = 0; h < 4; ++h) idx[4 * g + h] = 5 * (g + 1) + 1 + h; // SS|SS
  }
}

} // namespace

int kern_eri_prim_quartet_4c(std::complex<double>* const out[4], const prim_pair_record& bra,
                             const prim_pair_record& ket, int la, int lb, int lc, int ld,
                             double threshold) {
  const int n_bra = (2 * la + 1) * (2 * lb + 1), n_ket = (2 * lc + 1) * (2 * ld + 1);
  const i64 F = i64{n_bra} * n_ket;
  mem_array<double> real(25 * F);
  double* blocks[25];
  for (int b = 0; b < 25; ++b) blocks[b] = real.data() + b * F;
  if (kern_eri_prim_quartet_5x5(blocks, bra, ket, n_bra, n_ket, threshold)) return 1;
  for (int which = 0; which < 4; ++which) {
    int idx[16];
    spinor_groups(which, idx);
    const double* in[16];
    for (int i = 0; i < 16; ++i) in[i] = idx[i] < 0 ? nullptr : blocks[idx[i]];
    spinor_quartet_transform(out[which], in, la, lb, lc, ld);
  }
  return 0;
}

void kern_eri_prim_quartet_4c_grad(double* gradient, const std::complex<double>* const density[4],
                                   const prim_pair_record& bra, const prim_pair_record& ket, int la,
                                   int lb, int lc, int ld, double threshold) {
  double rho;
  if (threshold >= std::fabs(eri_pref(bra, ket, &rho))) return;
  const int n_bra = (2 * la + 1) * (2 * lb + 1), n_ket = (2 * lc + 1) * (2 * ld + 1);
  const i64 F = i64{n_bra} * n_ket;
  mem_array<double> real(25 * F);
  double* blocks[25];
  for (int b = 0; b < 25; ++b) blocks[b] = real.data() + b * F;
  for (int which = 0; which < 4; ++which) {
    int idx[16];
    spinor_groups(which, idx);
    double* outs[16];
    for (int i = 0; i < 16; ++i) outs[i] = idx[i] < 0 ? nullptr : blocks[idx[i]];
    spinor_quartet_transform_adjoint(density[which], outs, la, lb, lc, ld);
  }
  const double* const* D = blocks;
  kern_eri_prim_quartet_5x5_grad(gradient, D, bra, ket, n_bra, n_ket, threshold);
}

} // namespace molvane
