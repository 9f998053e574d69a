// The stored three-index records of ri_records_test with the pair-atomic fit of the same
// molecule (fit2c_pair_fit into "Cmnn", index "IC"), and the pair data gathered densely, for the
// tests of the pair-screened and local kernels.
#pragma once

#include "correlation/local/ri_pair.h"
#include "integrals/two_electron/fit2c_pair_fit.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/scf/ri_kernels_test_support.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molvane::testing {

class pair_records_test : public ri_records_test {
protected:
  explicit pair_records_test(double cut = 1e-14, std::string molecule = {})
      : ri_records_test(cut, std::move(molecule)) {}

  // Collective: the pair-atomic fit into "Cmnn" and "IC".
  void pair_fit() {
    using i64 = std::int64_t;
    const int atoms = basis_->atoms;
    std::vector<std::int32_t> tables(std::size_t(atoms) * (atoms + 1));
    if (mp_master()) {
      dic_read("Kpr", 0, tables.data(), 4 * i64{atoms});
      dic_read("Krr", 0, tables.data() + atoms, 4 * i64{atoms} * atoms);
    }
    mp(tables.data(), i64(tables.size()), mp_int, 0, 'b');
    fit2c_pair_fit("Cmnn", "IC", *basis_, *fit_,
                   std::span<const std::int32_t>(tables.data(), std::size_t(atoms)),
                   std::span<const std::int32_t>(tables.data() + atoms, std::size_t(atoms) * atoms),
                   0, cut_, 1e-10);
  }

  // The pair data of every node as a dense array on every node: element ((nu N + mu) M + m) for
  // the stored coefficient of the product nu (block atom) mu (partner) on fitting function m.
  std::vector<double> dense_pair_data(std::string_view data = "Cmnn") const {
    using i64 = std::int64_t;
    const ri_pair_header h = ri_pair_read_header("IC");
    std::vector<double> out(std::size_t(N_) * N_ * M_, 0.0);
    std::vector<double> chunk;
    dic_seek(data, 0, 0);
    for (int b = 0; b < h.nb; ++b) {
      const int A = h.own[b];
      for (int t = 0; t < h.row_count(A); ++t) {
        const int B = h.row(A)[t];
        for (int part = 0; part < (B == A ? 1 : 2); ++part) {
          const int F = part == 0 ? B : A; // chunk 1 on the partner's fits, chunk 2 on A's
          const int nf = h.nfit(F);
          chunk.assign(std::size_t(h.nbf(A)) * h.nbf(B) * nf + 1, 0.0);
          if (chunk.size() > 1) dic_read(data, -1, chunk.data(), 8 * i64(chunk.size() - 1));
          for (int nu = 0; nu < h.nbf(A); ++nu)
            for (int mu = 0; mu < h.nbf(B); ++mu)
              for (int m = 0; m < nf; ++m)
                out[(std::size_t(h.boff[A] + nu) * N_ + h.boff[B] + mu) * M_ + h.foff[F] + m] =
                    chunk[(std::size_t(nu) * h.nbf(B) + mu) * nf + m];
        }
      }
    }
    mp(out.data(), i64(out.size()), mp_double, 0, '+');
    mp_bcast(out.data(), i64(out.size()));
    return out;
  }
};

} // namespace molvane::testing
