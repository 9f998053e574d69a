// Figures of the grid and the exchange-correlation integration of one Kohn-Sham SCF, on the
// processes of the run:
//
//   mpiexec -n P build/bench/bench_xc_integration [--no-kernels] [--quick-kernels]
//                                                 [--no-potential] [--dealt] [MOLECULE.xyz ...]
//   (default: benzene and caffeine of bench/data; def2-SVP with its J-fitting basis, PBE, the
//   atomic fitted densities as the densities, the default grid settings)
//
// Per molecule: the points of both grids after the coarse (grid_fine = 0) and the accurate
// construction; the wall time of "Grid Construction" (adaptive construction plus the fitted
// weights) of each; XC points per second of grid_xc_fit_scf on both grids and of grid_xc_fock
// (density-matrix route) on the accurate grid; the store taken by grid_W and grid_W1 (allocated
// by the set-up for 5810 points on every radial shell) against what the grid needs; and the
// wall time of the grid work of one SCF: both constructions, 4 passes on the coarse and 6 on the
// accurate grid; the atomic partitions of print=charges (grid_atomic_partitions on the accurate
// grid, the atomic fitted densities as the density) against one SCF pass on each grid; then,
// unless --no-kernels, the response kernels and the explicit second derivatives against one SCF
// pass (kernel_figures), the kernel with 10 densities also in the call that fills the cache of a
// response solve and in one that reads it (--quick-kernels leaves out the kernel with 100
// densities, the kernel matrix and the second derivatives); unless --no-potential,
// xc_potential_on_grid (potential_figures). With --dealt the scans and the model matrices deal
// their points in turn instead of drawing pieces (grid_pieces.h), for A/B runs of the two.
// bench/run_xc_integration.sh runs it on 1, 2, 4 and 8
// processes and adds the parallel efficiency.
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/elements.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "control/basis_input.h"
#include "control/grid_options.h"
#include "control/setup.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/grid_construct.h"
#include "dft/xc_integration/grid_partitions.h"
#include "dft/xc_integration/grid_pieces.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_fit_services.h"
#include "dft/xc_integration/xc_hessian.h"
#include "dft/xc_integration/xc_model_drivers.h"
#include "dft/xc_integration/xc_model_matrix.h"
#include "dft/xc_integration/xc_scf.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/atom_calculations.h"
#include "scf/atoms_group.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace molvane;

using bench::best_of;
using bench::cost;
using bench::measure;
using bench::measure_work;
using bench::quietly;
using bench::work_spread;

pool_ptr<molecule> read_xyz(const std::string& path) {
  return bench::closed_shell_record(
      bench::read_xyz(path, "bench_xc_integration", bench::bohr_2010));
}

// Node 0: the records of the set-up and the atomic calculations.
void store_setup(const std::string& xyz, const std::string& basis_file) {
  if (!mp_master()) return;
  pool_ptr<molecule> mol = read_xyz(xyz);
  pool_ptr<basis_record> basis, fit;
  quietly([&] {
    basis = basis_setup(basis_file, "basis", *mol, 0, 0, 0);
    fit = basis_setup(basis_file, "basis2", *mol, 0, 0, 1);
  });
  setup_save_molecule(*mol);
  setup_save_basis(*basis, basis_kind::orbital);
  setup_save_basis(*fit, basis_kind::fit);
  dic_put(rec::four, 0);
  const std::int32_t necp[2] = {0, 0};
  dic_put_array(rec::necp, necp);
  dic_put(rec::fit, 'V');
  dic_put(rec::fitxc, 1);
  functional_record pbe;
  pbe.exchange_code = 2, pbe.correlation_code = 3, pbe.kind = 1;
  dic_put(rec::functional, pbe);
  dic_put(rec::closed, 1);
  std::FILE* empty = std::tmpfile();
  const std::vector<std::int32_t> table = atom_read_atoms_group(empty);
  dic_put_array(rec::atoms, table);
  char print[128] = {};
  dic_put_array(rec::print, std::span<const char>(print, 128));
  std::rewind(empty);
  quietly([&] { setup_read_grid_options(*mol, empty); });
  std::fclose(empty);
  fit.reset();
  basis.reset();
}

void set_fine(int fine) {
  if (mp_master()) dic_put(rec::grid_fine, fine);
}

std::int32_t ngrid(int g) {
  std::int32_t n[2] = {0, 0};
  if (mp_master()) dic_get_array(rec::ngrid, std::span<std::int32_t>(n, 2));
  mp_bcast(n, 2);
  return n[g];
}

// The exchange-correlation kernels of the response and the Hessian on the accurate grid, against
// one SCF pass (grid_xc_fit_vector) on the same in-memory grid and point weights: the kernel
// with 10 and 100 first-order densities, the kernel matrix of the fit functions and the explicit
// second derivatives; with 1 and 3 densities too (the counts of a TDDFT gradient's
// equations). Closed shell, the atomic fitted density as the ground density.
void kernel_figures(const std::string& name, std::int32_t points, bool all) {
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
  const functional_record functional = xc_read_settings().functional;
  const std::int64_t nfit = fit->nbasis, n3 = 3 * std::int64_t{mol->atoms};
  std::vector<double> d(nfit, 0.0), weights(grid->points[0], 0.0), fa(nfit), fb(nfit);
  if (mp_master()) dic_get_array(rec::atomic_d, std::span<double>(d));
  grid_point_weights_fit(*mol, *fit, *grid, weights.data(), nullptr, d.data(), 1);
  double ex = 0, ec = 0;
  const cost scf = best_of(3, [&] {
    grid_xc_fit_vector(*mol, *fit, *grid, weights.data(), d.data(), d.data(), fa.data(), fb.data(),
                       &ex, &ec, functional, 1, 1, 1);
  });
  cost kernel[4];
  const int nvec[4] = {10, 100, 1, 3};
  for (int k = 0; k < 4; ++k) {
    if (!all && nvec[k] == 100) continue;
    std::vector<double> first(nvec[k] * nfit), ra(first.size()), rb(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = 1e-3 * std::sin(0.37 * double(i));
    kernel[k] = best_of(2, [&] {
      grid_xc_kernel_fit(*mol, *fit, *grid, weights.data(), d.data(), d.data(), first.data(),
                         first.data(), ra.data(), rb.data(), functional, 1, nvec[k], 1, 1);
    });
  }
  // With the cache of one response solve: the call that fills it and the calls that read it.
  cost cached[2];
  {
    std::vector<double> first(10 * nfit), ra(first.size()), rb(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = 1e-3 * std::sin(0.37 * double(i));
    xc_kernel_cache cache;
    const auto call = [&] {
      grid_xc_kernel_fit_cached(*mol, *fit, *grid, weights.data(), d.data(), d.data(), first.data(),
                                first.data(), ra.data(), rb.data(), functional, 1, 10, 1, 1, cache);
    };
    cached[0] = measure(call);
    cached[1] = best_of(2, call);
  }
  cost response, second;
  if (all) {
    std::vector<double> matrix(nfit * (nfit + 1) / 2);
    response = measure([&] {
      grid_xc_response_hessian(*mol, *fit, *grid, d.data(), d.data(), d.data(), matrix.data(),
                               functional, -1, 1);
    });
    std::vector<double> hessian(n3 * (n3 + 1) / 2, 0.0);
    second = measure([&] {
      grid_xc_second_derivatives(*mol, *fit, *grid, d.data(), d.data(), d.data(), hessian.data(),
                                 functional, 1, 1);
    });
  }
  if (!mp_master()) return;
  const auto line = [&](const char* what, const cost& c) {
    if (c.wall == cost{}.wall) return; // not run (--quick-kernels)
    std::printf("  %-30s %8.3f / %8.3f s %10.0f points/s (CPU %10.0f) %6.2f x the SCF pass\n", what,
                c.wall, c.cpu, points / c.wall, points / c.cpu, c.cpu / scf.cpu);
  };
  std::printf("%s kernels on the accurate grid (%d points, %lld fit functions, %d processes)\n",
              name.c_str(), points, static_cast<long long>(nfit), mp_nodes());
  line("SCF pass (grid_xc_fit_vector)", scf);
  line("kernel, 10 densities", kernel[0]);
  line("kernel, 100 densities", kernel[1]);
  line("kernel, 1 density", kernel[2]);
  line("kernel, 3 densities", kernel[3]);
  line("kernel, 10, filling the cache", cached[0]);
  line("kernel, 10, from the cache", cached[1]);
  line("kernel matrix (closed)", response);
  line("explicit second derivatives", second);
  // CPU seconds; 0 for what was not run.
  const auto run = [](const cost& c) { return c.wall == cost{}.wall ? 0.0 : c.cpu; };
  std::printf("KERNELS %s %d %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f\n", name.c_str(),
              mp_nodes(), scf.cpu, kernel[0].cpu, run(kernel[1]), run(response), run(second),
              kernel[2].cpu, kernel[3].cpu, cached[0].cpu, cached[1].cpu);
  std::fflush(stdout);
}

// xc_potential_on_grid on the orbital basis, the superposition of the atomic solutions as the
// closed-shell density: its scan of the accurate grid, the weights of the scanned grid and the
// two matrices of the model, each timed alone, and the whole call (which also stores the grid
// and its weights, here over the set-up's records).
void potential_figures(const std::string& name) {
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
  const std::int64_t n = basis->nbasis, N = n * (n + 1) / 2;
  std::vector<double> da(N, 0.0), v(2 * N);
  for (int a = 0; a < mol->atoms; ++a) {
    const basis_atom_block& block = *basis->atom_block[a];
    const std::int64_t first = basis->atom_first[a];
    for (int j = 0; j < block.nf; ++j) {
      const double half = 0.5 * block.occupations[j];
      const double* c = block.vectors + std::int64_t{j} * block.nf;
      for (int p = 0; p < block.nf; ++p)
        for (int q = 0; q <= p; ++q)
          da[(first + p) * (first + p + 1) / 2 + first + q] += half * c[p] * c[q];
    }
  }
  if (mp_master()) {
    dic_write("Da", 0, da.data(), 8 * N);
    dic_alloc("df_Va", 8 * 2 * N);
  }
  functional_record slater;
  slater.exchange_code = 1, slater.kind = 0;
  grid->use43 = 0;
  // Each step also with the CPU of every process outside message passing (largest, mean).
  work_spread work[4];
  const auto timed = [&](work_spread& spread, auto&& f) {
    return measure([&] { spread = measure_work(f); });
  };
  const cost scan = timed(work[0], [&] {
    quietly([&] { grid_scan_xc(*mol, *basis, *grid, da.data(), da.data(), slater, 1, 1); });
  });
  std::vector<double> w(grid->points[0]);
  const cost weights = timed(work[1], [&] { grid_scan_weights(*mol, *basis, *grid, w.data(), 1); });
  mp_bcast(w.data(), grid->points[0]);
  const functional_record models[2] = {xc_potential_model(0), xc_potential_model(1)};
  cost matrices;
  for (int repeat = 0; repeat < 2; ++repeat) {
    work_spread spread;
    const cost c = timed(spread, [&] {
      grid_model_matrices(*mol, *basis, *grid, w.data(), da.data(), da.data(), v.data(),
                          v.data() + N, models, 2, 1, 1);
    });
    if (c.wall < matrices.wall) work[2] = spread;
    matrices.wall = std::min(matrices.wall, c.wall);
    matrices.cpu = std::min(matrices.cpu, c.cpu);
  }
  const cost whole = timed(work[3], [&] {
    quietly([&] {
      xc_potential_on_grid(rec::molecule.name, rec::basis.name, rec::grid_record.name,
                           rec::grid_w.name, "Da", "Db", "df_Va", "df_Vb", 1);
    });
  });
  if (mp_master()) dic_free("df_Va");
  if (!mp_master()) return;
  std::printf("%s xc_potential_on_grid (%lld functions, %d points, %d processes)\n", name.c_str(),
              static_cast<long long>(n), grid->points[0], mp_nodes());
  const auto line = [&](const char* what, const cost& c, const work_spread& s) {
    std::printf(
        "  %-30s %8.3f / %8.3f s   outside messages, barriers: largest %8.3f, mean %8.3f s\n", what,
        c.wall, c.cpu, s.largest, s.mean);
  };
  line("scan (grid_scan_xc)", scan, work[0]);
  line("weights (grid_scan_weights)", weights, work[1]);
  line("two matrices", matrices, work[2]);
  line("whole call", whole, work[3]);
  std::printf("POTENTIAL %s %d %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f\n", name.c_str(), mp_nodes(),
              scan.wall, weights.wall, matrices.wall, whole.wall, scan.cpu, weights.cpu,
              matrices.cpu, whole.cpu);
  std::printf("WORK %s %d", name.c_str(), mp_nodes());
  for (const work_spread& s : work) std::printf(" %.6f %.6f", s.largest, s.mean);
  std::printf("\n");
  std::fflush(stdout);
}

void figure(const std::string& name, const std::string& xyz, const std::string& basis_file,
            bool kernels, bool all_kernels, bool potential) {
  dic_open("", -768);
  store_setup(xyz, basis_file);
  quietly([] { atom_calculations(); });
  int counts[3] = {0, 0, 0}; // atoms, functions, fitting functions
  double store_mb = 0;
  if (mp_master()) {
    const pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
    counts[0] = mol->atoms;
    counts[1] = dic_get(rec::nbasis);
    counts[2] = dic_get(rec::nfit);
    store_mb = double(dic_size(rec::grid_w.name) + dic_size(rec::grid_w1.name)) / (1 << 20);
  }
  mp_bcast(counts, 3);

  // The coarse pass, then the accurate one, as the SCF builds them.
  set_fine(0);
  const cost coarse_adapt = best_of(2, [] { quietly([] { grid_construct_adaptive(); }); });
  const cost coarse_weights = best_of(2, [] { grid_construct_weights_fit(); });
  const std::int32_t coarse_points = ngrid(0);
  const cost coarse_xc = best_of(3, [] { quietly([] { grid_xc_fit_scf(); }); });
  set_fine(1);
  const cost fine_adapt = best_of(2, [] { quietly([] { grid_construct_adaptive(); }); });
  const cost fine_weights = best_of(2, [] { grid_construct_weights_fit(); });
  const std::int32_t points[2] = {ngrid(0), ngrid(1)};
  const cost fine_xc = best_of(3, [] { quietly([] { grid_xc_fit_scf(); }); });
  const cost partitions = best_of(3, [] {
    quietly(
        [] { grid_atomic_partitions(rec::atomic_d.name, rec::fit_da.name, rec::fit_db.name, 1); });
  });

  // The density-matrix route with a density of the right shape (its values do not change the
  // work per point).
  if (mp_master()) {
    const std::int64_t n = counts[1];
    std::vector<double> d(n * (n + 1) / 2, 0.0), f(d.size(), 0.0);
    for (std::int64_t i = 0; i < n; ++i) d[i * (i + 1) / 2 + i] = 0.1;
    dic_put_array(rec::da, std::span<const double>(d));
    dic_put_array(rec::fa, std::span<const double>(f));
  }
  const cost fock_xc = best_of(2, [] { quietly([] { grid_xc_fock(); }); });

  const cost coarse_construction = coarse_adapt + coarse_weights;
  const cost fine_construction = fine_adapt + fine_weights;
  const cost scf = coarse_construction + 4 * coarse_xc + fine_construction + 6 * fine_xc;
  if (mp_master()) {
    std::printf("%s: %d atoms, %d functions, %d fitting functions, %d processes"
                " (seconds: wall / largest CPU of one process)\n",
                name.c_str(), counts[0], counts[1], counts[2], mp_nodes());
    std::printf("  grid points         coarse pass %8d    accurate pass %8d / %8d (grid 0 / 1)\n",
                coarse_points, points[0], points[1]);
    std::printf("  Grid Construction   coarse   %7.3f / %7.3f s (adaptive %7.3f, weights %7.3f)\n",
                coarse_construction.wall, coarse_construction.cpu, coarse_adapt.wall,
                coarse_weights.wall);
    std::printf("                      accurate %7.3f / %7.3f s (adaptive %7.3f, weights %7.3f)\n",
                fine_construction.wall, fine_construction.cpu, fine_adapt.wall, fine_weights.wall);
    std::printf("  grid_xc_fit_scf     coarse   %7.4f / %7.4f s %10.0f points/s (CPU %10.0f)\n",
                coarse_xc.wall, coarse_xc.cpu, coarse_points / coarse_xc.wall,
                coarse_points / coarse_xc.cpu);
    std::printf("                      accurate %7.4f / %7.4f s %10.0f points/s (CPU %10.0f)\n",
                fine_xc.wall, fine_xc.cpu, points[0] / fine_xc.wall, points[0] / fine_xc.cpu);
    std::printf("  partitions          accurate %7.4f / %7.4f s %10.0f points/s (CPU %10.0f),"
                " CPU %5.2f x the accurate pass, %5.2f x the coarse\n",
                partitions.wall, partitions.cpu, points[0] / partitions.wall,
                points[0] / partitions.cpu, partitions.cpu / fine_xc.cpu,
                partitions.cpu / coarse_xc.cpu);
    std::printf("  grid_xc_fock        accurate %7.4f / %7.4f s %10.0f points/s (CPU %10.0f)\n",
                fock_xc.wall, fock_xc.cpu, points[0] / fock_xc.wall, points[0] / fock_xc.cpu);
    std::printf("  grid_W + grid_W1    %7.1f MB allocated (5810 x shells), %7.2f MB used\n",
                store_mb, double(points[0] + points[1]) * 8 / (1 << 20));
    std::printf("  one SCF's grid work %7.3f / %7.3f s (2 constructions, 4 coarse + 6 accurate"
                " passes)\n",
                scf.wall, scf.cpu);
    std::printf("RESULT %s %d %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f\n", name.c_str(),
                mp_nodes(), (coarse_construction + fine_construction).wall, coarse_xc.wall,
                fine_xc.wall, fock_xc.wall, scf.wall, (coarse_construction + fine_construction).cpu,
                coarse_xc.cpu, fine_xc.cpu, fock_xc.cpu, scf.cpu);
    std::printf("CHARGES %s %d %.6f %.6f %.6f %.6f %.6f %.6f\n", name.c_str(), mp_nodes(),
                partitions.wall, partitions.cpu, fine_xc.wall, fine_xc.cpu, coarse_xc.wall,
                coarse_xc.cpu);
    std::fflush(stdout);
  }
  if (kernels) kernel_figures(name, points[0], all_kernels);
  if (potential) potential_figures(name);
  dic_close();
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{768} << 20);
  const std::string data = MOLVANE_BENCH_DATA;
  const std::string basis = std::string(MOLVANE_SOURCE_DIR) + "/data/basis/def2-svp.in";
  std::vector<std::string> files;
  bool kernels = true, all_kernels = true, potential = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-kernels")
      kernels = false;
    else if (std::string(argv[i]) == "--quick-kernels")
      all_kernels = false;
    else if (std::string(argv[i]) == "--no-potential")
      potential = false;
    else if (std::string(argv[i]) == "--dealt")
      grid_pieces_drawn_for_tests(false);
    else
      files.push_back(argv[i]);
  }
  if (files.empty()) files = {data + "/benzene.xyz", data + "/caffeine.xyz"};
  for (const std::string& file : files) {
    std::string name = file.substr(file.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    figure(name, file, basis, kernels, all_kernels, potential);
  }
  mp_finalize();
  return 0;
}
