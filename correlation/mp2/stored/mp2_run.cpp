#include "correlation/mp2/stored/mp2_run.h"

#include "correlation/mp2/stored/mp2_blocks.h"
#include "integrals/two_electron/sint_density.h"
#include "integrals/two_electron/sint_transform.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdint>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

// A titled step: its timer reset and started before, stopped and reported after (collective).
template <class F> void titled_step(std::string_view title, F&& f) {
  timer(title, '0');
  timer(title, '-');
  f();
  timer(title, '+');
  timer(title, 'r');
}

// The restricted open shell as far as this build has it: the seven components and the energy.
void rohf_energy(const mp2_run_names& r, const mp2_run_settings& s, double energy[1],
                 double e2[4]) {
  if (mp_master()) {
    std::printf("\n Second Order Correlation Energy:\n");
    std::fflush(stdout);
  }
  mp2_check_gap_rohf(r.Ca, r.ea, r.Fa, r.Fb, s.nc, s.na, s.nb, s.n);
  titled_step("Integral Transformation",
              [&] { sint_transform_nnnj("Rnnna", r.integrals, r.Ca, s.n, s.nc, s.na); });
  double e[8] = {};
  titled_step("Energy and Density Matrix", [&] {
    mp2_energy_blocks_rohf("Rnnna", r.Fa, r.Fb, r.Ca, r.ea, e, s.nc, s.na, s.nb, s.n);
  });
  dic_free("Rnnna");
  if (!mp_master()) return;
  const double e0 = energy[0];
  energy[0] = e0 + e[0];
  e2[0] = e[0], e2[1] = e2[2] = e2[3] = 0.0;
  std::printf(" E0            = %15.8lf\n E2 (i  -> a ) = %15.8lf\n E2 (ij -> ab) = %15.8lf\n E2 "
              "(it -> sb) = %15.8lf\n"
              " E2 (it -> ab) = %15.8lf\n E2 (ij -> sb) = %15.8lf\n E2 (ij -> st) = %15.8lf\n"
              " E2 (st -> ab) = %15.8lf\n E2            = %15.8lf\n E             = %15.8lf\n",
              e0, e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[0], energy[0]);
  std::fflush(stdout);
}

} // namespace

cphf_zvector_result mp2_run(const mp2_run_names& r, const mp2_run_settings& s, double energy[1],
                            double e2[4]) {
  const bool open = s.restrict == 0;
  const int nbasis = s.n;
  if (!open && s.na != s.nb) {
    rohf_energy(r, s, energy, e2);
    unbuilt_stop("The orbital relaxation of the restricted open-shell MP2");
  }
  const i64 np = packed_size(nbasis), nn = i64{nbasis} * nbasis;
  if (mp_master()) {
    std::printf("\n Second Order Correlation Energy:\n");
    std::fflush(stdout);
    dic_alloc("Da0", 8 * np);
    if (open) dic_alloc("Db0", 8 * np);
    dic_alloc("Wa", 8 * np);
    if (open) dic_alloc("Wb", 8 * np);
    dic_alloc("Ya", 8 * nn);
    if (open) dic_alloc("Yb", 8 * nn);
  }
  mp2_check_gap(r.ea, s.nc + s.na, nbasis, open ? "alpha" : "");
  if (open) mp2_check_gap(r.eb, s.nc + s.nb, nbasis, "beta");

  titled_step("Integral Transformation", [&] {
    sint_transform_nnnj("Rnnna", r.integrals, r.Ca, nbasis, s.nc, s.na);
    if (open) sint_transform_nnnj("Rnnnb", r.integrals, r.Cb, nbasis, s.nc, s.nb);
  });
  double e[8] = {};
  titled_step("Energy and Density Matrix", [&] {
    if (open)
      mp2_energy_density_blocks_uhf("Rnnna", "Rnnnb", r.Ca, r.Cb, r.ea, r.eb, r.Da, r.Db, "Ya",
                                    "Yb", e, s.nc, s.na, s.nb, nbasis);
    else
      mp2_energy_density_blocks("Rnnna", r.Ca, r.ea, r.Da, "Ya", e, s.nc, s.na, nbasis);
  });
  if (mp_master()) {
    const double e0 = energy[0];
    energy[0] = e0 + e[0];
    for (int k = 0; k < 4; ++k) e2[k] = e[k];
    std::printf(" E0     = %15.8lf\n E2(aa) = %15.8lf\n E2(bb) = %15.8lf\n E2(ab) = %15.8lf\n"
                " E2     = %15.8lf\n E      = %15.8lf\n",
                e0, e[1], e[2], e[3], e[0], energy[0]);
    std::fflush(stdout);
  }

  cphf_zvector_result z;
  titled_step("Response Contributions", [&] {
    cphf_zvector_names zn{"Da0",
                          open ? "Db0" : "Da0",
                          r.Da,
                          open ? r.Db : r.Da,
                          r.D,
                          "Wa",
                          open ? "Wb" : "Wa",
                          r.W,
                          "Ya",
                          open ? "Yb" : "Ya",
                          r.Ca,
                          open ? r.Cb : r.Ca,
                          r.ea,
                          open ? r.eb : r.ea,
                          r.integrals};
    z = cphf_zvector_stored(zn, s.nc, s.na, open ? s.nb : s.na, nbasis, open ? 0 : 1, s.threshold);
  });

  titled_step("Density Matrix Transformation", [&] {
    if (open) {
      sint_fill_reference_density_open(r.integrals, "Da0", "Db0", r.Da, r.Db, nbasis);
      sint_backtransform_density("Rnnna", r.integrals, r.Ca, nbasis, s.nc, s.na);
      sint_backtransform_density("Rnnnb", r.integrals, r.Cb, nbasis, s.nc, s.nb);
    } else {
      sint_fill_reference_density(r.integrals, "Da0", r.Da, nbasis);
      sint_backtransform_density("Rnnna", r.integrals, r.Ca, nbasis, s.nc, s.na);
    }
  });

  if (open) dic_free("Rnnnb");
  dic_free("Rnnna");
  if (mp_master()) {
    if (open) dic_free("Yb");
    dic_free("Ya");
    if (open) dic_free("Wb");
    dic_free("Wa");
    if (open) dic_free("Db0");
    dic_free("Da0");
  }
  return z;
}

} // namespace molvane
