/*
 * Moves batches of excitation vectors between the occupied-virtual space and basis functions. A
 * caller loads its spin blocks, turns vectors into densities with cis_densities, has two-electron
 * matrices built from them and folds these back with cis_products, which also adds the
 * orbital-energy gaps. Node 0 holds the numbers; the other processes carry empty buffers and the
 * block dimensions, which they need to enter the same sequence of mat_mult calls.
 */
#include "correlation/cis/cis_blocks.h"

#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/orbital_gaps.h"

#include <algorithm>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Node 0: block b of vectors first .. first+count-1 gathered as nv x (count no) column-major.
std::vector<double> gather(const cis_block& b, std::string_view vectors, i64 l, int first,
                           int count) {
  std::vector<double> x(mp_master() ? count * b.size() : 0);
  if (!mp_master()) return x;
  // Vectors lie l doubles apart and the block starts at b.offset in each: l = 20, offset = 12,
  // first = 2 and j = 0 read from double 52. The copies are placed without gaps so that they can
  // be multiplied as one matrix.
  for (int j = 0; j < count; ++j)
    dic_read(vectors, 8 * ((first + j) * l + b.offset), x.data() + j * b.size(), 8 * b.size());
  return x;
}

} // namespace

cis_block cis_load_block(std::string_view c_occ, std::string_view e_occ, std::string_view c_virt,
                         std::string_view e_virt, int n, int no, int nocc_virt, i64 offset) {
  cis_block b;
  b.no = no;
  // nocc_virt counts the occupied orbitals of the spin that supplies the virtuals and may differ
  // from no: n = 10, no = 6, nocc_virt = 4 gives 6 virtuals, read from orbital 4 on.
  b.nv = n - nocc_virt;
  b.offset = offset;
  if (!mp_master()) return b;
  b.c_occ.resize(i64{n} * no);
  b.e_occ.resize(no);
  b.c_virt.resize(i64{n} * b.nv);
  b.e_virt.resize(b.nv);
  dic_read(c_occ, 0, b.c_occ.data(), 8 * i64{n} * no);
  dic_read(e_occ, 0, b.e_occ.data(), 8 * i64{no});
  dic_read(c_virt, 8 * i64{n} * nocc_virt, b.c_virt.data(), 8 * i64{n} * b.nv);
  dic_read(e_virt, 8 * i64{nocc_virt}, b.e_virt.data(), 8 * i64{b.nv});
  return b;
}

void cis_densities(std::span<const cis_block> blocks, std::span<const std::string_view> out,
                   std::string_view vectors, i64 l, int n, int first, int count, bool symmetric) {
  const bool master = mp_master();
  const i64 slot = symmetric ? packed_size(n) : i64{n} * n;
  for (std::size_t s = 0; s < blocks.size(); ++s) {
    const cis_block& b = blocks[s];
    // The zero fill lets a block without excitations still write a zero density, so its slots keep
    // nothing from an earlier batch.
    std::vector<double> d(master ? count * slot : 0);
    if (b.size() > 0) {
      const std::vector<double> x = gather(b, vectors, l, first, count);
      // T = C_virt X for every vector at once (n x count no).
      std::vector<double> t(master ? count * i64{n} * b.no : 0);
      mat_mult(b.c_virt.data(), x.data(), t.data(), n, b.nv, count * b.no, mode_dense, mode_dense,
               mode_dense, 1.0, 0.0);
      const double* co = master ? b.c_occ.data() : nullptr;
      for (int j = 0; j < count; ++j) {
        const double* tj = master ? t.data() + j * i64{n} * b.no : nullptr;
        double* dj = master ? d.data() + j * slot : nullptr;
        if (symmetric) {
          // The first product overwrites the slot and the second adds its transpose. Neither is
          // symmetric alone; the packed triangle represents their sum.
          mat_mult(tj, co, dj, n, b.no, n, mode_dense, mode_transposed, mode_packed, 1.0, 0.0);
          mat_mult(co, tj, dj, n, b.no, n, mode_dense, mode_transposed, mode_packed, 1.0, 1.0);
        } else {
          // Column-major C_occ T^T = D^T: D with (r, c) at r n + c.
          mat_mult(co, tj, dj, n, b.no, n, mode_dense, mode_transposed, mode_dense, 1.0, 0.0);
        }
      }
    }
    // Slots count from 0 within the batch, whatever first is, so each call overwrites the previous
    // batch.
    if (master) dic_write(out[s], 0, d.data(), 8 * count * slot);
  }
}

void cis_products(std::span<const cis_block> blocks, std::span<const std::string_view> fock,
                  bool packed, std::string_view vectors, std::string_view products, i64 l, int n,
                  int first, int count) {
  const bool master = mp_master();
  const i64 slot = packed ? packed_size(n) : i64{n} * n;
  // Whole vectors are written at the end, so a stretch that no block covers becomes zero. The
  // alpha and beta blocks must therefore come in one call; a second call for beta would erase the
  // alpha products.
  std::vector<double> p(master ? count * l : 0);
  for (std::size_t s = 0; s < blocks.size(); ++s) {
    const cis_block& b = blocks[s];
    if (b.size() == 0) continue;
    std::vector<double> g(master ? count * slot : 0), gc(master ? count * i64{n} * b.no : 0),
        sigma(master ? count * b.size() : 0);
    if (master) dic_read(fock[s], 0, g.data(), 8 * count * slot);
    // G_j C_occ for every vector (a dense G is stored by rows: its transpose column-major), then
    // C_virt^T [G_1 C_occ ...] at once.
    for (int j = 0; j < count; ++j)
      mat_mult(master ? g.data() + j * slot : nullptr, b.c_occ.data(),
               master ? gc.data() + j * i64{n} * b.no : nullptr, n, n, b.no,
               packed ? mode_packed : mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
    mat_mult(b.c_virt.data(), gc.data(), sigma.data(), b.nv, n, count * b.no, mode_transposed,
             mode_dense, mode_dense, 1.0, 0.0);
    if (!master) continue;
    const std::vector<double> x = gather(b, vectors, l, first, count);
    for (int j = 0; j < count; ++j) {
      double* out = sigma.data() + j * b.size();
      // The gap term is added to sigma, so it has to follow the multiplication above, whose factor
      // 0.0 overwrites.
      gap_mult(out, x.data() + j * b.size(), b.e_occ.data(), b.e_virt.data(), b.no, b.nv);
      vec_copy(p.data() + j * l + b.offset, out, b.size());
    }
  }
  if (master) dic_write(products, 8 * first * l, p.data(), 8 * count * l);
}

namespace {

constexpr std::string_view main_timer = "CI-Singles";
constexpr std::string_view timers[] = {"Integral Transformation", "Fock Matrix", "Matrix Multiply",
                                       main_timer};

} // namespace

void cis_timers_start() {
  for (std::string_view name : timers) timer(name, '0');
  // The loop above resets this timer too, so it is started afterwards.
  timer(main_timer, '-');
}

void cis_timers_finish() {
  // Stopped before the reports so that the last interval is in the total.
  timer(main_timer, '+');
  for (std::string_view name : timers) timer(name, 'r');
}

void cis_print_iteration(int iteration, int subspace, std::span<const double> energies,
                         std::span<const double> residuals) {
  const double time = timer(main_timer, 't');
  if (!mp_master()) return;
  // An empty list has no largest element to dereference, so rmax is then 0.
  const double rmax =
      residuals.empty() ? 0.0 : *std::max_element(residuals.begin(), residuals.end());
  std::printf(" iteration %2d: subspace = %3d, rmax = %7.1e, time = %6.1lf\n", iteration, subspace,
              rmax, time);
  if (!energies.empty()) {
    std::printf(" E:");
    for (double e : energies) std::printf("%8.5lf", e);
    std::printf("\n");
  }
  std::printf(" r:");
  for (double r : residuals) std::printf(" %6.0e ", r);
  std::printf("\n");
  std::fflush(stdout);
}

} // namespace molvane
