#include "integrals/two_electron/hf_gradient_direct.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/two_electron/eri_grad_direct.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/gradient_steps.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdint>
#include <span>

namespace molvane {
namespace {

constexpr const char* timer_two_electron = "Two-Electron Gradient";
constexpr const char* estimate_record = "QNN";

} // namespace

void hf_gradient_direct(std::string_view molecule_record, std::string_view basis_name,
                        std::string_view ecp_record, std::string_view Da, std::string_view Db,
                        std::string_view W, std::string_view gradient_record, const double* field,
                        int closed, double threshold) {
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> basis(basis_load(true, basis_name, *mol));
  const int atoms = mol->atoms, nspin = closed ? 1 : 2;
  const std::int64_t P = std::int64_t{basis->nbasis} * (basis->nbasis + 1) / 2;

  // Node 0 reads W and the spin densities once; D = 2 Da (closed) or Da + Db.
  mem_array<double> gradient(3 * std::int64_t{atoms}), densities((nspin + 2) * P + 1);
  double* const spin[2] = {densities.data(), densities.data() + P};
  double* const D = densities.data() + nspin * P;
  double* const w = D + P;
  if (mp_master()) {
    nuc_repulsion(gradient.data(), nullptr, mol->xyz, mol->charge, atoms);
    dic_read(W, 0, w, 8 * P);
    dic_read(Da, 0, spin[0], 8 * P);
    vec_copy(D, spin[0], P);
    if (closed) {
      vec_scale(D, 2.0, P);
    } else {
      dic_read(Db, 0, spin[1], 8 * P);
      vec_axpy(D, spin[1], 1.0, P);
    }
  }
  one_electron_gradient_terms(*mol, *basis, ecp_record, w, D, field, gradient.data(), threshold);

  eri_counts counts(mp_nodes());
  timer(timer_two_electron, '0');
  const double* const two_electron[2] = {spin[0], spin[1]};
  eri_grad_direct(*basis, {two_electron, static_cast<std::size_t>(nspin)}, gradient.data(),
                  estimate_record, counts, threshold);
  timer(timer_two_electron, 'r');
  if (mp_master()) dic_write(gradient_record, 0, gradient.data(), 8 * 3 * std::int64_t{atoms});
}

} // namespace molvane
