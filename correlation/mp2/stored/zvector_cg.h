// The preconditioned conjugate-gradient iteration of the Z-vector solvers (cphf_zvector_stored.h):
// A x = b with the diagonal preconditioner `diag`, x starting at zero. Per iteration k:
// z = r / diag; p = z (k = 0) or z - beta p with beta = <z, A p_old> / <p_old, A p_old>;
// apply(p, ap) (collective: every node calls it, node 0's p and ap count); alpha = <p, r> /
// <p, A p>; r -= alpha A p; x += alpha p; node 0 prints `line` with k and g = max |r| and the loop
// ends, on every node, when g <= threshold or after `limit` iterations; a loop that ends
// unconverged prints " Z-vector equations not converged after <limit> iterations: g = " with g
// in the line's format. The vectors live on node 0 (empty elsewhere).
#pragma once

#include "correlation/mp2/stored/cphf_zvector_stored.h"
#include "correlation/mp2/stored/mp2_dense.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {

template <class Apply>
cphf_zvector_result zvector_cg(const std::vector<double>& b, const std::vector<double>& diag,
                               std::vector<double>& x, Apply&& apply, int limit, double threshold,
                               const char* value_format) {
  using vec = std::vector<double>;
  const std::int64_t length = static_cast<std::int64_t>(b.size());
  x.assign(b.size(), 0.0);
  vec res = b, p(b.size()), ap(b.size()), z(b.size());
  const std::string line = std::string(" iter %2d: g = ") + value_format + "\n";
  cphf_zvector_result result;
  double pap_old = 0.0;
  for (int k = 0; k < limit; ++k) {
    if (mp_master()) {
      for (std::int64_t t = 0; t < length; ++t) z[t] = res[t] / diag[t];
      if (k == 0)
        p = z;
      else {
        const double beta =
            pap_old != 0.0 ? mp2_dense::dot(z.data(), ap.data(), length) / pap_old : 0.0;
        for (std::int64_t t = 0; t < length; ++t) p[t] = z[t] - beta * p[t];
      }
    }
    apply(p, ap);
    int done = 0;
    if (mp_master()) {
      const double pap = mp2_dense::dot(p.data(), ap.data(), length);
      const double alpha = pap != 0.0 ? mp2_dense::dot(p.data(), res.data(), length) / pap : 0.0;
      double g = 0.0;
      for (std::int64_t t = 0; t < length; ++t) {
        res[t] -= alpha * ap[t];
        x[t] += alpha * p[t];
        g = std::max(g, std::fabs(res[t]));
      }
      pap_old = pap;
      result.g = g;
      std::printf(line.c_str(), k, g);
      std::fflush(stdout);
      done = g <= threshold ? 1 : 0;
    }
    mp_bcast(&done, 1);
    result.iterations = k + 1;
    if (done) {
      result.converged = 1;
      break;
    }
  }
  mp_bcast(&result.g, 1);
  if (!result.converged && mp_master()) {
    const std::string fail =
        std::string(" Z-vector equations not converged after %d iterations: g = ") + value_format +
        "\n";
    std::printf(fail.c_str(), limit, result.g);
    std::fflush(stdout);
  }
  return result;
}

} // namespace molvane
