// Value-only and first-derivative forms of the stretch, bend and torsion:
// thin entry points of the full forms in ic_primitives.h (same values, to the
// last bit).
//
// Points are three doubles. Torsions follow this program's sign: for
// i = (1,0,0), j = 0, k = (0,0,1), l = (cos 60, sin 60, 1) the torsion is
// -60 degrees.
#pragma once

namespace molvane {

// Distance |p - q|.
double ic_stretch_value(const double* p, const double* q);
// Angle p-q-r at q, in [0, pi].
double ic_bend_value(const double* p, const double* q, const double* r);
// Torsion p-q-r-s about the bond q-r, in [-pi, pi].
double ic_torsion_value(const double* p, const double* q, const double* r, const double* s);

// The same values with the first-derivative rows of every atom written.
double ic_stretch_first(const double* pi, const double* pj, double* ri, double* rj);
double ic_bend_first(const double* pi, const double* pj, const double* pk, double* ri, double* rj,
                     double* rk);
double ic_torsion_first(const double* pi, const double* pj, const double* pk, const double* pl,
                        double* ri, double* rj, double* rk, double* rl);

} // namespace molvane
