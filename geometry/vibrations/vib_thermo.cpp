/*
 * Turns the stored Hessian into frequencies, intensities and ideal-gas thermochemistry, and prints
 * them on node 0. The analysis reads its options, builds the inertia tensor, projects and
 * diagonalizes the mass-weighted Hessian, and contracts the dipole and response derivatives with
 * each vibration. Frequencies, moments and the number of rigid motions then feed one
 * thermochemistry table per temperature. Masses are in atomic mass units up to the printed
 * principal moments and in electron masses afterwards, and the formulas that follow depend on that
 * change.
 */
#include "geometry/vibrations/vib_thermo.h"

#include "chem/elements.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "chem/theory.h"
#include "geometry/vibrations/vib_modes.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr double boltzmann = 1.380658e-23;       // J/K
constexpr double hartree_joule = 4.3597482e-18;  // J
constexpr double standard_pressure = 101325;     // Pa
constexpr double bohr3 = 1.4818474347690475e-31; // m^3
constexpr double two_pi = 6.283185307179586;
constexpr double eight_pi = 25.132741228718345;
constexpr double vibration_cutoff = 1e-7;              // omega / kT below it: left out
constexpr double gas_constant = 0.0019872158728366637; // kcal/(mol K)
constexpr double light_speed = 137.0359895;            // atomic units
constexpr double infrared_unit = 974.8939;             // |dmu/dQ|^2 per amu in km/mol
constexpr double raman_unit = 0.07841599489687914;     // bohr^4 in Angstrom^4
constexpr int max_temperatures = 64;

struct thermo_options {
  double sigma = 1.0;
  double temperature[max_temperatures];
  int count = 0; // temperatures before the first negative one
};

thermo_options read_thermo(std::FILE* input) {
  thermo_options t;
  t.temperature[0] = 298.15;
  // Negative entries end the list, so whatever the input does not set stays out of the count. The
  // default is one temperature, 298.15 K; an input of 300 and 400 gives a count of 2.
  for (int i = 1; i < max_temperatures; ++i) t.temperature[i] = -1;
  const grp_key keys[] = {{"sigma", grp_double, 1, &t.sigma},
                          {"temperature", grp_double, max_temperatures, t.temperature}};
  grp_read(input, "thermo", keys);
  // The negated test also refuses a value that is not a number; sigma later divides the rotational
  // partition function.
  if (!(t.sigma > 0)) mp_fatal("*** error in '$thermo' : sigma=%g is not positive\n", t.sigma);
  while (t.count < max_temperatures && t.temperature[t.count] >= 0) {
    if (t.temperature[t.count] == 0)
      mp_fatal("*** error in '$thermo' : temperature(%d)=0 K has no thermochemistry (a "
               "negative value ends the list)\n",
               t.count + 1);
    // Beyond this the partition functions overflow (a table of inf).
    grp_check_real("thermo", "temperature", t.count + 1, t.temperature[t.count],
                   {0, 1e5, grp_bound::open, grp_bound::closed, "K"});
    ++t.count;
  }
  grp_check_real("thermo", "sigma", 0, t.sigma, {0, 1000, grp_bound::open});
  return t;
}

char imaginary_mark(double omega) {
  return omega < 0 ? 'i' : ' ';
}

// Brings one contribution to the printed units: s_over_r is the entropy in units of R and comes
// out in cal/(mol K), while u and h go from hartree to kcal/mol. G = H - TS uses the gas constant
// without the factor 1000, so that both terms are in kcal/mol.
vib_thermo_row make_row(double lnq, double s_over_r, double u, double h, double temperature) {
  return {lnq, 1000 * gas_constant * s_over_r, u * vib_kcal, h * vib_kcal,
          h * vib_kcal - temperature * gas_constant * s_over_r};
}

void print_mode_derivatives(const double* da, const double* dg, const double* dq, int level) {
  if (level >= 1) {
    std::printf("  e. dipole - e. dipole:\n");
    std::printf("   Axx=%10.7lf\n   Axy=%10.7lf Ayy=%10.7lf\n   Axz=%10.7lf Ayz=%10.7lf "
                "Azz=%10.7lf\n",
                da[0], da[1], da[2], da[3], da[4], da[5]);
  }
  if (level < 2) return;
  std::printf("  e. dipole - m. dipole:\n");
  // The nine values are stored with the first index running fastest, A(i, j) at i + 3j, so a
  // printed row picks every third one.
  std::printf("   Axx=%10.7lf Axy=%10.7lf Axz=%10.7lf\n   Ayx=%10.7lf Ayy=%10.7lf Ayz=%10.7lf\n"
              "   Azx=%10.7lf Azy=%10.7lf Azz=%10.7lf\n",
              dg[0], dg[3], dg[6], dg[1], dg[4], dg[7], dg[2], dg[5], dg[8]);
  std::printf("  e. dipole - e. quadrupole:\n");
  for (int a = 0; a < 3; ++a) {
    const char c = static_cast<char>('x' + a);
    // The first index runs fastest here too, and the symmetric pair follows in packed order xx,
    // xy, yy, xz, yz, zz. Ayxz is therefore dq[1 + 3 * 3] = dq[10].
    const double* q = dq + a;
    std::printf("   A%cxx=%10.7lf\n   A%cxy=%10.7lf A%cyy=%10.7lf\n   A%cxz=%10.7lf A%cyz=%10.7lf "
                "A%czz=%10.7lf\n",
                c, q[0], c, q[3], c, q[6], c, q[9], c, q[12], c, q[15]);
  }
}

// Prints the vibrations in blocks of six columns, so nine modes give 1 to 6 and then 7 to 9. x
// holds Cartesian displacements; multiplying by sqrt(m) restores the mass-weighted unit vectors
// that the heading announces.
void print_normal_modes(const double* x, const double* omega, const double* sqrt_m, int n,
                        int nvib) {
  std::printf("\n ====================================================\n Normal Modes "
              "(mass-weighted) and Frequencies (cm^-1)\n "
              "====================================================\n");
  for (int first = 0; first < nvib; first += 6) {
    const int last = std::min(first + 6, nvib);
    std::printf("\n mode  ");
    for (int k = first; k < last; ++k) std::printf("    %4d  ", k + 1);
    std::printf("\n freq. ");
    for (int k = first; k < last; ++k)
      std::printf("  %6.1lf %c", std::fabs(omega[k]) * vib_wavenumbers, imaginary_mark(omega[k]));
    std::printf("\n");
    for (int i = 0; i < n; ++i) {
      std::printf("\n%4d %c ", i / 3 + 1, "xyz"[i % 3]);
      for (int k = first; k < last; ++k)
        std::printf("%10.6lf", x[static_cast<i64>(k) * n + i] * sqrt_m[i]);
    }
    std::printf("\n");
  }
}

void print_thermo_table(double temperature, const vib_thermo_table& t) {
  const vib_thermo_row &a = t.translational, &b = t.rotational, &c = t.vibrational, &d = t.total;
  std::printf(" T = %8.3lf K      ln(Q)       S          U          H          G\n"
              "                              cal/mol*K  kcal/mol   kcal/mol   kcal/mol\n"
              " ----------------------------------------------------------------------\n"
              " translational    %9.4lf   %8.4lf   %8.4lf   %8.4lf   %8.4lf\n"
              " rotational       %9.4lf   %8.4lf   %8.4lf   %8.4lf   %8.4lf\n"
              " vibrational      %9.4lf   %8.4lf   %8.4lf   %8.4lf   %8.4lf\n"
              " total            %9.4lf   %8.4lf   %8.4lf   %8.4lf   %8.4lf\n"
              " ----------------------------------------------------------------------\n",
              temperature, a.lnq, a.s, a.u, a.h, a.g, b.lnq, b.s, b.u, b.h, b.g, c.lnq, c.s, c.u,
              c.h, c.g, d.lnq, d.s, d.u, d.h, d.g);
}

} // namespace

// Works from the mean a and the squared anisotropy g2 of a packed symmetric tensor, whose
// off-diagonal elements count twice. With xx = 1 and the rest zero, a = 1/3 and g2 = 1, so the
// activity is 5 + 7 = 12 and the ratio 3/(5 + 4) = 1/3.
void vib_raman_invariants(double* activity, double* ratio, const double* alpha) {
  const double xx = alpha[0], xy = alpha[1], yy = alpha[2], xz = alpha[3], yz = alpha[4],
               zz = alpha[5];
  const double a = (xx + yy + zz) / 3;
  const double g2 =
      0.5 *
      (3 * (xx * xx + yy * yy + zz * zz + 2 * xy * xy + 2 * xz * xz + 2 * yz * yz) - 9 * a * a);
  *activity = 45 * a * a + 7 * g2;
  // It is zero when the mode does not change the tensor at all; the ratio is then reported as 0
  // instead of 0/0.
  const double denominator = 45 * a * a + 4 * g2;
  *ratio = denominator == 0 ? 0.0 : 3 * g2 / denominator;
}

void vib_roa_invariants(double* roa90, double* roa180, const double* alpha, const double* g,
                        const double* a, double omega) {
  // Only the lower triangle is stored, so indices in the other order are swapped before the
  // lookup.
  auto al = [&](int i, int j) { return alpha[i >= j ? packed_slot(i, j) : packed_slot(j, i)]; };
  // A(c, de) with the symmetric pair de in packed order.
  auto aq_elem = [&](int c, int d, int e) {
    return a[c + 3 * (d >= e ? packed_slot(d, e) : packed_slot(e, d))];
  };
  auto epsilon = [](int i, int j, int k) {
    // For (0, 1, 2) the product is (-1)(-1)(2) = 2, which gives 1; exchanging two indices flips
    // the sign and a repeated index gives 0.
    return static_cast<double>((i - j) * (j - k) * (k - i)) / 2; // Levi-Civita for 0..2
  };
  double aa = 0, ab = 0, aq = 0;
  const double tr_alpha = alpha[0] + alpha[2] + alpha[5];
  const double tr_g = g[0] + g[4] + g[8];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      aa += al(i, j) * al(i, j);
      ab += al(i, j) * g[i + 3 * j];
    }
  // This is the same anisotropy as g2 in vib_raman_invariants, written with the trace instead of
  // the mean. The next line is its mixed counterpart, with one factor taken from g.
  aa = 1.5 * aa - 0.5 * tr_alpha * tr_alpha;
  ab = 1.5 * ab - 0.5 * tr_alpha * tr_g;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int c = 0; c < 3; ++c)
        for (int d = 0; d < 3; ++d) {
          const double e = epsilon(i, c, d);
          if (e != 0) aq += al(i, j) * e * aq_elem(c, d, j);
        }
  aq *= 1.5 * omega;
  // Printed as soon as the sums are known. The analysis calls this before it prints the heading of
  // the mode, so the line appears above the mode it belongs to.
  std::printf("aa=%14.10lf ab=%14.10lf aq=%14.10lf\n", aa, ab, aq);
  // Both results divide by aa, so a mode without anisotropy gets zeros.
  if (aa == 0) {
    *roa90 = *roa180 = 0;
    return;
  }
  *roa90 = -(6 * ab - 2 * aq) / (3 * light_speed * aa);
  *roa180 = -(24 * ab + 8 * aq) / (3 * light_speed * aa);
}

void vib_print_molden_modes(const int* z, const double* xyz, const double* modes,
                            const double* frequencies, int atoms, int count) {
  const int n = 3 * atoms;
  std::printf("freq>[Molden Format]\nfreq>[FREQ]\n");
  // Frequencies keep their sign here, so an imaginary mode appears as a negative number instead of
  // with the mark used in the other tables.
  for (int k = 0; k < count; ++k) std::printf("freq>%8.2lf\n", frequencies[k] * vib_wavenumbers);
  std::printf("freq>[FR-COORD]\n");
  for (int a = 0; a < atoms; ++a)
    std::printf("freq> %2s %12.7lf %12.7lf %12.7lf\n", elem_symbol(z[a]), xyz[3 * a],
                xyz[3 * a + 1], xyz[3 * a + 2]);
  std::printf("freq>[FR-NORM-COORD]\n");
  for (int k = 0; k < count; ++k) {
    const double* x = modes + static_cast<i64>(k) * n;
    const double length = std::sqrt(vec_dot(x, x, n));
    // Each displacement vector is scaled to unit length for this output only; a zero vector stays
    // zero instead of being divided by its length.
    const double scale = length > 0 ? 1 / length : 0.0;
    std::printf("freq>vibration %3d\n", k + 1);
    for (int a = 0; a < atoms; ++a)
      std::printf("freq> %10.7lf %10.7lf %10.7lf\n", x[3 * a] * scale, x[3 * a + 1] * scale,
                  x[3 * a + 2] * scale);
  }
}

// Ideal-gas terms in atomic units: mass and moments in electron masses, omega and zpve in hartree.
// external selects the rotational formula: 6 for a general molecule, 5 for a linear one, and with
// 3 the rotational row stays zero.
vib_thermo_table vib_thermo_terms(double temperature, double sigma, double mass,
                                  const double* moments, int external, const double* omega,
                                  int count, double zpve) {
  // tau is kT in hartree and volume the space per molecule at standard pressure in bohr^3. At
  // 298.15 K they are about 9.44e-4 and 2.74e5.
  const double tau = temperature * boltzmann / hartree_joule;
  const double volume = (temperature * boltzmann / standard_pressure) / bohr3;
  vib_thermo_table t{};

  const double lnqt = std::log(std::pow(mass * tau / two_pi, 1.5) * volume);
  // Of the 2.5, 1.5 is the thermal energy over kT and 1 comes from the molecules being
  // indistinguishable. The enthalpy has its extra tau from pV, a term that only translation
  // contributes.
  const double st = lnqt + 2.5;
  t.translational = make_row(lnqt, st, 1.5 * tau, 2.5 * tau, temperature);

  // One atom has no rotational term.
  double lnqr = 0, sr = 0, ur = 0;
  if (external >= 6) {
    lnqr = std::log(std::sqrt(eight_pi * tau * tau * tau * moments[0] * moments[1] * moments[2]) /
                    sigma);
    sr = lnqr + 1.5;
    ur = 1.5 * tau;
  } else if (external == 5) {
    lnqr = std::log(2 * tau * moments[2] / sigma);
    sr = lnqr + 1;
    ur = tau;
  }
  t.rotational = make_row(lnqr, sr, ur, ur, temperature);

  // ln(e/(e - 1)) and omega/(e - 1) with e = exp(omega/tau), in forms that
  // stay finite for any omega/tau.
  double lnqv = 0, ev = 0;
  for (int k = 0; k < count; ++k) {
    const double x = omega[k] / tau;
    // Leaves out zero and imaginary modes, whose omega is not positive, and would also skip a
    // ratio that is not a number. Without this log1p would meet -1 or less.
    if (!(x >= vibration_cutoff)) continue;
    // Energies count from the lowest vibrational level, and zpve is added separately below. A mode
    // with x = 1 adds about 0.459 to lnqv and 0.582 tau to ev.
    lnqv -= std::log1p(-std::exp(-x));
    ev += omega[k] / std::expm1(x);
  }
  const double sv = lnqv + ev / tau;
  t.vibrational = make_row(lnqv, sv, ev + zpve, ev + zpve, temperature);

  // The partition functions multiply, so their logarithms add. Zero-point energy enters once,
  // through the vibrational part, and raises U, H and G alike but not S.
  t.total = make_row(lnqt + lnqr + lnqv, st + sr + sv, 1.5 * tau + ur + ev + zpve,
                     2.5 * tau + ur + ev + zpve, temperature);
  return t;
}

// Discards the result; the call serves to refuse a bad group with the same checks that the
// analysis applies.
void vib_thermo_check_options(std::FILE* input) {
  read_thermo(input);
}

void vib_thermo_analysis(std::FILE* input) {
  if (!mp_master()) return;
  const thermo_options options = read_thermo(input);
  std::printf("\n ========================================\n VIBRATIONAL ANALYSIS and "
              "THERMOCHEMISTRY\n ========================================\n");
  const pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
  const int atoms = mol->atoms, n = 3 * atoms;
  std::printf("  Atomic Masses (amu)\n");
  for (int a = 0; a < atoms; ++a)
    std::printf(" %3d  %3s  %10.6lf\n", a + 1, elem_symbol(mol->z[a]), mol->mass[a]);

  // Inertia about the centre of mass (amu, bohr).
  double total = 0, centre[3] = {0, 0, 0};
  for (int a = 0; a < atoms; ++a) {
    total += mol->mass[a];
    for (int t = 0; t < 3; ++t) centre[t] += mol->mass[a] * mol->xyz[3 * a + t];
  }
  for (double& c : centre) c /= total;
  double inertia[3][3] = {};
  for (int a = 0; a < atoms; ++a) {
    double r[3];
    for (int t = 0; t < 3; ++t) r[t] = mol->xyz[3 * a + t] - centre[t];
    const double r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    // Diagonal elements sum the squared distance from the axis and off-diagonal ones the negative
    // product of coordinates. An atom on the x axis therefore adds nothing to the xx element.
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q < 3; ++q) inertia[p][q] += mol->mass[a] * ((p == q ? r2 : 0) - r[p] * r[q]);
  }
  std::printf("\n Tensor of Inertia (amu*bohr*bohr)\n %10.4lf %10.4lf %10.4lf\n %10.4lf %10.4lf "
              "%10.4lf\n %10.4lf %10.4lf %10.4lf",
              inertia[0][0], inertia[0][1], inertia[0][2], inertia[1][0], inertia[1][1],
              inertia[1][2], inertia[2][0], inertia[2][1], inertia[2][2]);
  // Lower triangle by rows, the packed order that jacobi receives for the Hessian as well.
  double packed[6] = {inertia[0][0], inertia[1][0], inertia[1][1],
                      inertia[2][0], inertia[2][1], inertia[2][2]};
  double axes[9], moments[3];
  jacobi(packed, axes, moments, 3, 0);
  std::printf("\n         Principal Moments\n %10.4lf %10.4lf %10.4lf\n", moments[0], moments[1],
              moments[2]);

  // Electron masses from here on.
  const double f = vib_mass_factor();
  const double mass = f * total;
  // The rotational formulas take hbar as 1, so the moments must change units together with the
  // total mass; the values printed above stay in amu bohr^2.
  for (double& m : moments) m *= f;
  const i64 nn = static_cast<i64>(n) * n;
  mem_array<double> hessian(packed_size(n)), vectors(nn), lambda(n), omega(n), sqrt_m(n),
      inv_sqrt_m(n), dipole_x(3 * static_cast<i64>(n)), polariz_x(33 * static_cast<i64>(n)),
      results(5 * static_cast<i64>(n));
  for (int i = 0; i < n; ++i) {
    sqrt_m[i] = std::sqrt(f * mol->mass[i / 3]);
    inv_sqrt_m[i] = 1 / sqrt_m[i];
  }

  dic_read_at(rec::hessian, 0, std::span<double>(hessian.data(), hessian.size()));
  const int external = vib_project_and_weight(hessian.data(), mol->xyz, inv_sqrt_m.data(), n);
  if (external == 3)
    std::printf(" Single atom: no rotations or vibrations\n");
  else if (external <= 5)
    std::printf(" Molecule assumed to be linear\n");
  // Rigid motions carry a large eigenvalue and sort to the end, so the first nvib pairs are the
  // vibrations. The loops over modes below depend on this order.
  const int nvib = n - external;
  // Without the mass argument the vectors stay orthonormal through the sort and take their signs
  // in mass-weighted form. The division by sqrt(m) follows in the loop below.
  vib_diagonalize(hessian.data(), vectors.data(), lambda.data(), n);
  // Frequencies (negative: imaginary) and Cartesian displacements.
  for (int k = 0; k < n; ++k) {
    // The sign of the eigenvalue moves to the frequency: lambda = -1e-6 gives omega = -0.001,
    // printed as 219.5 with the mark i.
    omega[k] = std::copysign(std::sqrt(std::fabs(lambda[k])), lambda[k]);
    vec_mul(vectors.data() + static_cast<i64>(k) * n, vectors.data() + static_cast<i64>(k) * n,
            inv_sqrt_m.data(), n);
  }

  dic_read_at(rec::dipole_x, 0, std::span<double>(dipole_x.data(), dipole_x.size()));
  dic_read_at(rec::polarizability_x, 0, std::span<double>(polariz_x.data(), polariz_x.size()));
  // Level 1 means that some derivative in the six-value block is nonzero, level 2 that one of the
  // other two blocks has one. The level controls what is printed and whether the optical activity
  // is computed.
  int level = 0;
  if (vec_max_abs(polariz_x.data(), 6 * static_cast<i64>(n)) > 0) level = 1;
  if (vec_max_abs(polariz_x.data() + 6 * static_cast<i64>(n), 27 * static_cast<i64>(n)) > 0)
    level = 2;
  const double photon = dic_get_first(rec::wave);
  // Converts the photon energy from hartree to a wavelength through cm^-1: 0.0856 hartree is about
  // 18787 cm^-1, or 532.3 nm. Zero is skipped because it has no wavelength.
  if (photon != 0)
    std::printf("\n incident light wavelength = %8.3lf nm\n", 1e7 / (vib_wavenumbers * photon));
  std::printf("\n Dipole and Polarizability Derivatives:\n");
  // The optical activity slots are written only at level 2, so the zeros set here are what the
  // table shows otherwise.
  vec_fill(results.data(), 0.0, results.size());
  for (int k = 0; k < nvib; ++k) {
    const double* x = vectors.data() + static_cast<i64>(k) * n;
    double* r = results.data() + 5 * static_cast<i64>(k);
    double dmu[3], da[6], dg[9], dq[18];
    // Chain rule: the derivative along a mode is the sum over Cartesian coordinates of the
    // derivative times the displacement. The displacements contain 1/sqrt(m), so the results refer
    // to the mass-weighted coordinate.
    mat_vec(dipole_x.data(), x, dmu, 3, n, mode_dense, 1.0, 0.0);
    mat_vec(polariz_x.data(), x, da, 6, n, mode_dense, 1.0, 0.0);
    mat_vec(polariz_x.data() + 6 * static_cast<i64>(n), x, dg, 9, n, mode_dense, 1.0, 0.0);
    mat_vec(polariz_x.data() + 15 * static_cast<i64>(n), x, dq, 18, n, mode_dense, 1.0, 0.0);
    r[0] = dmu[0] * dmu[0] + dmu[1] * dmu[1] + dmu[2] * dmu[2];
    vib_raman_invariants(&r[1], &r[2], da);
    if (level == 2) vib_roa_invariants(&r[3], &r[4], da, dg, dq, photon);
    std::printf(" mode %3d, freq=%7.2lf%c\n", k + 1, std::fabs(omega[k]) * vib_wavenumbers,
                imaginary_mark(omega[k]));
    std::printf("  dipole:\n   Dx=%10.7lf Dy=%10.7lf Dz=%10.7lf\n", dmu[0], dmu[1], dmu[2]);
    print_mode_derivatives(da, dg, dq, level);
  }

  std::printf("\n Harmonic Frequencies (cm^-1), Reduced Masses (amu),\n IR Intensities (km/mol),\n "
              "Raman Scattering Activities (A^4/amu),\n Raman Depolarization Ratios,\n Raman "
              "Optical Activities (10^-4)\n");
  const char* rule =
      " *------*---------*-------*---------*---------*--------*-----------*-----------*\n";
  std::printf("%s | Mode | Freq.   | Mass. | IR Int. |Raman A. |Raman D.| ROA (90)  | ROA (180) "
              "|\n%s",
              rule, rule);
  for (int k = 0; k < nvib; ++k) {
    const double* x = vectors.data() + static_cast<i64>(k) * n;
    const double* r = results.data() + 5 * static_cast<i64>(k);
    // The mass-weighted vector has length 1, so the squared length of x is an inverse mass. Two
    // equal atoms of mass m in a stretch give 2 * 1/(2m) = 1/m, hence m and not m/2.
    const double reduced = 1 / vec_dot(x, x, n);
    std::printf(" | %4d | %7.2lf%c| %5.2lf | %7.3lf | %7.3lf | %6.4lf | %9.5lf | %9.5lf |\n", k + 1,
                std::fabs(omega[k]) * vib_wavenumbers, imaginary_mark(omega[k]), reduced / f,
                f * infrared_unit * r[0], f * raman_unit * r[1], r[2], 1e4 * r[3], 1e4 * r[4]);
  }
  std::printf("%s", rule);

  print_normal_modes(vectors.data(), omega.data(), sqrt_m.data(), n, nvib);

  double zpve = 0;
  for (int k = 0; k < nvib; ++k)
    if (omega[k] > 0) zpve += 0.5 * omega[k];
  const double energy = dic_get(rec::energy);
  std::printf("\n E = %12.6lf    E0 = %12.6lf\n", energy, energy + zpve);
  std::printf("\n ZPVE = %8.6lf a.u. = %9.4lf kcal/mol\n", zpve, vib_kcal * zpve);
  std::printf("\n ----------------------------------------------------------------------\n");
  for (int i = 0; i < options.count; ++i) {
    const double temperature = options.temperature[i];
    print_thermo_table(temperature, vib_thermo_terms(temperature, options.sigma, mass, moments,
                                                     external, omega.data(), nvib, zpve));
  }
  std::fflush(stdout);

  if (option_test(rec::print.name, "MOLDEN", false) > 0) {
    vib_print_molden_modes(mol->z, mol->xyz, vectors.data(), omega.data(), atoms, nvib);
    std::fflush(stdout);
  }
}

} // namespace molvane
