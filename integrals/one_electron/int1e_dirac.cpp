/*
 * Builds matrices over two-component spinor functions, and their gradients, from real overlap and
 * kinetic blocks. For each primitive pair dirac_kernel has the real blocks built, transforms them
 * into j-, j+ sub-blocks and adds these, weighted by contraction coefficients, into atom-pair
 * blocks. The drivers walk the atom pairs on the master node, combine the kernel's blocks in a
 * scratch object, and store the result in a packed matrix or contract it with a density. The
 * scratch holds one pair at a time, so each result must be used before the next kernel call.
 */
#include "integrals/one_electron/int1e_dirac.h"

#include "chem/basis.h"
#include "integrals/one_electron/int1e_blocks.h"
#include "integrals/one_electron/int1e_pair_walk.h"
#include "integrals/one_electron/int1e_rel.h"
#include "integrals/one_electron/pair_frame.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdint>

namespace molvane {
namespace {

using int1e_walk::block_size;
using int1e_walk::powers;
using int1e_walk::tables;

constexpr const char* timer_integrals = "One-Electron Integrals";
constexpr const char* timer_gradient = "One-Electron Gradient";

// One output of a kernel: the real block it takes (0 overlap type, 1 kinetic type) with its
// factor, and the coefficient sets (0-based) of the row atom and of the column atom for j- and
// j+.
struct dirac_output {
  cdouble* out;
  int block;
  double factor;
  int set_a[2];
  int set_b[2];
};

// Entry 0 is the j- set and entry 1 the j+ set, so an atom's four sets run large j-, small j-,
// large j+, small j+.
constexpr int large[2] = {0, 2};
constexpr int small[2] = {1, 3};

// Spinor sub-blocks of one real block: (j-, j-), (j+, j-), (j-, j+), (j+, j+), each at most
// (2l + 2)^2 elements.
constexpr int spinor_part = 20 * 20;
// For l = 9 the largest sub-block has 20 x 20 = 400 elements, so one component takes 1600; higher
// orders would not fit.
constexpr int spinor_block = 4 * spinor_part;

// build(overlap blocks, kinetic blocks, tables, powers, LA, LB) writes ncomp real blocks each.
template <class Build>
void dirac_kernel(const dirac_output* outs, int nout, int ncomp, const int1e_walk::plan& plan,
                  const basis_atom_block& A, const basis_atom_block& B, const double* ca,
                  const double* cb, double threshold, Build&& build) {
  // Each real function gives two spinor functions, so the pair block has 2 na rows and 2 B.nf
  // columns.
  const int na = A.nf, lda = 2 * na;
  const std::int64_t nab = 4 * static_cast<std::int64_t>(na) * B.nf;
  // The walk only adds, so the outputs are zeroed here; the factor 2 counts the real and imaginary
  // double of each element.
  for (int k = 0; k < nout; ++k)
    vec_fill(reinterpret_cast<double*>(outs[k].out), 0.0, 2 * ncomp * nab);
  mem_array<double> work(2 * static_cast<std::int64_t>(ncomp) * block_size);
  double* real[2] = {work.data(), work.data() + ncomp * block_size};
  // Spinor blocks of [real block][component][sub-block].
  mem_array<cdouble> spin(2 * static_cast<std::int64_t>(ncomp) * spinor_block);
  // The sub-block runs fastest, then the component: with ncomp = 3, blk = 1, c = 2 and part = 3
  // the offset is 5 * 1600 + 3 * 400 = 9200.
  const auto sub = [&](int blk, int c, int part) {
    return spin.data() + (static_cast<std::int64_t>(blk) * ncomp + c) * spinor_block +
           part * spinor_part;
  };
  bool used[2] = {false, false};
  for (int k = 0; k < nout; ++k) used[outs[k].block] = true;
  // The first function leaves the transformed blocks in spin; the second only scales and adds
  // them, so shells sharing the same primitives need no new transform.
  int1e_walk::walk(
      plan, 4, A, B, ca, cb, threshold,
      [&](const tables& tab, const powers& pw, int la, int lb) {
        build(real[0], real[1], tab, pw, la, lb);
        const int nsph = (2 * la + 1) * (2 * lb + 1);
        for (int blk = 0; blk < 2; ++blk) {
          if (!used[blk]) continue;
          for (int c = 0; c < ncomp; ++c)
            spinor_pair_transform(sub(blk, c, 0), sub(blk, c, 1), sub(blk, c, 2), sub(blk, c, 3),
                                  real[blk] + c * nsph, la, lb, 1);
        }
      },
      [&](int sa, int sb, int la, int lb, int r, int q) {
        // Within a primitive the shells run fastest in the coefficient arrays.
        const std::int64_t ia = static_cast<std::int64_t>(r) * A.nc + sa;
        const std::int64_t ib = static_cast<std::int64_t>(q) * B.nc + sb;
        const int r0 = 2 * A.shell_first[sa], c0 = 2 * B.shell_first[sb];
        // j- has 2l functions and j+ has 2l + 2, in that order: a p shell puts j- in its rows 0-1
        // and j+ in rows 2-5, six in all for three real functions.
        const int rows[2] = {2 * la, 2 * la + 2}, cols[2] = {2 * lb, 2 * lb + 2};
        const int roff[2] = {0, 2 * la}, coff[2] = {0, 2 * lb};
        for (int k = 0; k < nout; ++k) {
          const dirac_output& o = outs[k];
          for (int jb = 0; jb < 2; ++jb) {
            // An s shell has no j- functions; the row test below skips the same case for atom A.
            if (cols[jb] == 0) continue;
            const double fb = B.coef[o.set_b[jb]][ib] * o.factor;
            for (int ja = 0; ja < 2; ++ja) {
              if (rows[ja] == 0) continue;
              const double f = A.coef[o.set_a[ja]][ia] * fb;
              // Must match the order of the sub-blocks passed to spinor_pair_transform: j+ rows
              // with j- columns are part 1, the reverse part 2.
              const int part = ja + 2 * jb;
              for (int c = 0; c < ncomp; ++c)
                mat_add_block_complex(o.out + c * nab, sub(o.block, c, part), f, lda, r0 + roff[ja],
                                      c0 + coff[jb], rows[ja], cols[jb]);
            }
          }
        }
      });
}

// The value builders read plane 0 of the tables, the gradient builders plane 1 too. Each plan must
// stay with its own builder; the two differ in their third and seventh entries.
const int1e_walk::plan value_plan{1, 1, 0, true, 0, 0, 0, false};
const int1e_walk::plan grad_plan{1, 1, 1, true, 0, 0, 1, false};

void build_value(double* sb, double* tb, const tables& t, const powers& p, int la, int lb) {
  int1e_blk_overlap(sb, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
  int1e_blk_kinetic(tb, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x, p.y, p.z, la, lb);
}
void build_grad(double* sb, double* tb, const tables& t, const powers& p, int la, int lb) {
  int1e_blk_overlap_grad(sb, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
  int1e_blk_kinetic_grad(tb, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x, p.y, p.z, la, lb);
}
// The kinetic kernels build the overlap block too (cheap beside the kinetic one); only the
// blocks an output uses are transformed.

void metric_kernel(int ncomp, const double* ca, const double* cb, const basis_atom_block& a,
                   const basis_atom_block& b, cdouble* S, cdouble* T, double threshold) {
  // S takes the overlap block with the large sets on both atoms, T half the kinetic block with the
  // small sets.
  const dirac_output outs[2] = {{S, 0, 1.0, {large[0], large[1]}, {large[0], large[1]}},
                                {T, 1, 0.5, {small[0], small[1]}, {small[0], small[1]}}};
  if (ncomp == 1)
    dirac_kernel(outs, 2, 1, value_plan, a, b, ca, cb, threshold, build_value);
  else
    dirac_kernel(outs, 2, 3, grad_plan, a, b, ca, cb, threshold, build_grad);
}

void kinetic_kernel(int ncomp, const double* ca, const double* cb, const basis_atom_block& a,
                    const basis_atom_block& b, cdouble* LS, cdouble* SL, cdouble* SS,
                    double threshold) {
  // All three outputs draw on the kinetic block, so one transform serves them and only the
  // coefficient sets differ.
  const dirac_output outs[3] = {{LS, 1, 1.0, {large[0], large[1]}, {small[0], small[1]}},
                                {SL, 1, 1.0, {small[0], small[1]}, {large[0], large[1]}},
                                {SS, 1, 1.0, {small[0], small[1]}, {small[0], small[1]}}};
  if (ncomp == 1)
    dirac_kernel(outs, 3, 1, value_plan, a, b, ca, cb, threshold, build_value);
  else
    dirac_kernel(outs, 3, 3, grad_plan, a, b, ca, cb, threshold, build_grad);
}

} // namespace

void int1e_kern_dirac_metric(const double* ca, const double* cb, const basis_atom_block& a,
                             const basis_atom_block& b, cdouble* S, cdouble* T, double threshold) {
  metric_kernel(1, ca, cb, a, b, S, T, threshold);
}

void int1e_kern_dirac_kinetic(const double* ca, const double* cb, const basis_atom_block& a,
                              const basis_atom_block& b, cdouble* LS, cdouble* SL, cdouble* SS,
                              double threshold) {
  kinetic_kernel(1, ca, cb, a, b, LS, SL, SS, threshold);
}

// S and T each need room for 12 a.nf b.nf complex elements: the x, y and z derivatives with
// respect to the centre of a, one after another.
void int1e_kern_dirac_metric_grad(const double* ca, const double* cb, const basis_atom_block& a,
                                  const basis_atom_block& b, cdouble* S, cdouble* T,
                                  double threshold) {
  metric_kernel(3, ca, cb, a, b, S, T, threshold);
}

void int1e_kern_dirac_kinetic_grad(const double* ca, const double* cb, const basis_atom_block& a,
                                   const basis_atom_block& b, cdouble* LS, cdouble* SL, cdouble* SS,
                                   double threshold) {
  kinetic_kernel(3, ca, cb, a, b, LS, SL, SS, threshold);
}

// ---- Drivers ---------------------------------------------------------------------------------

namespace {

// Three complex spinor-pair blocks of ncomp components of the largest atom pair, and a density
// block.
struct dirac_scratch {
  // Holds the storage that g and w point into. For nmax = 10 and ncomp = 3, size is 1200: the
  // three blocks take 3600 elements and w the last 400.
  mem_array<cdouble> work;
  std::int64_t size;
  cdouble* g[3];
  cdouble* w;
  dirac_scratch(int nmax, int ncomp)
      : work(12 * static_cast<std::int64_t>(ncomp) * nmax * nmax +
             4 * static_cast<std::int64_t>(nmax) * nmax),
        size(4 * static_cast<std::int64_t>(ncomp) * nmax * nmax) {
    for (int k = 0; k < 3; ++k) g[k] = work.data() + k * size;
    w = work.data() + 3 * size;
  }
};

// Spinor offsets and counts are twice the real ones. The final 0 stores the block into M;
// get_spinor_block passes 1 to fetch it.
void put_spinor_block(cdouble* M, cdouble* block, int n, const frame_atom& j, const frame_atom& i) {
  block_get_put_complex(M, block, 2 * n, 2 * n, mode_packed, 2 * j.first, 2 * i.first, 2 * j.n,
                        2 * i.n, 0);
}

void get_spinor_block(const cdouble* M, cdouble* block, int n, const frame_atom& j,
                      const frame_atom& i) {
  block_get_put_complex(const_cast<cdouble*>(M), block, 2 * n, 2 * n, mode_packed, 2 * j.first,
                        2 * i.first, 2 * j.n, 2 * i.n, 1);
}

// g[2] := c (g[0] + g[1]) - c^2 g[2] over m elements: the kinetic-type combination (the
// scalar-relativistic one's, -c^2 T22).
void combine_kinetic(dirac_scratch& s, std::int64_t m) {
  const double c = rel_light_speed();
  // Scaling must come before the additions, or the terms in c would be multiplied by -c^2 as well.
  vec_scale_complex(s.g[2], -c * c, 0.0, m);
  vec_axpy_complex(s.g[2], s.g[0], c, 0.0, m);
  vec_axpy_complex(s.g[2], s.g[1], c, 0.0, m);
}

// Pairs j < i: the density block (times 2) and the three derivative blocks of the pair, which
// `combined(s, m)` leaves at `result(s)`; gradient of j += Re sum conj(w) d, of i -= it.
template <class Kernel, class Result>
void dirac_gradient(const basis_record& basis, const cdouble* D, double* gradient, double threshold,
                    Kernel&& kernel, Result&& result) {
  const int n = basis.nbasis;
  dirac_scratch s(basis.max_atom_functions, 3);
  // The flag true leaves out the pairs j = i: functions on one centre move together, so their
  // integrals have no derivative.
  frame_serial_pairs(basis, true, [&](const frame_atom& j, const frame_atom& i, int ja, int ia) {
    const std::int64_t m = 4 * static_cast<std::int64_t>(j.n) * i.n;
    get_spinor_block(D, s.w, n, j, i);
    // The packed matrix holds one triangle; the mirror block of the pair adds the same real part,
    // which the doubling accounts for.
    vec_scale_complex(s.w, 2.0, 0.0, m);
    kernel(s, j, i, m);
    const cdouble* d = result(s);
    for (int e = 0; e < 3; ++e) {
      // The kernels differentiate with respect to atom j. Moving both atoms together changes
      // nothing, so atom i gets the opposite sign. The values are added to what gradient already
      // holds.
      const double g = vec_dot_complex_real(s.w, d + e * m, m);
      gradient[3 * ja + e] += g;
      gradient[3 * ia + e] -= g;
    }
  });
}

} // namespace

namespace {

// The whole packed matrix from the blocks of the pairs j <= i that `block(s, j, i, m)` leaves in
// the scratch and returns.
template <class Block> void dirac_matrix(const basis_record& basis, cdouble* out, Block&& block) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  const int n = basis.nbasis;
  dirac_scratch s(basis.max_atom_functions, 1);
  frame_serial_pairs(basis, false, [&](const frame_atom& j, const frame_atom& i, int, int) {
    // block returns a pointer into the scratch, which the next pair overwrites, so the result is
    // stored at once.
    put_spinor_block(out, block(s, j, i, 4 * static_cast<std::int64_t>(j.n) * i.n), n, j, i);
  });
}

} // namespace

void int1e_dirac_terms(const basis_record& basis, cdouble* out, double threshold) {
  dirac_matrix(
      basis, out, [&](dirac_scratch& s, const frame_atom& j, const frame_atom& i, std::int64_t m) {
        int1e_kern_dirac_metric(j.centre, i.centre, j.block, i.block, s.g[0], s.g[1], threshold);
        vec_axpy_complex(s.g[0], s.g[1], 1.0, 0.0, m);
        return s.g[0];
      });
}

// The combination c (LS + SL) - c^2 SS is formed in g[2], so that block is returned and not g[0].
void int1e_dirac_terms_b(const basis_record& basis, cdouble* out, double threshold) {
  dirac_matrix(basis, out,
               [&](dirac_scratch& s, const frame_atom& j, const frame_atom& i, std::int64_t m) {
                 int1e_kern_dirac_kinetic(j.centre, i.centre, j.block, i.block, s.g[0], s.g[1],
                                          s.g[2], threshold);
                 combine_kinetic(s, m);
                 return s.g[2];
               });
}

// Projects the matrix of int1e_dirac_terms pair by pair onto each atom's own vectors, so out has
// dimension 2 min_total and the full matrix is never formed.
void int1e_dirac_terms_guess(const basis_record& basis, cdouble* out, double threshold) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  const int nmax = basis.max_atom_functions;
  const int k_total = basis.min_total;
  dirac_scratch s(nmax, 1);
  // X = S C_i (2n_j x 2k_i) in g[1] after the metric block; Y = C_j^T X in g[2].
  frame_serial_pairs(basis, false, [&](const frame_atom& j, const frame_atom& i, int ja, int ia) {
    const int nj = 2 * j.n, ni = 2 * i.n, kj = 2 * j.block.min_count, ki = 2 * i.block.min_count;
    if (kj == 0 || ki == 0) return;
    const std::int64_t m = static_cast<std::int64_t>(nj) * ni;
    int1e_kern_dirac_metric(j.centre, i.centre, j.block, i.block, s.g[0], s.g[1], threshold);
    // T must be added before X is formed, because X overwrites g[1]. X fits there as long as ki is
    // at most 2 nmax.
    vec_axpy_complex(s.g[0], s.g[1], 1.0, 0.0, m);
    const double* Ci = i.block.vectors;
    const double* Cj = j.block.vectors;
    cdouble* X = s.g[1];
    for (int b = 0; b < ki; ++b)
      for (int r = 0; r < nj; ++r) {
        cdouble v = 0;
        for (int q = 0; q < ni; ++q)
          v += s.g[0][r + static_cast<std::int64_t>(q) * nj] * Ci[q + b * ni];
        X[r + static_cast<std::int64_t>(b) * nj] = v;
      }
    cdouble* Y = s.g[2];
    for (int b = 0; b < ki; ++b)
      for (int a = 0; a < kj; ++a) {
        cdouble v = 0;
        // The vectors are real, so the plain transpose needs no conjugation. Going through X
        // avoids repeating the sum over q for each a.
        for (int r = 0; r < nj; ++r) v += Cj[r + a * nj] * X[r + static_cast<std::int64_t>(b) * nj];
        Y[a + static_cast<std::int64_t>(b) * kj] = v;
      }
    // Places Y by the offsets of the reduced basis, doubled for the spinor functions.
    block_get_put_complex(out, Y, 2 * k_total, 2 * k_total, mode_packed, 2 * basis.min_offset[ja],
                          2 * basis.min_offset[ia], kj, ki, 0);
  });
}

void int1e_dirac_gradient(const basis_record& basis, const cdouble* W, double* gradient,
                          double threshold) {
  timed_step timer(timer_gradient);
  if (!mp_master()) return;
  dirac_gradient(
      basis, W, gradient, threshold,
      [&](dirac_scratch& s, const frame_atom& j, const frame_atom& i, std::int64_t m) {
        int1e_kern_dirac_metric_grad(j.centre, i.centre, j.block, i.block, s.g[0], s.g[1],
                                     threshold);
        // The count 3 * m covers the x, y and z blocks; m alone would leave T out of y and z.
        vec_axpy_complex(s.g[0], s.g[1], 1.0, 0.0, 3 * m);
      },
      [](const dirac_scratch& s) { return s.g[0]; });
}

void int1e_dirac_gradient_b(const basis_record& basis, const cdouble* D, double* gradient,
                            double threshold) {
  timed_step timer(timer_gradient);
  if (!mp_master()) return;
  dirac_gradient(
      basis, D, gradient, threshold,
      [&](dirac_scratch& s, const frame_atom& j, const frame_atom& i, std::int64_t m) {
        int1e_kern_dirac_kinetic_grad(j.centre, i.centre, j.block, i.block, s.g[0], s.g[1], s.g[2],
                                      threshold);
        // c does not depend on the atom positions, so the derivative blocks combine by the same
        // formula as the values.
        combine_kinetic(s, 3 * m);
      },
      [](const dirac_scratch& s) { return s.g[2]; });
}

} // namespace molvane
