// The converged Kohn-Sham SCF that the response tests start from, set up from an input as a run
// is: the sizes, the functional and the shell type on every node, the Fock builds that follow
// kept on the SCF's accurate grid.
#pragma once

#include "chem/functional.h"
#include "chem/records.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/guess.h"
#include "scf/scf_dft_run.h"
#include "tests/scf/scf_setup_support.h"
#include "tests/test_support.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace molvane::testing {

class ConvergedKohnSham : public store_test {
protected:
  // The SCF of `molecule` in the basis file `basis` (a path) with further groups and further
  // `control` keys (theory=tddft sizes the records of the excited-state gradient).
  void converge(const std::string& molecule, const std::string& groups = "",
                const std::string& basis = basis_library_file("def2-svp.in"),
                const std::string& control = "") {
    scf_input_setup("$control task=energy basis=" + basis + " " + control + " $end\n" + molecule +
                        "$integral cutij=1e-12,1e-12 $end\n" + groups,
                    guess_initial);
    node0_output(scf_dft_run);
    int v[5] = {};
    if (mp_master()) {
      v[0] = dic_get(rec::nbasis);
      v[1] = dic_get(rec::nfit);
      v[2] = dic_get(rec::closed);
      v[3] = dic_get_first(rec::na);
      v[4] = dic_get_first(rec::nb);
      functional_ = dic_get(rec::functional);
      escf_ = dic_get(rec::escf);
      dic_put(rec::grid_new, 0);
      dic_put(rec::scf_iter, 1);
      dic_put(rec::grid_fine, 1);
    }
    mp_bcast(v, 5);
    mp(&functional_, sizeof functional_, mp_byte, 0, 'b');
    n_ = v[0], nf_ = v[1], closed_ = v[2] != 0, na_ = v[3], nb_ = v[4];
    m_ = packed_size(n_);
  }
  int n_ = 0, nf_ = 0, na_ = 0, nb_ = 0;
  std::int64_t m_ = 0;
  bool closed_ = true;
  double escf_ = 0.0; // node 0
  functional_record functional_;
};

// A basis file with the STO-3G orbital basis and the fitting set of def2-svp.in: water then
// has 7 functions and 10 occupied-virtual pairs.
inline std::string minimal_basis_with_fit() {
  const auto text = [](const std::string& name) {
    std::ifstream in(basis_library_file(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string svp = text("def2-svp.in");
  const std::size_t from = svp.find("$basis2"), to = svp.find("$end", from);
  return text("sto-3g.in") + "\n" + svp.substr(from, to + 4 - from) + "\n";
}

} // namespace molvane::testing
