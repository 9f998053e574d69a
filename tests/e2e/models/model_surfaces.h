// The model surfaces of the optimiser and path tests (tests/e2e/opt_model.py)
// as a C++ library of the test harness.
#pragma once

#include <string>
#include <vector>

namespace molvane_test {

struct model_result {
  double energy = 0.0;
  std::vector<double> gradient; // 3N
  std::vector<double> hessian;  // 3N x 3N, row by row; empty below order 2
};

// Energy, gradient and, for order 2, the Hessian of the model `name` at the
// structure xyz (bohr, atom by atom); throws for an unknown model.
model_result model_evaluate(const std::string& name, const std::vector<double>& xyz, int order);

// Whether `name` is one of the models above.
bool model_known(const std::string& name);

} // namespace molvane_test
