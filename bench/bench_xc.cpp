// Points per second of xc_evaluate for a PBE-type and a B3LYP-type functional
// at derivative orders 0 to 3, open and closed shell, over a fixed set of
// grid-like points (densities from 1e-6 to 1e2, a few below the floor scale,
// reduced gradients up to 5). With libxc available the same points are run
// through libxc's PBE and B3LYP (spin-polarised, derivatives in the sigma
// variables, all points in one call) for comparison.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "chem/functional.h"
#include "dft/xc/xc_evaluate.h"

#ifdef MOLVANE_BENCH_LIBXC
#include <xc.h>
#endif

namespace {

using molvane::functional_record;

// One grid point: for each spin the density in element 0 and the Cartesian gradient in elements 1
// to 3.
struct point {
  double a[4], b[4];
};

// The fixed seed makes every call with the same arguments return the same points, so separate runs
// can be compared.
std::vector<point> make_points(std::size_t n, bool closed) {
  std::uint64_t state = 12345;
  const auto uniform = [&state] {
    // A linear congruential generator; unsigned overflow supplies the reduction modulo 2^64. The
    // next line keeps the top 53 bits, as many as a double holds, and scales them to [0, 1).
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  std::vector<point> pts(n);
  for (point& p : pts) {
    // Uniform in the exponent, so each decade from 1e-6 to 1e2 gets about the same share of
    // points; a draw of 0.5 gives 1e-2.
    const double ra = std::pow(10.0, -6.0 + 8.0 * uniform());
    const double rb = closed ? ra : ra * (0.3 + 0.7 * uniform());
    const double* rho[2] = {&ra, &rb};
    double* v[2] = {p.a, p.b};
    for (int s = 0; s < 2; ++s) {
      v[s][0] = *rho[s];
      // Scaling by rho^(4/3) makes the reduced gradient |grad rho| / rho^(4/3) uniform between 0
      // and 5 at any density.
      const double g = 5.0 * uniform() * std::pow(*rho[s], 4.0 / 3.0);
      // Uniform z and uniform phi give directions spread evenly over the sphere. As r^2 + z^2 = 1,
      // the vector keeps the length g.
      const double z = 2.0 * uniform() - 1.0, phi = 6.283185307179586 * uniform();
      const double r = std::sqrt(1.0 - z * z);
      v[s][1] = g * r * std::cos(phi);
      v[s][2] = g * r * std::sin(phi);
      v[s][3] = g * z;
    }
    // Equal densities are not enough: the second pass of the loop drew its own gradient, which
    // must be replaced for a true closed shell.
    if (closed)
      for (int k = 0; k < 4; ++k) p.b[k] = p.a[k];
  }
  return pts;
}

// Repeats whole passes of n points until at least 0.3 s have gone by, then divides by the time
// really taken. With n = 4096, 100 passes in 0.31 s give about 1.32 million points per second.
template <class F> double points_per_second(std::size_t n, const F& run) {
  using clock = std::chrono::steady_clock;
  run(); // warm up
  std::size_t done = 0;
  const auto start = clock::now();
  double elapsed = 0.0;
  do {
    run();
    done += n;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < 0.3);
  return done / elapsed;
}

// Collects results of the timed calls, and main reads it at the end, so the compiler cannot
// discard the work as unused.
double sink = 0.0;

double run_molvane(const functional_record& f, const std::vector<point>& pts, int order) {
  return points_per_second(pts.size(), [&] {
    // Sizes follow from four variables per spin: 10 distinct second derivatives within one spin, 4
    // x 4 = 16 mixed ones, 20 distinct third derivatives within one spin and 10 x 4 = 40 mixed.
    double ex, ec, fa[4], fb[4], saa[10], sab[16], sbb[10], taaa[20], taab[40], tabb[40], tbbb[20];
    double acc = 0.0;
    for (const point& p : pts) {
      molvane::xc_evaluate(f, p.a, p.b, ex, ec, fa, fb, saa, sab, sbb, taaa, taab, tabb, tbbb,
                           order, 1e-7);
      // The arrays start uninitialised, so a derivative is read only when the order asks for it.
      acc += ex + ec + (order >= 1 ? fa[0] : 0.0) + (order >= 2 ? sab[0] : 0.0);
    }
    sink += acc;
  });
}

#ifdef MOLVANE_BENCH_LIBXC
double run_libxc(int id, const std::vector<point>& pts, int order) {
  xc_func_type f;
  xc_func_init(&f, id, XC_POLARIZED);
  const std::size_t n = pts.size();
  std::vector<double> rho(2 * n), sigma(3 * n), zk(n), vrho(2 * n), vsigma(3 * n), v2rho2(3 * n),
      v2rhosigma(6 * n), v2sigma2(6 * n);
  // libxc takes gradient products (aa, ab, bb) instead of vectors. Converting here keeps that cost
  // out of the timed call.
  for (std::size_t i = 0; i < n; ++i) {
    const point& p = pts[i];
    rho[2 * i] = p.a[0];
    rho[2 * i + 1] = p.b[0];
    sigma[3 * i] = p.a[1] * p.a[1] + p.a[2] * p.a[2] + p.a[3] * p.a[3];
    sigma[3 * i + 1] = p.a[1] * p.b[1] + p.a[2] * p.b[2] + p.a[3] * p.b[3];
    sigma[3 * i + 2] = p.b[1] * p.b[1] + p.b[2] * p.b[2] + p.b[3] * p.b[3];
  }
  const double pps = points_per_second(n, [&] {
    // A null output pointer tells libxc to skip that derivative; the nine trailing ones are the
    // third and fourth orders.
    xc_gga(&f, n, rho.data(), sigma.data(), zk.data(), order >= 1 ? vrho.data() : nullptr,
           order >= 1 ? vsigma.data() : nullptr, order >= 2 ? v2rho2.data() : nullptr,
           order >= 2 ? v2rhosigma.data() : nullptr, order >= 2 ? v2sigma2.data() : nullptr,
           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    sink += zk[0];
  });
  xc_func_end(&f);
  return pps;
}
#endif

} // namespace

int main() {
  constexpr std::size_t n = 4096;
  functional_record pbe;
  pbe.exchange_code = 2;
  pbe.correlation_code = 3;
  pbe.kind = 1;
  functional_record b3lyp;
  b3lyp.exchange_code = 3;
  b3lyp.correlation_code = 6;
  b3lyp.kind = 1;
  b3lyp.exact_exchange = 0.2;
  b3lyp.exchange_scale = 0.8;
  b3lyp.p[0] = 0.00378;
  b3lyp.p[1] = 0.0042;
  b3lyp.p[2] = 0.81;

  std::printf("xc_evaluate, %zu points per pass (million points per second)\n", n);
  std::printf("%-8s %-6s %10s %10s %10s %10s\n", "", "", "order 0", "order 1", "order 2",
              "order 3");
  for (bool closed : {false, true}) {
    const std::vector<point> pts = make_points(n, closed);
    for (const auto& [name, f] : {std::pair{"PBE", &pbe}, std::pair{"B3LYP", &b3lyp}}) {
      std::printf("%-8s %-6s", name, closed ? "closed" : "open");
      for (int order = 0; order <= 3; ++order)
        std::printf(" %10.3f", run_molvane(*f, pts, order) * 1e-6);
      std::printf("\n");
    }
  }
#ifdef MOLVANE_BENCH_LIBXC
  std::printf(
      "\nlibxc %d.%d.%d xc_gga, spin-polarised, sigma variables (million points per second)\n",
      XC_MAJOR_VERSION, XC_MINOR_VERSION, XC_MICRO_VERSION);
  // The same seed and arguments as the open-shell rows above, hence identical points.
  const std::vector<point> pts = make_points(n, false);
  // PBE is timed as two functionals, so its combined rate is 1 / (1/x + 1/c): 20 and 30 million
  // points per second make 12.
  for (const auto& [name, id] : {std::pair{"PBE x", XC_GGA_X_PBE}, std::pair{"PBE c", XC_GGA_C_PBE},
                                 std::pair{"B3LYP", XC_HYB_GGA_XC_B3LYP}}) {
    std::printf("%-15s", name);
    for (int order = 0; order <= 2; ++order)
      std::printf(" %10.3f", run_libxc(id, pts, order) * 1e-6);
    std::printf("\n");
  }
#endif
  // Using sink in the exit status gives it an observable effect.
  return sink == 12345.0 ? 1 : 0;
}
