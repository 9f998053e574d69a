// Lists of occupied orbitals of one spin, compared and sorted with the sign of the permutation,
// for the Slater-Condon rules between determinants (a determinant of one spin is the product of
// its creation operators in list order).
// Tests: tests/correlation/test_detci_layout.cpp.
#pragma once

namespace molvane {

struct orbital_list_difference {
  int count = 0; // orbitals found in one list only (the same number in each)
  int phase = 1; // +1 or -1
};

// Compares the ascending lists a and b of n orbitals. a_only and b_only receive, ascending,
// the orbitals of a not in b and of b not in a (b_only needs room for n entries: it is scratch
// during the comparison). The phase relates the two determinants once their shared orbitals
// stand in the same positions and the c-th orbital found in a only faces the c-th found in b
// only: (-1) to the sum, over the differing pairs, of the shared orbitals before each of them in
// its own list. n < 1: count 0, phase +1.
orbital_list_difference orbital_list_phase(const int* a, const int* b, int* a_only, int* b_only,
                                           int n);

// Sorts alpha[0 .. na-1] and beta[0 .. nb-1] ascending in place (selection sort) and returns
// the parity of all exchanges made in both: +1 or -1.
int orbital_list_sort_parity(int* alpha, int* beta, int na, int nb);

} // namespace molvane
