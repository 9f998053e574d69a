// Element operations for the routines written once for real (double) and
// complex (cdouble) elements.
//
// Each operation has one name and an overload per element type, so that a
// template over the element type reads like the real routine: conj and real
// are the identity for doubles, complex products are written out (a fixed
// order, no library handling of infinities), and the level-one kernels
// forward to linalg/vec.h.
// A real instantiation therefore performs exactly the operations of the
// plain real code. With -mfma the compiler fuses a*b + c where it finds it,
// and which product it fuses follows the shape of the code around it: a
// template that regroups a sum, or carries products through a lambda or a
// pair, can change the last bits of a result.
#pragma once

#include "linalg/vec.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace molvane::elem {

template <class T> inline constexpr bool is_complex = std::is_same_v<T, cdouble>;

// Doubles per element (a complex element is two, real part first).
template <class T> inline constexpr int width = is_complex<T> ? 2 : 1;

inline double* doubles(double* x) {
  return x;
}
inline double* doubles(cdouble* z) {
  return reinterpret_cast<double*>(z);
}

inline double conj(double x) {
  return x;
}
inline cdouble conj(cdouble z) {
  return std::conj(z);
}
inline double real(double x) {
  return x;
}
inline double real(cdouble z) {
  return z.real();
}
inline double abs(double x) {
  return std::fabs(x);
}
inline double abs(cdouble z) {
  return std::abs(z);
}
// The unit factor of x's phase, given its modulus: the sign of a real x,
// z/|z| for a complex z; 1 for zero (and for a real NaN).
inline double phase(double x, double) {
  return x < 0.0 ? -1.0 : 1.0;
}
inline cdouble phase(cdouble z, double modulus) {
  return modulus != 0.0 ? z / modulus : cdouble(1.0);
}
// |x|^2.
inline double norm(double x) {
  return x * x;
}
inline double norm(cdouble z) {
  return std::norm(z);
}

// a*b and conj(a)*b.
inline double mul(double a, double b) {
  return a * b;
}
inline cdouble mul(cdouble a, cdouble b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline double conj_mul(double a, double b) {
  return a * b;
}
inline cdouble conj_mul(cdouble a, cdouble b) {
  return {a.real() * b.real() + a.imag() * b.imag(), a.real() * b.imag() - a.imag() * b.real()};
}
// Real a times x.
inline double real_mul(double a, double x) {
  return a * x;
}
inline cdouble real_mul(double a, cdouble z) {
  return {a * z.real(), a * z.imag()};
}

// ---- Level-one kernels (linalg/vec.h) -------------------------------------

inline void fill(double* x, double v, std::int64_t n) {
  vec_fill(x, v, n);
}
inline void fill(cdouble* z, cdouble v, std::int64_t n) {
  vec_fill_complex(z, v.real(), v.imag(), n);
}
// x *= a (a = 0 clears, a = 1 leaves x as it is).
inline void scale(double* x, double a, std::int64_t n) {
  vec_scale(x, a, n);
}
inline void scale(cdouble* z, cdouble a, std::int64_t n) {
  vec_scale_complex(z, a.real(), a.imag(), n);
}
// y += a*x.
inline void axpy(double* y, const double* x, double a, std::int64_t n) {
  vec_axpy(y, x, a, n);
}
inline void axpy(cdouble* y, const cdouble* x, cdouble a, std::int64_t n) {
  vec_axpy_complex(y, x, a.real(), a.imag(), n);
}
// y += a*x for a real a.
inline void axpy_real(double* y, const double* x, double a, std::int64_t n) {
  vec_axpy(y, x, a, n);
}
inline void axpy_real(cdouble* y, const cdouble* x, double a, std::int64_t n) {
  vec_axpy_real_complex(y, x, a, n);
}
// sum conj(x)*y, and its real part.
inline double dot(const double* x, const double* y, std::int64_t n) {
  return vec_dot(x, y, n);
}
inline cdouble dot(const cdouble* x, const cdouble* y, std::int64_t n) {
  return vec_dot_complex(x, y, n);
}
inline cdouble dot(const double* x, const cdouble* y, std::int64_t n) {
  return vec_dot_real_complex(x, y, n);
}
inline double dot_re(const double* x, const double* y, std::int64_t n) {
  return vec_dot(x, y, n);
}
inline double dot_re(const cdouble* x, const cdouble* y, std::int64_t n) {
  return vec_dot_complex_real(x, y, n);
}
// Index of the first element of largest modulus (complex: by re^2 + im^2).
inline std::int64_t argmax_abs(const double* x, std::int64_t n) {
  return vec_argmax_abs(x, n);
}
inline std::int64_t argmax_abs(const cdouble* z, std::int64_t n) {
  return vec_argmax_abs_complex(z, n);
}

} // namespace molvane::elem
