/*
 * Measures the distance between two densities by the Coulomb energy of their difference, per spin.
 * The task first lets node 0 turn two input groups into four density records, then all nodes join
 * the comparison, where node 0 forms the differences, the Coulomb matrices are built collectively
 * and node 0 takes the traces. The order matters, since the comparison reads the records the group
 * reader wrote.
 */
#include "properties/prop_compare.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "integrals/two_electron/eri_coulomb_direct.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <climits>
#include <cstdint>
#include <string>

namespace molvane {
namespace {

using i64 = std::int64_t;

bool any_nonzero(const double* x, i64 n) {
  for (i64 k = 0; k < n; ++k)
    if (x[k] != 0.0) return true;
  return false;
}

} // namespace

int prop_read_density_group(std::string_view alpha, std::string_view beta, std::string_view group,
                            const char* alpha_key, const char* beta_key, std::FILE* input) {
  if (!mp_master()) return 0;
  const i64 size = packed_size(dic_get(rec::nbasis));
  // The group reader's keys get their length as an int. For 65535 functions the packed size
  // 2147450880 still fits; 65536 functions exceed the limit.
  if (size > INT_MAX)
    mp_fatal("\n $%s: the basis is too large for the group\n", std::string(group).c_str());
  mem_array<double> a(2 * size);
  double* b = a.data() + size;
  vec_fill(a.data(), 0.0, 2 * size);
  const grp_key keys[] = {{alpha_key, grp_double, static_cast<int>(size), a.data()},
                          {beta_key, grp_double, static_cast<int>(size), b}};
  grp_read(input, group, keys);
  int kind = 2;
  // Alpha decides first: a group with only beta values counts as empty and its beta is cleared,
  // whereas a group with only alpha values is taken to have equal spins.
  if (!any_nonzero(a.data(), size)) {
    kind = 0;
    vec_fill(b, 0.0, size);
  } else if (!any_nonzero(b, size)) {
    kind = 1;
    vec_copy(b, a.data(), size);
  }
  dic_write(alpha, 0, a.data(), 8 * size);
  dic_write(beta, 0, b, 8 * size);
  return kind;
}

void prop_compare_densities(std::string_view molecule, std::string_view basis, std::string_view a0,
                            std::string_view b0, std::string_view a1, std::string_view b1,
                            double* result) {
  // The parameter named molecule hides the type, hence the struct keyword.
  pool_ptr<struct molecule> mol(mol_load(true, molecule));
  pool_ptr<basis_record> loaded(basis_load(true, basis, *mol));
  const int n = loaded->nbasis;
  const i64 size = packed_size(n);
  mem_array<double> d(4 * size); // dA, dB, then J[dA], J[dB]
  double* j = d.data() + 2 * size;
  // The other nodes enter the collective Coulomb build with zero differences; only node 0 reads
  // the records.
  vec_fill(d.data(), 0.0, 4 * size);
  if (mp_master()) {
    mem_array<double> other(size);
    const std::string_view names[2][2] = {{a0, a1}, {b0, b1}};
    for (int s = 0; s < 2; ++s) {
      double* delta = d.data() + s * size;
      dic_read(names[s][0], 0, delta, 8 * size);
      dic_read(names[s][1], 0, other.data(), 8 * size);
      vec_axpy(delta, other.data(), -1.0, size);
    }
  }
  eri_coulomb_matrix_compare(*loaded, j, d.data(), 2, 1e-15);
  if (!mp_master()) return;
  // The measure is quadratic in the difference: swapping the two densities leaves it unchanged,
  // and doubling the difference makes it four times as large.
  const double ra = 0.5 * mat_trace_product(j, d.data(), n, 0, 0),
               rb = 0.5 * mat_trace_product(j + size, d.data() + size, n, 0, 0);
  std::printf(" ra=%12.10lf\n rb=%12.10lf\n", ra, rb);
  std::fflush(stdout);
  // Written on node 0 only; on the other nodes the caller's array keeps its old contents.
  if (result != nullptr) result[0] = ra, result[1] = rb;
}

void prop_compare_densities_task(std::FILE* input) {
  prop_read_density_group(rec::compare_da0.name, rec::compare_db0.name, "matrix", "da", "db",
                          input);
  prop_read_density_group(rec::compare_da1.name, rec::compare_db1.name, "matrix1", "da", "db",
                          input);
  prop_compare_densities(rec::molecule.name, rec::basis.name, rec::compare_da0.name,
                         rec::compare_db0.name, rec::compare_da1.name, rec::compare_db1.name);
}

} // namespace molvane
