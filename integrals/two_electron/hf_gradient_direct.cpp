#include "integrals/two_electron/hf_gradient_direct.h"

#include "chem/basis.h"
#include "chem/ecp.h"
#include "chem/molecule.h"
#include "integrals/one_electron/ecp_local.h"
#include "integrals/one_electron/ecp_semilocal.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "integrals/two_electron/eri_grad_direct.h"
#include "integrals/two_electron/eri_plan.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace molvane {
namespace {

constexpr const char* timer_one_electron = "One-Electron Gradient";
constexpr const char* timer_ecp = "ECP Gradient";
constexpr const char* timer_two_electron = "Two-Electron Gradient";
constexpr const char* estimate_record = "QNN";

// gradient += -F . d/dR sum D <r> + Z_a F (the field acts on the electrons through -F . r and on
// the nuclei through +F . Z R). Collective: the dipole derivatives run under their own timer.
void add_field_term(const molecule& mol, const basis_record& basis, const double* D,
                    const double field[3], double* gradient, double threshold) {
  const int atoms = mol.atoms;
  mem_array<double> dipole_derivatives(9 * std::int64_t{atoms});
  int1e_2nd_derivatives(basis, D, dipole_derivatives.data(), threshold);
  if (!mp_master()) return;
  for (int x = 0; x < 3 * atoms; ++x)
    for (int e = 0; e < 3; ++e) gradient[x] -= dipole_derivatives[e * 3 * atoms + x] * field[e];
  for (int a = 0; a < atoms; ++a)
    for (int c = 0; c < 3; ++c) gradient[3 * a + c] += mol.charge[a] * field[c];
}

// gradient += the semi-local and the local core-potential derivatives with D. Collective.
void add_core_potential_term(std::string_view ecp_record, const molecule& mol,
                             const basis_record& basis, const double* D, double* gradient) {
  timer(timer_ecp, '0');
  const std::vector<ecp_entry> entries = ecp_load_entries(ecp_record, mol.atoms);
  ecp_gradient(entries, basis, D, gradient);
  ecp_local_gradient(entries, basis, D, gradient);
  timer(timer_ecp, 'r');
}

// Adds the one-electron, field and core-potential gradient to `gradient` (node 0: the
// nuclear-repulsion gradient on entry), with D the total density and W the energy-weighted
// density (node 0). Collective.
void add_one_electron_terms(const molecule& mol, const basis_record& basis,
                            std::string_view ecp_record, const double* W, const double* D,
                            const double* field, double* gradient, double threshold) {
  // The array that takes the nuclear-attraction term's separate nuclear part (not used further)
  // starts as the nuclear-repulsion gradient that `gradient` holds on entry.
  mem_array<double> nuclear_terms(3 * std::int64_t{mol.atoms});
  if (mp_master()) vec_copy(nuclear_terms.data(), gradient, 3 * mol.atoms);
  timer(timer_one_electron, '0');
  // W carries its sign (minus the occupied C C^T F C C^T), so the overlap term is added.
  int1e_overlap_deriv_contract(basis, W, gradient, threshold);
  int1e_kinetic_deriv_contract(basis, D, gradient, threshold);
  int1e_nuclear_attraction_gradient(mol, basis, D, gradient, nuclear_terms.data(), threshold);

  double f[3] = {0, 0, 0};
  if (mp_master() && field) std::copy(field, field + 3, f);
  mp_bcast(f, 3);
  if (std::max({std::fabs(f[0]), std::fabs(f[1]), std::fabs(f[2])}) > 0)
    add_field_term(mol, basis, D, f, gradient, threshold);
  timer(timer_one_electron, 'r');

  if (!ecp_record.empty()) add_core_potential_term(ecp_record, mol, basis, D, gradient);
}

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
  add_one_electron_terms(*mol, *basis, ecp_record, w, D, field, gradient.data(), threshold);

  eri_counts counts(mp_nodes());
  timer(timer_two_electron, '0');
  const double* const two_electron[2] = {spin[0], spin[1]};
  eri_grad_direct(*basis, {two_electron, static_cast<std::size_t>(nspin)}, gradient.data(),
                  estimate_record, counts, threshold);
  timer(timer_two_electron, 'r');
  if (mp_master()) dic_write(gradient_record, 0, gradient.data(), 8 * 3 * std::int64_t{atoms});
}

} // namespace molvane
