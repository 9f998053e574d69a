/*
 * Builds the starting spinors of the four-component methods from atomic solutions, with row and
 * column counts twice those of the scalar guess. Real atomic columns become blocks of complex
 * matrices; a model problem over the minimal spinors gives the leading columns, the virtual atomic
 * spinors fill the rest, and the set is orthonormalised, reordered and written to the alpha
 * records. There is one set of spinors, so only the alpha order is read. Node 0 does the linear
 * algebra, while all nodes take part in the integral calls.
 */
#include "scf/guess_spinors.h"

#include "chem/molecule.h"
#include "chem/records.h"
#include "integrals/one_electron/int1e_dirac.h"
#include "linalg/eigen.h"
#include "linalg/jacobi.h"
#include "linalg/ortho.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/guess_minimal.h"

#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;
constexpr double overlap_threshold = 1e-12;

// Spinor column boundary b (0..4) of an atom's solution.
int spinor_boundary(const basis_atom_block& block, int b) {
  // Scalar boundaries 0, 1, 1, 5 and nf become 0, 2, 2, 10 and 2 nf.
  return 2 * guess_segment_boundary(block, b);
}

} // namespace

// Copies the atomic columns in stored order, without regrouping the valence shells by l. The 2 nf
// coefficients of a column are real and get a zero imaginary part. Columns outside the requested
// range are not touched, so a caller can add a segment to a matrix that is partly filled.
int guess_atomic_segment_spinors(cdouble* out, double* energies, const basis_record& basis,
                                 int from, int to, int col0) {
  const i64 n2 = 2 * i64{basis.nbasis};
  int total = 0;
  for (int a = 0; a < basis.atoms; ++a)
    total +=
        spinor_boundary(*basis.atom_block[a], to) - spinor_boundary(*basis.atom_block[a], from);
  vec_fill_complex(out + col0 * n2, 0.0, 0.0, total * n2);
  int col = col0;
  for (int a = 0; a < basis.atoms; ++a) {
    const basis_atom_block& block = *basis.atom_block[a];
    const int na2 = 2 * block.nf;
    const i64 row0 = 2 * i64{basis.atom_first[a]};
    for (int j = spinor_boundary(block, from); j < spinor_boundary(block, to); ++j, ++col) {
      vec_real_to_complex(out + col * n2 + row0, block.vectors + i64{j} * na2, na2);
      if (energies) energies[col] = block.energies[j];
    }
  }
  return total;
}

// The atom blocks must hold 2 min_count energies here, one for each spinor, and the core flag
// covers the first 2 core_count of them. The energy factor is real, so each element keeps the
// phase of its overlap and B stays Hermitian.
void guess_model_hamiltonian_spinors(cdouble* B, const cdouble* S_min, const basis_record& basis) {
  const int m2 = 2 * basis.min_total;
  mem_array<double> e(m2);
  mem_array<int> core(m2);
  int k = 0;
  for (int a = 0; a < basis.atoms; ++a) {
    const basis_atom_block& block = *basis.atom_block[a];
    for (int j = 0; j < 2 * block.min_count; ++j, ++k) {
      e[k] = block.energies[j];
      core[k] = j < 2 * block.core_count ? 1 : 0;
    }
  }
  for (int j = 0; j < m2; ++j)
    for (int i = 0; i <= j; ++i) {
      const i64 p = packed_slot(j, i);
      B[p] = core[i] == core[j] ? 2.0 * e[j] * e[i] / (e[j] + e[i]) * S_min[p] : cdouble(0.0);
    }
}

// Coefficient t of an atom sits in row off + t of V and scales that atom's column t. The inner
// loop is written out because the atomic values are real and the coefficients complex.
void guess_expand_minimal_spinors(cdouble* Q, const cdouble* V, const basis_record& basis) {
  const i64 n2 = 2 * i64{basis.nbasis};
  const int m2 = 2 * basis.min_total;
  vec_fill_complex(Q, 0.0, 0.0, n2 * m2);
  for (int a = 0; a < basis.atoms; ++a) {
    const basis_atom_block& block = *basis.atom_block[a];
    const int na2 = 2 * block.nf, off = 2 * basis.min_offset[a];
    const i64 row0 = 2 * i64{basis.atom_first[a]};
    for (int col = 0; col < m2; ++col) {
      cdouble* q = Q + col * n2 + row0;
      const cdouble* v = V + i64{col} * m2 + off;
      for (int t = 0; t < 2 * block.min_count; ++t) {
        if (v[t] == 0.0) continue;
        const double* atomic = block.vectors + i64{t} * na2;
        for (int r = 0; r < na2; ++r) q[r] += atomic[r] * v[t];
      }
    }
  }
}

void guess_core_spinors(const basis_record& basis, std::string_view record) {
  const i64 n2 = 2 * i64{basis.nbasis}, nc2 = 2 * i64{basis.core_total};
  mem_array<cdouble> c(n2 * nc2);
  guess_atomic_segment_spinors(c.data(), nullptr, basis, 0, 1, 0);
  // 16 bytes for each complex coefficient; the record is allocated even when there are no core
  // spinors.
  dic_alloc(record, 16 * n2 * nc2);
  if (n2 * nc2 > 0) dic_write(record, 0, c.data(), 16 * n2 * nc2);
}

void guess_minimal_basis_spinors() {
  const bool master = mp_master();
  if (master) {
    const double gmax[2] = {1.0, 0.0};
    dic_put_array(rec::scf_gmax, gmax);
  }
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const int n2 = 2 * basis->nbasis, m2 = 2 * basis->min_total;
  const i64 nn = i64{n2} * n2, mm = i64{m2} * m2;

  // The model problem over the minimal spinors.
  mem_array<cdouble> s_min(master ? packed_size(m2) : 0);
  mem_array<cdouble> v(master ? mm : 0);
  mem_array<double> e(master ? n2 : 0);
  int1e_dirac_terms_guess(*basis, s_min.data(), overlap_threshold);
  // The model problem is solved on node 0 alone, so the other nodes skip this whole block; the
  // integral calls before and after it stay outside the condition.
  if (master) {
    mem_array<cdouble> b(packed_size(m2));
    guess_model_hamiltonian_spinors(b.data(), s_min.data(), *basis);
    if (basis->atoms == 1) {
      vec_fill_complex(v.data(), 0.0, 0.0, mm);
      for (int j = 0; j < m2; ++j) {
        v[i64{j} * m2 + j] = 1.0;
        // The diagonal of a Hermitian matrix is real, so nothing is lost here.
        e[j] = b[packed_slot(j, j)].real();
      }
    } else {
      eigen_hermitian(b.data(), v.data(), e.data(), m2);
      eigen_sort_complex(v.data(), e.data(), m2, m2, 1);
    }
    // The eigenvectors were found without a metric and become orthonormal in the minimal overlap
    // only here, before they are expanded.
    orthonormalize_metric_complex(s_min.data(), v.data(), m2);
  }

  // The full spinor basis: expanded minimal spinors, then the virtual atomic spinors by
  // ascending atomic energy, orthonormalised in S~.
  mem_array<cdouble> q(master ? nn : 0);
  if (master) {
    guess_expand_minimal_spinors(q.data(), v.data(), *basis);
    guess_atomic_segment_spinors(q.data(), e.data(), *basis, 3, 4, m2);
    if (n2 > m2) eigen_sort_complex(q.data() + i64{m2} * n2, e.data() + m2, n2, n2 - m2, 1);
  }
  mem_array<cdouble> s(master ? packed_size(n2) : 0);
  int1e_dirac_terms(*basis, s.data(), overlap_threshold);
  timer("Orthogonalization", '0');
  timer("Orthogonalization", '-');
  if (master) orthonormalize_metric_complex(s.data(), q.data(), n2);
  timer("Orthogonalization", '+');
  timer("Orthogonalization", 'r');

  if (master) {
    mem_array<int> order(n2);
    dic_read(rec::guess_na.name, 0, order.data(), 4 * i64{n2});
    // A complex number is two adjacent doubles, so a spinor of n2 coefficients moves as a column
    // of 2 n2 doubles. The energies follow with the same order and length 1.
    permute_vectors(reinterpret_cast<double*>(q.data()), order.data(), 2 * n2, n2);
    permute_vectors(e.data(), order.data(), 1, n2);
    dic_write(rec::orbitals_ca.name, 0, q.data(), 16 * nn);
    dic_write(rec::orbitals_ea.name, 0, e.data(), 8 * i64{n2});
  }
}

// Spreads the n values of each row over a columns, with p and values stored row by row. Positions
// {3, 1} with a = 4 turn the row 5, 7 into 0, 7, 0, 5. Values that share a position are added: {2,
// 2} gives 0, 0, 12, 0. Each position must lie in 0..a-1.
void guess_scatter_rows(double* p, const double* values, const int* positions, int count, int n,
                        int a) {
  vec_fill(p, 0.0, i64{count} * a);
  for (int r = 0; r < count; ++r)
    for (int j = 0; j < n; ++j) p[i64{r} * a + positions[j]] += values[i64{r} * n + j];
}

} // namespace molvane
