// Truncated multivariate Taylor polynomials for the functional kernels.
//
// A `taylor<N, K>` holds the Taylor coefficients of a function of N variables
// around a point, up to total degree K. Arithmetic on them is the arithmetic
// of the functions they expand, truncated at degree K, so a kernel written once
// as a plain formula yields its value and all partial derivatives up to order K
// exactly (to rounding), with no hand-written derivative code. The kernels
// instantiate K = 0 .. 3 and pick the instance by the requested derivative
// order; K = 0 compiles to plain scalar code.
//
// Coefficients are stored in graded order (degree 0, then the N linear terms
// in variable order, then degree 2, ...). Products run over a table of index
// triples built at compile time and are fully unrolled.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

namespace molvane::xc_taylor {

constexpr int binomial(int n, int k) {
  long long r = 1;
  for (int i = 1; i <= k; ++i) r = r * (n - k + i) / i;
  return static_cast<int>(r);
}

constexpr double factorial(int n) {
  double r = 1.0;
  for (int i = 2; i <= n; ++i) r *= i;
  return r;
}

// Monomial bookkeeping for N variables up to degree K.
template <int N, int K> struct shape {
  static_assert(N >= 1 && K >= 0);
  static constexpr int size = binomial(N + K, K);
  using exponent = std::array<int, N>;

  static constexpr int degree(const exponent& e) {
    int d = 0;
    for (int v : e) d += v;
    return d;
  }

  // Graded order; within a degree, reverse lexicographic so that the linear
  // term of variable i sits at index 1 + i.
  static constexpr std::array<exponent, size> make_exponents() {
    std::array<exponent, size> out{};
    int n = 0;
    for (int d = 0; d <= K; ++d) {
      // Odometer over [0, d]^N, keeping tuples of total degree d.
      exponent e{};
      int total = 1;
      for (int i = 0; i < N; ++i) total *= d + 1;
      std::array<exponent, size> level{};
      int m = 0;
      for (int t = 0; t < total; ++t) {
        int x = t;
        for (int i = 0; i < N; ++i) {
          e[i] = x % (d + 1);
          x /= d + 1;
        }
        if (degree(e) == d) level[m++] = e;
      }
      // Reverse lexicographic: larger exponent of an earlier variable first.
      for (int a = 0; a < m; ++a)
        for (int b = a + 1; b < m; ++b) {
          bool later = false;
          for (int i = 0; i < N; ++i)
            if (level[a][i] != level[b][i]) {
              later = level[a][i] < level[b][i];
              break;
            }
          if (later) std::swap(level[a], level[b]);
        }
      for (int a = 0; a < m; ++a) out[n++] = level[a];
    }
    return out;
  }
  static constexpr std::array<exponent, size> exponents = make_exponents();

  static constexpr int index_of(const exponent& e) {
    for (int m = 0; m < size; ++m)
      if (exponents[m] == e) return m;
    return -1;
  }

  struct term {
    int a, b, c; // coefficient c of a product receives x[a] * y[b]
  };
  static constexpr int count_terms() {
    int n = 0;
    for (int a = 0; a < size; ++a)
      for (int b = 0; b < size; ++b)
        if (degree(exponents[a]) + degree(exponents[b]) <= K) ++n;
    return n;
  }
  static constexpr int term_count = count_terms();
  static constexpr std::array<term, term_count> make_terms() {
    std::array<term, term_count> t{};
    int n = 0;
    for (int a = 0; a < size; ++a)
      for (int b = 0; b < size; ++b)
        if (degree(exponents[a]) + degree(exponents[b]) <= K) {
          exponent e{};
          for (int i = 0; i < N; ++i) e[i] = exponents[a][i] + exponents[b][i];
          t[n++] = term{a, b, index_of(e)};
        }
    return t;
  }
  static constexpr std::array<term, term_count> terms = make_terms();

  // Position and factorial weight of the partial derivative over the listed
  // variables (a variable may repeat).
  struct partial {
    int index;
    double weight;
  };
  template <int... V> static constexpr partial partial_of() {
    exponent e{};
    ((++e[V]), ...);
    double w = 1.0;
    for (int v : e) w *= factorial(v);
    return partial{index_of(e), w};
  }
};

template <int N, int K> struct taylor {
  using shape_type = shape<N, K>;
  static constexpr int size = shape_type::size;
  std::array<double, size> c{};

  static constexpr taylor constant(double v) {
    taylor r;
    r.c[0] = v;
    return r;
  }
  // The independent variable i with value v.
  static constexpr taylor variable(int i, double v) {
    taylor r;
    r.c[0] = v;
    if constexpr (K >= 1) r.c[1 + i] = 1.0;
    return r;
  }

  constexpr double value() const { return c[0]; }

  // Partial derivative over the listed variables, e.g. d<0, 0, 1>() is the
  // third derivative twice by variable 0 and once by variable 1.
  template <int... V> constexpr double d() const {
    static_assert(sizeof...(V) <= K, "derivative above the expansion order");
    constexpr auto p = shape_type::template partial_of<V...>();
    return c[p.index] * p.weight;
  }

  constexpr taylor& operator+=(const taylor& y) {
    for (int m = 0; m < size; ++m) c[m] += y.c[m];
    return *this;
  }
  constexpr taylor& operator-=(const taylor& y) {
    for (int m = 0; m < size; ++m) c[m] -= y.c[m];
    return *this;
  }
  constexpr taylor& operator*=(double s) {
    for (int m = 0; m < size; ++m) c[m] *= s;
    return *this;
  }
  constexpr taylor& operator+=(double s) {
    c[0] += s;
    return *this;
  }
};

template <int N, int K> constexpr taylor<N, K> operator+(taylor<N, K> x, const taylor<N, K>& y) {
  return x += y;
}
template <int N, int K> constexpr taylor<N, K> operator-(taylor<N, K> x, const taylor<N, K>& y) {
  return x -= y;
}
template <int N, int K> constexpr taylor<N, K> operator-(taylor<N, K> x) {
  for (auto& v : x.c) v = -v;
  return x;
}
template <int N, int K> constexpr taylor<N, K> operator+(taylor<N, K> x, double s) {
  return x += s;
}
template <int N, int K> constexpr taylor<N, K> operator+(double s, taylor<N, K> x) {
  return x += s;
}
template <int N, int K> constexpr taylor<N, K> operator-(taylor<N, K> x, double s) {
  return x += -s;
}
template <int N, int K> constexpr taylor<N, K> operator-(double s, const taylor<N, K>& x) {
  return -x + s;
}
template <int N, int K> constexpr taylor<N, K> operator*(taylor<N, K> x, double s) {
  return x *= s;
}
template <int N, int K> constexpr taylor<N, K> operator*(double s, taylor<N, K> x) {
  return x *= s;
}
template <int N, int K> constexpr taylor<N, K> operator/(taylor<N, K> x, double s) {
  return x *= 1.0 / s;
}

template <int N, int K>
[[gnu::always_inline]] constexpr taylor<N, K> operator*(const taylor<N, K>& x,
                                                        const taylor<N, K>& y) {
  using S = shape<N, K>;
  taylor<N, K> r;
  [&]<std::size_t... I>(std::index_sequence<I...>) [[gnu::always_inline]] {
    ((r.c[S::terms[I].c] += x.c[S::terms[I].a] * y.c[S::terms[I].b]), ...);
  }
  (std::make_index_sequence<S::term_count>{});
  return r;
}

// The same polynomial seen as a function of M > N variables, the first N of
// which are its own.
template <int M, int N, int K> constexpr taylor<M, K> lift(const taylor<N, K>& x) {
  static_assert(M > N);
  constexpr auto index = [] {
    std::array<int, shape<N, K>::size> out{};
    for (int m = 0; m < shape<N, K>::size; ++m) {
      typename shape<M, K>::exponent e{};
      for (int i = 0; i < N; ++i) e[i] = shape<N, K>::exponents[m][i];
      out[m] = shape<M, K>::index_of(e);
    }
    return out;
  }();
  taylor<M, K> r;
  for (int m = 0; m < shape<N, K>::size; ++m) r.c[index[m]] = x.c[m];
  return r;
}

// f(x) for a function whose derivatives f, f', ..., f^(K) at x.value() are
// given in `f`: the truncated Taylor series in h = x - x.value().
template <int N, int K>
constexpr taylor<N, K> compose(const taylor<N, K>& x, const std::array<double, K + 1>& f) {
  if constexpr (K == 0) {
    return taylor<N, K>::constant(f[0]);
  } else {
    constexpr double inverse_factorial[4] = {1.0, 1.0, 0.5, 1.0 / 6.0};
    static_assert(K <= 3);
    taylor<N, K> h = x;
    h.c[0] = 0.0;
    taylor<N, K> r = h * (f[K] * inverse_factorial[K]);
    if constexpr (K >= 3) r = (r + f[2] * inverse_factorial[2]) * h;
    if constexpr (K >= 2) r = (r + f[1]) * h;
    return r + f[0];
  }
}

// Derivative tables of the elementary functions, up to order K.

// x^p with its value xp = x^p already known (x > 0).
template <int K>
constexpr std::array<double, K + 1> power_derivatives(double x, double p, double xp) {
  std::array<double, K + 1> f{};
  f[0] = xp;
  if constexpr (K >= 1) {
    const double r = 1.0 / x;
    for (int n = 1; n <= K; ++n) f[n] = f[n - 1] * (p - n + 1) * r;
  }
  return f;
}

// 1/x.
template <int K> constexpr std::array<double, K + 1> reciprocal_derivatives(double x) {
  std::array<double, K + 1> f{};
  const double r = 1.0 / x;
  f[0] = r;
  for (int n = 1; n <= K; ++n) f[n] = -n * f[n - 1] * r;
  return f;
}

// ln x (x > 0).
template <int K> std::array<double, K + 1> log_derivatives(double x, double value) {
  std::array<double, K + 1> f{};
  f[0] = value;
  if constexpr (K >= 1) {
    const double r = 1.0 / x;
    f[1] = r;
    for (int n = 2; n <= K; ++n) f[n] = -(n - 1) * f[n - 1] * r;
  }
  return f;
}

template <int N, int K> taylor<N, K> pow(const taylor<N, K>& x, double p, double xp) {
  return compose(x, power_derivatives<K>(x.value(), p, xp));
}
template <int N, int K> taylor<N, K> pow(const taylor<N, K>& x, double p) {
  return pow(x, p, std::pow(x.value(), p));
}
template <int N, int K> taylor<N, K> sqrt(const taylor<N, K>& x) {
  return pow(x, 0.5, std::sqrt(x.value()));
}
template <int N, int K> taylor<N, K> reciprocal(const taylor<N, K>& x) {
  return compose(x, reciprocal_derivatives<K>(x.value()));
}
template <int N, int K> taylor<N, K> operator/(const taylor<N, K>& x, const taylor<N, K>& y) {
  return x * reciprocal(y);
}
template <int N, int K> taylor<N, K> operator/(double s, const taylor<N, K>& y) {
  return s * reciprocal(y);
}
template <int N, int K> taylor<N, K> log(const taylor<N, K>& x) {
  return compose(x, log_derivatives<K>(x.value(), std::log(x.value())));
}
// ln(1 + x), accurate for small x.
template <int N, int K> taylor<N, K> log1p(const taylor<N, K>& x) {
  return compose(x, log_derivatives<K>(1.0 + x.value(), std::log1p(x.value())));
}
template <int N, int K> taylor<N, K> exp(const taylor<N, K>& x) {
  std::array<double, K + 1> f;
  f.fill(std::exp(x.value()));
  return compose(x, f);
}
// e^x - 1, accurate for small x.
template <int N, int K> taylor<N, K> expm1(const taylor<N, K>& x) {
  std::array<double, K + 1> f;
  f.fill(std::exp(x.value()));
  f[0] = std::expm1(x.value());
  return compose(x, f);
}
template <int N, int K> taylor<N, K> atan(const taylor<N, K>& x) {
  const double v = x.value();
  const double q = 1.0 / (1.0 + v * v);
  std::array<double, K + 1> f{};
  f[0] = std::atan(v);
  if constexpr (K >= 1) f[1] = q;
  if constexpr (K >= 2) f[2] = -2.0 * v * q * q;
  if constexpr (K >= 3) f[3] = (6.0 * v * v - 2.0) * q * q * q;
  return compose(x, f);
}

} // namespace molvane::xc_taylor
