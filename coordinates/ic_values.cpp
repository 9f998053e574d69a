/*
 * Every function here forwards its points to the full form of the same coordinate and passes null
 * for the outputs it does not want, so no geometry is computed in these wrappers.
 */
#include "coordinates/ic_values.h"

#include "coordinates/ic_primitives.h"

namespace molvane {

double ic_stretch_value(const double* p, const double* q) {
  return ic_stretch(p, q, nullptr, nullptr, nullptr, nullptr, nullptr);
}

double ic_bend_value(const double* p, const double* q, const double* r) {
  // The nulls cover the three rows ri, rj, rk and the six further outputs that ic_bend_first also
  // leaves out.
  return ic_bend(p, q, r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                 nullptr);
}

double ic_torsion_value(const double* p, const double* q, const double* r, const double* s) {
  return ic_torsion(p, q, r, s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Rows go in the order of the points; swapping ri and rj would still compile.
double ic_stretch_first(const double* pi, const double* pj, double* ri, double* rj) {
  return ic_stretch(pi, pj, ri, rj, nullptr, nullptr, nullptr);
}

double ic_bend_first(const double* pi, const double* pj, const double* pk, double* ri, double* rj,
                     double* rk) {
  return ic_bend(pi, pj, pk, ri, rj, rk, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

double ic_torsion_first(const double* pi, const double* pj, const double* pk, const double* pl,
                        double* ri, double* rj, double* rk, double* rl) {
  return ic_torsion(pi, pj, pk, pl, ri, rj, rk, rl, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace molvane
