// Integral-direct forms of the density-fitted Coulomb and (m|no) steps: the three-index
// integrals are recomputed on every call instead of read from the stored records.
//
//   scf_ri_density_to_fit_direct(out, densities, names, k, four, t)
//       out = k fit vectors gamma_s(m) = sum (m|mu nu) D_s(mu, nu) of the k packed densities
//       (int3c_coulomb_fit_rhs; with four != 0 the one-component form _comp);
//   scf_ri_fit_to_matrix_direct(out, vectors, names, k, four, t)
//       out = k packed matrices sum_m (m|mu nu) c_s(m) (int3c_coulomb_matrix; _comp);
//   scf_ri_direct_pass(X, orbitals, names, first, count, mode, four, t), with the atom plan and
//       neighbour table of the names (read on node 0 and broadcast):
//       mode 1: X := the (m|no) record of orbitals first .. first + count - 1 (ri3c_store_mno);
//       with `fit` (sets > 0) node 0 also adds to fit.vectors (sets x Nfit) the fit vectors of
//       the weighted densities of those orbitals, from the same integrals (ri3c_store_mno);
//       mode 0: X is an (m|no) record of `count` orbitals with the fit lists of mode 1 (written
//       by it or created with it as the template); node 0 writes rows first .. first + count - 1
//       of the N-column matrix record `orbitals` := sum_j sum_m X(m|j o) (m|j mu)
//       (ri3c_contract_mno);
//   scf_ri_coulomb_direct(J, A, B, DJ, dJ, metric, names, N, nfit, four, t)
//       node 0 writes DJ := A + B (packed), dJ := c = V^-1 gamma (gamma its fit vector, V^-1 the
//       first block of the metric record), J := sum_m (m|mu nu) c_m (the first blocks of DJ and
//       dJ; A may equal B); with `gamma` (given on every node, read on node 0: Nfit doubles) that
//       fit vector, already formed (by the (m|no) pass of the same densities), in place of
//       scf_ri_density_to_fit_direct;
// Every node loads the molecule and both bases (broadcast); node 0 reads the inputs and writes
// the results. Collective; the three-index work runs under "Coulomb-type Integrals".
//
// Tests: tests/scf/test_scf_ri_direct.cpp (against the stored kernels on the same records, 1 to
// 3 processes; both modes of the pass) and tests/e2e/test_ridft.py, tests/e2e/test_rimp2.py
// (direct=1 against the stored path).
#pragma once

#include <span>
#include <string_view>

namespace molvane {

struct scf_ri_direct_names {
  std::string_view molecule{"Molecule"}, basis{"Basis"}, fit{"Basis2"};
  std::string_view plan{"Kpr"}, neighbours{"Krr"};
};

void scf_ri_density_to_fit_direct(std::string_view out, std::string_view densities,
                                  const scf_ri_direct_names& names, int k, int four,
                                  double threshold);
void scf_ri_fit_to_matrix_direct(std::string_view out, std::string_view vectors,
                                 const scf_ri_direct_names& names, int k, int four,
                                 double threshold);
// The fit vectors of weighted densities of a pass's orbitals: weights holds sets x count values
// (set s, orbital o at s count + o).
struct scf_ri_fit_out {
  int sets = 0;
  std::span<const double> weights = {};
  double* vectors = nullptr; // node 0: sets x Nfit, added to
};

void scf_ri_direct_pass(std::string_view X, std::string_view orbitals,
                        const scf_ri_direct_names& names, int first, int count, int mode, int four,
                        double threshold, const scf_ri_fit_out& fit = {});
void scf_ri_coulomb_direct(std::string_view J, std::string_view A, std::string_view B,
                           std::string_view DJ, std::string_view dJ, std::string_view metric,
                           const scf_ri_direct_names& names, int n, int nfit, int four,
                           double threshold, const double* gamma = nullptr);

} // namespace molvane
