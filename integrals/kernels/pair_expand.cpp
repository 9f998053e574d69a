/*
 * Turns the density matrices of one atom pair into Hermite vectors, one group of vectors for each
 * primitive pair record. The public pair_hermite functions differ in the expand_member they hand
 * to expand, which runs the same steps for all of them. For a record it places the product centre,
 * folds the contraction coefficients into blocks sorted by (lA, lB), fills the one-dimensional E
 * tables, takes the blocks to Cartesian components and adds the assembled vectors, weighted, into
 * rec.herm. Four-component densities take one more step, from spinor blocks to five real blocks
 * per density. The gather functions and pair_block_table_init also serve callers outside; the
 * table has to be laid out and zeroed before a gather, because gathers add to it.
 */
#include "integrals/kernels/pair_expand.h"

#include "chem/basis.h"
#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/hermite_assemble.h"
#include "integrals/kernels/kern_limits.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_transform_work.h"
#include "integrals/kernels/sph_transform.h"
#include "integrals/kernels/spinor.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cstdint>

namespace molvane {
namespace {

// Used only for the values output, where K / (2 pi) scales the order-0 element of a vector.
constexpr double inv_two_pi = 0.15915494309189535; // 1 / (2 pi)

// Assembly of one Cartesian component pair from the record's tables.
using assemble_fn = void (*)(double* out, const pair_e1d_set& T, const int* i, const int* j,
                             const std::int32_t* inverse, int lx, int ly, int lz, int n);

// One member of the family.
struct expand_member {
  // Name of the public function, passed to the limit checks so that their messages point at the
  // entry the caller used.
  const char* who;
  // Equals the highest total da + db among the kinds, as each derivative can raise the Hermite
  // order by one: {3, 1} gives 4 in comp_hess_member. pair_check_record_order receives it together
  // with la and lb.
  int order; // assembly order k
  // Equals the largest single da or db among the kinds, since a derivative on one centre needs E
  // values with that centre's l raised: {2, 1} needs e = 2.
  int e;     // E tables to (la + e, lb + e)
  int nder;  // derivative kinds, to (la, lb)
  // Kind {da, db} is the derivative order on centre A and on centre B. The table of kinds[s] is
  // read as index s + 1 of the set, index 0 being the underived E table, so reordering the kinds
  // means renumbering the pair_e1d_at calls of that member.
  pair_deriv_kind kinds[10];
  // Has to be at least ncomp * blocks, because expand reads assembled vector c * blocks + d for
  // component c; it also sizes the scratch. With 30 vectors and 6 blocks, up to five components
  // fit.
  int assembled; // blocks the assembly writes
  int blocks;    // vectors per density
  bool comp;     // several components (set-2 gather, workspace laid out again)
  assemble_fn assemble;
  bool four = false; // four-component densities (spinor gather, five derived components)
};

// Stands in for a derivative table that a member does not fill.
constexpr e1d_axes none{nullptr, nullptr, nullptr};

// With no derivative kinds, only table 0 exists and the record's order needs no raise beyond la +
// lb.
const expand_member plain_member{"pair_hermite_from_density",
                                 0,
                                 0,
                                 0,
                                 {},
                                 1,
                                 1,
                                 false,
                                 [](double* out, const pair_e1d_set& T, const int* i, const int* j,
                                    const std::int32_t* inv, int lx, int ly, int lz, int n) {
                                   hermite_assemble(out, pair_e1d_at(T, 0, i, j), inv, lx, ly, lz,
                                                    n);
                                 }};

// Six vectors per density; tables 1 and 2 are the first derivatives on A and on B.
const expand_member grad_member{"pair_hermite_from_density_grad",
                                1,
                                1,
                                2,
                                {{1, 0}, {0, 1}},
                                6,
                                6,
                                false,
                                [](double* out, const pair_e1d_set& T, const int* i, const int* j,
                                   const std::int32_t* inv, int lx, int ly, int lz, int n) {
                                  hermite_assemble_grad(
                                      out, pair_e1d_at(T, 0, i, j), pair_e1d_at(T, 1, i, j),
                                      pair_e1d_at(T, 2, i, j), inv, lx, ly, lz, n);
                                }};

// The 21 vectors match the distinct second derivatives over six centre coordinates, 6 * 7 / 2.
// Tables 1 to 5 follow the order of the kinds: first derivatives, then {2, 0}, {0, 2} and the
// mixed {1, 1}.
const expand_member hess_member{
    "pair_hermite_from_density_hess",
    2,
    2,
    5,
    {{1, 0}, {0, 1}, {2, 0}, {0, 2}, {1, 1}},
    21,
    21,
    false,
    [](double* out, const pair_e1d_set& T, const int* i, const int* j, const std::int32_t* inv,
       int lx, int ly, int lz, int n) {
      hermite_assemble_hess(out, pair_e1d_at(T, 0, i, j), pair_e1d_at(T, 1, i, j),
                            pair_e1d_at(T, 2, i, j), pair_e1d_at(T, 3, i, j),
                            pair_e1d_at(T, 4, i, j), pair_e1d_at(T, 5, i, j), inv, lx, ly, lz, n);
    }};

// Five vectors are assembled, but a density keeps one: expand adds the components, each with its
// own weight, into the same output vector.
const expand_member comp_member{
    "pair_hermite_from_density_comp",
    2,
    1,
    3,
    {{1, 0}, {0, 1}, {1, 1}},
    5,
    1,
    true,
    [](double* out, const pair_e1d_set& T, const int* i, const int* j, const std::int32_t* inv,
       int lx, int ly, int lz, int n) {
      hermite_assemble_comp(out, pair_e1d_at(T, 0, i, j), pair_e1d_at(T, 1, i, j),
                            pair_e1d_at(T, 2, i, j), pair_e1d_at(T, 3, i, j), inv, lx, ly, lz, n);
    }};

// The assembly writes 5 * 6 = 30 vectors although the real entry point uses two components, so
// only the first 12 are read back. The scratch still needs room for all 30.
const expand_member comp_grad_member{
    "pair_hermite_from_density_comp_grad",
    3,
    2,
    5,
    {{1, 0}, {0, 1}, {1, 1}, {2, 1}, {1, 2}},
    30,
    6,
    true,
    [](double* out, const pair_e1d_set& T, const int* i, const int* j, const std::int32_t* inv,
       int lx, int ly, int lz, int n) {
      // The two empty slots are those that c4_grad_member fills with {2, 0} and {0, 2}. They shift
      // the numbering: {1, 1} is table 3 here but table 4 there.
      hermite_assemble_comp_grad(out, pair_e1d_at(T, 0, i, j), pair_e1d_at(T, 1, i, j),
                                 pair_e1d_at(T, 2, i, j), none, pair_e1d_at(T, 3, i, j), none,
                                 pair_e1d_at(T, 4, i, j), pair_e1d_at(T, 5, i, j), inv, lx, ly, lz,
                                 n);
    }};

// Assembles 2 * 21 = 42 vectors, so this member can serve at most two components. Its ten kinds
// fill the kinds array completely.
const expand_member comp_hess_member{
    "pair_hermite_from_density_comp_hess",
    4,
    3,
    10,
    {{1, 0}, {0, 1}, {2, 0}, {1, 1}, {0, 2}, {2, 1}, {1, 2}, {3, 1}, {2, 2}, {1, 3}},
    42,
    21,
    true,
    [](double* out, const pair_e1d_set& T, const int* i, const int* j, const std::int32_t* inv,
       int lx, int ly, int lz, int n) {
      hermite_assemble_comp_hess(
          out, pair_e1d_at(T, 0, i, j), pair_e1d_at(T, 1, i, j), pair_e1d_at(T, 2, i, j),
          pair_e1d_at(T, 3, i, j), pair_e1d_at(T, 4, i, j), pair_e1d_at(T, 5, i, j),
          pair_e1d_at(T, 6, i, j), pair_e1d_at(T, 7, i, j), pair_e1d_at(T, 8, i, j),
          pair_e1d_at(T, 9, i, j), pair_e1d_at(T, 10, i, j), inv, lx, ly, lz, n);
    }};

// Same tables and assembly as comp_member; only the gather and the step from spinors to real
// blocks differ.
const expand_member c4_member{
    "pair_hermite_from_density_4c",
    2,
    1,
    3,
    {{1, 0}, {0, 1}, {1, 1}},
    5,
    1,
    true,
    [](double* out, const pair_e1d_set& T, const int* i, const int* j, const std::int32_t* inv,
       int lx, int ly, int lz, int n) {
      hermite_assemble_comp(out, pair_e1d_at(T, 0, i, j), pair_e1d_at(T, 1, i, j),
                            pair_e1d_at(T, 2, i, j), pair_e1d_at(T, 3, i, j), inv, lx, ly, lz, n);
    },
    true};

// Uses all five components of the 30 assembled vectors, and therefore supplies the {2, 0} and {0,
// 2} tables that comp_grad_member leaves out.
const expand_member c4_grad_member{
    "pair_hermite_from_density_4c_grad",
    3,
    2,
    7,
    {{1, 0}, {0, 1}, {2, 0}, {1, 1}, {0, 2}, {2, 1}, {1, 2}},
    30,
    6,
    true,
    [](double* out, const pair_e1d_set& T, const int* i, const int* j, const std::int32_t* inv,
       int lx, int ly, int lz, int n) {
      hermite_assemble_comp_grad(
          out, pair_e1d_at(T, 0, i, j), pair_e1d_at(T, 1, i, j), pair_e1d_at(T, 2, i, j),
          pair_e1d_at(T, 3, i, j), pair_e1d_at(T, 4, i, j), pair_e1d_at(T, 5, i, j),
          pair_e1d_at(T, 6, i, j), pair_e1d_at(T, 7, i, j), inv, lx, ly, lz, n);
    },
    true};

int spherical(int l) {
  return 2 * l + 1;
}

// Every shell's first function in the atom (running sum of 2l+1).
void gather_blocks(pair_block_table& table, const double* densities, int nA, int nB, int nblocks,
                   int ncomp, const double* row_a1, const double* row_b1, const double* row_a2,
                   const double* row_b2, const std::int32_t* shell_l_a,
                   const std::int32_t* shell_l_b, int shells_a, int shells_b) {
  // Matrices are stored one after another with the functions of A fastest, so function (i, j) of
  // matrix k sits at k * nA * nB + i + nA * j.
  const std::int64_t matrix = std::int64_t{nA} * nB;
  int fB = 0;
  for (int sB = 0; sB < shells_b; ++sB) {
    const int lB = shell_l_b[sB], nsB = spherical(lB);
    // A missing set-2 row counts as zero coefficients.
    const double cB1 = row_b1[sB], cB2 = row_b2 ? row_b2[sB] : 0.0;
    int fA = 0;
    for (int sA = 0; sA < shells_a; ++sA) {
      const int lA = shell_l_a[sA], nsA = spherical(lA);
      const double cA1 = row_a1[sA], cA2 = row_a2 ? row_a2[sA] : 0.0;
      // A shell pair is skipped only when no component could receive anything. With several
      // components one set may vanish while the other still contributes, so both sets are tested
      // on each side.
      const bool nonzero = ncomp == 1 ? cA1 != 0.0 && cB1 != 0.0
                                      : (cA1 != 0.0 || cA2 != 0.0) && (cB1 != 0.0 || cB2 != 0.0);
      if (nonzero) {
        double* entry = table.entry[lB * pair_block_table_l + lA];
        for (int k = 0; k < nblocks; ++k) {
          // Component 0 of each density takes coefficient set 1 and the others set 2: with ncomp =
          // 5, matrices 0 and 5 use set 1, and 1 to 4 and 6 to 9 use set 2.
          const double c = ncomp == 1 || k % ncomp == 0 ? cA1 * cB1 : cA2 * cB2;
          const double* D = densities + k * matrix + fA + std::int64_t{nA} * fB;
          double* dst = entry + std::int64_t{k} * nsA * nsB;
          // Adding, not storing, is what contracts: all shells with the same lA and lB fall into
          // one block, so the later steps run once per pair of l values instead of once per shell
          // pair.
          for (int j = 0; j < nsB; ++j)
            for (int i = 0; i < nsA; ++i) dst[i + nsA * j] += c * D[i + std::int64_t{nA} * j];
        }
      }
      // Advances for skipped shells too; otherwise the following shells would read the wrong rows
      // of the matrix.
      fA += nsA;
    }
    fB += nsB;
  }
}

// True if any of the four sets has a coefficient for shell s, since each set feeds its own
// sub-block.
bool shell_nonzero_4c(const double* const* rows, int s) {
  return rows[0][s] != 0.0 || rows[1][s] != 0.0 || rows[2][s] != 0.0 || rows[3][s] != 0.0;
}

// rows_x[0..3]: the primitive's rows in coefficient sets 1, 3, 2, 4 (j-, j+ of the large, then of
// the small components).
void gather_blocks_4c(pair_block_table& table, const cdouble* densities, const double* const* ra,
                      const double* const* rb, const std::int32_t* shell_l_a,
                      const std::int32_t* shell_l_b, int shells_a, int shells_b, int nA2, int nB2,
                      int nvec) {
  // nA2 and nB2 count spinors, twice the spherical functions. Each density is two such matrices in
  // a row, large then small.
  const std::int64_t matrix = std::int64_t{nA2} * nB2;
  int fB = 0;
  for (int sB = 0; sB < shells_b; ++sB) {
    const int lB = shell_l_b[sB];
    int fA = 0;
    for (int sA = 0; sA < shells_a; ++sA) {
      const int lA = shell_l_a[sA];
      if (shell_nonzero_4c(ra, sA) && shell_nonzero_4c(rb, sB)) {
        auto* entry = reinterpret_cast<cdouble*>(table.entry[lB * pair_block_table_l + lA]);
        for (int v = 0; v < nvec; ++v) {
          cdouble* sub[8];
          // Splits the entry into eight sub-blocks, indexed 4 * part + 2 * jb + ja, where ja and
          // jb are 0 for j- and 1 for j+.
          pair_spinor_sub_blocks(entry + v * pair_spinor_entry_size(lA, lB), lA, lB, sub);
          for (int part = 0; part < 2; ++part) { // large, small
            const cdouble* W = densities + (2 * std::int64_t{v} + part) * matrix;
            for (int jb = 0; jb < 2; ++jb)
              for (int ja = 0; ja < 2; ++ja) {
                const double c = ra[2 * part + ja][sA] * rb[2 * part + jb][sB];
                // Also leaves out products where just one of the four sets is zero, which the
                // shell test above lets through.
                if (c == 0.0) continue;
                // A shell has 2l spinors of j- followed by 2l + 2 of j+. For lA = 1 these are rows
                // 0 to 1 and 2 to 5; for lA = 0 the j- block is empty and the loops do nothing.
                const int rows = ja ? 2 * lA + 2 : 2 * lA, cols = jb ? 2 * lB + 2 : 2 * lB;
                const int r0 = fA + (ja ? 2 * lA : 0), c0 = fB + (jb ? 2 * lB : 0);
                cdouble* dst = sub[4 * part + 2 * jb + ja];
                for (int cc = 0; cc < cols; ++cc)
                  for (int rr = 0; rr < rows; ++rr)
                    dst[rr + std::int64_t{rows} * cc] +=
                        c * W[r0 + rr + std::int64_t{nA2} * (c0 + cc)];
              }
          }
        }
      }
      // 2l + (2l + 2) spinors per shell, for example 6 for a p shell, advanced even if the shell
      // was skipped.
      fA += 2 * (2 * lA + 1);
    }
    fB += 2 * (2 * lB + 1);
  }
}

// Shared driver of the family. It overwrites rec.P and the Hermite vectors of each record, but
// adds to values, so the caller clears values beforehand. Within a record the vectors are ordered
// by density, then by block d, each n = packed_count(L) long. rec.K is read, not computed, and
// only if values is given. For four-component members the real densities pointer is unused and
// ncomp has to be 5.
void expand(const expand_member& mb, prim_pair_record* list, int count, double* values,
            const double centre_a[3], const double centre_b[3], const basis_atom_block& A,
            const basis_atom_block& B, const double* densities, int ncomp, int nvec,
            const cdouble* spinor_densities = nullptr) {
  // An empty list returns before the limit checks, leaving values untouched.
  if (count == 0) return;
  kern_check_shell_l(mb.who, A);
  kern_check_shell_l(mb.who, B);
  const int top = kern_check_list_l(mb.who, list, count);
  const cart_component_tables& ct = cart_tables();
  const int m = nvec * ncomp;                                   // real blocks per (lA, lB)
  // A spinor entry holds 2 parts of (4lA + 2)(4lB + 2) complex numbers, which is 16 (2lA + 1)(2lB
  // + 1) doubles per density.
  const int m_table = mb.four ? 16 * nvec : m;                  // gathered blocks per (lA, lB)
  const std::int64_t nvectors = std::int64_t{mb.blocks} * nvec; // vectors per record
  const int ncA_max = pair_cart_max(A), ncB_max = pair_cart_max(B);
  // The sum of 2l + 1 over l = 0..lmax is (lmax + 1)^2, so this holds every (lA, lB) block at
  // once: lmax of 2 and 1 give 9 * 4 = 36 doubles per gathered block.
  const std::int64_t region =
      std::int64_t{m_table} * (A.lmax + 1) * (A.lmax + 1) * (B.lmax + 1) * (B.lmax + 1);
  // Four components: the five real blocks per density of one entry.
  const std::int64_t real_size =
      mb.four ? std::int64_t{m} * (2 * A.lmax + 1) * (2 * B.lmax + 1) : 0;
  // Room for one (lA, lB) pair at its largest Cartesian size; the area is reused for every pair.
  const std::int64_t cart_size = std::int64_t{m} * ncA_max * ncB_max;
  const int n_max = packed_count(top);
  // One allocation serves all records. The pointers below cut it in the order of this sum, except
  // that the m weights come before the E tables; a change in one place needs the same change in
  // the other.
  mem_array<double> work(region + real_size + cart_size + std::int64_t{mb.assembled} * n_max +
                         pair_e1d_doubles(1 + mb.nder) + m);
  double* region_start = work.data();
  double* real_blocks = region_start + region;
  double* cart = real_blocks + real_size;
  double* assembled = cart + cart_size;
  double* weights = assembled + std::int64_t{mb.assembled} * n_max;
  pair_e1d_set T = pair_e1d_layout(weights + m, mb.nder);

  for (int r = 0; r < count; ++r) {
    prim_pair_record& rec = list[r];
    const double a = A.exponent[rec.prim_a], b = B.exponent[rec.prim_b], p = a + b;
    // Product centre weighted by the exponents: a = 3 and b = 1 put P a quarter of the way from A
    // to B.
    for (int x = 0; x < 3; ++x) rec.P[x] = (a * centre_a[x] + b * centre_b[x]) / p;
    // Highest l of any shell using this primitive, which bounds the blocks, the E tables and the
    // loops below.
    const int la = A.max_l[rec.prim_a], lb = B.max_l[rec.prim_b];
    pair_check_record_order(mb.who, rec, la, lb, mb.order);
    const int n = packed_count(rec.L);
    // Component members pack their vectors back to back from list[0].herm, each record taking
    // nvectors * n doubles with its own n, so later herm pointers passed in are replaced. The last
    // pass sets list[count].herm as well, so the list needs count + 1 entries. Other members use
    // each record's herm as given.
    if (mb.comp) {
      rec.herm2 = rec.herm;
      list[r + 1].herm = rec.herm + nvectors * n;
    }
    vec_fill(rec.herm, 0.0, nvectors * n);

    pair_block_table table;
    // Restarts the table at the same memory for every record; pair_block_table_init derives the
    // other entries from entry[0] and clears them.
    table.entry[0] = region_start;
    pair_block_table_init(table, la, lb, m_table);
    // A coefficient row belongs to one primitive and has one entry per shell, hence the stride nc.
    const double* row_a1 = A.coef[0] + std::int64_t{rec.prim_a} * A.nc;
    const double* row_b1 = B.coef[0] + std::int64_t{rec.prim_b} * B.nc;
    if (mb.four) {
      // Sets are reordered to 1, 3, 2, 4 so that index 2 * part + ja picks large or small first
      // and j- or j+ second.
      const double* ra[4] = {row_a1, A.coef[2] + std::int64_t{rec.prim_a} * A.nc,
                             A.coef[1] + std::int64_t{rec.prim_a} * A.nc,
                             A.coef[3] + std::int64_t{rec.prim_a} * A.nc};
      const double* rb[4] = {row_b1, B.coef[2] + std::int64_t{rec.prim_b} * B.nc,
                             B.coef[1] + std::int64_t{rec.prim_b} * B.nc,
                             B.coef[3] + std::int64_t{rec.prim_b} * B.nc};
      pair_density_gather_4c(table, spinor_densities, ra, rb, A.shell_l, B.shell_l, A.nc, B.nc,
                             2 * A.nf, 2 * B.nf, nvec);
    } else if (mb.comp)
      gather_blocks(table, densities, A.nf, B.nf, m, ncomp, row_a1, row_b1,
                    A.coef[1] + std::int64_t{rec.prim_a} * A.nc,
                    B.coef[1] + std::int64_t{rec.prim_b} * B.nc, A.shell_l, B.shell_l, A.nc, B.nc);
    else
      gather_blocks(table, densities, A.nf, B.nf, m, 1, row_a1, row_b1, nullptr, nullptr, A.shell_l,
                    B.shell_l, A.nc, B.nc);
    // Filled once per record, because the tables depend on the exponents and centres but not on
    // the density or the component pair.
    pair_e1d_fill(T, mb.kinds, mb.nder, la, lb, mb.e, mb.e, 0, a, b, centre_a, centre_b, rec.P);

    for (int lB = 0; lB <= lb; ++lB)
      for (int lA = 0; lA <= la; ++lA) {
        double* entry = table.entry[lB * pair_block_table_l + lA];
        const int nsA = spherical(lA), nsB = spherical(lB);
        const int ncA = packed_shell_size(lA), ncB = packed_shell_size(lB);
        if (vec_max_abs(entry, std::int64_t{m_table} * nsA * nsB) == 0.0) continue; // no shell pair
        // From here on the five real blocks per density replace the spinor entry, so the Cartesian
        // step is the same for all members.
        if (mb.four) {
          // Per density: the scalar part of the large components, then the scalar, z, x and y
          // parts of the small components.
          auto* spin = reinterpret_cast<cdouble*>(entry);
          for (int v = 0; v < nvec; ++v) {
            cdouble* sub[8];
            pair_spinor_sub_blocks(spin + v * pair_spinor_entry_size(lA, lB), lA, lB, sub);
            double* M = real_blocks + std::int64_t{5} * v * nsA * nsB;
            const std::int64_t b = std::int64_t{nsA} * nsB;
            spinor_pair_transform(sub[0], sub[1], sub[2], sub[3], M, lA, lB, -1);
            spinor_pair_transform(sub[4], sub[5], sub[6], sub[7], M + b, lA, lB, -1);
            spinor_pair_transform_spin(sub[4], sub[5], sub[6], sub[7], M + 2 * b, M + 3 * b,
                                       M + 4 * b, lA, lB, -1);
          }
          entry = real_blocks;
        }
        // Spherical density blocks become blocks over Cartesian component pairs, with the
        // components of A fastest.
        for (int k = 0; k < m; ++k)
          sph_transform_block(cart + std::int64_t{k} * ncA * ncB,
                              entry + std::int64_t{k} * nsA * nsB, lA, lB, 1);
        for (int cb = 0; cb < ncB; ++cb)
          for (int ca = 0; ca < ncA; ++ca) {
            bool any = false;
            for (int k = 0; k < m; ++k) {
              // Collects the weights of one Cartesian pair over all densities and components, so
              // that the costly assembly runs once per pair and is skipped when every weight is
              // zero.
              weights[k] = cart[std::int64_t{k} * ncA * ncB + ca + ncA * cb];
              any = any || weights[k] != 0.0;
            }
            if (!any) continue;
            const int i[3] = {ct.x_of_order[lA][ca], ct.y_of_order[lA][ca], ct.z_of_order[lA][ca]};
            const int j[3] = {ct.x_of_order[lB][cb], ct.y_of_order[lB][cb], ct.z_of_order[lB][cb]};
            // The last three orders are the summed exponents per axis, the highest Hermite index
            // each axis can reach before derivatives: x^2 on A with xy on B gives 3, 1, 0.
            mb.assemble(assembled, T, i, j, ct.inverse.data(), i[0] + j[0], i[1] + j[1],
                        i[2] + j[2], n);
            // All components of density v go into the same vectors, so the result is their sum.
            // With comp_grad_member, component 1 and d = 2 read assembled vector 1 * 6 + 2 = 8.
            for (int v = 0; v < nvec; ++v)
              for (int c = 0; c < ncomp; ++c) {
                const double w = weights[v * ncomp + c];
                if (w == 0.0) continue;
                for (int d = 0; d < mb.blocks; ++d)
                  vec_axpy(rec.herm + (std::int64_t{mb.blocks} * v + d) * n,
                           assembled + (std::int64_t{c} * mb.blocks + d) * n, w, n);
              }
          }
      }
    // Element 0 of a vector is its order-0 term, as the packed order starts there. Contributions
    // of all records are summed, one value per vector.
    if (values)
      for (std::int64_t k = 0; k < nvectors; ++k) values[k] += rec.K * inv_two_pi * rec.herm[k * n];
  }
}

} // namespace

// Lays out the blocks for lA <= la and lB <= lb one after another from entry[0], which the caller
// must have set to at least m (la + 1)^2 (lb + 1)^2 doubles, and zeroes them. With m = 1 and la =
// lb = 1 the blocks start at 0, 1, 4 and 7 and end at 16. Entries beyond la or lb are not set, so
// a gather may only meet shells with nonzero coefficients inside these limits.
void pair_block_table_init(pair_block_table& table, int la, int lb, int m) {
  double* next = table.entry[0];
  for (int lB = 0; lB <= lb; ++lB)
    for (int lA = 0; lA <= la; ++lA) {
      const std::int64_t size = std::int64_t{m} * spherical(lA) * spherical(lB);
      table.entry[lB * pair_block_table_l + lA] = next;
      vec_fill(next, 0.0, size);
      next += size;
    }
}

// One-component gather with set 1 only, over nvec matrices. It adds to a table already laid out
// with m = nvec.
void pair_density_gather(pair_block_table& table, const double* densities, int nA, int nB, int nvec,
                         const double* row_a, const double* row_b, const std::int32_t* shell_l_a,
                         const std::int32_t* shell_l_b, int shells_a, int shells_b) {
  gather_blocks(table, densities, nA, nB, nvec, 1, row_a, row_b, nullptr, nullptr, shell_l_a,
                shell_l_b, shells_a, shells_b);
}

// The table has to be laid out with m = nvec * ncomp, and the matrices come with the component
// index fastest: density v, component c is matrix v * ncomp + c.
void pair_density_gather_comp(pair_block_table& table, const double* densities, int nA, int nB,
                              int nvec, const double* row_a1, const double* row_b1,
                              const double* row_a2, const double* row_b2,
                              const std::int32_t* shell_l_a, const std::int32_t* shell_l_b,
                              int shells_a, int shells_b, int ncomp) {
  gather_blocks(table, densities, nA, nB, nvec * ncomp, ncomp, row_a1, row_b1, row_a2, row_b2,
                shell_l_a, shell_l_b, shells_a, shells_b);
}

// Needs a table laid out with m = 16 * nvec, since its blocks are filled as complex spinor
// entries. The rows are expected in set order 1, 3, 2, 4.
void pair_density_gather_4c(pair_block_table& table, const cdouble* densities,
                            const double* const rows_a[4], const double* const rows_b[4],
                            const std::int32_t* shell_l_a, const std::int32_t* shell_l_b,
                            int shells_a, int shells_b, int nA2, int nB2, int nvec) {
  gather_blocks_4c(table, densities, rows_a, rows_b, shell_l_a, shell_l_b, shells_a, shells_b, nA2,
                   nB2, nvec);
}

void pair_hermite_from_density(prim_pair_record* list, int count, double* values,
                               const double centre_a[3], const double centre_b[3],
                               const basis_atom_block& block_a, const basis_atom_block& block_b,
                               const double* densities, int nvec) {
  expand(plain_member, list, count, values, centre_a, centre_b, block_a, block_b, densities, 1,
         nvec);
}

void pair_hermite_from_density_grad(prim_pair_record* list, int count, double* values,
                                    const double centre_a[3], const double centre_b[3],
                                    const basis_atom_block& block_a,
                                    const basis_atom_block& block_b, const double* densities,
                                    int nvec) {
  expand(grad_member, list, count, values, centre_a, centre_b, block_a, block_b, densities, 1,
         nvec);
}

// Passes no values array, so rec.K is not used here.
void pair_hermite_from_density_hess(prim_pair_record* list, int count, const double centre_a[3],
                                    const double centre_b[3], const basis_atom_block& block_a,
                                    const basis_atom_block& block_b, const double* densities,
                                    int nvec) {
  expand(hess_member, list, count, nullptr, centre_a, centre_b, block_a, block_b, densities, 1,
         nvec);
}

void pair_hermite_from_density_comp(prim_pair_record* list, int count, double* values,
                                    const double centre_a[3], const double centre_b[3],
                                    const basis_atom_block& block_a,
                                    const basis_atom_block& block_b, const double* densities,
                                    int ncomp, int nvec) {
  // Checked here because comp_member assembles five vectors with one block each, so more
  // components would read past them. The check applies even to an empty list.
  if (ncomp != 1 && ncomp != 2 && ncomp != 5)
    mp_fatal(" pair_hermite_from_density_comp: %d components (1, 2 or 5 are known)\n", ncomp);
  expand(comp_member, list, count, values, centre_a, centre_b, block_a, block_b, densities, ncomp,
         nvec);
}

void pair_hermite_from_density_comp_grad(prim_pair_record* list, int count, double* values,
                                         const double centre_a[3], const double centre_b[3],
                                         const basis_atom_block& block_a,
                                         const basis_atom_block& block_b, const double* densities,
                                         int nvec) {
  expand(comp_grad_member, list, count, values, centre_a, centre_b, block_a, block_b, densities, 2,
         nvec);
}

void pair_hermite_from_density_comp_hess(prim_pair_record* list, int count, double* values,
                                         const double centre_a[3], const double centre_b[3],
                                         const basis_atom_block& block_a,
                                         const basis_atom_block& block_b, const double* densities,
                                         int nvec) {
  expand(comp_hess_member, list, count, values, centre_a, centre_b, block_a, block_b, densities, 2,
         nvec);
}

} // namespace molvane

namespace molvane {

// The five components come from the spinor transforms: the large scalar part, then the small
// scalar, z, x and y parts. Their sum leaves one Hermite vector per density.
void pair_hermite_from_density_4c(prim_pair_record* list, int count, const double centre_a[3],
                                  const double centre_b[3], const basis_atom_block& block_a,
                                  const basis_atom_block& block_b,
                                  const std::complex<double>* densities, int nvec) {
  expand(c4_member, list, count, nullptr, centre_a, centre_b, block_a, block_b, nullptr, 5, nvec,
         densities);
}

// Six vectors per density, each the sum over the same five components, which uses 5 * 6 = 30
// assembled vectors.
void pair_hermite_from_density_4c_grad(prim_pair_record* list, int count, const double centre_a[3],
                                       const double centre_b[3], const basis_atom_block& block_a,
                                       const basis_atom_block& block_b,
                                       const std::complex<double>* densities, int nvec) {
  expand(c4_grad_member, list, count, nullptr, centre_a, centre_b, block_a, block_b, nullptr, 5,
         nvec, densities);
}

} // namespace molvane
