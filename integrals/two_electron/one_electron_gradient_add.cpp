/*
 * Adds one-electron derivative terms to a nuclear gradient that already exists as a store record.
 * Both functions read, increase and rewrite the whole record on node 0, while every node loads the
 * inputs and enters the derivative routines, so all nodes must make the same calls in the same
 * order.
 */
#include "integrals/two_electron/one_electron_gradient_add.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>

namespace molvane {

void one_electron_gradient_add(std::string_view molecule_record, std::string_view basis_name,
                               std::string_view matrices, std::string_view gradient_record,
                               double threshold) {
  // Decided from the argument alone, before the first collective load, so all nodes leave
  // together.
  if (matrices.empty()) return;
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> basis(basis_load(true, basis_name, *mol));
  const std::int64_t P = std::int64_t{basis->nbasis} * (basis->nbasis + 1) / 2;
  const std::int64_t rows = 3 * std::int64_t{mol->atoms};
  mem_array<double> F(3 * P + 1), gradient(rows), term(rows);
  if (mp_master()) {
    dic_read(matrices, 0, F.data(), 3 * P * 8);
    dic_read(gradient_record, 0, gradient.data(), rows * 8);
  }
  // The term is collected in an array of its own, starting from zero, and joins the stored
  // gradient on node 0 with factor 1.
  vec_fill(term.data(), 0.0, rows);
  int1e_2nd_derivatives_b(*basis, F.data(), term.data(), threshold);
  if (!mp_master()) return;
  vec_axpy(gradient.data(), term.data(), 1.0, rows);
  dic_write(gradient_record, 0, gradient.data(), rows * 8);
}

void one_electron_gradient_dual(std::string_view molecule_record, std::string_view basis_name,
                                std::string_view second_name, std::string_view Wfp,
                                std::string_view Wpp, std::string_view gradient_record,
                                double threshold) {
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> basis(basis_load(true, basis_name, *mol));
  pool_ptr<basis_record> second(basis_load(true, second_name, *mol));
  const bool master = mp_master();
  const std::int64_t n = basis->nbasis, m = second->nbasis, rows = 3 * std::int64_t{mol->atoms};
  // The weights get their full size on node 0 and one element elsewhere: N = 10 and N1 = 4 give 40
  // and 10 doubles. The gradient has full length on every node.
  mem_array<double> wfp(master ? n * m : 1), wpp(master ? m * (m + 1) / 2 : 1), gradient(rows);
  if (master) {
    dic_read(Wfp, 0, wfp.data(), 8 * n * m);
    dic_read(Wpp, 0, wpp.data(), 8 * (m * (m + 1) / 2));
    dic_read(gradient_record, 0, gradient.data(), rows * 8);
  }
  int1e_overlap_dual_deriv_contract(*basis, *second, wfp.data(), gradient.data(), threshold);
  int1e_overlap_deriv_contract(*second, wpp.data(), gradient.data(), threshold);
  if (master) dic_write(gradient_record, 0, gradient.data(), rows * 8);
}

} // namespace molvane
