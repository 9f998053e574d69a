// The Coulomb-type three-index step that the density-fitted methods run before their SCF.
//
// coulomb_type_integrals(names, four, v_alg, t, ricut), collective (every node the same call):
//   1. every node loads the molecule, the orbital basis and the fitting basis (broadcast); with a
//      fit shell-table name every node writes the first fitting function of every fitting shell
//      (F + 1 int32);
//   2. timer "integral estimates" (reset, started): the shell-pair estimates Q
//      (eri_pair_estimates at t / s, complete on node 0; s = max(1, the largest sqrt((P|P)) of
//      the fitting functions), so that Q s bounds every stored value even where the estimates
//      drop primitive pairs); node 0 partitions the atoms (mol_partition_atoms) and plans the
//      blocks (ri3c_plan_counts with s, which prints the balancer's "p:" and "f:" blocks); node 0
//      broadcasts the neighbour table, the plan and the counters and writes Q, the plan and the
//      table under the estimate, plan and neighbour names (S(S+1)/2 doubles, A and A^2 int32); the
//      timer stopped and reported;
//   3. with a pair-fit coefficient name: fit2c_pair_fit (fit2c_pair_fit.h) into the pair-fit
//      index and coefficient records at t and the eigenvalue cut-off `ricut`, timer "Two-Center
//      Fit" reset before and reported after;
//   4. with a three-index data name, timer "Coulomb-type Integrals" (reset before, reported
//      after): ri3c_store_shells when v_alg != 0, else ri3c_store_prim (ri3c_store.h); node 0
//      prints the counters (eri_print_counts) and " sparsity=%3.1lf" (Nfit N^2 over the stored
//      total; no line when nothing was stored);
//   5. with a magnetic data name: a `four` other than 0 stops all nodes with a message naming
//      it (the magnetic integrals exist for the non-relativistic Hamiltonian only); otherwise
//      timer "Coulomb-type Integrals" (reset before, reported after): ri3c_store_magnetic
//      (ri3c_magnetic.h) into the magnetic index and data records, then node 0 prints its
//      counters (eri_print_counts; no sparsity line).
// Empty names stand for "none". Records are created in the order fit shell table, Q, plan,
// neighbour table, pair-fit index and coefficients, three-index index and data; Q, plan and table
// exist on node 0 only.
//
// Tests: tests/integrals/test_ri3c_store.cpp (the direct case writes only the four tables, the
// printed lines on 1 to 3 processes, the magnetic refusal).
#pragma once

#include <string_view>

namespace molvane {

struct basis_record;

struct ri3c_step_names {
  std::string_view molecule = "Molecule", basis = "Basis", fit = "Basis2";
  std::string_view estimates = "QNN", plan = "Kpr", neighbours = "Krr";
  std::string_view fit_shells = "mm_b";
  std::string_view pair_fit_index, pair_fit_coefficients;
  std::string_view index, data;                   // IMNN, VMNN
  std::string_view magnetic_index, magnetic_data; // IhMNN, VhMNN
};

void coulomb_type_integrals(const ri3c_step_names& names, int four, int v_alg, double threshold,
                            double ricut);

// The largest sqrt((P|P)) over the fitting functions (one-centre blocks, node 0's work).
double ri3c_fit_largest_self(const basis_record& fit);

} // namespace molvane
