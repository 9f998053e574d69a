/*
 * Allocates, stores, loads and prints the molecule, and does two geometric jobs on bare coordinate
 * arrays: turning them onto principal axes and splitting atoms into compact groups. Loading reads
 * the counts first, because they size the single block into which the arrays are then read; saving
 * and loading share one field list, which keeps their order the same. Printing converts bohr to
 * angstrom and writes either Cartesian lines or z-matrix lines.
 */
#include "chem/molecule.h"

#include "chem/print.h"
#include "coordinates/ic_values.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace molvane {
namespace {

constexpr double degrees_per_radian = 57.29577951308232;

// Rounds up to a multiple of 8: 41 to 48 all give 48.
std::int64_t align8(std::int64_t n) {
  return (n + 7) & ~std::int64_t{7};
}

// The integers of the header as stored after the radius.
struct stored_counts {
  // Seven 4-byte integers without padding, written as raw bytes, so the order here is the stored
  // format. It differs from the order in `molecule` (na and nb come before the fragment count),
  // which is why the values are copied one by one.
  std::int32_t point, atoms, na, nb, fragments, frag1_atoms, reserved;
};

} // namespace

std::int64_t mol_record_size(std::int32_t atoms, std::int32_t fragments) {
  const std::int64_t a = atoms, f = fragments;
  // The 44 is the 36-byte header plus the two integers of entry 0 in frag_charge and frag_mult.
  // One atom in one fragment takes (6 + 1 + 80) * 4 + 44 = 392 bytes.
  return (6 * f + a * f + 80 * a) * 4 + 44;
}

molecule* mol_alloc(std::int32_t atoms, std::int32_t fragments) {
  const std::int64_t a = atoms, f = fragments;
  // The block is laid out by falling alignment: header rounded to 8, doubles, integers, then
  // characters, so no padding is needed between the arrays of one kind.
  const std::int64_t header = align8(sizeof(molecule));
  const std::int64_t reals = 7 * a * 8;
  // The terms follow the integer pointers set below; an array added there must be counted here
  // too, or the names would run past the block.
  const std::int64_t ints =
      align8((a + 2 * (f + 1) + 2 * f + a + f * a + 2 * f + a + 15 * a + 32 * a) * 4);
  const std::int64_t names = 2 * a * mol_name_size;
  auto* base = static_cast<char*>(mem_alloc(header + reals + ints + names + 8));
  // Zeroing also makes zmat[0] zero, so a new molecule counts as having no z-matrix until one is
  // filled in.
  std::memset(base, 0, static_cast<std::size_t>(header + reals + ints + names + 8));
  auto* mol = reinterpret_cast<molecule*>(base);
  mol->atoms = atoms;
  mol->fragments = fragments;
  auto* d = reinterpret_cast<double*>(base + header);
  mol->xyz = d, d += 3 * a;
  mol->charge = d, d += a;
  mol->nuc_a = d, d += a;
  mol->nuc_c = d, d += a;
  mol->mass = d, d += a;
  auto* i = reinterpret_cast<std::int32_t*>(d);
  mol->z = i, i += a;
  mol->frag_charge = i, i += f + 1;
  mol->frag_mult = i, i += f + 1;
  mol->frag_na = i, i += f;
  mol->frag_nb = i, i += f;
  mol->fragment = i, i += a;
  mol->frag_count = i, i += 2 * f;
  mol->frag_list = i, i += f * a;
  mol->set_index = i, i += a;
  mol->zmat = i, i += 15 * a;
  mol->connect = i, i += 32 * a;
  // Zero is a valid atom index, so empty partner slots need -1; print_atom_items stops at the
  // first negative one.
  std::fill(mol->connect, mol->connect + 32 * a, -1);
  auto* c = base + header + reals + ints;
  mol->set_name = reinterpret_cast<char(*)[mol_name_size]>(c);
  mol->type_name = reinterpret_cast<char(*)[mol_name_size]>(c + a * mol_name_size);
  return mol;
}

namespace {

// The arrays after the header, in stored order.
std::array<dic_field, 18> mol_body_fields(molecule& mol) {
  // The stored order differs from the memory order (frag_count precedes frag_list here), so the
  // list must not be rearranged to match mol_alloc. The 64-bit counts keep f * a from overflowing.
  const std::int64_t a = mol.atoms, f = mol.fragments;
  return {{{mol.z, 4 * a},
           {mol.xyz, 24 * a},
           {mol.charge, 8 * a},
           {mol.nuc_a, 8 * a},
           {mol.nuc_c, 8 * a},
           {mol.mass, 8 * a},
           {mol.frag_charge, 4 * (f + 1)},
           {mol.frag_mult, 4 * (f + 1)},
           {mol.frag_na, 4 * f},
           {mol.frag_nb, 4 * f},
           {mol.fragment, 4 * a},
           {mol.frag_count, 8 * f},
           {mol.frag_list, 4 * f * a},
           {mol.set_name, mol_name_size * a},
           {mol.type_name, mol_name_size * a},
           {mol.set_index, 4 * a},
           {mol.zmat, 60 * a},
           {mol.connect, 128 * a}}};
}

} // namespace

void mol_save(std::string_view name, const molecule& mol) {
  dic_alloc(name, mol_record_size(mol.atoms, mol.fragments));
  stored_counts counts{mol.point, mol.atoms, mol.na, mol.nb, mol.fragments, mol.frag1_atoms, 0};
  double radius = mol.radius;
  const dic_field header[] = {{&radius, 8}, {&counts, sizeof counts}};
  dic_write_fields(name, 0, header);
  // The fields are only read from; the list type serves both directions.
  dic_write_fields(name, -1, mol_body_fields(const_cast<molecule&>(mol)));
}

molecule* mol_load(bool broadcast, std::string_view name) {
  // The header goes into locals because the molecule cannot be allocated before its counts are
  // known. The caller owns the returned block and can hold it in a pool_ptr.
  double radius = 0;
  stored_counts counts{};
  const dic_field header[] = {{&radius, 8}, {&counts, sizeof counts}};
  dic_read_fields(name, 0, header, broadcast);
  molecule* mol = mol_alloc(counts.atoms, counts.fragments);
  mol->radius = radius;
  mol->point = counts.point;
  mol->na = counts.na;
  mol->nb = counts.nb;
  mol->frag1_atoms = counts.frag1_atoms;
  dic_read_fields(name, -1, mol_body_fields(*mol), broadcast);
  return mol;
}

namespace {

void print_atom_items(const molecule& mol, int i) {
  if (mol.type_name[i][0]) std::printf(" type=%s", mol.type_name[i]);
  const std::int32_t* partners = mol.connect + mol_connections * i;
  // Partners must fill the slots from the front: the list ends at the first negative entry or
  // after all slots. Indices are printed from 1.
  for (int k = 0; k < mol_connections && partners[k] >= 0; ++k)
    std::printf(k == 0 ? "  k=%d" : ",%d", partners[k] + 1);
  std::printf("\n");
}

void print_set_change(const molecule& mol, const char* prefix, int i) {
  // Comparing with the atom before gives one set line for a run of atoms that share a name.
  const char* previous = i > 0 ? mol.set_name[i - 1] : "";
  if (std::strcmp(mol.set_name[i], previous) != 0)
    std::printf("%s set=%s\n", prefix, mol.set_name[i]);
}

// One z-matrix line: the values are recomputed from the positions.
void print_zmatrix_atom(const molecule& mol, const char* prefix, int n) {
  const double* x = mol.xyz;
  auto at = [&](int atom) { return x + 3 * atom; };
  auto distance = [&](int p) { return ic_stretch_value(at(n), at(p)) * angstrom_per_bohr; };
  if (n == 0) {
    std::printf("%s %3d", prefix, mol.z[0]);
    return;
  }
  if (n == 1) {
    std::printf("%s %3d  %3d  % 12.8lf", prefix, mol.z[1], 1, distance(0));
    return;
  }
  // Entries of five integers are packed without gaps: atom 2 reads two from offset 5, atom 3 reads
  // three from offset 15 and atom 4 three from offset 30.
  const std::int32_t* e = n == 2 ? mol.zmat + 5 : mol.zmat + mol_zmat_ints * (n - 2);
  const int i = e[2];
  if (n == 2) {
    const std::int32_t* second = e + 5;
    // Type 2 is a bend with atom i at its apex. Otherwise the second value is another distance,
    // and the partner's number is printed negative to tell the two apart; adding 1 first keeps
    // atom 0 distinguishable, as -1.
    if (second[0] == 2)
      std::printf("%s %3d  %3d  % 12.8lf  %3d  % 12.6lf", prefix, mol.z[n], i + 1, distance(i),
                  second[3] + 1, ic_bend_value(at(n), at(i), at(second[3])) * degrees_per_radian);
    else
      std::printf("%s %3d  %3d  % 12.8lf  %3d  % 12.8lf", prefix, mol.z[n], i + 1, distance(i),
                  -(second[2] + 1), distance(second[2]));
    return;
  }
  const std::int32_t* second = e + 5;
  const std::int32_t* third = e + 10;
  if (second[0] == 2) {
    const int j = second[3];
    const double angle = ic_bend_value(at(n), at(i), at(j)) * degrees_per_radian;
    // The torsion is taken along n, i, j, with only its last atom from the third entry, so that
    // entry must continue the same chain. A negative third number marks a second bend about i
    // instead.
    if (third[0] == 3)
      std::printf("%s %3d  %3d  % 12.8lf  %3d  % 12.6lf  %3d  % 12.6lf", prefix, mol.z[n], i + 1,
                  distance(i), j + 1, angle, third[4] + 1,
                  ic_torsion_value(at(n), at(i), at(j), at(third[4])) * degrees_per_radian);
    else
      std::printf("%s %3d  %3d  % 12.8lf  %3d  % 12.6lf  %3d  % 12.6lf", prefix, mol.z[n], i + 1,
                  distance(i), j + 1, angle, -(third[3] + 1),
                  ic_bend_value(at(n), at(i), at(third[3])) * degrees_per_radian);
    return;
  }
  // Here the second entry is a stretch, so its partner sits at index 2, not at index 3 as for a
  // bend.
  const int j = second[2];
  if (third[0] == 3)
    std::printf("%s %3d  %3d  % 12.8lf  %3d  % 12.8lf  %3d  % 12.6lf", prefix, mol.z[n], i + 1,
                distance(i), -(j + 1), distance(j), third[4] + 1,
                ic_torsion_value(at(n), at(i), at(j), at(third[4])) * degrees_per_radian);
  else
    std::printf("%s %3d  %3d  % 12.8lf  %3d  % 12.8lf  %3d  % 12.8lf", prefix, mol.z[n], i + 1,
                distance(i), -(j + 1), distance(j), -(third[2] + 1), distance(third[2]));
}

} // namespace

void mol_write_group(const molecule& mol, const char* prefix, bool cartesian) {
  std::printf("%s$molecule\n", prefix);
  const int charge = mol.frag_charge[0], mult = mol.frag_mult[0];
  // A neutral singlet gets no such line; otherwise only the value that differs from 0 or 1 is
  // written.
  if (charge != 0 || mult != 1) {
    std::printf("%s", prefix);
    if (charge != 0) std::printf(" charge=%d", charge);
    if (mult != 1) std::printf(" mult=%d", mult);
    std::printf("\n");
  }
  if (cartesian || !mol_has_zmatrix(mol)) {
    std::printf("%s cartesian\n", prefix);
    for (int i = 0; i < mol.atoms; ++i) {
      // Only neighbours are compared, so the atoms of one fragment must be consecutive to come out
      // as one block.
      if (i > 0 && mol.fragment[i] != mol.fragment[i - 1]) std::printf("%s /\n", prefix);
      print_set_change(mol, prefix, i);
      const double* x = mol.xyz + 3 * i;
      std::printf("%s  %2d   %12.8lf %12.8lf %12.8lf", prefix, mol.z[i], x[0] * angstrom_per_bohr,
                  x[1] * angstrom_per_bohr, x[2] * angstrom_per_bohr);
      print_atom_items(mol, i);
    }
  } else {
    std::printf("%s z-matrix\n", prefix);
    for (int i = 0; i < mol.atoms; ++i) {
      print_set_change(mol, prefix, i);
      print_zmatrix_atom(mol, prefix, i);
      print_atom_items(mol, i);
    }
  }
  std::printf("%s$end\n", prefix);
}

namespace {

// Eigenvectors of a symmetric 3x3 matrix (packed lower triangle) by cyclic
// Jacobi rotations started from the unit matrix; ascending eigenvalues (equal
// ones keep their order), each vector with its largest component positive.
// vectors: vector k at 3k.
void jacobi3(const double* packed, double* values, double* vectors) {
  double a[3][3] = {{packed[0], packed[1], packed[3]},
                    {packed[1], packed[2], packed[4]},
                    {packed[3], packed[4], packed[5]}};
  double v[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}; // column k: vector k
  for (int sweep = 0; sweep < 64; ++sweep) {
    const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
    const double diag = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
    // Both sides are sums of squares, so 1e-32 means off-diagonal elements about 1e-16 of the
    // diagonal ones.
    if (off <= 1e-32 * diag || off == 0.0) break;
    for (int p = 0; p < 2; ++p)
      for (int q = p + 1; q < 3; ++q) {
        if (a[p][q] == 0.0) continue;
        // t is the smaller root of t^2 + 2 theta t - 1 = 0, the tangent of an angle of at most 45
        // degrees that makes a[p][q] vanish. Equal diagonal elements give theta = 0, t = 1 and c =
        // s = 0.707; a sign of 0 there would leave the element in place.
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        const double t =
            (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1.0 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < 3; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        // The row step works on the columns just rotated; both together form J^T A J, which keeps
        // the matrix symmetric and its eigenvalues unchanged.
        for (int k = 0; k < 3; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 3; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
  }
  int order[3] = {0, 1, 2};
  std::stable_sort(order, order + 3, [&](int x, int y) { return a[x][x] < a[y][y]; });
  for (int k = 0; k < 3; ++k) {
    const int col = order[k];
    values[k] = a[col][col];
    int largest = 0;
    // An eigenvector's sign is arbitrary, so it is fixed here: (-0.8, 0.6, 0) becomes (0.8, -0.6,
    // 0). On a tie the first component decides.
    for (int m = 1; m < 3; ++m)
      if (std::fabs(v[m][col]) > std::fabs(v[largest][col])) largest = m;
    const double sign = v[largest][col] < 0 ? -1.0 : 1.0;
    for (int m = 0; m < 3; ++m) vectors[3 * k + m] = sign * v[m][col];
  }
}

} // namespace

void mol_principal_axes(const double* in, double* out, double* centre, double* axes,
                        double* largest, int atoms) {
  double c[3] = {0, 0, 0};
  for (int i = 0; i < atoms; ++i)
    for (int k = 0; k < 3; ++k) c[k] += in[3 * i + k];
  // Without atoms the centre stays at the origin, and the zero tensor then yields the unit axes
  // and a largest distance of 0.
  if (atoms > 0)
    for (double& ck : c) ck /= atoms;
  double t[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < atoms; ++i) {
    const double dx = in[3 * i] - c[0], dy = in[3 * i + 1] - c[1], dz = in[3 * i + 2] - c[2];
    t[0] += dy * dy + dz * dz;
    t[1] -= dx * dy;
    t[2] += dx * dx + dz * dz;
    t[3] -= dx * dz;
    t[4] -= dy * dz;
    t[5] += dx * dx + dy * dy;
  }
  double values[3], v[9];
  jacobi3(t, values, v);
  const double det = v[0] * (v[4] * v[8] - v[5] * v[7]) - v[1] * (v[3] * v[8] - v[5] * v[6]) +
                     v[2] * (v[3] * v[7] - v[4] * v[6]);
  // The signs chosen by jacobi3 can give a left-handed set, which would mirror the molecule.
  // Reversing vector 1 restores a rotation, so its largest component may then be negative.
  if (det < 0)
    for (int k = 0; k < 3; ++k) v[k] = -v[k];
  double far = 0;
  for (int i = 0; i < atoms; ++i) {
    // The shifted position is copied before anything is written, which is what lets `out` equal
    // `in`.
    const double d[3] = {in[3 * i] - c[0], in[3 * i + 1] - c[1], in[3 * i + 2] - c[2]};
    far = std::max(far, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
    if (out)
      for (int k = 0; k < 3; ++k)
        out[3 * i + k] = d[0] * v[3 * k] + d[1] * v[3 * k + 1] + d[2] * v[3 * k + 2];
  }
  if (centre) std::copy(c, c + 3, centre);
  if (axes) std::copy(v, v + 9, axes);
  if (largest) *largest = far;
}

void mol_partition_atoms(const double* xyz, std::int32_t* group, int atoms, int groups) {
  if (groups < 1) return;
  const std::size_t n = static_cast<std::size_t>(std::max(atoms, 0));
  std::vector<double> r(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (i != j) {
        const double* a = xyz + 3 * i;
        const double* b = xyz + 3 * j;
        // The floor on the distance keeps coincident atoms finite, at -1e10.
        r[i * n + j] = -1.0 / std::max(std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]), 1e-10);
      }
  // This fixes the group sizes, since later steps only swap: 7 atoms in 3 groups give sizes 3, 2
  // and 2.
  for (int i = 0; i < atoms; ++i) group[i] = i % groups;
  for (int sweep = 0; sweep < 128; ++sweep) {
    bool exchanged = false;
    for (int l = 0; l < atoms; ++l)
      for (int m = 0; m < l; ++m) {
        // Read anew for each pair, because an earlier swap in the same sweep may have moved either
        // atom.
        const int gl = group[l], gm = group[m];
        if (gl == gm) continue;
        double l_own = 0, l_other = 0, m_own = 0, m_other = 0;
        const double* rl = r.data() + static_cast<std::size_t>(l) * n;
        const double* rm = r.data() + static_cast<std::size_t>(m) * n;
        for (int d = 0; d < atoms; ++d) {
          // After a swap the two atoms are still in different groups, so their mutual term belongs
          // to neither sum.
          if (d == l || d == m) continue;
          if (group[d] == gl)
            l_own += rl[d], m_other += rm[d];
          else if (group[d] == gm)
            l_other += rl[d], m_own += rm[d];
        }
        // The pair is swapped only if its sum falls by at least 1e-10, as from -3.0 to -3.2. The
        // margin stops equally good arrangements from being exchanged back and forth through
        // rounding.
        if (l_other + m_other + 1e-10 <= l_own + m_own) {
          group[l] = gm;
          group[m] = gl;
          exchanged = true;
        }
      }
    if (!exchanged) break;
  }
}

} // namespace molvane
