/*
 * Range checks that stop the run through mp_fatal, naming the calling kernel and the offending
 * value; they share no state, and each can be called on its own.
 */
#include "integrals/kernels/kern_limits.h"

#include "chem/basis.h"
#include "runtime/fatal.h"

#include <cmath>
#include <limits>

namespace molvane {

int kern_check_list_l(const char* who, const prim_pair_record* list, int count) {
  // Stays -1 for an empty list, so contracted_run returns on zero counts before it sizes arrays
  // from the result.
  int top = -1;
  for (int i = 0; i < count; ++i) {
    const int L = list[i].L;
    if (L < 0 || L > kern_max_record_l)
      mp_fatal(" %s: record %d has Hermite order %d, outside 0..%d\n", who, i + 1, L,
               kern_max_record_l);
    if (L > top) top = L;
  }
  return top;
}

void kern_check_order(const char* who, int order) {
  // Two sides of order 22 each pass their own check, yet their sum of 44 is above 40.
  if (order > kern_max_order)
    mp_fatal(" %s: Hermite order %d of the interaction is above the limit %d\n", who, order,
             kern_max_order);
}

void kern_check_side_l(const char* who, int L) {
  if (L < 0 || L > kern_max_record_l)
    mp_fatal(" %s: Hermite order %d is outside 0..%d\n", who, L, kern_max_record_l);
}

void kern_check_shell_l(const char* who, const basis_atom_block& block) {
  if (block.lmax > kern_max_shell_l)
    mp_fatal(" %s: a shell of l = %d is above the limit %d\n", who, block.lmax, kern_max_shell_l);
}

void kern_check_l(const char* who, int l) {
  if (l < 0 || l > kern_max_shell_l)
    mp_fatal(" %s: a shell of l = %d is outside 0..%d\n", who, l, kern_max_shell_l);
}

double kern_fit_cutoff(const char* who, double threshold) {
  // Negated so that NaN, which compares false, also stops here.
  if (!(threshold < 1.0)) mp_fatal(" %s: threshold %g must be below 1\n", who, threshold);
  // The logarithm of a negative threshold would be NaN.
  if (threshold <= 0.0) return std::numeric_limits<double>::infinity();
  // Positive, since threshold is below 1: 1e-10 gives about 23.03.
  return -std::log(threshold);
}

} // namespace molvane
