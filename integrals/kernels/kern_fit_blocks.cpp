/*
 * Computes Coulomb blocks between fitting functions (two-centre) and between fitting functions and
 * orbital pairs (three-index), with centre derivatives and density-weighted derivatives by
 * exponent and coefficient. In the shared walks metric_run and rihf_run, each outer record first
 * batches Boys values for its weighted partners, then expands each into a Hermite cube and
 * contracts sparse vector entries into per-shell accumulators; a callback applies the remaining
 * coefficients. Both walks check the orders before sizing their buffers. kern_ri3c_hermite_rihf_c
 * works the other way round: it folds the density into the pair vectors first, because its results
 * stay separate for each fitting primitive.
 */
#include "integrals/kernels/kern_fit_blocks.h"

#include "chem/basis.h"
#include "integrals/kernels/boys.h"
#include "integrals/kernels/eri_core.h"
#include "integrals/kernels/hermite_cube.h"
#include "integrals/kernels/kern_limits.h"
#include "integrals/kernels/packed_order.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr double two_pi_5_2 = 34.98683665524972; // 2 pi^(5/2)
constexpr int lmax_room = kern_max_shell_l + 1;
constexpr int batch_room = eri_boys_room + 4; // Boys values, PQ, the record's index

// Rounds up to a multiple of four, so 10 becomes 12 and 12 stays 12; used for the row stride of
// the Hermite accumulators.
int pad4(int n) {
  return (n + 3) & ~3;
}

// The vectors of one primitive of a fitting or orbital block: their count and where those of
// angular momentum l start.
struct prim_vectors {
  int L, lowest, count;
  int offset(int l) const { return lowest == 0 ? l * l : 0; }
};

// A lowest l of 0 means that all l up to L are present: L = 2 gives 9 vectors, with those of l = 2
// starting at 4, after the 1 + 3 of lower l. Otherwise only the 2L + 1 vectors of L are counted
// and offset is 0, so a nonzero lowest l has to equal L.
prim_vectors vectors_of(const basis_atom_block& b, int q) {
  const int L = b.max_l[q], lo = b.min_l[q];
  return {L, lo, lo == 0 ? (L + 1) * (L + 1) : 2 * L + 1};
}

// The nonzero entries of the vectors of each l of every primitive of a block (records `list`):
// those of (q, l) from start[q lmax_room + l] to the next entry, their vector index counted from
// the first vector of l.
struct block_entries {
  std::vector<eri_entry> e;
  std::vector<int> start;
  const eri_entry* of(int q, int l) const { return e.data() + start[i64{q} * lmax_room + l]; }
  int count(int q, int l) const {
    return start[i64{q} * lmax_room + l + 1] - start[i64{q} * lmax_room + l];
  }
};

// Expects one record per primitive, list[q] belonging to primitive q of b. The entry array is
// sized for fully dense vectors, which bounds whatever eri_entries writes.
block_entries entries_of(const prim_pair_record* list, const basis_atom_block& b) {
  block_entries out;
  i64 room = 0;
  for (int q = 0; q < b.na; ++q) room += i64{vectors_of(b, q).count} * packed_count(list[q].L);
  out.e.resize(std::max<i64>(room, 1));
  out.start.assign(i64{b.na} * lmax_room + 1, 0);
  int next = 0;
  for (int q = 0; q < b.na; ++q) {
    const prim_vectors pv = vectors_of(b, q);
    const int n = packed_count(list[q].L);
    for (int l = 0; l < lmax_room; ++l) {
      // Written for every l, including those the primitive lacks, so that their count comes out as
      // zero and the difference of neighbouring starts stays valid.
      out.start[i64{q} * lmax_room + l] = next;
      if (l >= pv.lowest && l <= pv.L)
        next += eri_entries(out.e.data() + next, list[q].herm + i64{pv.offset(l)} * n, 2 * l + 1,
                            list[q].L);
    }
  }
  out.start[i64{b.na} * lmax_room] = next;
  return out;
}

// Boys values into e (and PQ, the index after them) for one primitive pair, seeded with
// factor sqrt(rho).
void boys_fill(double* e, const double pq_in[3], double rho, double factor, int order, int index) {
  // The separation and the index travel behind the Boys values in the same slot, so a batch can
  // skip primitives and still find its record. The index is stored as a double, which holds any
  // int exactly, and is cast back by the walks.
  double* pq = e + eri_boys_room;
  pq[0] = pq_in[0], pq[1] = pq_in[1], pq[2] = pq_in[2], pq[3] = index;
  boys_values(e, rho * (pq[0] * pq[0] + pq[1] * pq[1] + pq[2] * pq[2]), -2 * rho,
              factor * std::sqrt(rho), order);
}

// One accumulated quantity: the sum of the cube shifted by each of its offsets.
struct quantity {
  int n;
  // Added to a cube key, an offset raises the Hermite order along the axes, whose strides are 1,
  // 41 and 1681 = 41 * 41. So 42 = 1 + 41 is a mixed second derivative, while 2, 82 and 3362
  // summed give the Laplacian.
  int off[3];
};

void check_block(const char* who, const prim_pair_record* list, const basis_atom_block& b,
                 int* top) {
  kern_check_shell_l(who, b);
  *top = kern_check_list_l(who, list, b.na);
}

// The single shell of nonzero set-1 weight of every primitive (-1 none, -2 several).
std::vector<int> singles_of(const basis_atom_block& b) {
  // Weights (0, 0.3, 0) give 1 and (0.2, 0.3, 0) give -2. A single shell lets the walks put its
  // coefficient into the Boys seed and accumulate in place, without a temporary and a scaled add.
  std::vector<int> single(std::max(b.na, 1), -1);
  for (int q = 0; q < b.na; ++q)
    for (int t = 0; t < b.nc; ++t)
      if (b.coef[0][i64{q} * b.nc + t] != 0.0) single[q] = single[q] == -1 ? t : -2;
  return single;
}

// ---- Two-centre blocks ----------------------------------------------------------------------

struct metric_kind {
  const char* who;
  // Must cover the highest order any offset adds, since the cube is filled only to the sum of the
  // record orders plus d.
  int d;  // extra cube order
  int nq; // accumulated quantities
  quantity q[6];
};

constexpr metric_kind metric_values{"kern_fit_metric_block", 0, 1, {{1, {0}}}};
// One order more along each axis differentiates by P_A - P_B, which is the derivative by A's
// centre; the derivative by B's centre is its negative.
constexpr metric_kind metric_grad{
    "kern_fit_metric_block_grad", 1, 3, {{1, {1}}, {1, {41}}, {1, {1681}}}};
// The axis pairs run (1,1), (1,2), (2,2), (1,3), (2,3), (3,3), numbering the axes by rising
// stride: 1682 = 1 + 1681, for example, is the pair (1,3).
constexpr metric_kind metric_hess{
    "kern_fit_metric_block_hess",
    2,
    6,
    {{1, {2}}, {1, {42}}, {1, {82}}, {1, {1682}}, {1, {1722}}, {1, {3362}}}};
// Quantity 0 is the value and quantity 1 the Laplacian, summed in place from its three second
// derivatives; kern_fit_metric_block_dexp relies on this order.
constexpr metric_kind metric_dexp{
    "kern_fit_metric_block_dexp", 2, 2, {{1, {0}}, {3, {2, 82, 3362}}}};

// B's entries of the current primitive, all l, as vector index (among all its vectors), cube key
// and value with the sign of the component's order.
struct signed_entries {
  std::vector<int> vec, key;
  std::vector<double> value;
  int n = 0;
};

// Puts the factor (-1)^order of B's components into the values, so pair_sum needs no sign. The
// arrays of out are not grown here and must already hold the entries of the largest primitive; n
// is what marks the valid part.
void signed_of(signed_entries& out, const block_entries& be, int q, const prim_vectors& pv) {
  const std::int32_t* keys = eri_component_keys();
  const double* signs = eri_component_signs();
  out.n = 0;
  for (int l = pv.lowest; l <= pv.L; ++l) {
    const eri_entry* e = be.of(q, l);
    for (int i = 0; i < be.count(q, l); ++i) {
      out.vec[out.n] = pv.offset(l) + e[i].vec;
      out.key[out.n] = keys[e[i].comp];
      out.value[out.n] = signs[e[i].comp] * e[i].value;
      ++out.n;
    }
  }
}

// acc[vB (2l+1) + mA] += sum over A's entries (vector mA of l) and B's signed entries of
// vA sB vB (sum over the quantity's offsets of R[kA + kB + off]).
void pair_sum(double* acc, int na, const eri_entry* ea, int nea, const signed_entries& eb,
              const double* cube, const quantity& qt) {
  // B's vector index is the slow one in acc, hence the step of na per vector. The target is added
  // to, so the caller clears it; the offsets of one quantity land in the same elements.
  const std::int32_t* keys = eri_component_keys();
  for (int i = 0; i < nea; ++i) {
    const double v = ea[i].value;
    double* col = acc + ea[i].vec;
    for (int o = 0; o < qt.n; ++o) {
      const double* base = cube + keys[ea[i].comp] + qt.off[o];
      for (int j = 0; j < eb.n; ++j) col[eb.vec[j] * na] += v * (eb.value[j] * base[eb.key[j]]);
    }
  }
}

// The common walk of the two-centre kernels: for each primitive i of B (outer) the accumulators
// of every shell t of A, acc_t[c][vB][mA] (quantity c, B's vector vB, component mA), summed over
// A's primitives with their coefficients; then finish(i, acc, start, touched), shell t's
// quantity c at acc + start[t] + c nvB (2l_t+1).
template <class Finish>
void metric_run(const metric_kind& kind, const prim_pair_record* list_a,
                const prim_pair_record* list_b, const basis_atom_block& A,
                const basis_atom_block& B, Finish&& finish) {
  int top_a, top_b;
  check_block(kind.who, list_a, A, &top_a);
  check_block(kind.who, list_b, B, &top_b);
  // The extra order counts towards the limit too, because the cube of the derivative kinds is
  // larger than that of the values.
  kern_check_order(kind.who, top_a + top_b + kind.d);
  const block_entries ea = entries_of(list_a, A), eb = entries_of(list_b, B);
  const std::vector<int> single = singles_of(A);
  int nvb = 1, nb_entries = 1;
  for (int i = 0; i < B.na; ++i) {
    // The maximum over B's primitives fixes one stride for all of them, so start need not be
    // rebuilt per primitive; a smaller primitive leaves the tail of each quantity unused.
    nvb = std::max(nvb, vectors_of(B, i).count);
    nb_entries =
        std::max(nb_entries, eb.start[i64{i + 1} * lmax_room] - eb.start[i64{i} * lmax_room]);
  }
  std::vector<i64> start(A.nc + 1, 0);
  int lmax_a = 0;
  for (int t = 0; t < A.nc; ++t) {
    // With nvb = 4, a shell of l = 1 takes 12 doubles for the values and 36 for the gradient.
    start[t + 1] = start[t] + i64{kind.nq} * nvb * (2 * A.shell_l[t] + 1);
    lmax_a = std::max(lmax_a, A.shell_l[t]);
  }
  signed_entries sb;
  sb.vec.resize(nb_entries), sb.key.resize(nb_entries), sb.value.resize(nb_entries);
  std::vector<bool> touched(std::max(1, A.nc));
  const i64 tmp_size = i64{kind.nq} * nvb * (2 * lmax_a + 1);
  mem_array<double> work(i64{batch_room} * std::max(1, A.na) + eri_cube_room + start[A.nc] +
                         tmp_size);
  double* batch = work.data();
  double* cube = batch + i64{batch_room} * std::max(1, A.na);
  double* acc = cube + eri_cube_room;
  double* tmp = acc + start[A.nc];
  for (int i = 0; i < B.na; ++i) {
    const prim_pair_record& rb = list_b[i];
    bool any = false;
    // A primitive of B with no weight in any shell would be multiplied by zero in finish, so its
    // cubes are not built.
    for (int s = 0; s < B.nc; ++s) any = any || B.coef[0][i64{i} * B.nc + s] != 0.0;
    if (!any) continue;
    const prim_vectors pb = vectors_of(B, i);
    signed_of(sb, eb, i, pb);
    if (sb.n == 0) continue;
    // Boys values of every primitive of A first (independent, they overlap).
    int kept = 0;
    for (int j = 0; j < A.na; ++j) {
      if (single[j] == -1) continue;
      const prim_pair_record& ra = list_a[j];
      // The records' K is not read here. The seed 2 pi^(5/2) sqrt(rho) is what the prefactor
      // sqrt(rho) K K' / (2 pi^(5/2)) becomes when both K equal 2 pi^(5/2).
      const double rho = ra.p * rb.p / (ra.p + rb.p);
      const double pq[3] = {ra.P[0] - rb.P[0], ra.P[1] - rb.P[1], ra.P[2] - rb.P[2]};
      // For a single shell the coefficient goes in here and must not be applied again; with
      // several shells the seed stays unweighted and the coefficients follow at the scaled add
      // below.
      const double w = single[j] >= 0 ? A.coef[0][i64{j} * A.nc + single[j]] : 1.0;
      boys_fill(batch + i64{kept++} * batch_room, pq, rho, two_pi_5_2 * w, ra.L + rb.L + kind.d, j);
    }
    // The accumulators belong to one primitive of B, whose own coefficients are still missing, so
    // they restart for each one.
    vec_fill(acc, 0.0, start[A.nc]);
    std::fill(touched.begin(), touched.end(), false);
    for (int k = 0; k < kept; ++k) {
      const double* e = batch + i64{k} * batch_room;
      const int j = static_cast<int>(e[eri_boys_room + 3]);
      // The order has to match the one given to boys_fill for the same slot, as the cube is built
      // from exactly those Boys values.
      hermite_r_cube(list_a[j].L + rb.L + kind.d, e + eri_boys_room, e, cube);
      const double* w = A.coef[0] + i64{j} * A.nc;
      if (single[j] >= 0) {
        const int t = single[j], l = A.shell_l[t], na = 2 * l + 1;
        for (int c = 0; c < kind.nq; ++c)
          pair_sum(acc + start[t] + i64{c} * nvb * na, na, ea.of(j, l), ea.count(j, l), sb, cube,
                   kind.q[c]);
        touched[t] = true;
        continue;
      }
      const prim_vectors pa = vectors_of(A, j);
      for (int l = pa.lowest; l <= pa.L; ++l) {
        bool used = false;
        for (int t = 0; t < A.nc; ++t) used = used || (w[t] != 0.0 && A.shell_l[t] == l);
        if (!used) continue;
        const int na = 2 * l + 1;
        const i64 size = i64{kind.nq} * nvb * na;
        // Shells of equal l share the same contraction of this primitive, so it is done once into
        // tmp and then added to each of them with its weight. tmp has the layout of a shell's
        // accumulators, so one scaled add covers every quantity.
        vec_fill(tmp, 0.0, size);
        for (int c = 0; c < kind.nq; ++c)
          pair_sum(tmp + i64{c} * nvb * na, na, ea.of(j, l), ea.count(j, l), sb, cube, kind.q[c]);
        for (int t = 0; t < A.nc; ++t)
          if (w[t] != 0.0 && A.shell_l[t] == l) {
            vec_axpy(acc + start[t], tmp, w[t], size);
            touched[t] = true;
          }
      }
    }
    // Also reached when no primitive of A was kept; then nothing is marked as touched and the
    // callbacks add nothing.
    finish(i, pb, nvb, acc, start, touched);
  }
}

void metric_values_run(const metric_kind& kind, double* out, const prim_pair_record* list_a,
                       const prim_pair_record* list_b, const basis_atom_block& A,
                       const basis_atom_block& B) {
  const i64 NN = i64{A.nf} * B.nf;
  // Cleared before the early return, so an empty block still yields zeros. Quantity c fills its
  // own A.nf by B.nf block at c NN, with A's function index running fastest.
  vec_fill(out, 0.0, kind.nq * NN);
  if (A.na == 0 || B.na == 0) return;
  metric_run(kind, list_a, list_b, A, B,
             [&](int i, const prim_vectors& pb, int nvb, const double* acc,
                 const std::vector<i64>& start, const std::vector<bool>& touched) {
               for (int s = 0; s < B.nc; ++s) {
                 const double cb = B.coef[0][i64{i} * B.nc + s];
                 if (cb == 0.0) continue;
                 const int ls = B.shell_l[s], Fs = B.shell_first[s], ob = pb.offset(ls);
                 for (int t = 0; t < A.nc; ++t) {
                   if (!touched[t]) continue;
                   const int na = 2 * A.shell_l[t] + 1, Ft = A.shell_first[t];
                   for (int c = 0; c < kind.nq; ++c) {
                     const double* a = acc + start[t] + i64{c} * nvb * na;
                     double* o = out + c * NN;
                     // ob moves from the shell's component to the primitive's vector: for ls = 2
                     // in a primitive holding l = 0 to 2, component mb is vector 4 + mb.
                     for (int mb = 0; mb < 2 * ls + 1; ++mb)
                       vec_axpy(o + i64{Fs + mb} * A.nf + Ft, a + i64{ob + mb} * na, cb, na);
                   }
                 }
               }
             });
}

// ---- Three-index blocks -----------------------------------------------------------------------

// The vector of a pair record of (s of B, t of A, mB, mA).
int rihf_vector(const prim_vectors& va, const prim_vectors& vb, int ls, int lt, int mb, int ma) {
  // Vectors are grouped by ls, then by lt, then by mb, with ma fastest. If both primitives hold l
  // = 0 and 1, then ls = lt = 1, mb = 2, ma = 0 gives 4 * 1 + 3 * 1 + 2 * 3 + 0 = 13 of 16.
  return va.count * vb.offset(ls) + (2 * ls + 1) * va.offset(lt) + mb * (2 * lt + 1) + ma;
}

// For each pair record: the accumulators of every fitting shell u, acc_u[c][mF][t] (quantity c,
// component mF, the pair's Hermite component t), summed over the fitting primitives with their
// coefficients (the fitting side carrying the sign); then finish(record, ld, acc, start,
// touched), shell u's quantity c at acc + (start[u] + c (2l_u+1)) ld.
template <class Finish>
void rihf_run(const char* who, int nq, const quantity* qts, int extra_order,
              const prim_pair_record* fit, const prim_pair_record* pairs, int count,
              const basis_atom_block& Fb, const basis_atom_block& A, const basis_atom_block& B,
              Finish&& finish) {
  kern_check_shell_l(who, A);
  kern_check_shell_l(who, B);
  int top_f;
  check_block(who, fit, Fb, &top_f);
  const int top_p = kern_check_list_l(who, pairs, count);
  kern_check_order(who, top_f + top_p + extra_order);
  const block_entries ef = entries_of(fit, Fb);
  const std::vector<int> single = singles_of(Fb);
  std::vector<i64> start(Fb.nc + 1, 0);
  int lmax_f = 0;
  for (int u = 0; u < Fb.nc; ++u) {
    // Counted in rows, not doubles; the row length depends on the pair record, so every use
    // multiplies by the current ld.
    start[u + 1] = start[u] + i64{nq} * (2 * Fb.shell_l[u] + 1);
    lmax_f = std::max(lmax_f, Fb.shell_l[u]);
  }
  const int ldmax = pad4(packed_count(top_p));
  std::vector<bool> touched(std::max(1, Fb.nc));
  mem_array<double> work(i64{batch_room} * std::max(1, Fb.na) + eri_cube_room +
                         (start[Fb.nc] + i64{nq} * (2 * lmax_f + 1)) * ldmax);
  double* batch = work.data();
  double* cube = batch + i64{batch_room} * std::max(1, Fb.na);
  double* acc = cube + eri_cube_room;
  for (int r = 0; r < count; ++r) {
    const prim_pair_record& pr = pairs[r];
    const int nP = packed_count(pr.L), ld = pad4(nP);
    // The temporary starts right behind the accumulators as packed with this record's ld, so it
    // moves from record to record; the buffer is sized for the largest ld.
    double* tmp = acc + start[Fb.nc] * ld;
    int kept = 0;
    for (int q = 0; q < Fb.na; ++q) {
      if (single[q] == -1) continue;
      const prim_pair_record& fr = fit[q];
      const double rho = pr.p * fr.p / (pr.p + fr.p);
      const double pq[3] = {pr.P[0] - fr.P[0], pr.P[1] - fr.P[1], pr.P[2] - fr.P[2]};
      const double w = single[q] >= 0 ? Fb.coef[0][i64{q} * Fb.nc + single[q]] : 1.0;
      // Only the pair's K enters. It equals the full prefactor when the fitting side's K is 2
      // pi^(5/2), which cancels the denominator.
      boys_fill(batch + i64{kept++} * batch_room, pq, rho, pr.K * w, pr.L + fr.L + extra_order, q);
    }
    vec_fill(acc, 0.0, start[Fb.nc] * ld);
    std::fill(touched.begin(), touched.end(), false);
    for (int k = 0; k < kept; ++k) {
      const double* e = batch + i64{k} * batch_room;
      const int q = static_cast<int>(e[eri_boys_room + 3]);
      hermite_r_cube(pr.L + fit[q].L + extra_order, e + eri_boys_room, e, cube);
      const double* w = Fb.coef[0] + i64{q} * Fb.nc;
      const prim_vectors pf = vectors_of(Fb, q);
      for (int l = pf.lowest; l <= pf.L; ++l) {
        const int nf = 2 * l + 1;
        bool used = false;
        for (int u = 0; u < Fb.nc; ++u) used = used || (w[u] != 0.0 && Fb.shell_l[u] == l);
        if (!used) continue;
        // With a single shell the contraction adds straight into that shell's rows, its
        // coefficient being in the Boys seed already. Otherwise it goes to tmp, which must be
        // cleared because the contraction adds.
        double* dst = single[q] >= 0 ? acc + start[single[q]] * ld : tmp;
        if (single[q] < 0) vec_fill(tmp, 0.0, i64{nq} * nf * ld);
        for (int c = 0; c < nq; ++c)
          for (int o = 0; o < qts[c].n; ++o)
            eri_contract_entries(dst + i64{c} * nf * ld, ld, ef.of(q, l), ef.count(q, l),
                                 cube + qts[c].off[o], 0, nP, true);
        for (int u = 0; u < Fb.nc; ++u)
          if (w[u] != 0.0 && Fb.shell_l[u] == l) {
            // Skipped for a single shell, whose rows already hold the weighted sum; adding again
            // would apply the coefficient twice.
            if (single[q] < 0) vec_axpy(acc + start[u] * ld, tmp, w[u], i64{nq} * nf * ld);
            touched[u] = true;
          }
      }
    }
    finish(pr, ld, acc, start, touched);
  }
}

} // namespace

// Overwrites out with the values; element (function f of B, function g of A) is at f A.nf + g.
void kern_fit_metric_block(double* out, const prim_pair_record* list_a,
                           const prim_pair_record* list_b, const basis_atom_block& block_a,
                           const basis_atom_block& block_b) {
  metric_values_run(metric_values, out, list_a, list_b, block_a, block_b);
}

// Overwrites three consecutive value-shaped blocks, the derivatives by A's centre along the axes
// of stride 1, 41 and 1681.
void kern_fit_metric_block_grad(double* out, const prim_pair_record* list_a,
                                const prim_pair_record* list_b, const basis_atom_block& block_a,
                                const basis_atom_block& block_b) {
  metric_values_run(metric_grad, out, list_a, list_b, block_a, block_b);
}

// Overwrites six consecutive value-shaped blocks, the second derivatives by A's centre in the pair
// order of metric_hess.
void kern_fit_metric_block_hess(double* out, const prim_pair_record* list_a,
                                const prim_pair_record* list_b, const basis_atom_block& block_a,
                                const basis_atom_block& block_b) {
  metric_values_run(metric_hess, out, list_a, list_b, block_a, block_b);
}

// For E = sum of dens times the metric block, adds dE/d(exponent) of B's primitive i at fixed
// coefficients to dexp[i], and dE/d(coefficient) of primitive i in shell s to vals[i B.nc + s].
// Neither array is cleared, and dens has the layout of the value block.
void kern_fit_metric_block_dexp(double* dexp, double* vals, const double* dens,
                                const prim_pair_record* list_a, const prim_pair_record* list_b,
                                const basis_atom_block& A, const basis_atom_block& B) {
  if (A.na == 0 || B.na == 0) return;
  metric_run(metric_dexp, list_a, list_b, A, B,
             [&](int i, const prim_vectors& pb, int nvb, double* acc, const std::vector<i64>& start,
                 const std::vector<bool>& touched) {
               // Differentiating exp(-b r^2) by b gives -r^2 exp(-b r^2), and its Laplacian is (4
               // b^2 r^2 - 6 b) exp(-b r^2), so the derivative is -Laplacian / (4 b^2) - 1.5 / b
               // times the Gaussian. For b = 2 the two factors are -0.0625 and -0.75.
               const double b = list_b[i].p;
               // The Laplacian accumulators become -0.25/b^2 Laplacian - 1.5/b value.
               for (int t = 0; t < A.nc; ++t) {
                 if (!touched[t]) continue;
                 const i64 size = i64{nvb} * (2 * A.shell_l[t] + 1);
                 double* val = acc + start[t];
                 // Scaling has to come before the value term is added, or that term would be
                 // scaled as well.
                 vec_scale(val + size, -0.25 / (b * b), size);
                 vec_axpy(val + size, val, -1.5 / b, size);
               }
               for (int s = 0; s < B.nc; ++s) {
                 const double cb = B.coef[0][i64{i} * B.nc + s];
                 if (cb == 0.0) continue;
                 const int ls = B.shell_l[s], Fs = B.shell_first[s], ob = pb.offset(ls);
                 double sum_v = 0, sum_d = 0;
                 for (int t = 0; t < A.nc; ++t) {
                   if (!touched[t]) continue;
                   const int na = 2 * A.shell_l[t] + 1, Ft = A.shell_first[t];
                   const double* val = acc + start[t];
                   const double* lap = val + i64{nvb} * na;
                   for (int mb = 0; mb < 2 * ls + 1; ++mb)
                     for (int ma = 0; ma < na; ++ma) {
                       const double D = dens[i64{Fs + mb} * A.nf + Ft + ma];
                       const double M = val[i64{ob + mb} * na + ma];
                       const double Mp = lap[i64{ob + mb} * na + ma];
                       sum_v += D * M;
                       // Writing a solid harmonic times a Gaussian as derivatives of the Gaussian
                       // brings a factor b^(-l), and differentiating that gives the -l/b term; for
                       // l = 2 and b = 2 it subtracts the value once.
                       sum_d += D * (Mp - (ls / b) * M);
                     }
                 }
                 // Left without cb, since this is the derivative by that coefficient itself.
                 // Shells with a zero coefficient were skipped above, so their entries stay
                 // unchanged.
                 vals[i64{i} * B.nc + s] += sum_v;
                 dexp[i] += cb * sum_d;
               }
             });
}

// Overwrites out with the three-index integrals, element (f of B, g of A, h of the fitting block)
// at (f A.nf + g) nfF + h. Each pair record names its primitives through prim_a and prim_b, which
// select the coefficients and the vector layout.
void kern_ri3c_hermite_rihf_b(double* out, const prim_pair_record* fit,
                              const prim_pair_record* pairs, int count, const basis_atom_block& Fb,
                              const basis_atom_block& A, const basis_atom_block& B) {
  const i64 nfF = Fb.nf;
  vec_fill(out, 0.0, i64{A.nf} * B.nf * nfF);
  if (count == 0 || Fb.na == 0) return;
  const quantity value{1, {0}};
  i64 pt_size = 0, nv_max = 0;
  for (int r = 0; r < count; ++r) {
    const i64 nv = i64{vectors_of(A, pairs[r].prim_a).count} * vectors_of(B, pairs[r].prim_b).count;
    nv_max = std::max(nv_max, nv);
    // This sizing runs before rihf_run checks the list, so the order is clamped to keep
    // packed_count within its range until the check is made.
    pt_size = std::max(pt_size, nv * packed_count(std::clamp(pairs[r].L, 0, kern_max_record_l)));
  }
  mem_array<double> prod(pt_size + i64{2 * kern_max_shell_l + 1} * nv_max);
  double* pt = prod.data();
  double* T = pt + pt_size;
  rihf_run("kern_ri3c_hermite_rihf_b", 1, &value, 0, fit, pairs, count, Fb, A, B,
           [&](const prim_pair_record& pr, int ld, const double* acc, const std::vector<i64>& start,
               const std::vector<bool>& touched) {
             const prim_vectors va = vectors_of(A, pr.prim_a), vb = vectors_of(B, pr.prim_b);
             const int nv = va.count * vb.count, nP = packed_count(pr.L);
             // The pair vectors are transposed to Hermite component by vector, the shape eri_gemm
             // needs as its right factor.
             for (int v = 0; v < nv; ++v)
               for (int t = 0; t < nP; ++t) pt[i64{t} * nv + v] = pr.herm[i64{v} * nP + t];
             for (int u = 0; u < Fb.nc; ++u) {
               if (!touched[u]) continue;
               const int lu = Fb.shell_l[u], nu = 2 * lu + 1, Fu = Fb.shell_first[u];
               vec_fill(T, 0.0, i64{nu} * nv);
               // Forms (fitting component, pair vector) from accumulators times pair vectors,
               // without any orbital coefficient. T is cleared first because the product is added;
               // one T then serves every shell pair that uses this primitive pair.
               eri_gemm(T, nv, acc + start[u] * ld, ld, pt, nv, nu, nv, nP);
               for (int s = 0; s < B.nc; ++s) {
                 const double cb = B.coef[0][i64{pr.prim_b} * B.nc + s];
                 if (cb == 0.0) continue;
                 const int ls = B.shell_l[s], Fs = B.shell_first[s];
                 for (int t = 0; t < A.nc; ++t) {
                   const double ca = A.coef[0][i64{pr.prim_a} * A.nc + t];
                   if (ca == 0.0) continue;
                   const int lt = A.shell_l[t], Ft = A.shell_first[t];
                   const double w = ca * cb;
                   for (int mb = 0; mb < 2 * ls + 1; ++mb)
                     for (int ma = 0; ma < 2 * lt + 1; ++ma) {
                       const int v = rihf_vector(va, vb, ls, lt, mb, ma);
                       double* o = out + ((i64{Fs + mb} * A.nf + Ft + ma) * nfF + Fu);
                       // The fitting coefficients are already in the accumulators, so only the two
                       // orbital ones are applied here.
                       for (int mf = 0; mf < nu; ++mf) o[mf] += w * T[i64{mf} * nv + v];
                     }
                 }
               }
             }
           });
}

// Adds to dexp[q] the derivative by the exponent of fitting primitive q at fixed coefficients, and
// to vals[q Fb.nc + u] the derivative by its coefficient in shell u, both of dens summed against
// the three-index block. dens has the layout that kern_ri3c_hermite_rihf_b writes.
void kern_ri3c_hermite_rihf_c(double* dexp, double* vals, const double* dens,
                              const prim_pair_record* fit, const prim_pair_record* pairs, int count,
                              const basis_atom_block& Fb, const basis_atom_block& A,
                              const basis_atom_block& B) {
  const char* who = "kern_ri3c_hermite_rihf_c";
  if (count == 0 || Fb.na == 0) return;
  kern_check_shell_l(who, A);
  kern_check_shell_l(who, B);
  int top_f;
  check_block(who, fit, Fb, &top_f);
  const int top_p = kern_check_list_l(who, pairs, count);
  kern_check_order(who, top_f + top_p + 2);
  const i64 nfF = Fb.nf;
  i64 nvmax = 0;
  for (int r = 0; r < count; ++r)
    nvmax = std::max(nvmax, i64{vectors_of(A, pairs[r].prim_a).count} *
                                vectors_of(B, pairs[r].prim_b).count);
  int nfit_vectors = 1;
  for (int q = 0; q < Fb.na; ++q) nfit_vectors = std::max(nfit_vectors, vectors_of(Fb, q).count);
  const int nPmax = packed_count(top_p), ldmax = pad4(nPmax);
  const block_entries ef = entries_of(fit, Fb);
  // Per pair record: the density-weighted pair vectors Z (one per fitting function), then for
  // each fitting primitive the value and Laplacian accumulators of its vectors.
  mem_array<double> work(batch_room + eri_cube_room + nfF * nvmax + nfF * nPmax +
                         2 * i64{nfit_vectors} * ldmax);
  double* boys = work.data(); // Boys values and PQ
  double* cube = boys + batch_room;
  double* Dr = cube + eri_cube_room;
  double* Z = Dr + nfF * nvmax;
  double* av = Z + nfF * nPmax;
  const quantity laplacian{3, {2, 82, 3362}};
  for (int r = 0; r < count; ++r) {
    const prim_pair_record& pr = pairs[r];
    const prim_vectors va = vectors_of(A, pr.prim_a), vb = vectors_of(B, pr.prim_b);
    const int nv = va.count * vb.count, nP = packed_count(pr.L), ld = pad4(nP);
    vec_fill(Dr, 0.0, nfF * nv);
    bool any = false;
    for (int s = 0; s < B.nc; ++s) {
      const double cb = B.coef[0][i64{pr.prim_b} * B.nc + s];
      if (cb == 0.0) continue;
      const int ls = B.shell_l[s], Fs = B.shell_first[s];
      for (int t = 0; t < A.nc; ++t) {
        const double ca = A.coef[0][i64{pr.prim_a} * A.nc + t];
        if (ca == 0.0) continue;
        const int lt = A.shell_l[t], Ft = A.shell_first[t];
        any = true;
        for (int mb = 0; mb < 2 * ls + 1; ++mb)
          for (int ma = 0; ma < 2 * lt + 1; ++ma) {
            const int v = rihf_vector(va, vb, ls, lt, mb, ma);
            const double* D = dens + (i64{Fs + mb} * A.nf + Ft + ma) * nfF;
            // Shell pairs with the same angular momenta share the vector v, so their weighted
            // densities add up before the Hermite step and the later work does not grow with the
            // number of contractions.
            for (i64 f = 0; f < nfF; ++f) Dr[f * nv + v] += ca * cb * D[f];
          }
      }
    }
    if (!any) continue;
    vec_fill(Z, 0.0, nfF * nP);
    // Z has one row per fitting function and is packed with stride nP, whereas the accumulators av
    // and al use the padded ld; the dot products below read only the first nP elements of each
    // row.
    eri_gemm(Z, nP, Dr, nv, pr.herm, nP, static_cast<int>(nfF), nP, nv);
    for (int q = 0; q < Fb.na; ++q) {
      const double* wf = Fb.coef[0] + i64{q} * Fb.nc;
      bool used = false;
      for (int u = 0; u < Fb.nc; ++u) used = used || wf[u] != 0.0;
      if (!used) continue;
      const prim_pair_record& fr = fit[q];
      const double g = fr.p;
      const double rho = pr.p * g / (pr.p + g);
      const double pq[3] = {pr.P[0] - fr.P[0], pr.P[1] - fr.P[1], pr.P[2] - fr.P[2]};
      // No fitting coefficient goes into the seed, unlike in rihf_run, since the results are
      // wanted per primitive. The order is two higher for the Laplacian.
      boys_fill(boys, pq, rho, pr.K, pr.L + fr.L + 2, q);
      hermite_r_cube(pr.L + fr.L + 2, boys + eri_boys_room, boys, cube);
      const prim_vectors pv = vectors_of(Fb, q);
      // The Laplacian rows follow the value rows of this primitive directly, so the one fill
      // clears both.
      double* al = av + i64{pv.count} * ld;
      vec_fill(av, 0.0, 2 * i64{pv.count} * ld);
      for (int l = pv.lowest; l <= pv.L; ++l) {
        const i64 o = pv.offset(l);
        eri_contract_entries(av + o * ld, ld, ef.of(q, l), ef.count(q, l), cube, 0, nP, true);
        for (int k = 0; k < laplacian.n; ++k)
          eri_contract_entries(al + o * ld, ld, ef.of(q, l), ef.count(q, l),
                               cube + laplacian.off[k], 0, nP, true);
      }
      // Same exponent derivative as in kern_fit_metric_block_dexp, with g for b: scale first, then
      // add the value term.
      vec_scale(al, -0.25 / (g * g), i64{pv.count} * ld);
      vec_axpy(al, av, -1.5 / g, i64{pv.count} * ld);
      for (int u = 0; u < Fb.nc; ++u) {
        const double cf = wf[u];
        if (cf == 0.0) continue;
        const int lu = Fb.shell_l[u], Fu = Fb.shell_first[u];
        double M = 0, Mp = 0;
        for (int m = 0; m < 2 * lu + 1; ++m) {
          const double* z = Z + i64{Fu + m} * nP;
          // The density was folded into Z, so each component needs only one dot product over the
          // Hermite components.
          M += eri_dot(av + (pv.offset(lu) + i64{m}) * ld, z, nP);
          Mp += eri_dot(al + (pv.offset(lu) + i64{m}) * ld, z, nP);
        }
        // Coefficient derivative without cf, exponent derivative with it; a shell in which the
        // primitive has zero weight receives neither.
        vals[i64{q} * Fb.nc + u] += M;
        dexp[q] += cf * (Mp - (lu / g) * M);
      }
    }
  }
}

} // namespace molvane
