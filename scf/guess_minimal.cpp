/*
 * Turns the stored solutions of separate atoms into molecular starting orbitals and writes them to
 * the orbital records. The minimal-basis route solves a small model problem, expands its vectors
 * over the full basis, adds the virtual atomic columns, orthonormalises the set, then orders,
 * mixes and optionally localises it for each spin. The projected route keeps the atomic columns
 * and replaces only the valence ones by their product with the given coefficients. Node 0 holds
 * the matrices; the other nodes pass empty arrays but must still reach the shared integral and
 * matrix calls.
 */
#include "scf/guess_minimal.h"

#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "chem/theory.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "linalg/eigen.h"
#include "linalg/jacobi.h"
#include "linalg/mult.h"
#include "linalg/ortho.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/block_orthonormalize.h"
#include "scf/orbital_localize.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;
constexpr double overlap_threshold = 1e-12;
constexpr double mixing_angle = 0.25;

// The columns x and y rotated by the angle t: x := cos x + sin y, y := cos y - sin x.
void rotate_pair(double* C, int x, int y, double t, int n) {
  vec_rotate(C + static_cast<i64>(x) * n, C + static_cast<i64>(y) * n, std::sin(t), std::cos(t), n);
}

} // namespace

// Case 2 takes the (v+1)^2 valence columns off the end of the minimal set. With core_count 1,
// min_count 5 and valence_l 1 the boundaries are 0, 1, 5 - 4 = 1, 5 and nf, so the inner segment
// is empty.
int guess_segment_boundary(const basis_atom_block& block, int b) {
  switch (b) {
  case 0:
    return 0;
  case 1:
    return block.core_count;
  case 2:
    return block.min_count - (block.valence_l + 1) * (block.valence_l + 1);
  case 3:
    return block.min_count;
  default:
    return block.nf;
  }
}

// Takes l from the run length alone, so the shells may be stored in any sequence. With v = 1,
// energies -0.3, -0.3, -0.3, -0.7 give a run of three (l = 1, output columns 1 to 3) and a run of
// one (l = 0, column 0).
void guess_order_valence(double* out_vectors, double* out_energies, const double* vectors,
                         const double* energies, int length, int v, int atom) {
  const int count = (v + 1) * (v + 1);
  bool seen[basis_max_l + 2] = {};
  int start = 0;
  while (start < count) {
    int end = start + 1;
    while (end < count && energies[end] == energies[start]) ++end;
    const int run = end - start;
    const int l = (run - 1) / 2;
    // Testing l > v first keeps the index of seen in range. An even run fits no shell: s and p at
    // one energy give 4. Distinct lengths that pass and add up to (v+1)^2 must cover all of l =
    // 0..v, so no later check for a missing shell is needed.
    if (run % 2 == 0 || l > v || seen[l])
      mp_fatal("\n guess: the valence orbital energies of atom %d do not form one shell for each "
               "l = 0..%d\n",
               atom, v);
    seen[l] = true;
    for (int k = 0; k < run; ++k) {
      vec_copy(out_vectors + static_cast<i64>(l * l + k) * length,
               vectors + static_cast<i64>(start + k) * length, length);
      if (out_energies) out_energies[l * l + k] = energies[start + k];
    }
    start = end;
  }
}

int guess_atomic_segment(double* out, double* energies, const basis_record& basis, int from, int to,
                         int col0) {
  const i64 n = basis.nbasis;
  int total = 0;
  for (int a = 0; a < basis.atoms; ++a) {
    const basis_atom_block& block = *basis.atom_block[a];
    total += guess_segment_boundary(block, to) - guess_segment_boundary(block, from);
  }
  // Each atom fills only its own rows, so the rows of the other atoms in its columns must already
  // be zero; that is why the columns are counted first.
  vec_fill(out + col0 * n, 0.0, total * n);
  int col = col0;
  for (int a = 0; a < basis.atoms; ++a) {
    const basis_atom_block& block = *basis.atom_block[a];
    const int na = block.nf, row0 = basis.atom_first[a];
    const int first = guess_segment_boundary(block, from), last = guess_segment_boundary(block, to);
    const int v0 = guess_segment_boundary(block, 2), v1 = guess_segment_boundary(block, 3);
    // True only when the range contains the whole valence segment, as [2, 3) and [0, 4) do;
    // otherwise the stored columns are copied as they stand.
    const bool valence = v1 > v0 && first <= v0 && last >= v1;
    mem_array<double> ordered(valence ? static_cast<i64>(v1 - v0) * na + (v1 - v0) : 0);
    if (valence)
      guess_order_valence(ordered.data(), ordered.data() + static_cast<i64>(v1 - v0) * na,
                          block.vectors + static_cast<i64>(v0) * na, block.energies + v0, na,
                          block.valence_l, a + 1);
    for (int j = first; j < last; ++j, ++col) {
      const bool from_ordered = valence && j >= v0 && j < v1;
      const double* src = from_ordered ? ordered.data() + static_cast<i64>(j - v0) * na
                                       : block.vectors + static_cast<i64>(j) * na;
      vec_copy(out + col * n + row0, src, na);
      if (energies)
        energies[col] =
            from_ordered ? ordered[static_cast<i64>(v1 - v0) * na + (j - v0)] : block.energies[j];
    }
  }
  return total;
}

// Numbers the orbitals atom after atom, which must match the numbering of S_min. Energies are
// taken in stored order, not that of guess_order_valence; guess_expand_minimal reads the vectors
// in the same stored order.
void guess_model_hamiltonian(double* B, const double* S_min, const basis_record& basis) {
  const int m = basis.min_total;
  mem_array<double> e(m);
  mem_array<int> core(m);
  int k = 0;
  for (int a = 0; a < basis.atoms; ++a) {
    const basis_atom_block& block = *basis.atom_block[a];
    for (int j = 0; j < block.min_count; ++j, ++k) {
      e[k] = block.energies[j];
      core[k] = j < block.core_count ? 1 : 0;
    }
  }
  for (int j = 0; j < m; ++j)
    for (int i = 0; i <= j; ++i) {
      const i64 p = packed_slot(j, i);
      // Energies -1 and -3 with overlap 0.5 give 2 * 3 * 0.5 / -4 = -0.75. Two negative energies
      // cannot cancel in the divisor.
      B[p] = core[i] == core[j] ? 2.0 * e[j] * e[i] * S_min[p] / (e[j] + e[i]) : 0.0;
    }
}

// An atom's rows of Q depend only on its own rows of V, so the product is formed atom by atom.
// Columns from M on are left untouched for the caller to fill.
void guess_expand_minimal(double* Q, const double* V, const basis_record& basis) {
  const i64 n = basis.nbasis;
  const int m = basis.min_total;
  vec_fill(Q, 0.0, n * m);
  for (int a = 0; a < basis.atoms; ++a) {
    const basis_atom_block& block = *basis.atom_block[a];
    const int na = block.nf, row0 = basis.atom_first[a], off = basis.min_offset[a];
    for (int col = 0; col < m; ++col) {
      double* q = Q + col * n + row0;
      const double* v = V + static_cast<i64>(col) * m + off;
      for (int t = 0; t < block.min_count; ++t)
        if (v[t] != 0.0) vec_axpy(q, block.vectors + static_cast<i64>(t) * na, v[t], na);
    }
  }
}

// Without core orbitals the record is still allocated, with 0 bytes, and only the write is
// skipped.
void guess_core_orbitals(const basis_record& basis, std::string_view record) {
  const i64 n = basis.nbasis, nc = basis.core_total;
  mem_array<double> c(n * nc);
  guess_atomic_segment(c.data(), nullptr, basis, 0, 1, 0);
  dic_alloc(record, 8 * n * nc);
  if (n * nc > 0) dic_write(record, 0, c.data(), 8 * n * nc);
}

// The three calls tile the columns as [0, M - K), [M - K, M) and [M, N), and each zeroes only its
// own. The return value and v are set on every node, because guess_projected uses them as
// dimensions in calls made by all nodes.
int guess_atomic_orbital_matrix(const basis_record& basis, std::string_view record, int& v) {
  const i64 n = basis.nbasis;
  const int m = basis.min_total, k = basis.valence_total;
  if (mp_master()) {
    mem_array<double> c(n * n);
    guess_atomic_segment(c.data(), nullptr, basis, 0, 2, 0);
    guess_atomic_segment(c.data(), nullptr, basis, 2, 3, m - k);
    guess_atomic_segment(c.data(), nullptr, basis, 3, 4, m);
    dic_write(record, 0, c.data(), 8 * n * n);
  }
  v = k;
  return m - k;
}

void guess_minimal_basis() {
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  // Nothing of the run is in the host area yet.
  const pool_ptr<basis_record> basis(basis_load_shared(rec::basis.name, *mol));
  int flags[5] = {}; // Na, Nb, closed, mix, loc
  if (master) {
    flags[0] = dic_get_first(rec::na);
    flags[1] = dic_get_first(rec::nb);
    flags[2] = dic_get(rec::closed);
    flags[3] = dic_get(rec::guess_mix);
    flags[4] = dic_get(rec::guess_loc);
  }
  // All nodes must take the same branches below, since the localisation contains a matrix product
  // that each of them enters.
  mp_bcast(flags, 5);
  const int na = flags[0], nb = flags[1], closed = flags[2], mix = flags[3], loc = flags[4];
  const int n = basis->nbasis, m = basis->min_total;
  const i64 nn = static_cast<i64>(n) * n, mm = static_cast<i64>(m) * m;

  // The model problem, of minimal-basis size.
  mem_array<double> s_min(master ? packed_size(m) : 0);
  mem_array<double> v(master ? mm : 0);
  // Has n entries rather than m because the virtual atomic energies are placed behind the m model
  // energies later.
  mem_array<double> e(master ? n : 0);
  int1e_overlap_guess(*basis, s_min.data(), overlap_threshold);
  {
    mem_array<double> b(master ? packed_size(m) : 0);
    if (master) guess_model_hamiltonian(b.data(), s_min.data(), *basis);
    if (basis->atoms == 1) {
      if (master) {
        vec_fill(v.data(), 0.0, mm);
        for (int j = 0; j < m; ++j) {
          v[static_cast<i64>(j) * m + j] = 1.0;
          e[j] = b[packed_slot(j, j)];
        }
      }
    } else {
      eigen(b.data(), v.data(), e.data(), m);
    }
  }
  // eigen is given no overlap, so its vectors are not yet orthonormal in the minimal-basis metric;
  // this step makes them so.
  orthogonalize(s_min.data(), v.data(), m, m);
  if (master && option_test(rec::print.name, "GUESS", false) > 0) {
    std::printf(" guess vectors in minimal basis:\n");
    print_vectors(v.data(), e.data(), m, m);
  }

  // The full basis: expanded minimal orbitals, then the virtual atomic
  // orbitals by ascending atomic energy.
  mem_array<double> q(master ? nn : 0);
  if (master) {
    guess_expand_minimal(q.data(), v.data(), *basis);
    guess_atomic_segment(q.data(), e.data(), *basis, 3, 4, m);
  }
  mem_array<double> s(master ? packed_size(n) : 0);
  int1e_overlap(*basis, s.data(), overlap_threshold);
  // Sorts from column m on only, so the orbitals of the model problem stay in front whatever their
  // energies.
  if (master && n > m) eigen_sort(q.data() + static_cast<i64>(m) * n, e.data() + m, n, n - m, 1);
  timer("Orthogonalization", '0');
  orthogonalize(s.data(), q.data(), n, n);
  timer("Orthogonalization", 'r');

  // Each spin orders the orbitals by its own occupation list and mixes its own frontier pair
  // (Nb - 1, Nb for beta when the counts differ).
  if (master) {
    mem_array<int> order(n);
    mem_array<double> qs(nn), es(n);
    // Works on copies because both spins start from the same vectors. One order permutes columns
    // of length n and of length 1, so each energy stays with its orbital; the mixing leaves the
    // energies unchanged.
    const auto spin = [&](std::string_view order_record, int count, double angle,
                          std::string_view c_record, std::string_view e_record) {
      vec_copy(qs.data(), q.data(), nn);
      vec_copy(es.data(), e.data(), n);
      dic_read(order_record, 0, order.data(), 4 * i64{n});
      permute_vectors(qs.data(), order.data(), n, n);
      permute_vectors(es.data(), order.data(), 1, n);
      // Both partners must exist: count = 5 rotates columns 4 and 5, the last occupied and the
      // first empty orbital. With count 0 or n one of them is missing.
      if (mix != 0 && count >= 1 && count < n) rotate_pair(qs.data(), count - 1, count, angle, n);
      dic_write(c_record, 0, qs.data(), 8 * nn);
      dic_write(e_record, 0, es.data(), 8 * i64{n});
    };
    // The opposite angles make the alpha and beta frontier orbitals differ even when counts and
    // orders agree, so the start is not spin-symmetric.
    spin(rec::guess_nb.name, nb, mixing_angle, rec::orbitals_cb.name, rec::orbitals_eb.name);
    spin(rec::guess_na.name, na, -mixing_angle, rec::orbitals_ca.name, rec::orbitals_ea.name);
  }

  if (loc != 0) {
    // Treats only the first count columns, after ordering and mixing, and reuses q as scratch
    // because both spin records are already written. Nodes other than 0 may return only after
    // mat_mult.
    const auto localize = [&](std::string_view record, int count) {
      if (count <= 0) return;
      const i64 size = static_cast<i64>(n) * count;
      mem_array<double> sc(master ? size : 0);
      if (master) dic_read(record, 0, q.data(), 8 * size);
      mat_mult(s.data(), q.data(), sc.data(), n, n, count, mode_packed, mode_dense, mode_dense, 1.0,
               0.0);
      if (!master) return;
      localize_by_populations(q.data(), sc.data(), n, count, basis->atoms, basis->atom_first);
      dic_write(record, 0, q.data(), 8 * size);
    };
    localize(rec::orbitals_ca.name, na);
    if (closed == 0) localize(rec::orbitals_cb.name, nb);
  }
  if (master) {
    const double gmax[2] = {1.0, 0.0};
    dic_put_array(rec::scf_gmax, gmax);
  }
}

// The overlap record must be written before orthonormalize_by_blocks, which is given it by name,
// and cnf may be freed only after both spins have been projected.
void guess_projected() {
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const int n = basis->nbasis;
  const i64 nn = static_cast<i64>(n) * n;
  {
    mem_array<double> s(master ? packed_size(n) : 0);
    int1e_overlap(*basis, s.data(), overlap_threshold);
    if (master) dic_write(rec::s.name, 0, s.data(), 8 * packed_size(n));
  }
  constexpr std::string_view cnf = rec::cnf.name;
  int v = 0;
  const int c = guess_atomic_orbital_matrix(*basis, cnf, v);
  if (master) {
    // dic_size counts bytes, 8 for each coefficient. With v = 8 the group must supply 64 of them,
    // the shape g is read with below.
    const i64 given = dic_size(rec::guess_ca.name) / 8;
    if (given != static_cast<i64>(v) * v)
      mp_fatal("\n guess: the group 'ce' gives %lld coefficients; the projected guess needs %d x "
               "%d over the valence atomic orbitals\n",
               static_cast<long long>(given), v, v);
  }
  orthonormalize_by_blocks(cnf, rec::s.name, n, c, v);
  // Reads cnf afresh for each spin, since the valence columns of x are overwritten. The product
  // goes through p because mat_mult takes those columns as input; the columns on either side reach
  // the output unchanged.
  const auto project = [&](std::string_view out, std::string_view given) {
    mem_array<double> x(master ? nn : 0);
    mem_array<double> g(master ? static_cast<i64>(v) * v : 0);
    mem_array<double> p(master ? static_cast<i64>(n) * v : 0);
    if (master) {
      dic_read(cnf, 0, x.data(), 8 * nn);
      dic_read(given, 0, g.data(), 8 * static_cast<i64>(v) * v);
    }
    double* valence = master ? x.data() + static_cast<i64>(c) * n : nullptr;
    mat_mult(valence, g.data(), p.data(), n, v, v, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
    if (!master) return;
    vec_copy(valence, p.data(), static_cast<i64>(n) * v);
    dic_write(out, 0, x.data(), 8 * nn);
  };
  project(rec::orbitals_ca.name, rec::guess_ca.name);
  project(rec::orbitals_cb.name, rec::guess_cb.name);
  if (master) {
    dic_free(cnf);
    // The projection gives no orbital energies; they start at zero.
    mem_array<double> zero(n);
    vec_fill(zero.data(), 0.0, n);
    dic_write(rec::orbitals_ea.name, 0, zero.data(), 8 * i64{n});
    dic_write(rec::orbitals_eb.name, 0, zero.data(), 8 * i64{n});
    const double gmax[2] = {1.0, 0.0};
    dic_put_array(rec::scf_gmax, gmax);
  }
}

} // namespace molvane
