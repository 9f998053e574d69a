#include "correlation/detci/orbital_lists.h"

#include <utility>

namespace molvane {

orbital_list_difference orbital_list_phase(const int* a, const int* b, int* a_only, int* b_only,
                                           int n) {
  orbital_list_difference d;
  if (n < 1) return d;
  // First pass: the orbitals of a only, and for each the number of shared orbitals before it
  // in a (kept at the same place of b_only).
  int found = 0;
  {
    int i = 0, shared = 0;
    for (int j = 0; j < n; ++j) {
      while (i < n && b[i] < a[j]) ++i;
      if (i < n && b[i] == a[j]) {
        ++shared;
        ++i;
      } else {
        a_only[found] = a[j];
        b_only[found] = shared;
        ++found;
      }
    }
  }
  // Second pass: the orbitals of b only, pairing the c-th of them with the c-th of a only.
  int i = 0, shared = 0, c = 0;
  for (int k = 0; k < n; ++k) {
    while (i < n && a[i] < b[k]) ++i;
    if (i < n && a[i] == b[k]) {
      ++shared;
      ++i;
    } else {
      if ((b_only[c] - shared) % 2 != 0) d.phase = -d.phase;
      b_only[c] = b[k];
      ++c;
    }
  }
  d.count = c;
  return d;
}

namespace {

int selection_sort_parity(int* list, int n) {
  int sign = 1;
  for (int c = 0; c < n; ++c) {
    int smallest = c;
    for (int j = c + 1; j < n; ++j)
      if (list[j] < list[smallest]) smallest = j;
    if (smallest != c) {
      std::swap(list[c], list[smallest]);
      sign = -sign;
    }
  }
  return sign;
}

} // namespace

int orbital_list_sort_parity(int* alpha, int* beta, int na, int nb) {
  return selection_sort_parity(alpha, na) * selection_sort_parity(beta, nb);
}

} // namespace molvane
