// Figures of the grid building blocks: the Lebedev set of 5810 points per call, and the basis
// functions at the points of caffeine's molecular grid (def2-SVP and its J-fitting basis), per
// point and per active function, for each derivative order, after the primitives' exponentials
// (std::exp against the block routine the basis values use). The screened evaluation (basis
// extents at the accurate grid's cut-off 1e-10, neighbour lists as the walker makes them) is
// printed beside the same routine with nothing screened (every atom and primitive evaluated),
// which is what the extents save. Then the fitted-density point kernels of an open shell on the
// J-fit values: the one-spin kernels called once per spin beside the two-spin ones.
//
// Usage: bench_grid [BASIS-FILE]   (default: data/basis/def2-svp.in of the source tree)
#include "bench/bench_timing.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "control/basis_input.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/grid_exp.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/grid_record.h"
#include "dft/grid/lebedev.h"
#include "dft/xc_integration/xc_point_kernels.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace molvane;

// Caffeine (Angstrom).
struct atom {
  int z;
  double x, y, z_;
};
const atom caffeine[] = {{6, -3.24618, -1.13546, 0.03255},  {7, -2.26660, -0.07902, 0.00381},
                         {6, -2.52320, 1.26649, -0.00719},  {7, -1.40979, 1.97347, -0.00995},
                         {6, -0.41579, 1.04221, -0.00412},  {6, -0.90964, -0.22708, -0.00120},
                         {6, -0.08625, -1.38471, 0.00359},  {8, -0.54302, -2.52430, 0.00338},
                         {7, 1.27649, -1.07876, 0.00907},   {6, 2.22304, -2.17683, 0.02181},
                         {6, 1.82823, 0.21917, 0.00594},    {8, 3.05135, 0.38752, 0.00760},
                         {7, 0.93582, 1.29193, 0.00260},    {6, 1.42769, 2.65783, 0.01001},
                         {1, -4.25004, -0.70429, 0.00592},  {1, -3.11357, -1.70473, 0.95625},
                         {1, -3.09686, -1.77518, -0.84083}, {1, -3.52644, 1.67397, -0.00977},
                         {1, 1.73359, -3.15382, 0.02332},   {1, 2.85061, -2.09345, 0.91530},
                         {1, 2.86644, -2.10321, -0.86099},  {1, 2.51997, 2.69680, 0.03791},
                         {1, 1.03976, 3.17402, 0.89394},    {1, 1.08338, 3.16736, -0.89505}};
constexpr int atoms = sizeof caffeine / sizeof caffeine[0];
constexpr double bohr_per_angstrom = 1 / 0.52917721092;

void lebedev_figure() {
  std::vector<double> p(3 * lebedev_max_size), w(lebedev_max_size);
  const double s = bench::seconds_per_call(2000, 5, [&](long) {
    lebedev_sphere(5810, p, w);
    bench::keep(p[3 * 5809]);
  });
  std::printf("lebedev_sphere(5810): %.2f us per call (%.1f ns per point)\n\n", s * 1e6,
              s * 1e9 / 5810);
}

// The primitives' exponentials of the basis values: std::exp one at a time beside the block
// routine, per exponential, on blocks of 24 arguments in the range the screening leaves.
void exp_figure() {
  constexpr int block = 24, blocks = 4096;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> range(-27.6, 0.0); // cut-off 1e-12
  std::vector<double> x(block * blocks), y(block);
  for (double& v : x) v = range(rng);
  const double one = bench::seconds_per_call(blocks, 20, [&](long b) {
    for (int k = 0; k < block; ++k) y[k] = std::exp(x[block * b + k]);
    bench::keep(y[block - 1]);
  });
  const double all = bench::seconds_per_call(blocks, 20, [&](long b) {
    grid_exp_block(x.data() + block * b, y.data(), block);
    bench::keep(y[block - 1]);
  });
  std::printf("exponentials: std::exp %.2f ns   grid_exp_block %.2f ns per argument\n\n",
              one * 1e9 / block, all * 1e9 / block);
}

// The points of the molecular grid: default radial shells, `size` points per sphere.
struct grid_points {
  std::vector<double> xyz;
  std::vector<int> lists; // each point's neighbour list, padded to atoms + 1
};

grid_points molecular_points(const molecule& mol, const basis_record& basis, int size) {
  pool_ptr<grid_record> grid;
  int shells = 0;
  for (int a = 0; a < atoms; ++a) shells += mol.z[a] <= 2 ? 30 : 40;
  grid.reset(grid_alloc(atoms, shells));
  const std::vector<double> xyz(mol.xyz, mol.xyz + 3 * atoms);
  for (int a = 0; a < atoms; ++a) {
    grid->nradial[a] = mol.z[a] <= 2 ? 30 : 40;
    grid->size[a] = 5.0;
    grid_orientation(std::span<double, 9>(grid->frame + 9 * a, 9), xyz, a);
  }
  for (int s = 0; s < shells; ++s) grid->shell_angular[2 * s] = size;
  grid_set_views(*grid);
  const std::vector<double> extents(basis.atom_extent, basis.atom_extent + atoms);
  grid_points out;
  for (grid_walker walk(*grid, 0, xyz, extents, 0, 1); walk.next();) {
    const grid_shell& s = walk.shell();
    for (int i = 0; i < s.size; ++i) {
      out.xyz.insert(out.xyz.end(), s.points + 3 * i, s.points + 3 * i + 3);
      out.lists.insert(out.lists.end(), s.neighbours, s.neighbours + atoms + 1);
    }
  }
  return out;
}

using routine = int (*)(const basis_record&, const double*, const int*, std::span<double>,
                        std::span<int>, std::span<int>);

// Seconds per point and active functions per point of one routine over all points.
struct figure {
  double seconds, functions;
};

figure run(const basis_record& basis, routine f, int components, const grid_points& points) {
  std::vector<double> values(std::size_t(components) * basis.nbasis);
  std::vector<int> list(basis.nbasis), starts(atoms + 1);
  const long n = long(points.xyz.size() / 3);
  long listed = 0;
  const double s = bench::seconds_per_call(n, 2, [&](long i) {
    const int m = f(basis, points.xyz.data() + 3 * i, points.lists.data() + (atoms + 1) * i, values,
                    list, starts);
    listed += m;
    bench::keep(values[0]);
  });
  return {s, double(listed) / (2.0 * double(n))};
}

// Density and potential of both spins at a sample of points (values with gradients, stride 4):
// nanoseconds per point for the one-spin kernels twice and for the two-spin kernels.
void fit_kernel_figure(const basis_record& basis, const grid_points& points) {
  const long n = long(points.xyz.size() / 3), sample = std::min(n, 4000L);
  std::vector<double> values;
  std::vector<int> functions, first{0};
  std::vector<double> v(4 * std::size_t(basis.nbasis));
  std::vector<int> list(basis.nbasis), starts(atoms + 1);
  for (long s = 0; s < sample; ++s) {
    const long i = s * (n / sample);
    const int m = grid_basis_values_d1(basis, points.xyz.data() + 3 * i,
                                       points.lists.data() + (atoms + 1) * i, v, list, starts);
    values.insert(values.end(), v.begin(), v.begin() + 4 * m);
    functions.insert(functions.end(), list.begin(), list.begin() + m);
    first.push_back(first.back() + m);
  }
  std::mt19937_64 rng(5);
  const std::vector<double> da = bench::random_block(basis.nbasis, rng),
                            db = bench::random_block(basis.nbasis, rng);
  std::vector<double> fa(basis.nbasis), fb(basis.nbasis);
  const double va[4] = {0.3, 0.1, -0.2, 0.05}, vb[4] = {0.25, -0.1, 0.15, 0.02};
  auto point = [&](long s, bool pair) {
    const int m = first[s + 1] - first[s];
    const double* x = values.data() + 4 * std::size_t(first[s]);
    const int* f = functions.data() + first[s];
    double a[4], b[4];
    if (pair) {
      grid_density_from_fit_spins(1, m, f, x, 4, da.data(), db.data(), a, b);
      grid_potential_to_fit_spins(1, m, f, x, 4, fa.data(), fb.data(), va, vb, 1e-3);
    } else {
      grid_density_from_fit(1, m, f, x, 4, da.data(), a);
      grid_density_from_fit(1, m, f, x, 4, db.data(), b);
      grid_potential_to_fit(1, m, f, x, 4, fa.data(), va, 1e-3);
      grid_potential_to_fit(1, m, f, x, 4, fb.data(), vb, 1e-3);
    }
    bench::keep(a[0] + b[0]);
  };
  const double one = bench::seconds_per_call(sample, 5, [&](long s) { point(s, false); });
  const double two = bench::seconds_per_call(sample, 5, [&](long s) { point(s, true); });
  std::printf("\nfitted density and potential, both spins, %.1f functions per point (%ld points):\n"
              "  one-spin kernels twice %8.0f ns   two-spin kernels %8.0f ns per point\n",
              double(first.back()) / double(sample), sample, one * 1e9, two * 1e9);
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{512} << 20);
  const std::string file =
      argc > 1 ? argv[1] : std::string(MOLVANE_SOURCE_DIR) + "/data/basis/def2-svp.in";

  lebedev_figure();
  exp_figure();

  pool_ptr<molecule> mol(mol_alloc(atoms, 1));
  for (int a = 0; a < atoms; ++a) {
    mol->z[a] = caffeine[a].z;
    mol->charge[a] = caffeine[a].z;
    mol->xyz[3 * a] = caffeine[a].x * bohr_per_angstrom;
    mol->xyz[3 * a + 1] = caffeine[a].y * bohr_per_angstrom;
    mol->xyz[3 * a + 2] = caffeine[a].z_ * bohr_per_angstrom;
  }
  // The basis read-out goes to /dev/null.
  std::fflush(stdout);
  const int saved = dup(1), sink = open("/dev/null", O_WRONLY);
  dup2(sink, 1);
  pool_ptr<basis_record> orbital = basis_setup(file, "basis", *mol, 0, 0, 0);
  pool_ptr<basis_record> fit = basis_setup(file, "basis2", *mol, 0, 0, 1);
  std::fflush(stdout);
  dup2(saved, 1);
  close(sink);
  close(saved);

  const routine routines[4] = {grid_basis_values, grid_basis_values_d1, grid_basis_values_d2,
                               grid_basis_values_d3};
  const int components[4] = {1, 4, 10, 20};
  const char* names[4] = {"values", "d1", "d2", "d3"};
  std::printf("Basis functions at grid points: caffeine, %s\n", file.c_str());
  std::printf("grid: 40 (C, N, O) / 30 (H) radial shells, 302 points per sphere\n");
  for (const auto& [label, basis] :
       {std::pair{"orbital", orbital.get()}, std::pair{"J-fit", fit.get()}}) {
    basis_shell_extents(*basis, 1e-10);
    const grid_points points = molecular_points(*mol, *basis, 302);
    grid_points everything = points; // every atom a neighbour of every point
    for (std::size_t i = 0; i < everything.lists.size(); ++i)
      everything.lists[i] = i % (atoms + 1) < atoms ? int(i % (atoms + 1)) : -1;
    std::printf("\n%s basis: %d functions, %zu points\n", label, basis->nbasis,
                points.xyz.size() / 3);
    std::printf("%-7s %14s %12s %14s   %14s %12s\n", "", "screened", "functions", "ns/function",
                "unscreened", "functions");
    for (int order = 0; order < 4; ++order) {
      basis_shell_extents(*basis, 1e-10);
      const figure screened = run(*basis, routines[order], components[order], points);
      basis_shell_extents(*basis, 1e-300);
      const figure all = run(*basis, routines[order], components[order], everything);
      std::printf("%-7s %11.0f ns %12.1f %14.2f   %11.0f ns %12.1f\n", names[order],
                  screened.seconds * 1e9, screened.functions,
                  screened.seconds * 1e9 / screened.functions, all.seconds * 1e9, all.functions);
    }
    if (basis == fit.get()) {
      basis_shell_extents(*basis, 1e-10);
      fit_kernel_figure(*basis, points);
    }
  }
  std::printf("\npool high-water mark: %.1f MB\n", double(mem_high_water()) / (1 << 20));
  fit.reset();
  orbital.reset();
  mol.reset();
  mp_finalize();
  return 0;
}
