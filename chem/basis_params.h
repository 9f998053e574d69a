// Whole-basis helpers on the contraction data of a basis: the normalisation of an atom block's
// shells, the parameter counts and references of the fitting-basis optimiser, and the basis in
// basis-file form.
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"

namespace molvane {

// Normalises every shell of the block (all coefficient sets): normalisation 1 to unit Coulomb
// self-repulsion, otherwise to unit overlap. Returns the index of the first shell whose norm is
// not a positive finite number (its exponents are out of range), or -1 when all are normalised.
int basis_normalize_shells(basis_atom_block& block, int normalisation);

// Counts of the parameters of a basis for the fit-basis optimiser. With
// `parameters` given, it lists references to every exponent (paired with
// consecutive slots of `exponent_work`) and then to every non-zero set-1
// coefficient except the first of each shell (paired with the slot of the
// same matrix position in `coefficient_work`). An atom block without primitives or a shell whose
// set-1 coefficients are all zero stops the run with a message naming the atom and the shell.
struct basis_parameter_counts {
  int primitives, matrix_entries, parameters;
};
basis_parameter_counts basis_count_functions(basis_record& basis, double* exponent_work,
                                             double* coefficient_work, double** parameters,
                                             double** work);

// The basis in basis-file form on lines tagged "bas>", one section per
// element (first atom of each element), renormalised with `normalisation`.
void basis_print(const molecule& mol, basis_record& basis, int normalisation);

} // namespace molvane
