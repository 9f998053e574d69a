// The harmonic analysis of a large Hessian.
//
//   mpiexec.mpich -n 1 build/bench/bench_vibrations [file.xyz ...]
//
// Default: carotene (96 atoms, 288 Cartesian coordinates) from bench/data,
// with the Hessian of an all-pairs harmonic model at its minimum (each pair
// k (r - r0)^2, k = 0.1). Per molecule: the projection and mass weighting,
// the Jacobi diagonalisation, and the whole task vib_thermo_analysis (its
// report discarded; target below 2 s for carotene). Reference line: one
// LAPACK dsyevd of order 3N (values and vectors), single-threaded OpenBLAS.
#include "bench/bench_support.h"
#include "bench/bench_timing.h"
#include "chem/elements.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "geometry/vibrations/vib_modes.h"
#include "geometry/vibrations/vib_thermo.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/linalg/reference_lapack.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace molvane;

namespace {

using bench::xyz_molecule;

// The packed Hessian of sum k (r_ij - r0_ij)^2 at r = r0: 2k u u^T blocks.
std::vector<double> pair_hessian(const xyz_molecule& m, double k) {
  const int atoms = static_cast<int>(m.z.size()), n = 3 * atoms;
  std::vector<double> h(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < atoms; ++i)
    for (int j = 0; j < i; ++j) {
      double u[3], r2 = 0;
      for (int t = 0; t < 3; ++t) {
        u[t] = m.xyz[3 * i + t] - m.xyz[3 * j + t];
        r2 += u[t] * u[t];
      }
      // Needs two distinct positions: coincident atoms would give r2 = 0 and fill their blocks
      // with NaN.
      for (double& v : u) v /= std::sqrt(r2);
      for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) {
          // At r = r0 the curvature term proportional to r - r0 drops out, leaving only the
          // stretch along u. With k = 0.1 and a pair lying along x, b is 0.2 for p = q = 0 and
          // zero for the other eight elements.
          const double b = 2 * k * u[p] * u[q];
          // Plus on the two diagonal blocks and minus on the two mixed ones makes every row sum to
          // zero over the atoms, so shifting the whole molecule costs no energy. Both triangles
          // are filled, which keeps h symmetric.
          h[(3 * i + p) * n + 3 * i + q] += b;
          h[(3 * j + p) * n + 3 * j + q] += b;
          h[(3 * i + p) * n + 3 * j + q] -= b;
          h[(3 * j + p) * n + 3 * i + q] -= b;
        }
    }
  return h;
}

// Puts the molecule, the Hessian and the other records into the dictionary, so it has to run after
// dic_open and before vib_thermo_analysis.
void store_inputs(const xyz_molecule& m, const std::vector<double>& packed) {
  const int atoms = static_cast<int>(m.z.size()), n = 3 * atoms;
  molecule* mol = mol_alloc(atoms, 1);
  for (int a = 0; a < atoms; ++a) {
    mol->z[a] = m.z[a];
    mol->charge[a] = m.z[a];
    mol->mass[a] = elem_mass(m.z[a]);
  }
  for (int i = 0; i < n; ++i) mol->xyz[i] = m.xyz[i];
  mol->frag_mult[0] = 1;
  mol->frag_count[0] = mol->frag_count[1] = atoms;
  mol_save(rec::molecule.name, *mol);
  mem_free(mol);
  dic_put_array(rec::hessian, std::span<const double>(packed));
  // One zero buffer serves two records: the polarizability record takes all 33 n values, the
  // dipole record the first 3 n. For n = 288 that is 9504 and 864 values.
  const std::vector<double> zeros(33 * static_cast<std::size_t>(n), 0.0);
  dic_put_array(rec::dipole_x, std::span<const double>(zeros.data(), 3 * n));
  dic_put_array(rec::polarizability_x, std::span<const double>(zeros));
  const double wave[1] = {0};
  dic_put_array(rec::wave, wave);
  dic_put(rec::energy, 0.0);
  char print[128] = {};
  dic_put_array(rec::print, std::span<const char>(print, 128));
}

void run(const xyz_molecule& m) {
  const int atoms = static_cast<int>(m.z.size()), n = 3 * atoms;
  std::printf("\n%s: %d atoms, %d Cartesian coordinates\n", m.name.c_str(), atoms, n);
  std::printf("  %-36s %10s %10s\n", "step", "seconds", "reference");
  const std::vector<double> full = pair_hessian(m, 0.1);
  std::vector<double> packed(packed_size(n));
  // Only the lower triangle goes into packed storage; symmetry makes the rest redundant. The
  // square matrix is kept for the LAPACK reference.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) packed[packed_slot(i, j)] = full[i * n + j];

  // Reference: one dsyevd of order 3N.
  std::vector<double> a = full, ev(n);
  int lwork = -1, liwork = -1, info = 0, iq = 0;
  double wq = 0;
  // With lwork = liwork = -1 this is a workspace query: dsyevd leaves the matrix alone and returns
  // the needed sizes in wq and iq.
  dsyevd_("V", "L", &n, a.data(), &n, ev.data(), &wq, &lwork, &iq, &liwork, &info);
  lwork = static_cast<int>(wq);
  liwork = iq;
  std::vector<double> work(lwork);
  std::vector<int> iwork(liwork);
  double t0 = mp_wall_time();
  // Overwrites a with the eigenvectors, hence the copy of full. The row-major layout does no harm
  // to a column-major routine because the matrix is symmetric.
  dsyevd_("V", "L", &n, a.data(), &n, ev.data(), work.data(), &lwork, iwork.data(), &liwork, &info);
  const double t_reference = mp_wall_time() - t0;

  std::vector<double> inv_sqrt_m(n), h = packed, vectors(static_cast<std::size_t>(n) * n),
                                     values(n);
  // One factor per coordinate, not per atom: i / 3 finds the atom, so coordinates 6, 7 and 8 take
  // the mass of atom 2.
  for (int i = 0; i < n; ++i)
    inv_sqrt_m[i] = 1 / std::sqrt(vib_mass_factor() * elem_mass(m.z[i / 3]));
  t0 = mp_wall_time();
  // Works on h, a copy, since store_inputs needs the unprojected packed Hessian later. The result
  // is the count of external motions, which are left out of the vibrations below.
  const int external = vib_project_and_weight(h.data(), m.xyz.data(), inv_sqrt_m.data(), n);
  const double t_project = mp_wall_time() - t0;
  t0 = mp_wall_time();
  vib_diagonalize(h.data(), vectors.data(), values.data(), n, inv_sqrt_m.data());
  const double t_jacobi = mp_wall_time() - t0;
  std::printf("  %-36s %10.4f\n", "projection and mass weighting", t_project);
  std::printf("  %-36s %10.4f %10.4f\n", "Jacobi diagonalisation", t_jacobi, t_reference);
  // The vibrations occupy the first n - external values, so the highest sits at n - external - 1:
  // with 6 external motions and n = 288, index 281 of 282 vibrations. fabs keeps the square root
  // real if the lowest value is slightly negative.
  std::printf("  %d vibrations, lowest %.2f cm^-1, highest %.2f cm^-1\n", n - external,
              std::sqrt(std::fabs(values[0])) * vib_wavenumbers,
              std::sqrt(values[n - external - 1]) * vib_wavenumbers);

  dic_open("", -64);
  store_inputs(m, packed);
  std::FILE* input = std::tmpfile();
  // The clock starts once the records are stored, so the figure covers the task alone and not its
  // preparation.
  t0 = mp_wall_time();
  bench::quietly([&] { vib_thermo_analysis(input); });
  const double t_task = mp_wall_time() - t0;
  std::fclose(input);
  dic_close();
  std::printf("  %-36s %10.4f   (target 2 s for carotene)\n", "vib_thermo_analysis", t_task);
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  // 2 << 30 is 2^31, one more than a 32-bit int can hold, hence the 64-bit operand.
  mem_init(std::int64_t{2} << 30);
  openblas_set_num_threads(1);
  // Other processes skip the benchmark and go straight to mp_finalize.
  if (mp_master()) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
    if (files.empty()) files = {MOLVANE_BENCH_DATA "/carotene.xyz"};
    for (const std::string& f : files)
      run(bench::read_xyz(f, "bench_vibrations", bench::bohr_2018));
  }
  mp_finalize();
  return 0;
}
