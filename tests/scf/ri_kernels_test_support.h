// The stored three-index records of water or another molecule (def2-SVP, the def2-svp-jk fitting
// set, set up as a run is) for the tests of the density-fitted exchange and Coulomb kernels: the
// fit metric record "VMM" and the (m|nn) records "IMNN"/"VMNN" stored with the threshold `cut_`,
// random orbitals, and V^-1 as node 0 wrote it.
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/two_electron/fit_inverse.h"
#include "integrals/two_electron/ri3c_step.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/ri_transform.h"
#include "tests/scf/scf_setup_support.h"
#include "tests/test_support.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace molvane::testing {

class ri_records_test : public store_test {
protected:
  // `molecule`: a molecule group in place of water (theory RIDFT, the same basis files).
  explicit ri_records_test(double cut = 1e-12, std::string molecule = {})
      : cut_(cut), molecule_(std::move(molecule)) {}

  void SetUp() override {
    store_test::SetUp();
    const std::function<void()> records = [&] {
      mol_.reset(mol_load(true, "Molecule"));
      basis_.reset(basis_load(true, "Basis", *mol_));
      fit_.reset(basis_load(true, "Basis2", *mol_));
      N_ = basis_->nbasis;
      M_ = fit_->nbasis;
      if (mp_master()) dic_alloc("VMM", 24 * packed_size(M_));
      invert_v_matrix("Molecule", "Basis2", "mm_b", "VMM", "s", 1e-10);
      ri3c_step_names names;
      names.index = "IMNN";
      names.data = "VMNN";
      coulomb_type_integrals(names, 0, 1, cut_, 1e-10);
    };
    if (molecule_.empty())
      ridft_water_setup(records);
    else
      scf_input_setup("$control task=energy theory=ridft basis=" +
                          basis_library_file("def2-svp-jk.in") + " $end\n" + molecule_,
                      records);
  }
  void TearDown() override {
    fit_.reset();
    basis_.reset();
    mol_.reset();
    store_test::TearDown();
  }

  // Random orbitals (N x no), the same on every node, written to `name` on node 0.
  std::vector<double> orbitals(const char* name, int no, unsigned seed) const {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::vector<double> c(std::size_t(N_) * no);
    for (double& x : c) x = u(gen);
    if (mp_master()) write_doubles(name, c);
    return c;
  }
  // (m|j o) of an (m|no) record of b orbitals over all functions j (zero outside its fit
  // lists), on every node: element (j b + o) M + m.
  std::vector<double> dense_mno(std::string_view mno, int b) const {
    const ri_mno_layout l = ri_mno_read(mno);
    std::vector<double> T(std::size_t(b) * l.nown() * M_ + 1), work(std::size_t(b) * M_ + 1);
    std::vector<int> entry(l.h.F + 1);
    ri_mno_fill_batch(mno, l, b, 0, b, T.data(), work.data(), entry.data());
    std::vector<double> out(std::size_t(N_) * b * M_, 0.0);
    for (int o = 0; o < b; ++o)
      for (int j = 0; j < l.nown(); ++j)
        for (int m = 0; m < M_; ++m)
          out[(std::size_t(l.functions[j]) * b + o) * M_ + m] =
              T[(std::size_t(o) * l.nown() + j) * M_ + m];
    mp(out.data(), std::int64_t(out.size()), mp_double, 0, '+');
    mp_bcast(out.data(), std::int64_t(out.size()));
    return out;
  }
  // (m|j mu) of a data record in the (m|nn) layout of "IMNN" over all pairs (zero where it
  // stores nothing), on every node: element (j N + mu) M + m. Goes through the record "unit".
  std::vector<double> dense_mnn(std::string_view data) const {
    if (mp_master()) {
      std::vector<double> unit(std::size_t(N_) * N_, 0.0);
      for (int k = 0; k < N_; ++k) unit[std::size_t(k) * N_ + k] = 1.0;
      dic_alloc("unit", 8 * std::int64_t{N_} * N_);
      write_doubles("unit", unit);
    }
    ri_transform_mnn_to_mno("unit.mno", "IMNN", data, "unit", 0, N_, 1);
    std::vector<double> out = dense_mno("unit.mno", N_);
    dic_free("unit.mno");
    if (mp_master()) dic_free("unit");
    return out;
  }
  // Packed V^-1 of the metric record, on every node.
  std::vector<double> inverse_metric() const {
    std::vector<double> V(std::size_t(packed_size(M_)));
    if (mp_master()) dic_read("VMM", 0, V.data(), 8 * std::int64_t(V.size()));
    mp_bcast(V.data(), std::int64_t(V.size()));
    return V;
  }

  double cut_;
  std::string molecule_;
  pool_ptr<molecule> mol_;
  pool_ptr<basis_record> basis_, fit_;
  int N_ = 0, M_ = 0;
};

} // namespace molvane::testing
