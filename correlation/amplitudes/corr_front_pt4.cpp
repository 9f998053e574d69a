#include "correlation/amplitudes/corr_front_pt4.h"

#include "chem/records.h"
#include "correlation/amplitudes/corr_front_closed.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/perturbation/mp_closed.h"
#include "correlation/relax/semicanonical.h"
#include "correlation/transform/motrans.h"
#include "dft/xc_integration/xc_model_drivers.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "scf/scf_blocks.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace molvane {
namespace {

// The packed records of node 0, freed newest first.
class master_records {
public:
  master_records(std::initializer_list<std::string_view> names, std::int64_t bytes) {
    for (std::string_view n : names) {
      if (mp_master()) dic_alloc(n, bytes);
      names_.emplace_back(n);
    }
  }
  master_records(const master_records&) = delete;
  master_records& operator=(const master_records&) = delete;
  ~master_records() {
    if (mp_master())
      for (auto n = names_.rbegin(); n != names_.rend(); ++n) dic_free(*n);
  }

private:
  std::vector<std::string> names_;
};

} // namespace

void corr_front_pt4(std::string_view keyword) {
  if (keyword != "PT4SDTQ")
    mp_fatal_collective("\n theory " + std::string(keyword) +
                        " has no fourth-order method of its own (PT4SDTQ is the one)\n");
  corr_settings s = corr_read_settings();
  corr_classify(s);
  const int N = s.nbasis, Nc = s.ncore, No = s.na - Nc, Nv = N - s.na;
  const bool ladder = s.ci_v4 == 0;
  const int level = ladder ? 3 : 4;
  const std::int64_t P = std::int64_t{N} * (N + 1) / 2;
  // The rotated orbitals and their energies are copies: "Ca" and "ea" stay the SCF's, for the
  // orbital file and any later evaluation.
  const std::string_view F = rec::fa.name, C = "ci.Cnn", e = "ci.enn";

  master_records packed({"ci.Dnno", "ci.Fnno"}, 8 * P);
  master_records orbitals({C}, 8 * std::int64_t{N} * N);
  master_records energies({e}, 8 * std::int64_t{N});
  if (mp_master()) {
    dic_copy(C, "Ca", 0, 0, 8 * std::int64_t{N} * N);
    dic_copy(e, rec::orbitals_ea.name, 0, 0, 8 * std::int64_t{N});
  }
  record_stack rec;
  corr_closed_records(rec, corr_closed_shape{N, Nc, No, Nv, true, level, false, ladder ? 4 : 0});
  rec.add("ci.Tvo", Nv, No, 1, 0);
  rec.add("ci.Tvvoo", Nv, Nv, No, No);
  rec.add("ci.Zvvoo", Nv, Nv, No, No);

  // Occupied orbitals canonical for F + the potential of their density, virtual ones for F.
  scf_density("ci.Dnno", {}, C, N, Nc + No);
  // The scan writes the weights of its grid; a record it creates here is the newest and goes
  // again at once (the records above are freed in their own order).
  const bool weights_before = mp_master() && dic_exists(rec::grid_w.name);
  xc_fock_on_grid(rec::molecule.name, rec::basis.name, rec::grid_record.name, rec::grid_w.name,
                  "ci.Dnno", "ci.Dnno", "ci.Fnno", "ci.Fnno", 1, 1);
  if (mp_master() && !weights_before) dic_free(rec::grid_w.name);
  if (mp_master()) record_lincomb("ci.Fnno", F, "ci.Fnno", 1.0, 1.0, 0, 0, 0, P);
  semicanonicalize_block("ci.Fnno", C, {}, e, N, Nc, No);
  semicanonicalize_block(F, C, {}, e, N, Nc + No, Nv);

  motrans_closed_names t;
  t.mos = C;
  if (level < 4) t.Rnnnv = t.Rnvnv = t.Rnvvv = t.Rvvvv = {};
  motrans_closed(t, N, Nc, No, Nv, 1, level, 1);
  if (mp_master()) {
    dic_copy(t.eo, e, 0, 8 * std::int64_t{Nc}, 8 * std::int64_t{No});
    dic_copy(t.ev, e, 0, 8 * std::int64_t{Nc + No}, 8 * std::int64_t{Nv});
  }

  double escf = 0, E = 0;
  if (mp_master()) escf = dic_get(rec::escf);
  mp_closed_names r;
  r.C = C;
  if (ladder) r.Rvvvv = r.Pvvvv = {};
  pt4sdtq_energy_r(r, mp_closed_counts{N, Nc, No, Nv}, escf, &E);
  if (mp_master()) {
    dic_put(rec::energy, E);
    dic_put(rec::e_c, E - escf);
  }
}

} // namespace molvane
