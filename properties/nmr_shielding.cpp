/*
 * Computes the magnetic shielding tensor at the nuclei and at extra input points, prints it in ppm
 * and turns it into shifts. nmr_shielding runs on all nodes, but matrices and point lists are
 * filled on node 0 only; the others pass empty buffers to the same multiplication and integral
 * calls. The ground density gives the diamagnetic term first; its buffer d is then overwritten
 * with the three first-order densities behind the paramagnetic term. The three nmr.* records only
 * carry matrices between the routines that build them and the read back into memory.
 */
#include "properties/nmr_shielding.h"

#include "chem/basis.h"
#include "chem/elements.h"
#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "linalg/jacobi.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "properties/resp_polarizability.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/orbital_gaps.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr std::string_view rec_s1 = "nmr.S1", rec_f1 = "nmr.F1", rec_vo = "nmr.VO";
// Marks slots of the coordinate buffer that the group did not fill; it must stay a value that no
// input coordinate can have.
constexpr double unset = 1e300;

// Node 0: the additional points of the group `nmr` (bohr) and the reference shieldings.
struct nmr_input {
  // Holds the numbers as read, in Angstrom; nmr_shielding divides by angstrom_per_bohr when it
  // appends them to the nuclei.
  std::vector<double> points;
  double reference[nmr_references] = {};
};

nmr_input read_group() {
  nmr_input in;
  std::vector<double> coordinates(3 * nmr_max_points, unset);
  // Starting at reference + 1 puts the k-th number at index Z = k, so 99 values fill the table
  // exactly and entry 0 stays zero.
  const grp_key keys[] = {{"standard", grp_double, nmr_references - 1, in.reference + 1},
                          {"points", grp_double, 3 * nmr_max_points, coordinates.data()}};
  grp_read(stdin, "nmr", keys);
  // The first unfilled slot ends the input: six numbers make two points, while seven leave 7 % 3 =
  // 1 and stop the run.
  const auto end = std::find(coordinates.begin(), coordinates.end(), unset);
  const i64 given = end - coordinates.begin();
  if (given % 3 != 0)
    mp_fatal("*** error in '$nmr' : points= gives %lld numbers, not a multiple of 3 (x, y, z "
             "in Angstrom per point)\n",
             static_cast<long long>(given));
  in.points.assign(coordinates.begin(), end);
  return in;
}

// Node 0: the packed antisymmetric (storage mode 2) form of G - G^T times `factor` for a dense
// n x n column-major G.
void antisymmetric_part(const double* g, double* out, int n, double factor) {
  // Slot (c, r) with r <= c receives the element above the diagonal, factor * (G(r,c) - G(c,r));
  // swapping the two terms would flip the sign of the density. With G(0,1) = 3, G(1,0) = 1 and
  // factor 2, slot (1, 0) holds 4.
  for (int c = 0; c < n; ++c)
    for (int r = 0; r <= c; ++r)
      out[packed_slot(c, r)] = factor * (g[i64{c} * n + r] - g[i64{r} * n + c]);
}

} // namespace

void nmr_print_tensors(std::span<const double> tensors, std::span<double> isotropic,
                       const double* reference, std::span<const int> z, int atoms, int points) {
  for (int i = 0; i < points; ++i) {
    double a[9];
    for (int k = 0; k < 9; ++k) a[k] = tensors[9 * i + k] * nmr_ppm;
    // jacobi gets a symmetric matrix, so off-diagonal pairs are averaged: 4 and 2 become 3. The
    // principal values therefore describe the symmetric part only, while the nine printed elements
    // keep the antisymmetric part.
    double packed[6] = {a[0], 0.5 * (a[1] + a[3]), a[4], 0.5 * (a[2] + a[6]), 0.5 * (a[5] + a[7]),
                        a[8]};
    double v[9], e[3];
    jacobi(packed, v, e, 3, 0);
    isotropic[i] = (a[0] + a[4] + a[8]) / 3;
    if (i < atoms)
      std::printf(" Atom %3d %2s:", i + 1, elem_symbol(z[i]));
    else
      std::printf(" Point %4d :", i - atoms + 1);
    // Values that print as zero print unsigned: their rounding sign differs with the number of
    // processes, the lines must not.
    const auto p = [](double x) { return print_zero_unsigned(x, 4); };
    std::printf(" isotropic=%10.4lf  principal=%10.4lf%10.4lf%10.4lf\n", p(isotropic[i]), p(e[0]),
                p(e[1]), p(e[2]));
    // Each line takes one Cartesian component of all three axes, so the axes stand in columns, in
    // the order of the principal values.
    for (int r = 0; r < 3; ++r)
      std::printf("  %10.4lf %10.4lf %10.4lf          %c=%10.4lf%10.4lf%10.4lf\n", p(a[r]),
                  p(a[3 + r]), p(a[6 + r]), "XYZ"[r], p(v[r]), p(v[3 + r]), p(v[6 + r]));
  }
  std::printf("\n");
  // An element without an input reference has the entry 0, so its shift prints as minus the
  // isotropic value; a reference of 31.5 with isotropic 29.0 gives 2.5.
  if (reference != nullptr)
    for (int i = 0; i < atoms; ++i)
      if (z[i] >= 0 && z[i] < nmr_references)
        std::printf(" Atom %3d %2s: isotropic=%10.4lf  shift=%10.4lf\n", i + 1, elem_symbol(z[i]),
                    isotropic[i], reference[z[i]] - isotropic[i]);
  std::fflush(stdout);
}

void nmr_shielding(int na, double threshold) {
  const bool master = mp_master();
  if (master) {
    std::printf("\n Calculation of NMR Chemical Shifts\n");
    std::fflush(stdout);
  }
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const int n = basis->nbasis, no = na, nv = n - no, atoms = mol->atoms;
  const i64 p = packed_size(n), nvo = i64{nv} * no;

  // The points: the nuclei (with their finite-nucleus exponents), then the input's.
  nmr_input in;
  std::vector<double> xyz, exponents;
  std::vector<int> z(atoms);
  int npts = atoms;
  if (master) {
    in = read_group();
    const int extra = static_cast<int>(in.points.size() / 3);
    npts = atoms + extra;
    xyz.assign(mol->xyz, mol->xyz + 3 * i64{atoms});
    for (int a = 0; a < atoms; ++a) {
      z[a] = mol->z[a];
      exponents.push_back(mol->point != 0 ? 0.0 : mol->nuc_a[a]);
    }
    if (extra > 0) std::printf("\n additional points:\n");
    for (int k = 0; k < extra; ++k) {
      const double* q = in.points.data() + 3 * k;
      std::printf(" %12.8lf %12.8lf %12.8lf\n", q[0], q[1], q[2]);
      for (int d = 0; d < 3; ++d) xyz.push_back(q[d] / angstrom_per_bohr);
      exponents.push_back(0.0);
    }
  }
  // Only node 0 has read the group, and the other nodes need the point count for the integral
  // calls below.
  mp_bcast(&npts, 1);

  // Diamagnetic term from the ground density.
  std::vector<double> c(master ? i64{n} * n : 0), e(master ? n : 0);
  if (master) {
    dic_read(rec::orbitals_ca.name, 0, c.data(), 8 * i64{n} * n);
    dic_read(rec::orbitals_ea.name, 0, e.data(), 8 * i64{n});
  }
  // d has room for three packed matrices: the ground density takes the first p numbers, the
  // first-order densities later take all 3p.
  std::vector<double> d(master ? 3 * p : 0), dia(master ? 9 * i64{npts} : 0),
      para(master ? 9 * i64{npts} : 0);
  mat_mult(c.data(), c.data(), d.data(), n, no, n, mode_dense, mode_transposed, mode_packed, 2.0,
           0.0);
  int1e_nmr_diamagnetic_sums(*basis, xyz.data(), exponents.data(), d.data(), dia.data(), npts,
                             threshold);
  std::vector<double> iso(master ? npts : 0);
  if (master) {
    std::printf("\n Diamagnetic  Contribution:\n");
    nmr_print_tensors(dia, iso, nullptr, z, atoms, npts);
  }

  // The field derivatives of the overlap and of the Kohn-Sham operator, the occupied-virtual
  // right-hand sides, and the occupied block of the overlap term.
  if (master) {
    dic_alloc(rec_s1, 8 * 3 * p);
    dic_alloc(rec_f1, 8 * 3 * p);
    dic_alloc(rec_vo, 8 * 3 * nvo);
  }
  pol_magnetic_matrices(rec::molecule.name, rec::basis.name, rec::basis2.name, rec_s1, rec_f1,
                        rec::fit_fa.name, threshold);
  pol_magnetic_rhs(rec_s1, rec_f1, rec::orbitals_ca.name, rec::orbitals_ea.name, rec_vo, no, n,
                   false);
  std::vector<double> s1(master ? 3 * p : 0), vo(master ? 3 * nvo : 0), t(master ? i64{n} * no : 0),
      oo(master ? i64{no} * no : 0), g(master ? i64{n} * n : 0);
  if (master) {
    dic_read(rec_s1, 0, s1.data(), 8 * 3 * p);
    dic_read(rec_vo, 0, vo.data(), 8 * 3 * nvo);
    for (std::string_view name : {rec_vo, rec_f1, rec_s1}) dic_free(name);
  }
  const double* cv = master ? c.data() + i64{n} * no : nullptr;
  for (int k = 0; k < 3; ++k) {
    double* vok = master ? vo.data() + k * nvo : nullptr;
    // Dividing by e_a - e_i in place turns the right-hand side into the first-order orbital
    // coefficients.
    if (master) gap_divide(vok, vok, e.data(), e.data() + no, 0.0, no, nv);
    // OO = -C_o^T S1 C_o; T = C_v VO - C_o OO / 2; M = 2 (T C_o^T - C_o T^T).
    mat_mult(master ? s1.data() + k * p : nullptr, c.data(), t.data(), n, n, no, mode_antisymmetric,
             mode_dense, mode_dense, 1.0, 0.0);
    // This product must consume t = S1 C_o before the next one overwrites t with C_v VO.
    mat_mult(c.data(), t.data(), oo.data(), no, n, no, mode_transposed, mode_dense, mode_dense,
             -1.0, 0.0);
    mat_mult(cv, vok, t.data(), n, nv, no, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
    // The factor is one half because the antisymmetrisation counts this block twice: OO^T = -OO
    // makes T C_o^T and -C_o T^T equal here, and the final factor 2 then gives -2 C_o OO C_o^T.
    mat_mult(c.data(), oo.data(), t.data(), n, no, no, mode_dense, mode_dense, mode_dense, -0.5,
             1.0);
    mat_mult(t.data(), c.data(), g.data(), n, no, n, mode_dense, mode_transposed, mode_dense, 1.0,
             0.0);
    if (master) antisymmetric_part(g.data(), d.data() + k * p, n, 2.0);
  }
  int1e_nmr_paramagnetic_sums(*basis, xyz.data(), exponents.data(), d.data(), para.data(), npts,
                              threshold);
  if (!master) return;
  std::printf("\n Paramagnetic Contribution:\n");
  nmr_print_tensors(para, iso, nullptr, z, atoms, npts);
  // From here para holds the total tensor, so the paramagnetic part has to be printed before this.
  // Only the last print gets the references, which keeps shifts out of the partial tables.
  vec_axpy(para.data(), dia.data(), 1.0, 9 * i64{npts});
  std::printf("\n NMR Shielding Tensors:\n");
  nmr_print_tensors(para, iso, in.reference, z, atoms, npts);
}

} // namespace molvane
