/*
 * Computes MP2 energies on orbitals dressed by a model potential, with stored or density-fitted
 * integrals, and their derivatives with respect to the potential's parameters. Both drivers share
 * the same start, which builds densities, dresses the Fock matrices and rotates the orbitals, and
 * the same end, which turns the occupied MP2 density into derivatives. In between they differ in
 * how the integrals are transformed and the energy is formed. The parameter drivers wrap these
 * runs, and the keyword entries supply settings and store the energies. Records are shared by
 * name, so the order of steps matters.
 */
#include "correlation/mp2/stored/mp2df_run.h"

#include "chem/functional.h"
#include "chem/records.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/mp2/ri/rimp2_pair_densities.h"
#include "correlation/mp2/stored/mp2_blocks.h"
#include "correlation/relax/semicanonical.h"
#include "dft/xc_integration/xc_model_drivers.h"
#include "integrals/two_electron/sint_transform.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/ri_transform.h"
#include "scf/scf_blocks.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The node-0 work records of a driver, created in order and freed in reverse.
class work_records {
public:
  // Called on every node, though the record itself is created on node 0. A length of zero is
  // raised to one double, so the record is never empty. The name is kept as a view and must
  // outlive this object, as the string literals used here do.
  void add(std::string_view name, i64 doubles) {
    if (mp_master()) dic_alloc(name, 8 * std::max<i64>(doubles, 1));
    names_.push_back(name);
  }
  ~work_records() {
    if (mp_master())
      for (auto it = names_.rbegin(); it != names_.rend(); ++it) dic_free(*it);
  }

private:
  std::vector<std::string_view> names_;
};

// `open` is the complement of `closed`, so it covers both restricted open and unrestricted cases;
// `uhf` separates the two. With restrict = 0, equal counts still give an open shape.
struct shape {
  bool closed, open, uhf;
  int n, nc, na, nb;
  i64 np;
};

shape shape_of(const mp2df_settings& s) {
  shape x;
  x.closed = s.restrict != 0 && s.na == s.nb;
  x.open = !x.closed;
  x.uhf = s.restrict == 0;
  x.n = s.n, x.nc = s.nc, x.na = s.na, x.nb = s.nb;
  x.np = packed_size(s.n);
  return x;
}

// The reference densities, dressed Fock matrices and occupied MP2 densities of both drivers.
void add_density_records(work_records& w, const shape& x) {
  // The second letter carries the spin: "Da0" has 'a' and is always created, "Db0" has 'b' and is
  // skipped for a closed shell.
  for (const std::string_view name : {"Da0", "Db0", "Fa0", "Fb0", "Da1", "Db1"})
    if (x.open || name[1] == 'a') w.add(name, x.np);
}

// Steps shared by both drivers up to the semicanonical orbitals: reference densities, the model
// potential added to the Fock matrices, the blocks rotated; then the gap checks.
void dress_orbitals(const mp2df_names& r, const mp2df_settings& s, const shape& x) {
  const int n = x.n;
  // Copying the orbitals and energies lets the later steps treat the two spins alike, and gives
  // beta its own set to rotate, with its own occupied count. An unrestricted run keeps the Cb and
  // eb it was given.
  if (x.open && !x.uhf && mp_master()) {
    // A restricted open shell: both spins from the one orbital set.
    dic_copy(r.Cb, r.Ca, 0, 0, 8 * i64{n} * n);
    dic_copy(r.eb, r.ea, 0, 0, 8 * i64{n});
  }
  scf_density("Da0", {}, r.Ca, n, x.nc + x.na);
  if (x.open) {
    scf_density("Db0", {}, r.Cb, n, x.nc + x.nb);
    if (mp_master()) {
      // Da0 receives the mean first and Db0 then copies it, so the order matters: elements 1.0 and
      // 0.0 become 0.5 in both records.
      record_lincomb("Da0", "Da0", "Db0", 0.5, 0.5, 0, 0, 0, x.np);
      record_lincomb("Db0", "Da0", {}, 1.0, 0.0, 0, 0, 0, x.np);
    }
  }
  // Fa0 and Fb0 hold the bare potential after this call; the combinations below add the Fock
  // matrices to it. For a closed shell the beta names refer to records that were not created, and
  // the flag 1 goes with that.
  xc_fock_on_grid(r.molecule, r.basis, r.grid, r.weights, "Da0", "Db0", "Fa0", "Fb0",
                  x.closed ? 1 : 0, s.scan);
  if (mp_master()) {
    record_lincomb("Fa0", r.Fa, "Fa0", 1.0, 1.0, 0, 0, 0, x.np);
    if (x.open) record_lincomb("Fb0", r.Fb, "Fb0", 1.0, 1.0, 0, 0, 0, x.np);
  }
  // Occupied columns are rotated in the dressed matrix, virtual ones in the plain Fock matrix.
  // With n = 10, nc = 1 and na = 4, the occupied block is columns 1 to 4, the virtual block starts
  // at 5 and has 5 columns, and core column 0 is left alone. The gap checks come last because
  // these calls renew the orbital energies.
  semicanonicalize_block("Fa0", r.Ca, {}, r.ea, n, x.nc, x.na);
  if (x.open) semicanonicalize_block("Fb0", r.Cb, {}, r.eb, n, x.nc, x.nb);
  semicanonicalize_block(r.Fa, r.Ca, {}, r.ea, n, x.nc + x.na, n - x.nc - x.na);
  if (x.open) semicanonicalize_block(r.Fb, r.Cb, {}, r.eb, n, x.nc + x.nb, n - x.nc - x.nb);
  mp2_check_gap(r.ea, x.nc + x.na, n, x.open ? "alpha" : "");
  if (x.open) mp2_check_gap(r.eb, x.nc + x.nb, n, "beta");
}

// Da1 (Db1) from the occupied blocks of the MO densities, then the derivatives when asked.
void derivatives(const mp2df_names& r, const shape& x) {
  // Needs r.Da and r.Db to hold the MO densities already, so the energy step must run first. Da0
  // and Db0 must still exist for the response call.
  scf_mo_block_to_ao("Da1", r.Da, r.Ca, x.n, x.nc, x.na);
  if (x.open) scf_mo_block_to_ao("Db1", r.Db, r.Cb, x.n, x.nc, x.nb);
  if (!r.derivative.empty())
    xc_response_on_grid(r.molecule, r.basis, r.grid, r.weights, r.derivative, "Da0", "Db0", "Da1",
                        "Db1", x.closed ? 1 : 0);
}

functional_record read_functional() {
  functional_record f;
  if (mp_master()) f = dic_get(rec::functional);
  // The structure is broadcast as raw bytes from node 0, so it must stay trivially copyable. Every
  // node then has the same parameter count and takes the same branches and loop passes.
  mp(&f, sizeof f, mp_byte, 0, 'b');
  return f;
}

using energy_driver = void (*)(const mp2df_names&, const mp2df_settings&, double[1]);

// Node 0: the analytic derivatives of one run with the record g_xc (created before the run and
// freed after it).
std::vector<double> run_with_derivatives(energy_driver run, mp2df_names r, mp2df_settings s,
                                         double energy[1], int count) {
  // The vector has `count` entries on every node, but node 0 alone fills it; elsewhere it stays
  // zero. The names and settings are taken by value, so changing `derivative` and `scan` does not
  // reach the caller.
  std::vector<double> g(std::max(count, 0), 0.0);
  if (mp_master()) dic_alloc("g_xc", 8 * std::max(count, 1));
  r.derivative = "g_xc";
  s.scan = 1;
  run(r, s, energy);
  if (mp_master()) {
    if (count > 0) dic_read("g_xc", 0, g.data(), 8 * i64{count});
    dic_free("g_xc");
  }
  return g;
}

void print_pt2(double e2, const std::vector<double>& g) {
  if (!mp_master()) return;
  std::printf("PT2>E=%22.15e\n", e2);
  for (const double x : g) std::printf("PT2>g=%22.15e\n", x);
  std::fflush(stdout);
}

} // namespace

void mp2df_run(const mp2df_names& r, const mp2df_settings& s, double energy[1]) {
  const shape x = shape_of(s);
  const int n = x.n;
  {
    // Declared before the transformed integrals are made, so its destructor frees the work records
    // after the dic_free calls at the end of the block, keeping the newest-first order.
    work_records w;
    add_density_records(w, x);
    w.add("Ya", i64{n} * n);
    if (x.open) w.add("Yb", i64{n} * n);
    dress_orbitals(r, s, x);

    timer_titled_step("Integral Transformation", [&] {
      sint_transform_nnnj("Rnnna", r.integrals, r.Ca, n, x.nc, x.na);
      if (x.open) sint_transform_nnnj("Rnnnb", r.integrals, r.Cb, n, x.nc, x.nb);
    });
    double e[8] = {};
    timer_titled_step("Energy and Density Matrix", [&] {
      if (x.open)
        mp2_energy_density_blocks_uhf("Rnnna", "Rnnnb", r.Ca, r.Cb, r.ea, r.eb, r.Da, r.Db, "Ya",
                                      "Yb", e, x.nc, x.na, x.nb, n);
      else
        mp2_energy_density_blocks("Rnnna", r.Ca, r.ea, r.Da, "Ya", e, x.nc, x.na, n);
    });
    if (mp_master()) {
      const double e0 = energy[0];
      energy[0] = e0 + e[0];
      std::printf(" E0     = %15.8lf\n E2(aa) = %15.8lf\n E2(bb) = %15.8lf\n E2(ab) = %15.8lf\n"
                  " E2     = %15.8lf\n E      = %15.8lf\n",
                  e0, e[1], e[2], e[3], e[0], energy[0]);
      std::fflush(stdout);
    }
    derivatives(r, x);
    if (x.open) dic_free("Rnnnb");
    dic_free("Rnnna");
  }
}

void rimp2df_run(const mp2df_names& r, const mp2df_settings& s, double energy[1]) {
  const shape x = shape_of(s);
  // These counts include the core, since both transformations cover all occupied orbitals. With nc
  // = 1, na = 4 and n = 10, oa is 5 and 5 virtual orbitals remain.
  const int n = x.n, oa = x.nc + x.na, ob = x.nc + x.nb;
  work_records w;
  add_density_records(w, x);
  dress_orbitals(r, s, x);

  timer_titled_step("Transformation (m|nn) -> (m|no)", [&] {
    ri_transform_mnn_to_mno("ri.Rmna", r.index, r.data, r.Ca, 0, oa, 1);
    if (x.open) ri_transform_mnn_to_mno("ri.Rmnb", r.index, r.data, r.Cb, 0, ob, 1);
  });
  timer_titled_step("Transformation (m|no) -> (m|vo)", [&] {
    ri_transform_mno_to_mpo("ri.Rmva", "ri.Rmna", r.Ca, 0, oa, n - oa);
    if (x.open) ri_transform_mno_to_mpo("ri.Rmvb", "ri.Rmnb", r.Cb, 0, ob, n - ob);
  });
  double e[4] = {};
  std::vector<double> Pa, Pb;
  timer_titled_step("RI-MP2 Energy", [&] {
    rimp2_pair_densities("ri.Rmva", "ri.Rmvb", r.metric, r.ea, r.eb, e, Pa, Pb, x.nc, x.na, x.nb, n,
                         s.nfit, x.closed);
  });
  if (mp_master()) {
    const double e0 = energy[0];
    energy[0] = e0 + e[0];
    if (x.closed)
      std::printf(" E0 = %15.8lf\n E2 = %15.8lf\n E  = %15.8lf\n", e0, e[0], energy[0]);
    else
      std::printf(" E0   = %15.8lf\n E2aa = %15.8lf\n E2bb = %15.8lf\n E2ab = %15.8lf\n"
                  " E2   = %15.8lf\n E    = %15.8lf\n",
                  e0, e[1], e[2], e[3], e[0], energy[0]);
    std::fflush(stdout);
    // The MO densities: the correlated occupied blocks (packed, row p >= column q).
    const auto write_block = [&](std::string_view D, const std::vector<double>& P, int no) {
      // Elements outside the correlated occupied block stay zero. P is a square matrix without the
      // core, so indices shift by nc: with nc = 1 and no = 4, i = 1 and k = 0 take P[4] and land
      // at p = 2, q = 1, packed position 2 * 3 / 2 + 1 = 4.
      std::vector<double> m(x.np, 0.0);
      for (int i = 0; i < no; ++i)
        for (int k = 0; k <= i; ++k) {
          const i64 p = x.nc + i, q = x.nc + k;
          m[p * (p + 1) / 2 + q] = P[i64{i} * no + k];
        }
      dic_write(D, 0, m.data(), 8 * x.np);
    };
    write_block(r.Da, Pa, x.na);
    if (x.open) write_block(r.Db, Pb, x.nb);
  }
  if (x.open) dic_free("ri.Rmvb");
  dic_free("ri.Rmva");
  if (x.open) dic_free("ri.Rmnb");
  dic_free("ri.Rmna");
  derivatives(r, x);
}

void mp2df_param_run(const mp2df_names& names, const mp2df_settings& settings, double energy[1]) {
  functional_record f = read_functional();
  const int count = f.fitted_count;
  const double e_ref = mp_master() ? energy[0] : 0.0;
  // The analytic run comes first: it scans the grid and stores the weights, which the runs below
  // reuse with scan = 0. Both displaced energies therefore come from the same grid.
  const std::vector<double> g = run_with_derivatives(mp2df_run, names, settings, energy, count);
  mp2df_names r = names;
  r.derivative = {};
  mp2df_settings s = settings;
  s.scan = 0;
  for (int k = 0; k < count; ++k) {
    // The step takes the sign of p, which does no harm to the quotient: p = -2 gives h = -0.002,
    // and the energy difference and 2h = -0.004 change sign together.
    const double p = f.p[k], h = p != 0 ? 0.001 * p : 0.001;
    // Starting from zero makes each entry the bare E2 on node 0, because mp2df_run adds to the
    // value it is given.
    double e[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
      f.p[k] = side == 0 ? p + h : p - h;
      if (mp_master()) dic_put(rec::functional, f);
      mp2df_run(r, s, &e[side]);
    }
    // The saved value is put back instead of undoing the step, which avoids rounding drift, and
    // the record is rewritten so that the next parameter is varied alone.
    f.p[k] = p;
    if (mp_master()) {
      dic_put(rec::functional, f);
      const double numerical = (e[0] - e[1]) / (2 * h);
      std::printf(" g(%2d)=%14.10lf,%14.10lf\n", k, numerical, g[k] - numerical);
      std::fflush(stdout);
    }
  }
  print_pt2(energy[0] - e_ref, g);
}

void rimp2df_param_run(const mp2df_names& names, const mp2df_settings& settings, double energy[1]) {
  const functional_record f = read_functional();
  // Tested on the broadcast count, so all nodes reach the same verdict, and before the run changes
  // any orbitals. A count of 32 passes and 33 stops.
  if (f.fitted_count > 32)
    mp_fatal_collective("\n theory RIMP2DF_PARAM: the functional has " +
                        std::to_string(f.fitted_count) +
                        " fitted-form parameters; at most 32 can be varied\n");
  const double e_ref = mp_master() ? energy[0] : 0.0;
  const std::vector<double> g =
      run_with_derivatives(rimp2df_run, names, settings, energy, f.fitted_count);
  print_pt2(energy[0] - e_ref, g);
}

namespace {

// The driver runs with the default record names. Node 0 alone starts from the reference energy and
// stores the results; E2 is recovered as the difference from that start.
void keyword_run(void (*driver)(const mp2df_names&, const mp2df_settings&, double[1])) {
  corr_settings c = corr_read_settings();
  corr_classify(c);
  mp2df_settings s;
  s.nc = c.ncore, s.na = c.na - c.ncore, s.nb = c.nb - c.ncore, s.n = c.nbasis, s.nfit = c.nfit;
  s.restrict = c.restrict;
  double escf = 0, energy = 0;
  if (mp_master()) energy = escf = dic_get(rec::escf);
  driver({}, s, &energy);
  if (mp_master()) {
    dic_put(rec::energy, energy);
    dic_put(rec::e_c, energy - escf);
  }
}

} // namespace

void mp2df_run_keyword(std::string_view) {
  keyword_run(mp2df_run);
}
void mp2df_param_run_keyword(std::string_view) {
  keyword_run(mp2df_param_run);
}
void rimp2df_run_keyword(std::string_view) {
  keyword_run(rimp2df_run);
}
// The keyword text is ignored here as in the entries above; the function called fixes the driver.
void rimp2df_param_run_keyword(std::string_view) {
  keyword_run(rimp2df_param_run);
}

} // namespace molvane
