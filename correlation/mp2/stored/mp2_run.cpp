/*
 * Runs MP2 on stored integrals as a fixed pipeline: gap check, integral transformation, energy and
 * densities, orbital response, then back-transformation of the two-particle density. The steps
 * pass data by record name, so a record must live until the last step that reads it. The reference
 * type chosen at the start decides which kernels are called and which records exist. Node 0
 * creates and frees the work records and updates the energies, while the kernels are called on
 * every node. The keyword entry converts the stored settings into correlated orbital counts and
 * uses the same driver.
 */
#include "correlation/mp2/stored/mp2_run.h"

#include "chem/records.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/mp2/stored/mp2_blocks.h"
#include "correlation/relax/hf_response.h"
#include "integrals/two_electron/sint_density.h"
#include "integrals/two_electron/sint_transform.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

enum class reference_type { closed, restricted_open, unrestricted };

} // namespace

cphf_zvector_result mp2_run(const mp2_run_names& r, const mp2_run_settings& s, double energy[1],
                            double e2[8]) {
  // A zero `restrict` wins over the counts: restrict = 0 with na = nb = 4 is unrestricted, while
  // restrict = 1 gives closed for 4 and 4 but restricted open for 5 and 4.
  const reference_type type = s.restrict == 0 ? reference_type::unrestricted
                              : s.na == s.nb  ? reference_type::closed
                                              : reference_type::restricted_open;
  const bool uhf = type == reference_type::unrestricted,
             rohf = type == reference_type::restricted_open;
  const int n = s.n;
  // n is widened before the product, because n = 50000 gives 2500000000, more than a 32-bit int
  // can hold.
  const i64 np = packed_size(n), nn = i64{n} * n;

  // The node-0 work records, in this order (freed in the reverse one).
  struct work {
    std::string_view name;
    i64 doubles;
    bool used;
  };
  // The same table drives creation and release, so a change to a `used` condition takes effect at
  // both ends. Lengths are in doubles and become bytes at dic_alloc.
  const std::vector<work> records = {{"Da0", np, true}, {"Db0", np, uhf || rohf}, {"Wa", np, !rohf},
                                     {"Wb", np, uhf},   {"Ya", nn, true},         {"Yb", nn, uhf},
                                     {"lzab", n, rohf}};
  if (mp_master()) {
    std::printf("\n Second Order Correlation Energy:\n");
    std::fflush(stdout);
    for (const work& w : records)
      if (w.used) dic_alloc(w.name, 8 * w.doubles);
  }
  // Checked before the transformation, so that a reference without a gap stops before the long
  // steps. The count passed includes the frozen core, as the virtual orbitals start at nc + na.
  if (rohf)
    mp2_check_gap_rohf(r.Ca, r.ea, r.Fa, r.Fb, s.nc, s.na, s.nb, n);
  else
    mp2_check_gap(r.ea, s.nc + s.na, n, uhf ? "alpha" : "");
  if (uhf) mp2_check_gap(r.eb, s.nc + s.nb, n, "beta");

  timer_titled_step("Integral Transformation", [&] {
    // The restricted open shell needs no second transformation, since both of its spins use the
    // orbitals in r.Ca.
    sint_transform_nnnj("Rnnna", r.integrals, r.Ca, n, s.nc, s.na);
    if (uhf) sint_transform_nnnj("Rnnnb", r.integrals, r.Cb, n, s.nc, s.nb);
  });
  double e[8] = {};
  timer_titled_step("Energy and Density Matrix", [&] {
    if (uhf)
      mp2_energy_density_blocks_uhf("Rnnna", "Rnnnb", r.Ca, r.Cb, r.ea, r.eb, r.Da, r.Db, "Ya",
                                    "Yb", e, s.nc, s.na, s.nb, n);
    else if (rohf)
      mp2_energy_density_blocks_rohf("Rnnna", r.Fa, r.Fb, r.Ca, r.ea, r.D, "Ya", "lzab", e, s.nc,
                                     s.na, s.nb, n);
    else
      mp2_energy_density_blocks("Rnnna", r.Ca, r.ea, r.Da, "Ya", e, s.nc, s.na, n);
  });
  if (mp_master()) {
    // The reference energy is kept because energy[0] is overwritten before both values are
    // printed. On the other nodes energy and e2 stay as the caller passed them.
    const double e0 = energy[0];
    energy[0] = e0 + e[0];
    for (int k = 0; k < 8; ++k) e2[k] = e[k];
    if (rohf)
      std::printf(" E0            = %15.8lf\n E2 (i  -> a ) = %15.8lf\n E2 (ij -> ab) = %15.8lf\n"
                  " E2 (it -> sb) = %15.8lf\n E2 (it -> ab) = %15.8lf\n E2 (ij -> sb) = %15.8lf\n"
                  " E2 (ij -> st) = %15.8lf\n E2 (st -> ab) = %15.8lf\n E2            = %15.8lf\n"
                  " E             = %15.8lf\n",
                  e0, e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[0], energy[0]);
    else
      std::printf(" E0     = %15.8lf\n E2(aa) = %15.8lf\n E2(bb) = %15.8lf\n E2(ab) = %15.8lf\n"
                  " E2     = %15.8lf\n E      = %15.8lf\n",
                  e0, e[1], e[2], e[3], e[0], energy[0]);
    std::fflush(stdout);
  }

  cphf_zvector_result z;
  timer_titled_step("Response Contributions", [&] {
    if (rohf) {
      const cphf_zvector_open_names zn{"Da0", "Db0", r.Da, r.Db, r.D,    r.W,        r.Ca,
                                       r.ea,  r.Fa,  r.Fb, "Ya", "lzab", r.integrals};
      z = cphf_zvector_stored_open(zn, s.nc, s.na, s.nb, n, s.threshold);
    } else {
      // The initializers are positional and must keep the member order. A closed shell names the
      // alpha records twice, as Db0, Wb and Yb were not created for it, and passes 1 as the mode
      // flag.
      const cphf_zvector_names zn{"Da0",
                                  uhf ? "Db0" : "Da0",
                                  r.Da,
                                  uhf ? r.Db : r.Da,
                                  r.D,
                                  "Wa",
                                  uhf ? "Wb" : "Wa",
                                  r.W,
                                  "Ya",
                                  uhf ? "Yb" : "Ya",
                                  r.Ca,
                                  uhf ? r.Cb : r.Ca,
                                  r.ea,
                                  uhf ? r.eb : r.ea,
                                  r.integrals};
      z = cphf_zvector_stored(zn, s.nc, s.na, uhf ? s.nb : s.na, n, uhf ? 0 : 1, s.threshold);
    }
  });

  // This has to follow the response step, which still needs r.integrals to hold the integrals;
  // here that record is turned into the density.
  timer_titled_step("Density Matrix Transformation", [&] {
    if (type == reference_type::closed)
      sint_fill_reference_density(r.integrals, "Da0", r.Da, n);
    else
      sint_fill_reference_density_open(r.integrals, "Da0", "Db0", r.Da, r.Db, n);
    sint_backtransform_density("Rnnna", r.integrals, r.Ca, n, s.nc, s.na);
    if (uhf) sint_backtransform_density("Rnnnb", r.integrals, r.Cb, n, s.nc, s.nb);
  });

  if (uhf) dic_free("Rnnnb");
  dic_free("Rnnna");
  if (mp_master())
    for (auto w = records.rbegin(); w != records.rend(); ++w)
      if (w->used) dic_free(w->name);
  return z;
}

void mp2_run_keyword(std::string_view) {
  corr_settings c = corr_read_settings();
  corr_classify(c);
  mp2_run_settings s;
  // The settings count occupied orbitals with the core, the driver without it: ncore = 1 and na =
  // 5 give s.nc = 1 and s.na = 4.
  s.nc = c.ncore, s.na = c.na - c.ncore, s.nb = c.nb - c.ncore, s.n = c.nbasis;
  s.restrict = c.restrict, s.threshold = c.conv[0];
  double escf = 0.0, energy = 0.0, e2[8] = {};
  if (mp_master()) energy = escf = dic_get(rec::escf);
  const cphf_zvector_result z = mp2_run({}, s, &energy, e2);
  if (mp_master()) {
    dic_put(rec::energy, energy);
    dic_put(rec::e_c, energy - escf);
  }
  // The gate is called on every node and after node 0 has stored the energies, so they are already
  // written if it stops the run.
  if (c.derivative == 1) relax_gradient_gate("MP2", z.converged, z.g);
}

} // namespace molvane
