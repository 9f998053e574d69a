/*
 * Turns stored TDDFT state vectors into transition dipole moments and prints the excited states as
 * a text report. The moments come from dipole integrals taken to the occupied-virtual orbital
 * block and contracted with each rescaled vector; the summary then derives oscillator strengths
 * from them, so its `moments` must be filled first. The amplitude listing reads the same vector
 * record directly and shows the values as stored. Both readers rely on one layout: states back to
 * back, each with its alpha block and then, unless restricted, its beta block.
 */
#include "properties/tddft_report.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/print.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int1e_rel.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "properties/tddft.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr double singlet_factor = 0.7071067811865476; // 1/sqrt(2)
constexpr double ev_per_hartree = 27.211652;

} // namespace

void tddft_gap_scale(double* v, const double* e, const double* e_virt, int mode, int nocc,
                     int nvirt) {
  for (int i = 0; i < nocc; ++i) {
    double* row = v + i64{i} * nvirt;
    for (int a = 0; a < nvirt; ++a) {
      const double root = std::sqrt(e_virt[a] - e[i]);
      row[a] = mode >= 0 ? row[a] * root : row[a] / root;
    }
  }
}

// Every process must call this, since the integrals and matrix products run on all of them; only
// the master holds the data and fills `moments`, three components per state.
void tddft_transition_moments(std::string_view molecule_name, std::string_view basis_name,
                              std::string_view vectors, const tddft_orbitals& orbitals,
                              double* moments, const double* omega, int na, int nb, int n, int four,
                              bool restricted, double threshold) {
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, molecule_name));
  const pool_ptr<basis_record> basis(basis_load(true, basis_name, *mol));
  const int nbasis = basis->nbasis;
  const i64 m = packed_size(nbasis), nn = i64{nbasis} * nbasis;
  const int spins = restricted ? 1 : 2;
  const int occ[2] = {na, nb}, virt[2] = {nbasis - na, nbasis - nb};
  const i64 la = i64{virt[0]} * na, lb = i64{virt[1]} * nb, l = restricted ? la : la + lb;

  // Dipole integrals (the relativistic form writes six matrices, the first three are used).
  std::vector<double> dipoles(master ? (four != 0 ? 6 : 3) * m : 0);
  if (four != 0)
    int1e_rel_terms_c(*basis, dipoles.data(), 1, threshold);
  else
    int1e_multipoles(*basis, dipoles.data(), threshold);

  // Occupied-virtual blocks mu[s][j] (element (i, a) at i nv + a) and the orbital energies.
  std::vector<double> mu[2], energies[2];
  for (int s = 0; s < spins; ++s) {
    const int no = occ[s], nv = virt[s];
    std::vector<double> c(master ? nn : 0), mc(master ? i64{nbasis} * no : 0);
    if (master) {
      mu[s].resize(3 * i64{nv} * no);
      energies[s].resize(nbasis);
      dic_read(s == 0 ? orbitals.ca : orbitals.cb, 0, c.data(), 8 * nn);
      dic_read(s == 0 ? orbitals.ea : orbitals.eb, 0, energies[s].data(), 8 * i64{nbasis});
    }
    // The test depends only on the dimensions, so all processes skip the same products and stay in
    // step.
    if (no == 0 || nv == 0) continue;
    for (int j = 0; j < 3; ++j) {
      mat_mult(master ? dipoles.data() + j * m : nullptr, c.data(), mc.data(), nbasis, nbasis, no,
               mode_packed, mode_dense, mode_dense, 1.0, 0.0);
      // With C_v^T on the left the result is nv by no, stored by columns, which puts (i, a) at i
      // nv + a, the order of the state vectors.
      mat_mult(master ? c.data() + i64{nbasis} * no : nullptr, mc.data(),
               master ? mu[s].data() + j * i64{nv} * no : nullptr, nv, nbasis, no, mode_transposed,
               mode_dense, mode_dense, 1.0, 0.0);
    }
  }
  if (!master) return;

  std::vector<double> v(l);
  for (int i = 0; i < n; ++i) {
    dic_read(vectors, 8 * i * l, v.data(), 8 * l);
    const double scale = 1.0 / std::sqrt(omega[i]);
    double r[3] = {0, 0, 0};
    for (int s = 0; s < spins; ++s) {
      const int no = occ[s], nv = virt[s];
      double* block = v.data() + (s == 0 ? 0 : la);
      const i64 size = i64{no} * nv;
      // Together with `scale` this forms X + Y = sqrt(gap / omega) times the stored vector. With a
      // gap of 0.64 and omega 0.25 the factor is 0.8 * 2 = 1.6, times 1/sqrt(2) if restricted.
      tddft_gap_scale(block, energies[s].data(), energies[s].data() + no, 1, no, nv);
      vec_scale(block, scale * (restricted ? singlet_factor : 1.0), size);
      for (int j = 0; j < 3; ++j) r[j] += vec_dot(block, mu[s].data() + j * size, size);
    }
    // A restricted run holds only the alpha half, and beta contributes the same amount.
    for (int j = 0; j < 3; ++j) moments[3 * i + j] = restricted ? 2.0 * r[j] : r[j];
  }
}

void tddft_print_transitions(std::string_view vectors, std::span<const double> omega, int na,
                             int nb, int nva, int nvb, bool restricted, double threshold) {
  const i64 la = i64{na} * nva, l = restricted ? la : la + i64{nb} * nvb;
  std::vector<double> z(l);
  for (std::size_t i = 0; i < omega.size(); ++i) {
    dic_read(vectors, 8 * static_cast<i64>(i) * l, z.data(), 8 * l);
    std::printf("\n state %3d: E = %11.8lf\n\n", static_cast<int>(i) + 1, omega[i]);
    // Picks the largest remaining amplitude and zeroes it after printing, so lines come out in
    // descending size. `threshold` must not be negative, or the zeroed vector would keep passing
    // the test.
    for (;;) {
      const i64 p = vec_argmax_abs(z.data(), l);
      if (!(std::abs(z[p]) > threshold)) break;
      const bool beta = p >= la;
      const i64 q = beta ? p - la : p;
      const int nv = beta ? nvb : nva, no = beta ? nb : na;
      const char spin = beta ? 'b' : 'a';
      // Orbital numbers count from 1 and virtuals follow the occupied ones: with no = 3, nv = 5
      // and q = 7 this prints 2 -> 6.
      std::printf(" %3d %c -> %4d %c : %10.7lf\n", static_cast<int>(q / nv) + 1, spin,
                  no + static_cast<int>(q % nv) + 1, spin, z[p]);
      z[p] = 0.0;
    }
    std::printf("\n");
  }
}

void tddft_print_summary(double escf, std::span<const double> omega, const double* moments) {
  const int n = static_cast<int>(omega.size());
  for (int i = 0; i < n; ++i) {
    const double* r = moments + 3 * i;
    std::printf(" state %4d: E = %15.8lf, DE = %9.6lf, R = %9.6lf,%9.6lf,%9.6lf\n", i + 1,
                escf + omega[i], omega[i], r[0], r[1], r[2]);
  }
  const char* rule = " +-------+-------------------+------------+-------------+------------+";
  std::printf("\n Electronic Spectrum:\n%s\n"
              " | state | excitation energy | wavelength | transition  | oscillator |\n"
              " | no.   |    (au)     (ev)  |    (nm)    | moment (au) | strength   |\n%s",
              rule, rule);
  for (int i = 0; i < n; ++i) {
    const double* r = moments + 3 * i;
    const double size = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    // The wavelength divides by omega, which must be nonzero. For omega 0.3 and a moment of length
    // 1, the strength is 2/3 * 0.3 = 0.2.
    std::printf("\n | %5d | %8.5lf %8.4lf | %10.5lf |  %10.6lf | %10.6lf |", i + 1, omega[i],
                ev_per_hartree * omega[i], 1e7 / (wavenumbers_per_hartree * omega[i]), size,
                2.0 / 3.0 * omega[i] * size * size);
  }
  std::printf("\n%s\n\n", rule);
  std::fflush(stdout);
}

} // namespace molvane
