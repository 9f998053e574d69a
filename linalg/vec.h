// Vector kernels: the level-one operations every numerical routine is built on.
//
// Unit-stride arrays of doubles and of complex numbers (real part first),
// searches and selections, integer-array utilities, and gathers and scatters
// through segment offset tables. The functions keep no state, allocate
// nothing, send no messages and print nothing. Each takes the destination
// first, then the sources and scalar factors, and the element count last
// (strides after it). A count n <= 0 does nothing: searches then return 0,
// sums 0 and counting routines 0.
//
// Kernels marked "by 4" handle the n mod 4 leading elements one by one and the
// rest in groups of four. Their dot products add the leading products first,
// then, group by group, the group's four-product sum to the running total, so
// the summation order (and the result) is fixed.
#pragma once

#include <complex>
#include <cstdint>

namespace molvane {

// A complex element: two doubles, real part first.
using cdouble = std::complex<double>;

// ---- Arithmetic kernels ---------------------------------------------------

void vec_axpy(double* y, const double* x, double a, std::int64_t n); // y += a*x
// y += (re + i im)*x
void vec_axpy_complex(cdouble* y, const cdouble* x, double re, double im, std::int64_t n);
void vec_axpy_real_complex(cdouble* z, const cdouble* w, double a, std::int64_t n); // z += a*w
// y[i*sy] += a*x[i*sx]
void vec_axpy_strided(double* y, const double* x, double a, std::int64_t n, std::int64_t sy,
                      std::int64_t sx);
void vec_fill(double* x, double value, std::int64_t n); // every element := value, bit for bit
void vec_fill_complex(cdouble* z, double re, double im, std::int64_t n);
void vec_copy(double* dst, const double* src, std::int64_t n); // 64-bit words; by 4
void vec_copy_complex(cdouble* dst, const cdouble* src, std::int64_t n);
// z[i] = (x[i], 0), from the last element down: z and x may share their start.
void vec_real_to_complex(cdouble* z, const double* x, std::int64_t n);
// x[i] = Re z[i], from the first element up: x and z may share their start.
void vec_complex_real_part(double* x, const cdouble* z, std::int64_t n);
void vec_conj_complex(cdouble* z, std::int64_t n);
// y[i] = x[i] / (a + z[i])
void vec_div_shifted(double* y, const double* x, const double* z, double a, std::int64_t n);
void vec_mul(double* z, const double* x, const double* y, std::int64_t n); // z = x*y
// z[i] = x[i]*w[i], x real
void vec_mul_real_complex(cdouble* z, const cdouble* w, const double* x, std::int64_t n);
// a = 0 sets every element to 0.0 (NaN and infinities included); else x *= a.
void vec_scale(double* x, double a, std::int64_t n);
// (0, 0) clears, (1, 0) leaves the vector untouched, otherwise z *= re + i im.
void vec_scale_complex(cdouble* z, double re, double im, std::int64_t n);
void vec_swap(double* x, double* y, std::int64_t n);
double vec_sum(const double* x, std::int64_t n);                                 // in index order
double vec_dot(const double* x, const double* y, std::int64_t n);                // by 4
cdouble vec_dot_complex(const cdouble* x, const cdouble* y, std::int64_t n);     // sum conj(x)*y
double vec_dot_complex_real(const cdouble* x, const cdouble* y, std::int64_t n); // Re of it
cdouble vec_dot_real_complex(const double* x, const cdouble* z, std::int64_t n); // sum x*z
void vec_gather(double* dst, const double* src, const int* index, std::int64_t n);
// Plane rotation with the old values: x := c x + s y, y := c y - s x.
void vec_rotate(double* x, double* y, double s, double c, std::int64_t n);
// Complex s and c, old values: x := c x + s y, y := c y - conj(s) x.
void vec_rotate_complex(cdouble* x, cdouble* y, double s_re, double s_im, double c_re, double c_im,
                        std::int64_t n);
// Unitary rotation with real parameters, old values:
//   x := (b - i d) x + (a + i c) y,  y := (b + i d) y - (a - i c) x.
void vec_rotate_complex_pair(cdouble* x, cdouble* y, double a, double b, double c, double d,
                             std::int64_t n);

// ---- Searches and selections (ties go to the lowest index) ----------------

double vec_max_abs(const double* x, std::int64_t n);
double vec_max_abs_complex(const cdouble* z, std::int64_t n); // moduli by hypot
std::int64_t vec_argmax_abs(const double* x, std::int64_t n);
std::int64_t vec_argmax_abs_complex(const cdouble* z, std::int64_t n); // by re^2 + im^2
std::int64_t vec_argmax_abs_strided(const double* x, std::int64_t n, std::int64_t stride);
std::int64_t vec_argmax(const double* x, std::int64_t n);
std::int64_t vec_argmin(const double* x, std::int64_t n);
// First i with x[i] == v exactly; n when there is none.
std::int64_t vec_find(const double* x, double v, std::int64_t n);
std::int64_t vec_count_ge(const double* x, double v, std::int64_t n);
// Keeps the k smallest of x[0..count-1] in ascending order in best/index (an
// equal value lands behind the earlier ones). Unfilled slots keep index -1.
// Returns the number of filled slots.
int vec_select_smallest(const double* x, double* best, int* index, std::int64_t count, int k);
// The same for the k entries of largest magnitude, in descending magnitude;
// best holds the signed values.
int vec_select_largest_abs(const double* x, double* best, int* index, std::int64_t count, int k);
// Index permutation listing x by decreasing value (exchange sort).
void vec_sort_index_desc(const double* x, int* index, int n);

// ---- Integer and segment utilities ---------------------------------------
//
// A segment offset table off[0..S] gives segment s the positions
// off[s] .. off[s+1]-1 of a segmented vector. In the segment routines a
// negative list entry ends the list.

void ivec_fill(int* v, int value, std::int64_t n);
void ivec_copy(int* dst, const int* src, std::int64_t n);
// Writes the indices j with flags[j] != 0, in order; returns their number.
std::int64_t ivec_nonzero_index(const int* flags, int* out, std::int64_t n);
// Writes the indices j with values[j] == key, in order; returns their number.
std::int64_t ivec_find_all(const int* values, int* out, int key, std::int64_t n);
std::int64_t segment_size_sum(const int* off, const int* list, std::int64_t n);
// Largest segment over the listed segments, or over 0..n-1 when list is null.
std::int64_t segment_size_max(const int* off, const int* list, std::int64_t n);
// Consecutive src values into the listed segments of dst, in list order.
void segment_scatter(double* dst, const double* src, const int* off, const int* list,
                     std::int64_t n);
void segment_scatter_complex(cdouble* dst, const cdouble* src, const int* off, const int* list,
                             std::int64_t n);
// The listed segments of src, in list order, into consecutive dst values.
void segment_gather(double* dst, const double* src, const int* off, const int* list,
                    std::int64_t n);
// y[p] += a*x[t]: t over consecutive x positions, p over the listed segments.
void segment_axpy_scatter(double* y, const double* x, const int* off, const int* list, double a,
                          std::int64_t n);
// y[t] += a*x[p]: the same pairing reversed.
void segment_axpy_gather(double* y, const double* x, const int* off, const int* list, double a,
                         std::int64_t n);

} // namespace molvane
