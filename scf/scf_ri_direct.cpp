#include "scf/scf_ri_direct.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/two_electron/ri3c_plan.h"
#include "integrals/two_electron/ri3c_store.h"
#include "integrals/two_electron/unbuilt.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

struct loaded {
  pool_ptr<molecule> mol;
  pool_ptr<basis_record> basis, fit;
  explicit loaded(const scf_ri_direct_names& r)
      : mol(mol_load(true, r.molecule)), basis(basis_load(true, r.basis, *mol)),
        fit(basis_load(true, r.fit, *mol)) {}
};

} // namespace

void scf_ri_density_to_fit_direct(std::string_view out, std::string_view densities,
                                  const scf_ri_direct_names& names, int k, int four,
                                  double threshold) {
  const loaded in(names);
  const i64 P = packed_size(in.basis->nbasis), M = in.fit->nbasis;
  mem_array<double> D(mp_master() ? k * P + 1 : 1), gamma(mp_master() ? k * M + 1 : 1);
  if (mp_master()) dic_read(densities, 0, D.data(), 8 * k * P);
  if (four == 0)
    int3c_coulomb_fit_rhs(*in.basis, *in.fit, D.data(), gamma.data(), k, threshold);
  else
    int3c_coulomb_fit_rhs_comp(*in.basis, *in.fit, D.data(), gamma.data(), k, 1, threshold);
  if (mp_master()) dic_write(out, 0, gamma.data(), 8 * k * M);
}

void scf_ri_fit_to_matrix_direct(std::string_view out, std::string_view vectors,
                                 const scf_ri_direct_names& names, int k, int four,
                                 double threshold) {
  const loaded in(names);
  const i64 P = packed_size(in.basis->nbasis), M = in.fit->nbasis;
  mem_array<double> J(mp_master() ? k * P + 1 : 1), c(mp_master() ? k * M + 1 : 1);
  if (mp_master()) {
    dic_read(vectors, 0, c.data(), 8 * k * M);
    vec_fill(J.data(), 0.0, k * P);
  }
  if (four == 0)
    int3c_coulomb_matrix(*in.basis, *in.fit, J.data(), c.data(), k, threshold);
  else
    int3c_coulomb_matrix_comp(*in.basis, *in.fit, J.data(), c.data(), k, 1, threshold);
  if (mp_master()) dic_write(out, 0, J.data(), 8 * k * P);
}

void scf_ri_direct_pass(std::string_view out, std::string_view orbitals,
                        const scf_ri_direct_names& names, int first, int count, int new_record,
                        int four, double threshold) {
  const loaded in(names);
  const ri3c_plan_tables tables(names.plan, names.neighbours, in.mol->atoms);
  if (new_record == 0) ri3c_store_mno_append();
  ri3c_store_mno({out, orbitals, *in.basis, *in.fit, tables.plan(), tables.neighbours(), first,
                  count, four, threshold});
}

} // namespace molvane
