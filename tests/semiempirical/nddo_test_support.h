// Shared pieces of the NDDO matrix-element tests: the parameter fixture, molecules, packed and
// pair-packed contractions, and central differences of a contracted scalar.
#pragma once

#include "runtime/mp.h"
#include "semiempirical/nddo/nddo_atoms.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace molvane::testing {

// The 55 element records of tests/semiempirical/data/hcti.nddo (H, C with a core shell, O, Ti
// with two p core shells; na = 2, 3, 4).
inline std::vector<nddo_element_record> nddo_fixture_records() {
  std::ifstream in(std::string(MOLVANE_NDDO_DATA) + "/hcti.nddo");
  std::stringstream s;
  s << in.rdbuf();
  std::vector<nddo_element_record> data(nddo_elements);
  temp_file file(s.str());
  capture_stdout([&] { nddo_read_group(file.stream(), data.data()); });
  return data;
}

// A molecule over given element records (owned copies, so a test may change them).
struct nddo_test_molecule {
  std::vector<nddo_element_record> records; // one per atom
  std::vector<double> xyz;
  nddo_test_molecule(const std::vector<nddo_element_record>& data, const std::vector<int>& z,
                     std::vector<double> positions)
      : xyz(std::move(positions)) {
    for (int zi : z) records.push_back(data[zi]);
  }
  // The references point into this object's own records (also after a copy).
  nddo_molecule view() const { return view(xyz); }
  nddo_molecule view(const std::vector<double>& at) const {
    refs_.clear();
    for (const auto& r : records) refs_.push_back(&r);
    return {at.data(), refs_.data(), int(refs_.size())};
  }

private:
  mutable std::vector<const nddo_element_record*> refs_;

public:
  int nf() const { return nddo_first_functions(view()).back(); }
};

// Sum over the full square of X(i, j) M(i, j), both packed.
inline double full_dot(const std::vector<double>& X, const std::vector<double>& M, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      s += (i == j ? 1.0 : 2.0) * X[i * (i + 1) / 2 + j] * M[i * (i + 1) / 2 + j];
  return s;
}

// Central differences (step h) of the scalar `f` of the coordinates against the analytic
// gradient `g` (which adds into a zeroed array): the largest difference relative to the largest
// gradient entry (at least 1e-3).
inline double gradient_error(const std::vector<double>& xyz,
                             const std::function<double(const std::vector<double>&)>& f,
                             const std::function<void(const std::vector<double>&, double*)>& g,
                             double h = 1e-4) {
  std::vector<double> analytic(xyz.size(), 0.0);
  g(xyz, analytic.data());
  double worst = 0, largest = 1e-3;
  for (std::size_t c = 0; c < xyz.size(); ++c) {
    std::vector<double> p = xyz, m = xyz;
    p[c] += h;
    m[c] -= h;
    const double numeric = (f(p) - f(m)) / (2 * h);
    worst = std::max(worst, std::abs(numeric - analytic[c]));
    largest = std::max(largest, std::abs(analytic[c]));
  }
  return worst / largest;
}

} // namespace molvane::testing
