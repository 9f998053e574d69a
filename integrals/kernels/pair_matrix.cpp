/*
 * Turns potentials held in the Hermite vectors of a pair list into matrix blocks over the
 * contracted functions of two atoms. A constant matrix_member describes each kind of matrix, and
 * the public functions mostly just hand one to to_matrix. For each record to_matrix builds
 * one-dimensional E tables, assembles the Hermite expansion of every needed Cartesian pair, dots
 * it with the potentials in herm2, transforms to spherical or spinor functions and scatters the
 * result with the contraction coefficients. The potentials must be in herm2 beforehand; the output
 * is cleared once and then summed over records.
 */
#include "integrals/kernels/pair_matrix.h"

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

#include <cstdint>

namespace molvane {
namespace {

constexpr double inv_two_pi = 0.15915494309189535; // 1 / (2 pi)
// Passed where an assembly routine takes a table that the member does not build.
constexpr e1d_axes none{nullptr, nullptr, nullptr};

using assemble_fn = void (*)(double* out, const pair_e1d_set& T, const int* i, const int* j,
                             const std::int32_t* inverse, const pair_centres& centres, int lx,
                             int ly, int lz, int n);

// One member of the family.
struct matrix_member {
  const char* who;
  int order;  // assembly order
  // A derivative or a multiplication by a coordinate raises the power on its centre, so the plain
  // tables must reach beyond la and lb by the highest such raise.
  int eA, eB; // E tables to (la + eA, lb + eB)
  int nder;   // derivative kinds, to (la + dext, lb + dext)
  // Entry k here is table k + 1 in the assembly calls; table 0 is the undifferentiated one. The
  // two numbers are the derivative orders on A and on B.
  pair_deriv_kind kinds[5];
  // Nonzero only when the derivative tables themselves are read at raised powers.
  int dext;
  int assembled; // blocks the assembly writes
  int bpp;       // result blocks per potential (0: the call's component count)
  int sel[12];   // assembled block of result block j (bpp 0: j itself)
  double scale;  // factor of every dot product
  int ncomp;     // components of the scatter (0: the call's component count)
  assemble_fn assemble;
  bool four = false; // spinor sub-blocks from the five components, four-component scatter
};

// The simplest member: one undifferentiated product per Cartesian pair, and records of order la +
// lb without any extra.
const matrix_member plain_member{
    "pair_hermite_to_matrix",
    0,
    0,
    0,
    0,
    {},
    0,
    1,
    1,
    {0},
    1.0,
    1,
    [](double* out, const pair_e1d_set& T, const int* i, const int* j, const std::int32_t* inv,
       const pair_centres&, int lx, int ly, int lz,
       int n) { hermite_assemble(out, pair_e1d_at(T, 0, i, j), inv, lx, ly, lz, n); }};

// Tables 1 and 2 differentiate on A and on B, giving six blocks per potential. In the output,
// block j of potential v is matrix 6 v + j, so v = 1, j = 2 is matrix 8.
const matrix_member grad_member{
    "pair_hermite_to_matrix_grad",
    1,
    1,
    1,
    2,
    {{1, 0}, {0, 1}},
    0,
    6,
    6,
    {0, 1, 2, 3, 4, 5},
    1.0,
    1,
    [](double* out, const pair_e1d_set& T, const int* i, const int* j, const std::int32_t* inv,
       const pair_centres&, int lx, int ly, int lz, int n) {
      hermite_assemble_grad(out, pair_e1d_at(T, 0, i, j), pair_e1d_at(T, 1, i, j),
                            pair_e1d_at(T, 2, i, j), inv, lx, ly, lz, n);
    }};

// The assembly writes all five component blocks whatever the call asks for; since bpp and ncomp
// are 0, only the first ncomp of them are dotted and scattered.
const matrix_member comp_member{
    "pair_hermite_to_matrix_comp",
    2,
    1,
    1,
    3,
    {{1, 0}, {0, 1}, {1, 1}},
    0,
    5,
    0,
    {},
    1.0,
    0,
    [](double* out, const pair_e1d_set& T, const int* i, const int* j, const std::int32_t* inv,
       const pair_centres&, int lx, int ly, int lz, int n) {
      hermite_assemble_comp(out, pair_e1d_at(T, 0, i, j), pair_e1d_at(T, 1, i, j),
                            pair_e1d_at(T, 2, i, j), pair_e1d_at(T, 3, i, j), inv, lx, ly, lz, n);
    }};

// The first 12 of the 30 assembled blocks are used: 0 to 5 belong to the first component, 6 to 11
// to the second. sel interleaves them so that even result blocks take the first coefficient set
// and odd ones the second in scatter. Result block 3, for example, is assembled block 7: second
// component, derivative 1. The plain tables go two further because the (2,1) and (1,2) kinds raise
// a power twice.
const matrix_member comp_grad_member{
    "pair_hermite_to_matrix_comp_grad",
    3,
    2,
    2,
    5,
    {{1, 0}, {0, 1}, {1, 1}, {2, 1}, {1, 2}},
    0,
    30,
    12,
    {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11},
    1.0,
    2,
    [](double* out, const pair_e1d_set& T, const int* i, const int* j, const std::int32_t* inv,
       const pair_centres&, int lx, int ly, int lz, int n) {
      // No (2,0) or (0,2) table is listed in kinds; the two none arguments mark the tables this
      // member does not supply.
      hermite_assemble_comp_grad(out, pair_e1d_at(T, 0, i, j), pair_e1d_at(T, 1, i, j),
                                 pair_e1d_at(T, 2, i, j), none, pair_e1d_at(T, 3, i, j), none,
                                 pair_e1d_at(T, 4, i, j), pair_e1d_at(T, 5, i, j), inv, lx, ly, lz,
                                 n);
    }};

// No derivative tables: the second table argument is the plain one read at i + 1, which is why eA
// is 1 while eB stays 0. The centres enter the assembly here, and the factor 0.5 is applied to
// each dot product.
const matrix_member field_member{
    "pair_hermite_to_matrix_b",
    1,
    1,
    0,
    0,
    {},
    0,
    3,
    3,
    {0, 1, 2},
    0.5,
    1,
    [](double* out, const pair_e1d_set& T, const int* i, const int* j, const std::int32_t* inv,
       const pair_centres& c, int lx, int ly, int lz, int n) {
      hermite_assemble_field(out, pair_e1d_at(T, 0, i, j), pair_e1d_at(T, 0, i, j, 1, 0), inv, c,
                             lx, ly, lz, n);
    }};

// Only first derivatives are tabulated, one on each centre, yet the assembly order is 2 because
// the blocks combine a derivative on A with one on B.
const matrix_member cross_member{
    "pair_hermite_to_matrix_c",
    2,
    1,
    1,
    2,
    {{1, 0}, {0, 1}},
    0,
    3,
    3,
    {0, 1, 2},
    1.0,
    1,
    [](double* out, const pair_e1d_set& T, const int* i, const int* j, const std::int32_t* inv,
       const pair_centres&, int lx, int ly, int lz, int n) {
      hermite_assemble_cross(out, pair_e1d_at(T, 0, i, j), pair_e1d_at(T, 1, i, j),
                             pair_e1d_at(T, 2, i, j), inv, lx, ly, lz, n);
    }};

// Derivative tables are read at i + 1 and j + 1 as well, so they extend one beyond la and lb (dext
// = 1). Building those needs plain tables one further still, hence eA = eB = 2.
const matrix_member field2_member{
    "pair_hermite_to_matrix_d",
    3,
    2,
    2,
    2,
    {{1, 0}, {0, 1}},
    1,
    9,
    9,
    {0, 1, 2, 3, 4, 5, 6, 7, 8},
    1.0,
    1,
    [](double* out, const pair_e1d_set& T, const int* i, const int* j, const std::int32_t* inv,
       const pair_centres& c, int lx, int ly, int lz, int n) {
      hermite_assemble_field2(out, pair_e1d_at(T, 0, i, j), pair_e1d_at(T, 1, i, j),
                              pair_e1d_at(T, 2, i, j), pair_e1d_at(T, 0, i, j, 1, 0),
                              pair_e1d_at(T, 0, i, j, 0, 1), pair_e1d_at(T, 1, i, j, 1, 0),
                              pair_e1d_at(T, 1, i, j, 0, 1), pair_e1d_at(T, 2, i, j, 1, 0),
                              pair_e1d_at(T, 2, i, j, 0, 1), inv, c, lx, ly, lz, n);
    }};

// Shares its tables and assembly with comp_member but fixes five components. They are an
// intermediate: to_matrix combines them into complex spinor sub-blocks before the scatter.
const matrix_member c4_member{
    "pair_hermite_to_matrix_4c",
    2,
    1,
    1,
    3,
    {{1, 0}, {0, 1}, {1, 1}},
    0,
    5,
    5,
    {0, 1, 2, 3, 4},
    1.0,
    5,
    [](double* out, const pair_e1d_set& T, const int* i, const int* j, const std::int32_t* inv,
       const pair_centres&, int lx, int ly, int lz, int n) {
      hermite_assemble_comp(out, pair_e1d_at(T, 0, i, j), pair_e1d_at(T, 1, i, j),
                            pair_e1d_at(T, 2, i, j), pair_e1d_at(T, 3, i, j), inv, lx, ly, lz, n);
    },
    true};

int spherical(int l) {
  return 2 * l + 1;
}

// A null second row means the call has a single coefficient set, and then c1 alone decides.
bool shell_nonzero(double c1, const double* row2, int s) {
  return c1 != 0.0 || (row2 && row2[s] != 0.0);
}

// Adds the coefficient-weighted table blocks of every nonzero shell pair into the outputs.
void scatter(const pair_block_table& table, double* out, int nA, int nB, int m, int ncomp,
             const double* row_a1, const double* row_b1, const double* row_a2, const double* row_b2,
             const std::int32_t* shell_l_a, const std::int32_t* shell_l_b, int shells_a,
             int shells_b) {
  // Matrix sizes and offsets are formed in 64 bits, since nA nB times the block number can exceed
  // an int.
  const std::int64_t matrix = std::int64_t{nA} * nB;
  int fB = 0;
  for (int sB = 0; sB < shells_b; ++sB) {
    const int lB = shell_l_b[sB], nsB = spherical(lB);
    const double cB1 = row_b1[sB], cB2 = row_b2 ? row_b2[sB] : 0.0;
    int fA = 0;
    for (int sA = 0; sA < shells_a; ++sA) {
      const int lA = shell_l_a[sA], nsA = spherical(lA);
      const double cA1 = row_a1[sA], cA2 = row_a2 ? row_a2[sA] : 0.0;
      if (shell_nonzero(cA1, row_a2, sA) && shell_nonzero(cB1, row_b2, sB)) {
        const double* entry = table.entry[lB * pair_block_table_l + lA];
        for (int k = 0; k < m; ++k) {
          // Within each group of ncomp blocks the first takes the product of the first coefficient
          // set and the others that of the second. With ncomp = 5, block 5 uses cA1 cB1 and block
          // 7 uses cA2 cB2.
          const double c = ncomp == 1 || k % ncomp == 0 ? cA1 * cB1 : cA2 * cB2;
          // Matrices are stored with A's function index running fastest, nA entries per column,
          // and so are the table blocks with nsA.
          double* M = out + k * matrix + fA + std::int64_t{nA} * fB;
          const double* src = entry + std::int64_t{k} * nsA * nsB;
          for (int j = 0; j < nsB; ++j)
            for (int i = 0; i < nsA; ++i) M[i + std::int64_t{nA} * j] += c * src[i + nsA * j];
        }
      }
      // The offset moves on for skipped shells too; otherwise all later shells would land in the
      // wrong rows.
      fA += nsA;
    }
    fB += nsB;
  }
}

bool shell_nonzero_4c(const double* const* rows, int s) {
  return rows[0][s] != 0.0 || rows[1][s] != 0.0 || rows[2][s] != 0.0 || rows[3][s] != 0.0;
}

// Adds the eight complex sub-blocks of every potential of each nonzero shell pair, times the
// coefficient products of their j, into the large and small matrices (rows: sets 1, 3, 2, 4).
void scatter_4c(const pair_block_table& table, cdouble* out, const double* const* ra,
                const double* const* rb, const std::int32_t* shell_l_a,
                const std::int32_t* shell_l_b, int shells_a, int shells_b, int nA2, int nB2,
                int nvec) {
  const std::int64_t matrix = std::int64_t{nA2} * nB2;
  int fB = 0;
  for (int sB = 0; sB < shells_b; ++sB) {
    const int lB = shell_l_b[sB];
    int fA = 0;
    for (int sA = 0; sA < shells_a; ++sA) {
      const int lA = shell_l_a[sA];
      if (shell_nonzero_4c(ra, sA) && shell_nonzero_4c(rb, sB)) {
        // The table stores doubles; a four-component entry holds complex numbers in that same
        // storage.
        auto* entry = reinterpret_cast<cdouble*>(table.entry[lB * pair_block_table_l + lA]);
        for (int v = 0; v < nvec; ++v) {
          cdouble* sub[8];
          pair_spinor_sub_blocks(entry + v * pair_spinor_entry_size(lA, lB), lA, lB, sub);
          for (int part = 0; part < 2; ++part) {
            // Each potential owns two consecutive matrices, large (part 0) at 2 v and small (part
            // 1) at 2 v + 1.
            cdouble* W = out + (2 * std::int64_t{v} + part) * matrix;
            for (int jb = 0; jb < 2; ++jb)
              for (int ja = 0; ja < 2; ++ja) {
                // Index 2 part + ja follows the row order 1, 3, 2, 4: the large part uses sets 1
                // and 3, the small part sets 2 and 4, with the second of each pair for the larger
                // j.
                const double c = ra[2 * part + ja][sA] * rb[2 * part + jb][sB];
                if (c == 0.0) continue;
                // A shell l splits into 2l functions of j = l - 1/2 and 2l + 2 of j = l + 1/2. For
                // l = 1 that is 2 + 4 = 6; for l = 0 the first group is empty and its loops do
                // nothing.
                const int rows = ja ? 2 * lA + 2 : 2 * lA, cols = jb ? 2 * lB + 2 : 2 * lB;
                // Inside a shell the j = l - 1/2 functions come first, so the second group starts
                // 2l further on.
                const int r0 = fA + (ja ? 2 * lA : 0), c0 = fB + (jb ? 2 * lB : 0);
                const cdouble* src = sub[4 * part + 2 * jb + ja];
                for (int cc = 0; cc < cols; ++cc)
                  for (int rr = 0; rr < rows; ++rr)
                    W[r0 + rr + std::int64_t{nA2} * (c0 + cc)] +=
                        c * src[rr + std::int64_t{rows} * cc];
              }
          }
        }
      }
      // Both j groups together take 2 (2l + 1) places, twice the spherical count, matching matrix
      // sides of 2 nf.
      fA += 2 * (2 * lA + 1);
    }
    fB += 2 * (2 * lB + 1);
  }
}

void to_matrix(const matrix_member& mb, const prim_pair_record* list, int count,
               const double* values, const double centre_a[3], const double centre_b[3],
               const basis_atom_block& A, const basis_atom_block& B, double* out, int ncomp,
               int nvec) {
  // Members that leave bpp or ncomp at 0 take the count from the call; for the others the ncomp
  // argument has no effect.
  const int bpp = mb.bpp ? mb.bpp : ncomp;
  const int scatter_comp = mb.ncomp ? mb.ncomp : ncomp;
  const int m = bpp * nvec;
  // One potential needs two complex parts, each twice as large in both directions as the spherical
  // block: 2 * 2 * 2 = 8 complex or 16 real blocks.
  const int m_table = mb.four ? 16 * nvec : m; // blocks of a table entry
  // Four components: a complex large and small matrix of 2nA x 2nB per potential.
  vec_fill(out, 0.0, std::int64_t{mb.four ? 16 * nvec : m} * A.nf * B.nf);
  // This follows the clearing, so an empty list yields zero matrices rather than leaving the
  // output untouched.
  if (count == 0) return;
  kern_check_shell_l(mb.who, A);
  kern_check_shell_l(mb.who, B);
  const int top = kern_check_list_l(mb.who, list, count);
  const cart_component_tables& ct = cart_tables();
  const int ncA_max = pair_cart_max(A), ncB_max = pair_cart_max(B);
  // The spherical counts 2l + 1 for l = 0 to lmax add up to (lmax + 1)^2, for example 1 + 3 + 5 =
  // 9 at lmax = 2. The region therefore holds the entries of every (lA, lB) at once.
  const std::int64_t region =
      std::int64_t{m_table} * (A.lmax + 1) * (A.lmax + 1) * (B.lmax + 1) * (B.lmax + 1);
  // Holds the real spherical components of one (lA, lB) at a time, so the largest shell pair sets
  // its size. Without four components the transform writes directly into the table.
  const std::int64_t real_size =
      mb.four ? std::int64_t{m} * (2 * A.lmax + 1) * (2 * B.lmax + 1) : 0;
  const std::int64_t cart_size = std::int64_t{m} * ncA_max * ncB_max;
  const int n_max = packed_count(top);
  // One allocation made before the record loop, cut below into table region, real blocks,
  // Cartesian blocks, assembled expansions and E tables in that order. The sizes here and the
  // pointers below must change together.
  mem_array<double> work(region + real_size + cart_size + std::int64_t{mb.assembled} * n_max +
                         pair_e1d_doubles(1 + mb.nder));
  double* region_start = work.data();
  double* real_blocks = region_start + region;
  double* cart = real_blocks + real_size;
  double* assembled = cart + cart_size;
  pair_e1d_set T = pair_e1d_layout(assembled + std::int64_t{mb.assembled} * n_max, mb.nder);
  pair_centres centres{};
  for (int x = 0; x < 3; ++x) centres.A[x] = centre_a[x], centres.B[x] = centre_b[x];
  // The second coefficient set is read only when some block uses it, so single-component calls
  // leave coef[1] alone.
  const bool comp = scatter_comp > 1 || mb.four;

  for (int r = 0; r < count; ++r) {
    const prim_pair_record& rec = list[r];
    const double a = A.exponent[rec.prim_a], b = B.exponent[rec.prim_b];
    const int la = A.max_l[rec.prim_a], lb = B.max_l[rec.prim_b];
    pair_check_record_order(mb.who, rec, la, lb, mb.order);
    const int n = packed_count(rec.L);
    // Adds K / (2 pi) times the given value to the first element of each potential. This changes
    // the caller's herm2 even though rec is const, so repeating the call on the same list would
    // add the values again.
    if (values)
      for (int v = 0; v < nvec; ++v)
        rec.herm2[std::int64_t{v} * n] += rec.K * inv_two_pi * values[v];

    // A coefficient row belongs to one primitive and has one entry per shell, nc in all.
    const double* row_a1 = A.coef[0] + std::int64_t{rec.prim_a} * A.nc;
    const double* row_b1 = B.coef[0] + std::int64_t{rec.prim_b} * B.nc;
    const double* row_a2 = comp ? A.coef[1] + std::int64_t{rec.prim_a} * A.nc : nullptr;
    const double* row_b2 = comp ? B.coef[1] + std::int64_t{rec.prim_b} * B.nc : nullptr;
    // Four components: the rows of sets 1, 3, 2, 4.
    const double* ra4[4] = {row_a1, A.coef[2] + std::int64_t{rec.prim_a} * A.nc, row_a2,
                            A.coef[3] + std::int64_t{rec.prim_a} * A.nc};
    const double* rb4[4] = {row_b1, B.coef[2] + std::int64_t{rec.prim_b} * B.nc, row_b2,
                            B.coef[3] + std::int64_t{rec.prim_b} * B.nc};
    auto nonzero_a = [&](int sA) {
      return mb.four ? shell_nonzero_4c(ra4, sA) : shell_nonzero(row_a1[sA], row_a2, sA);
    };
    auto nonzero_b = [&](int sB) {
      return mb.four ? shell_nonzero_4c(rb4, sB) : shell_nonzero(row_b1[sB], row_b2, sB);
    };
    // The (lA, lB) entries some nonzero shell pair reads.
    bool needed[pair_block_table_l * pair_block_table_l] = {};
    bool any = false;
    for (int sB = 0; sB < B.nc; ++sB) {
      if (!nonzero_b(sB)) continue;
      for (int sA = 0; sA < A.nc; ++sA)
        if (nonzero_a(sA)) needed[B.shell_l[sB] * pair_block_table_l + A.shell_l[sA]] = any = true;
    }
    // Primitives without any contributing shell pair leave before the costly table work.
    if (!any) continue;

    pair_block_table table;
    // The first entry must be set before the init call, which lays out the others for this
    // record's la and lb. Each record reuses the same region.
    table.entry[0] = region_start;
    pair_block_table_init(table, la, lb, m_table);
    pair_e1d_fill(T, mb.kinds, mb.nder, la, lb, mb.eA, mb.eB, mb.dext, a, b, centre_a, centre_b,
                  rec.P);
    for (int lB = 0; lB <= lb; ++lB)
      for (int lA = 0; lA <= la; ++lA) {
        // The scatter applies the same nonzero tests, so entries passed over here, which hold no
        // result for this record, are not read there.
        if (!needed[lB * pair_block_table_l + lA]) continue;
        const int ncA = packed_shell_size(lA), ncB = packed_shell_size(lB);
        const std::int64_t cblock = std::int64_t{ncA} * ncB;
        for (int cb = 0; cb < ncB; ++cb)
          for (int ca = 0; ca < ncA; ++ca) {
            // The powers of x, y and z of Cartesian functions ca and cb, in the order the
            // spherical transform expects.
            const int i[3] = {ct.x_of_order[lA][ca], ct.y_of_order[lA][ca], ct.z_of_order[lA][ca]};
            const int j[3] = {ct.x_of_order[lB][cb], ct.y_of_order[lB][cb], ct.z_of_order[lB][cb]};
            mb.assemble(assembled, T, i, j, ct.inverse.data(), centres, i[0] + j[0], i[1] + j[1],
                        i[2] + j[2], n);
            // The expansion is independent of the potential, so it is assembled once and dotted
            // with all nvec vectors.
            for (int v = 0; v < nvec; ++v) {
              const double* W = rec.herm2 + std::int64_t{v} * n;
              for (int jb = 0; jb < bpp; ++jb) {
                const int s = mb.bpp ? mb.sel[jb] : jb;
                // The block number is bpp v + jb, so the blocks of one potential lie together;
                // within a block A's component runs fastest.
                cart[(std::int64_t{bpp} * v + jb) * cblock + ca + ncA * cb] =
                    mb.scale * vec_dot(assembled + std::int64_t{s} * n, W, n);
              }
            }
          }
        double* entry = table.entry[lB * pair_block_table_l + lA];
        const std::int64_t sblock = std::int64_t{spherical(lA)} * spherical(lB);
        double* sph = mb.four ? real_blocks : entry;
        // Runs only after all Cartesian pairs of this (lA, lB) are stored, because each spherical
        // function mixes several of them.
        for (int k = 0; k < m; ++k)
          sph_transform_block(cart + k * cblock, sph + k * sblock, lA, lB, 0);
        if (mb.four) // the spinor sub-blocks of every potential from its five components
          for (int v = 0; v < nvec; ++v) {
            cdouble* sub[8];
            pair_spinor_sub_blocks(reinterpret_cast<cdouble*>(entry) +
                                       v * pair_spinor_entry_size(lA, lB),
                                   lA, lB, sub);
            double* M = sph + 5 * v * sblock;
            // Component 0 gives the large sub-blocks 0 to 3. The small sub-blocks 4 to 7 take the
            // scalar component 1 first and then the three spin components 2 to 4.
            spinor_pair_transform(sub[0], sub[1], sub[2], sub[3], M, lA, lB, 1);
            spinor_pair_transform(sub[4], sub[5], sub[6], sub[7], M + sblock, lA, lB, 1);
            spinor_pair_transform_spin(sub[4], sub[5], sub[6], sub[7], M + 2 * sblock,
                                       M + 3 * sblock, M + 4 * sblock, lA, lB, 1);
          }
      }
    if (mb.four)
      scatter_4c(table, reinterpret_cast<cdouble*>(out), ra4, rb4, A.shell_l, B.shell_l, A.nc, B.nc,
                 2 * A.nf, 2 * B.nf, nvec);
    else
      scatter(table, out, A.nf, B.nf, m, scatter_comp, row_a1, row_b1, row_a2, row_b2, A.shell_l,
              B.shell_l, A.nc, B.nc);
  }
}

} // namespace

// Entry point for callers with a filled table of their own. It adds to out without clearing it,
// and m counts every block.
void pair_matrix_scatter(const pair_block_table& table, double* out, int nA, int nB, int m,
                         const double* row_a, const double* row_b, const std::int32_t* shell_l_a,
                         const std::int32_t* shell_l_b, int shells_a, int shells_b) {
  scatter(table, out, nA, nB, m, 1, row_a, row_b, nullptr, nullptr, shell_l_a, shell_l_b, shells_a,
          shells_b);
}

// Here m counts groups, so the table must hold m ncomp blocks per entry, with the components of a
// group adjacent.
void pair_matrix_scatter_comp(const pair_block_table& table, double* out, int nA, int nB, int m,
                              const double* row_a1, const double* row_b1, const double* row_a2,
                              const double* row_b2, const std::int32_t* shell_l_a,
                              const std::int32_t* shell_l_b, int shells_a, int shells_b,
                              int ncomp) {
  scatter(table, out, nA, nB, m * ncomp, ncomp, row_a1, row_b1, row_a2, row_b2, shell_l_a,
          shell_l_b, shells_a, shells_b);
}

// The rows must come in the order of sets 1, 3, 2, 4, and nA2 and nB2 are the doubled function
// counts. Like the other scatters it only adds.
void pair_matrix_scatter_4c(const pair_block_table& table, std::complex<double>* out,
                            const double* const rows_a[4], const double* const rows_b[4],
                            const std::int32_t* shell_l_a, const std::int32_t* shell_l_b,
                            int shells_a, int shells_b, int nA2, int nB2, int nvec) {
  scatter_4c(table, out, rows_a, rows_b, shell_l_a, shell_l_b, shells_a, shells_b, nA2, nB2, nvec);
}

// std::complex<double> may be accessed as two adjacent doubles, which lets the shared code clear
// and carry the output as a real array.
void pair_hermite_to_matrix_4c(const prim_pair_record* list, int count, const double centre_a[3],
                               const double centre_b[3], const basis_atom_block& block_a,
                               const basis_atom_block& block_b, std::complex<double>* out,
                               int nvec) {
  to_matrix(c4_member, list, count, nullptr, centre_a, centre_b, block_a, block_b,
            reinterpret_cast<double*>(out), 5, nvec);
}

// The list is not const because a non-null values array is added into its potentials; null leaves
// them unchanged.
void pair_hermite_to_matrix(prim_pair_record* list, int count, const double* values,
                            const double centre_a[3], const double centre_b[3],
                            const basis_atom_block& block_a, const basis_atom_block& block_b,
                            double* out, int nvec) {
  to_matrix(plain_member, list, count, values, centre_a, centre_b, block_a, block_b, out, 1, nvec);
}

void pair_hermite_to_matrix_grad(const prim_pair_record* list, int count, const double centre_a[3],
                                 const double centre_b[3], const basis_atom_block& block_a,
                                 const basis_atom_block& block_b, double* out, int nvec) {
  to_matrix(grad_member, list, count, nullptr, centre_a, centre_b, block_a, block_b, out, 1, nvec);
}

void pair_hermite_to_matrix_comp(prim_pair_record* list, int count, const double* values,
                                 const double centre_a[3], const double centre_b[3],
                                 const basis_atom_block& block_a, const basis_atom_block& block_b,
                                 double* out, int ncomp, int nvec) {
  // The assembly has five blocks, but only these counts are accepted: 1 uses the first coefficient
  // set alone, while 2 and 5 also use the second for every block after the first.
  if (ncomp != 1 && ncomp != 2 && ncomp != 5)
    mp_fatal(" pair_hermite_to_matrix_comp: %d components (1, 2 or 5 are known)\n", ncomp);
  to_matrix(comp_member, list, count, values, centre_a, centre_b, block_a, block_b, out, ncomp,
            nvec);
}

// Writes 12 matrices per potential: six derivatives, each as a pair of first and second component.
void pair_hermite_to_matrix_comp_grad(const prim_pair_record* list, int count,
                                      const double centre_a[3], const double centre_b[3],
                                      const basis_atom_block& block_a,
                                      const basis_atom_block& block_b, double* out, int nvec) {
  to_matrix(comp_grad_member, list, count, nullptr, centre_a, centre_b, block_a, block_b, out, 2,
            nvec);
}

// Writes three matrices per potential, each already including the member's factor 0.5.
void pair_hermite_to_matrix_b(const prim_pair_record* list, int count, const double centre_a[3],
                              const double centre_b[3], const basis_atom_block& block_a,
                              const basis_atom_block& block_b, double* out, int nvec) {
  to_matrix(field_member, list, count, nullptr, centre_a, centre_b, block_a, block_b, out, 1, nvec);
}

void pair_hermite_to_matrix_c(const prim_pair_record* list, int count, const double centre_a[3],
                              const double centre_b[3], const basis_atom_block& block_a,
                              const basis_atom_block& block_b, double* out, int nvec) {
  to_matrix(cross_member, list, count, nullptr, centre_a, centre_b, block_a, block_b, out, 1, nvec);
}

// Writes nine matrices per potential, and its records must carry three orders beyond la + lb, the
// same as the component gradient.
void pair_hermite_to_matrix_d(const prim_pair_record* list, int count, const double centre_a[3],
                              const double centre_b[3], const basis_atom_block& block_a,
                              const basis_atom_block& block_b, double* out, int nvec) {
  to_matrix(field2_member, list, count, nullptr, centre_a, centre_b, block_a, block_b, out, 1,
            nvec);
}

} // namespace molvane
