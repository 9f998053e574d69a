// Values of the primitive internal coordinates at given points.
//
// Points are three doubles (bohr). Torsions follow this program's sign: for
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

} // namespace molvane
