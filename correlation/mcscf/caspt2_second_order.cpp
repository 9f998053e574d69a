// The second-order effective Hamiltonian of caspt2.h, class by class.
//
// Every class runs over the active occupations L of its external determinants (the rows of an
// occupation table with one or two electrons removed or added) and, for each L, over the CI
// determinants J (dealt by J mod nodes). Both are written as sorted alpha and beta lists; an
// external orbital is a marker, No for the first and No + 1 for a second, sorting after every
// active orbital: a marker in L stands for a virtual particle, a marker in J for an inactive
// hole. orbital_list_phase compares J (first) with L per spin; the pairs (L, J) whose differences
// the class keeps add p c_J (p the product of the two phases) to amplitude arrays indexed by the
// differing active orbitals. The arrays are then contracted with the Fock matrix and the
// integral rows (p q|r j) into the couplings x_D(m) of every combination of external orbitals,
// and x(m) x(l) / Delta(l) is summed into the class matrix.
// The occupations L (and the CI determinants I of class o -> v) are dealt over the nodes by
// their row index; every node holds the CI vectors and every integral row, so a node works
// without messages until its class matrix is summed.
#include "chem/print.h"
#include "chem/records.h"
#include "chem/theory.h"
#include "correlation/detci/orbital_lists.h"
#include "correlation/mcscf/caspt2.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// Sorted lists of one occupation table (parities dropped).
struct sorted_table {
  int na = 0, nb = 0;
  i64 count = 0;
  std::vector<int> alpha, beta; // count na, count nb
};

sorted_table sort_table(const ci_occupation_rows& t, std::vector<int>* parity) {
  sorted_table s;
  s.na = t.na, s.nb = t.nb, s.count = t.count;
  s.alpha.resize(static_cast<std::size_t>(t.count * t.na));
  s.beta.resize(static_cast<std::size_t>(t.count * t.nb));
  if (parity) parity->assign(static_cast<std::size_t>(t.count), 1);
  const int w = t.na + t.nb;
  for (i64 r = 0; r < t.count; ++r) {
    std::vector<int> row(t.lists.begin() + r * w, t.lists.begin() + (r + 1) * w);
    const int sign = orbital_list_sort_parity(row.data(), row.data() + t.na, t.na, t.nb);
    if (parity) (*parity)[static_cast<std::size_t>(r)] = sign;
    std::copy(row.begin(), row.begin() + t.na, s.alpha.begin() + r * t.na);
    std::copy(row.begin() + t.na, row.end(), s.beta.begin() + r * t.nb);
  }
  return s;
}

// The outcome of comparing the extended lists of J and L in one spin.
struct spin_difference {
  int count = 0, phase = 1;
  int j_only[4] = {}, l_only[4] = {};
};

struct context {
  const caspt2_blocks& b;
  std::span<const double> eps, delta;
  int nd, no, nv, na, nb, ns;
  sorted_table ci;
  vec c;                        // NT x ns, state fastest, in the phase of the sorted lists
  vec e0;                       // E0(m)
  mutable std::string intruder; // the first intruder determinant met, empty if none
  bool trace = false;           // print=pairs: node 0 lists every kept determinant pair

  int K(int k) const { return k; }
  int T(int t) const { return nd + t; }
  int A(int a) const { return nd + no + a; }
  double f(int p, int q) const { return b.fc[static_cast<std::size_t>(q) * b.m + p]; }
  // Zeroth-order energy of the active lists (real orbitals only).
  double e_active(const int* alpha, int la, const int* beta, int lb) const {
    double e = 0;
    for (int k = 0; k < la; ++k)
      if (alpha[k] < no) e += eps[T(alpha[k])] + delta[alpha[k]];
    for (int k = 0; k < lb; ++k)
      if (beta[k] < no) e += eps[T(beta[k])] - delta[beta[k]];
    return e;
  }
};

// The allreduce of a work array.
void sum_everywhere(vec& v) {
  if (v.empty()) return;
  mp_sum(v.data(), static_cast<i64>(v.size()));
  mp_bcast(v.data(), static_cast<i64>(v.size()));
}

std::string orbital_names(std::initializer_list<std::pair<const char*, int>> list) {
  std::string s;
  for (const auto& [name, index] : list)
    s += (s.empty() ? "" : ", ") + std::string(name) + "=" + std::to_string(index + 1);
  return s;
}

// The quotient of one external determinant; a zero denominator or a non-finite quotient (an
// intruder determinant) gives 0 and is remembered with the names of its external orbitals.
template <class Names>
double quotient(const context& x, double value, double denominator, const char* label,
                Names&& names) {
  const double y = value / denominator;
  if (denominator != 0 && std::isfinite(y)) return y;
  if (x.intruder.empty())
    x.intruder = "\n CASPT2: the external determinant of class" + std::string(label) + " with " +
                 names() +
                 " has a zero zeroth-order energy difference (an intruder state): choose another "
                 "active space\n";
  return 0;
}

// Collective, after each class: stops the run with the first intruder any node met.
void stop_on_intruder(const context& x) {
  int owner = x.intruder.empty() ? 0 : mp_node() + 1;
  mp(&owner, 1, mp_int, 0, '>');
  mp_bcast(&owner, 1);
  if (owner == 0) return;
  std::vector<char> text(512, '\0');
  if (mp_node() == owner - 1) x.intruder.copy(text.data(), text.size() - 1);
  mp_bcast(text.data(), static_cast<i64>(text.size()), owner - 1);
  mp_fatal_collective(std::string(text.data()));
}

// Occupied orbitals, 1-based, without separators.
std::string list_text(const int* v, std::size_t n) {
  std::string s;
  for (std::size_t k = 0; k < n; ++k) s += std::to_string(v[k] + 1);
  return s;
}

// The lists of a CI determinant J in a pair line (markers included).
struct pair_trace {
  const int* a;
  int na;
  const int* b;
  int nb;
};

// Node 0: "       |", J's alpha list, "|", its beta list, then the class's format.
void print_pair(const pair_trace* t, const char* format, ...) __attribute__((format(printf, 2, 3)));
void print_pair(const pair_trace* t, const char* format, ...) {
  std::printf("       |%s|%s", list_text(t->a, static_cast<std::size_t>(t->na)).c_str(),
              list_text(t->b, static_cast<std::size_t>(t->nb)).c_str());
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

// Runs `keep` for every CI determinant J against the external occupation L (lists
// already extended by L's markers); J's lists are extended by ja and jb markers.
template <class Keep>
void compare_with_ci(const context& x, const std::vector<int>& la, const std::vector<int>& lb,
                     int ja, int jb, Keep&& keep, bool trace = false) {
  const int na = x.na + ja, nb = x.nb + jb;
  std::vector<int> a(static_cast<std::size_t>(na)), b(static_cast<std::size_t>(nb));
  const std::size_t room = static_cast<std::size_t>(std::max(na, nb) + 1);
  std::vector<int> j_only(room), l_only(room);
  for (i64 j = 0; j < x.ci.count; ++j) {
    std::copy_n(x.ci.alpha.begin() + j * x.na, x.na, a.begin());
    std::copy_n(x.ci.beta.begin() + j * x.nb, x.nb, b.begin());
    for (int k = 0; k < ja; ++k) a[x.na + k] = x.no + k;
    for (int k = 0; k < jb; ++k) b[x.nb + k] = x.no + k;
    spin_difference da, db;
    const orbital_list_difference ra =
        orbital_list_phase(a.data(), la.data(), j_only.data(), l_only.data(), na);
    if (ra.count > 2) continue;
    std::copy_n(j_only.begin(), ra.count, da.j_only);
    std::copy_n(l_only.begin(), ra.count, da.l_only);
    const orbital_list_difference rb =
        orbital_list_phase(b.data(), lb.data(), j_only.data(), l_only.data(), nb);
    if (ra.count + rb.count > 2) continue;
    std::copy_n(j_only.begin(), rb.count, db.j_only);
    std::copy_n(l_only.begin(), rb.count, db.l_only);
    da.count = ra.count, da.phase = ra.phase, db.count = rb.count, db.phase = rb.phase;
    const pair_trace lists{a.data(), na, b.data(), nb};
    keep(j, da, db, ra.phase * rb.phase, trace ? &lists : nullptr);
  }
}

// The lists of row r of a table, extended by markers: the first `spin` list gets ma markers,
// the other mb.
void external_lists(const sorted_table& t, i64 r, int ma, int mb, int no, std::vector<int>& la,
                    std::vector<int>& lb) {
  la.assign(t.alpha.begin() + r * t.na, t.alpha.begin() + (r + 1) * t.na);
  lb.assign(t.beta.begin() + r * t.nb, t.beta.begin() + (r + 1) * t.nb);
  for (int k = 0; k < ma; ++k) la.push_back(no + k);
  for (int k = 0; k < mb; ++k) lb.push_back(no + k);
}

// Adds p c_J over the states into v at `at`.
void add_state_vector(vec& v, i64 at, const context& x, i64 j, int p) {
  for (int m = 0; m < x.ns; ++m) v[at * x.ns + m] += p * x.c[j * x.ns + m];
}

// matrix(m, l) += x(m) y(l) for m >= l.
void add_outer(vec& matrix, const double* xv, const double* yv, int ns) {
  for (int m = 0; m < ns; ++m)
    for (int l = 0; l <= m; ++l) matrix[packed_slot(m, l)] += xv[m] * yv[l];
}

void print_title(const char* title) {
  if (!mp_master()) return;
  std::printf("%s\n", title);
  std::fflush(stdout);
}

void print_class(const char* label, const vec& matrix, int ns) {
  if (!mp_master()) return;
  std::printf("%s\n", label);
  print_matrix(matrix.data(), ns, 0);
  std::fflush(stdout);
}

// Visits every CI determinant J one orbital away from determinant i:
// visit(j, spin, s, t, p) with s the orbital of J, t that of I and p = <I|a+_t a_s|J>.
template <class Visit> void single_differences(const context& x, i64 i, Visit&& visit) {
  const int* ia = x.ci.alpha.data() + i * x.na;
  const int* ib = x.ci.beta.data() + i * x.nb;
  const std::size_t room = static_cast<std::size_t>(std::max(x.na, x.nb) + 1);
  std::vector<int> j_only(room), i_only(room);
  for (i64 j = 0; j < x.ci.count; ++j) {
    const int* ja = x.ci.alpha.data() + j * x.na;
    const int* jb = x.ci.beta.data() + j * x.nb;
    const orbital_list_difference ra =
        orbital_list_phase(ja, ia, j_only.data(), i_only.data(), x.na);
    if (ra.count > 1) continue;
    const int s_alpha = j_only[0], t_alpha = i_only[0];
    const orbital_list_difference rb =
        orbital_list_phase(jb, ib, j_only.data(), i_only.data(), x.nb);
    if (ra.count + rb.count != 1) continue;
    const int p = ra.phase * rb.phase;
    if (ra.count == 1)
      visit(j, 0, s_alpha, t_alpha, p);
    else
      visit(j, 1, j_only[0], i_only[0], p);
  }
}

// Class o -> v: a_k sigma -> a sigma over every CI determinant I; denominators eps_k - eps_a.
vec class_o_to_v(const context& x) {
  const int no = x.no, nd = x.nd, nv = x.nv, ns = x.ns;
  vec matrix(static_cast<std::size_t>(packed_size(ns)));
  if (nd == 0 || nv == 0) return matrix;
  const i64 dsize = i64{no} * no * ns, xsize = i64{nd} * nv * ns;
  vec d[2], xs[2];
  // The trace, on node 0 in the order of the determinants: I with its coefficients, then every
  // J one orbital away with s (J's orbital), t (I's) and the phase.
  for (i64 i = 0; x.trace && mp_master() && i < x.ci.count; ++i) {
    std::printf(" %4d: |%s|%s|", static_cast<int>(i),
                list_text(x.ci.alpha.data() + i * x.na, x.na).c_str(),
                list_text(x.ci.beta.data() + i * x.nb, x.nb).c_str());
    // A coefficient that rounds to zero prints unsigned, whatever the noise of the solver.
    for (int m = 0; m < ns; ++m) std::printf("%10.5lf", print_zero_unsigned(x.c[i * ns + m], 5));
    std::printf("\n");
    single_differences(x, i, [&](i64 j, int, int s, int t, int p) {
      const pair_trace lists{x.ci.alpha.data() + j * x.na, x.na, x.ci.beta.data() + j * x.nb, x.nb};
      print_pair(&lists, "| s=%d,t=%d,p=%4.1lf\n", s + 1, t + 1, static_cast<double>(p));
    });
  }
  for (i64 i = mp_node(); i < x.ci.count; i += mp_nodes()) {
    const int* ia = x.ci.alpha.data() + i * x.na;
    const int* ib = x.ci.beta.data() + i * x.nb;
    for (auto& v : d) v.assign(static_cast<std::size_t>(dsize), 0.0);
    // D^sigma[t][s] = sum_J <I|a+_t a_s|J> c_J: the diagonal from I itself ...
    for (int k = 0; k < x.na; ++k) add_state_vector(d[0], i64{ia[k]} * no + ia[k], x, i, 1);
    for (int k = 0; k < x.nb; ++k) add_state_vector(d[1], i64{ib[k]} * no + ib[k], x, i, 1);
    // ... and the determinants J one orbital away.
    single_differences(x, i, [&](i64 j, int spin, int s, int t, int p) {
      add_state_vector(d[spin], i64{t} * no + s, x, j, p);
    });
    for (auto& v : xs) v.assign(static_cast<std::size_t>(xsize), 0.0);
    // X^sigma[k][a] = c_I f(a, k) + the two-electron terms.
    for (int k = 0; k < nd; ++k)
      for (int a = 0; a < nv; ++a) {
        const double f = x.f(x.A(a), x.K(k));
        for (int s = 0; s < 2; ++s)
          for (int m = 0; m < ns; ++m) xs[s][(i64{k} * nv + a) * ns + m] = f * x.c[i * ns + m];
      }
    for (std::size_t u = 0; u < x.b.rows.size(); ++u) {
      const int j = x.b.rows[u];
      for (int t = 0; t < no; ++t)
        for (int k = 0; k < nd; ++k)
          for (int a = 0; a < nv; ++a) {
            // <D|H|J> for J one orbital s -> t (of I) away: (a k|t s) over both spins less
            // the same-spin exchange (a s|t k). With the row j as s: Coulomb (a k|t j) with
            // D[t][j]; with the row j as I's orbital: exchange -(a t|k j) with D[j][t]
            // (the exchange with D[t][j] would pair the wrong orbitals).
            const double q1 = x.b.v(static_cast<int>(u), x.A(a), x.K(k), x.T(t));
            const double q2 = x.b.v(static_cast<int>(u), x.A(a), x.T(t), x.K(k));
            const i64 tj = (i64{t} * no + j) * ns, jt = (i64{j} * no + t) * ns;
            const i64 at = (i64{k} * nv + a) * ns;
            for (int m = 0; m < ns; ++m) {
              const double coulomb = (d[0][tj + m] + d[1][tj + m]) * q1;
              xs[0][at + m] += coulomb - d[0][jt + m] * q2;
              xs[1][at + m] += coulomb - d[1][jt + m] * q2;
            }
          }
    }
    std::vector<double> y(static_cast<std::size_t>(ns));
    for (int k = 0; k < nd; ++k)
      for (int a = 0; a < nv; ++a) {
        const double denominator = x.eps[x.K(k)] - x.eps[x.A(a)];
        for (int s = 0; s < 2; ++s) {
          const double* xv = xs[s].data() + (i64{k} * nv + a) * ns;
          for (int l = 0; l < ns; ++l)
            y[l] = quotient(x, xv[l], denominator, "  o ->  v", [&] {
              return orbital_names({{"k", k}, {"a", a}});
            });
          add_outer(matrix, xv, y.data(), ns);
        }
      }
  }
  return matrix;
}

// One sub-case of a class over the rows of table t: L extended by (lma, lmb) markers, J by
// (jma, jmb); `keep` adds the pairs into the amplitude arrays, `complete` finishes them (the
// same on every node), `couple` turns them into the class matrix's terms.
template <class Keep, class Complete, class Couple>
void subcase(const context& x, const sorted_table& t, int lma, int lmb, int jma, int jmb,
             std::initializer_list<vec*> arrays, Keep&& keep, Complete&& complete,
             Couple&& couple) {
  std::vector<int> la, lb;
  // The trace, on node 0 in the order of the rows, before the rows are dealt.
  for (i64 r = 0; x.trace && mp_master() && r < t.count; ++r) {
    external_lists(t, r, lma, lmb, x.no, la, lb);
    std::printf(" %4d: |%s|%s|\n", static_cast<int>(r), list_text(la.data(), la.size()).c_str(),
                list_text(lb.data(), lb.size()).c_str());
    compare_with_ci(x, la, lb, jma, jmb, keep, true);
  }
  for (i64 r = mp_node(); r < t.count; r += mp_nodes()) {
    external_lists(t, r, lma, lmb, x.no, la, lb);
    for (vec* v : arrays) std::fill(v->begin(), v->end(), 0.0);
    compare_with_ci(x, la, lb, jma, jmb, keep);
    complete(la, lb);
    const double e_l =
        x.e_active(la.data(), static_cast<int>(la.size()), lb.data(), static_cast<int>(lb.size()));
    couple(e_l);
  }
}

void no_completion(const std::vector<int>&, const std::vector<int>&) {}

struct arrays {
  vec e1, es, eo, e2;
  arrays(int no, int ns)
      : e1(static_cast<std::size_t>(no) * ns), es(static_cast<std::size_t>(no) * no * no * ns),
        eo(es.size()), e2(static_cast<std::size_t>(no) * no * ns) {}
};

// Adds x(m) y(l) for every combination, y(l) from `quotients`.
template <class Quotients>
void close_combinations(vec& xv, i64 combinations, vec& matrix, int ns, Quotients&& quotients) {
  if (combinations == 0) return;
  std::vector<double> y(static_cast<std::size_t>(ns));
  for (i64 c = 0; c < combinations; ++c) {
    for (int l = 0; l < ns; ++l) y[l] = quotients(c, l);
    add_outer(matrix, xv.data() + c * ns, y.data(), ns);
  }
}

// Class f -> v (one active electron to virtual e; marker on L) and, with `holes`, o -> f (one
// inactive electron e into the active space; marker on J), over the tables of one electron
// removed (added) in each spin. The amplitudes: Es[t][s1][s2] same-spin pairs, Eo[t][u][s] one
// difference in each spin, E1[s] single differences (completed into Es and Eo by the orbitals
// L shares with J); x[e] = sum_t E1[t] f(e, t) + sum Es[t][s1][s2] ((e s2|s1 t) - (e s1|s2 t))
// + sum Eo[t][u][s] (e s|u t).
vec class_one(const context& x, const sorted_table tables[2], bool holes) {
  const int no = x.no, ns = x.ns, ne = holes ? x.nd : x.nv;
  const double sign = holes ? 1.0 : -1.0;
  const auto E = [&](int e) { return holes ? x.K(e) : x.A(e); };
  vec matrix(static_cast<std::size_t>(packed_size(ns))), xv;
  arrays w(no, ns);
  const char* titles[2][2] = {{"VFFF(a):", "VFFF(b):"}, {"OFFF(a):", "OFFF(b):"}};
  for (int swap = 0; swap < 2; ++swap) {
    print_title(titles[holes][swap]);
    if (ne == 0) continue;
    const auto keep = [&](i64 j, const spin_difference& da, const spin_difference& db, int p,
                          const pair_trace* t) {
      const spin_difference& s = swap ? db : da;
      const spin_difference& o = swap ? da : db;
      // The side of the lone active orbital and the side of the pair (or of the single one).
      const int* s_one = holes ? s.j_only : s.l_only;
      const int* s_pair = holes ? s.l_only : s.j_only;
      const int* o_one = holes ? o.j_only : o.l_only;
      const int* o_pair = holes ? o.l_only : o.j_only;
      // The pair line's flag: 1 for the same-spin pair in (a), the opposite-spin one in (b).
      const char* format = "|  s=%d,t=%d,u=%d, s=%2d p=%2d\n";
      if (s.count == 2 && o.count == 0) {
        if (t)
          print_pair(t, format, s_pair[1] + 1, s_one[0] + 1, s_pair[0] + 1, swap ? -1 : 1, p);
        else
          add_state_vector(w.es, (i64{s_one[0]} * no + s_pair[0]) * no + s_pair[1], x, j, p);
      } else if (s.count == 1 && o.count == 1) {
        if (t)
          print_pair(t, format, s_pair[0] + 1, o_one[0] + 1, o_pair[0] + 1, swap ? 1 : -1, p);
        else
          add_state_vector(w.eo, (i64{o_one[0]} * no + o_pair[0]) * no + s_pair[0], x, j, p);
      } else if (s.count == 1 && o.count == 0) {
        if (t)
          print_pair(t, format, s_pair[0] + 1, 0, 0, -1, p);
        else
          add_state_vector(w.e1, s_pair[0], x, j, p);
      }
    };
    const auto complete = [&](const std::vector<int>& la, const std::vector<int>& lb) {
      const std::vector<int>& same = swap ? lb : la;
      const std::vector<int>& other = swap ? la : lb;
      for (int q : same)
        if (q < no)
          for (int s = 0; s < no; ++s)
            for (int m = 0; m < ns; ++m)
              w.es[((i64{q} * no + q) * no + s) * ns + m] += w.e1[i64{s} * ns + m];
      for (int q : other)
        for (int s = 0; s < no; ++s)
          for (int m = 0; m < ns; ++m)
            w.eo[((i64{q} * no + q) * no + s) * ns + m] += w.e1[i64{s} * ns + m];
    };
    const auto couple = [&](double e_l) {
      xv.assign(static_cast<std::size_t>(ne) * ns, 0.0);
      for (int e = 0; e < ne; ++e)
        for (int t = 0; t < no; ++t)
          for (int m = 0; m < ns; ++m)
            xv[i64{e} * ns + m] += w.e1[i64{t} * ns + m] * x.f(E(e), x.T(t));
      for (std::size_t u = 0; u < x.b.rows.size(); ++u) {
        const int t = x.b.rows[u], iu = static_cast<int>(u);
        for (int e = 0; e < ne; ++e)
          for (int s1 = 0; s1 < no; ++s1)
            for (int s2 = 0; s2 < no; ++s2) {
              // Eo[t][u'][s] (e s|u' t) with u' = s1, s = s2.
              const double vo = x.b.v(iu, E(e), x.T(s2), x.T(s1));
              const double vs = vo - x.b.v(iu, E(e), x.T(s1), x.T(s2));
              const i64 at = ((i64{t} * no + s1) * no + s2) * ns;
              for (int m = 0; m < ns; ++m)
                xv[i64{e} * ns + m] += w.es[at + m] * vs + w.eo[at + m] * vo;
            }
      }
      close_combinations(xv, ne, matrix, ns, [&](i64 e, int l) {
        const int external = static_cast<int>(e);
        return quotient(x, xv[e * ns + l], x.e0[l] - e_l + sign * x.eps[E(external)],
                        holes ? "  o ->  f" : "  f ->  v", [&] {
                          return orbital_names({{holes ? "k" : "a", external}});
                        });
      });
    };
    const int ma = swap ? 0 : 1, mb = swap ? 1 : 0;
    subcase(x, tables[swap], holes ? 0 : ma, holes ? 0 : mb, holes ? ma : 0, holes ? mb : 0,
            {&w.e1, &w.es, &w.eo}, keep, complete, couple);
  }
  if (!holes) print_title("VFFF(OK):");
  stop_on_intruder(x);
  sum_everywhere(matrix);
  print_class(holes ? "H2fo:" : "H2vf:", matrix, ns);
  return matrix;
}

// Classes ff -> vv (two active electrons to virtual orbitals e1, e2; markers on L; J-only
// orbitals) and, with `holes`, oo -> ff (two inactive electrons e1, e2 into the active space;
// markers on J; L-only orbitals), over the tables aa, bb, ab. x[e2][e1] = sum E2[r][q]
// (e1 q|e2 r), antisymmetrised for aa and bb; the external energies enter Delta with the sign
// of a hole (+) or a particle (-).
vec class_pairs(const context& x, const sorted_table tables[3], bool holes) {
  const int no = x.no, ns = x.ns, ne = holes ? x.nd : x.nv;
  const double sign = holes ? 1.0 : -1.0;
  const auto E = [&](int e) { return holes ? x.K(e) : x.A(e); };
  vec matrix(static_cast<std::size_t>(packed_size(ns))), xv;
  arrays w(no, ns);
  const char* titles[2][4] = {{"VFVF(aa):", "VFVF(bb):", "VFVF(ab):", "VFVF(OK):"},
                              {"OFOF(aa):", "OFOF(bb):", "OFOF(ab):", "OFOF(OK):"}};
  for (int sub = 0; sub < 3; ++sub) {
    print_title(titles[holes][sub]);
    if (ne == 0) continue;
    const auto keep = [&](i64 j, const spin_difference& da, const spin_difference& db, int p,
                          const pair_trace* t) {
      const auto active = [&](const spin_difference& d) { return holes ? d.l_only : d.j_only; };
      if (sub < 2) {
        const spin_difference& s = sub == 1 ? db : da;
        const spin_difference& o = sub == 1 ? da : db;
        if (s.count != 2 || o.count != 0) return;
        if (t)
          print_pair(t, "|  s=%d,t=%d, p=%2d\n", active(s)[0] + 1, active(s)[1] + 1, p);
        else
          add_state_vector(w.e2, i64{active(s)[1]} * no + active(s)[0], x, j, p);
      } else if (da.count == 1 && db.count == 1) {
        if (t)
          print_pair(t, "|  s=%d,t=%d, p=%2d\n", active(da)[0] + 1, active(db)[0] + 1, p);
        else
          add_state_vector(w.e2, i64{active(db)[0]} * no + active(da)[0], x, j, p);
      }
    };
    const auto couple = [&](double e_l) {
      xv.assign(static_cast<std::size_t>(ne) * ne * ns, 0.0);
      for (std::size_t u = 0; u < x.b.rows.size(); ++u) {
        const int r = x.b.rows[u], iu = static_cast<int>(u);
        for (int e2 = 0; e2 < ne; ++e2)
          for (int e1 = 0; e1 < ne; ++e1)
            for (int q = 0; q < no; ++q) {
              const double v = x.b.v(iu, E(e1), x.T(q), E(e2));
              const i64 at = (i64{r} * no + q) * ns;
              for (int m = 0; m < ns; ++m) xv[(i64{e2} * ne + e1) * ns + m] += w.e2[at + m] * v;
            }
      }
      close_combinations(xv, i64{ne} * ne, matrix, ns, [&](i64 c, int l) {
        const int e2 = static_cast<int>(c / ne), e1 = static_cast<int>(c % ne);
        const double z =
            sub < 2 ? xv[c * ns + l] - xv[(i64{e1} * ne + e2) * ns + l] : xv[c * ns + l];
        return quotient(x, z, x.e0[l] - e_l + sign * (x.eps[E(e1)] + x.eps[E(e2)]),
                        holes ? " oo -> ff" : " ff -> vv", [&] {
                          return holes ? orbital_names({{"k", e2}, {"k'", e1}})
                                       : orbital_names({{"a", e1}, {"b", e2}});
                        });
      });
    };
    const int ma = sub == 1 ? 0 : (sub == 0 ? 2 : 1), mb = sub == 0 ? 0 : (sub == 1 ? 2 : 1);
    subcase(x, tables[sub], holes ? 0 : ma, holes ? 0 : mb, holes ? ma : 0, holes ? mb : 0, {&w.e2},
            keep, no_completion, couple);
  }
  print_title(titles[holes][3]);
  stop_on_intruder(x);
  sum_everywhere(matrix);
  print_class(holes ? "H2fofo:" : "H2vfvf:", matrix, ns);
  return matrix;
}

// Class of -> fv: an active electron of one spin to virtual a, an inactive electron k of the
// other spin into the active space (tables IaTb, IbTa).
vec class_of_to_fv(const context& x, const sorted_table tables[2]) {
  const int no = x.no, nd = x.nd, nv = x.nv, ns = x.ns;
  vec matrix(static_cast<std::size_t>(packed_size(ns))), xv;
  arrays w(no, ns);
  for (int swap = 0; swap < 2; ++swap) {
    if (nd == 0 || nv == 0) continue;
    const auto keep = [&](i64 j, const spin_difference& da, const spin_difference& db, int p,
                          const pair_trace* t) {
      if (da.count != 1 || db.count != 1) return;
      // s: the real orbital of J the particle left; u: the orbital the hole's electron took.
      const int s = swap ? db.j_only[0] : da.j_only[0];
      const int u = swap ? da.l_only[0] : db.l_only[0];
      if (t)
        print_pair(t, "|  s=%d,t=%d, p=%2d\n", s + 1, u + 1, p);
      else
        add_state_vector(w.e2, i64{u} * no + s, x, j, p);
    };
    const auto couple = [&](double e_l) {
      xv.assign(static_cast<std::size_t>(nd) * nv * ns, 0.0);
      for (std::size_t u = 0; u < x.b.rows.size(); ++u) {
        const int t = x.b.rows[u], iu = static_cast<int>(u);
        for (int k = 0; k < nd; ++k)
          for (int a = 0; a < nv; ++a)
            for (int s = 0; s < no; ++s) {
              const double v = x.b.v(iu, x.A(a), x.T(s), x.K(k));
              const i64 at = (i64{t} * no + s) * ns;
              for (int m = 0; m < ns; ++m) xv[(i64{k} * nv + a) * ns + m] += w.e2[at + m] * v;
            }
      }
      close_combinations(xv, i64{nd} * nv, matrix, ns, [&](i64 ka, int l) {
        const int k = static_cast<int>(ka / nv), a = static_cast<int>(ka % nv);
        return quotient(x, xv[ka * ns + l], x.e0[l] - e_l - x.eps[x.A(a)] + x.eps[x.K(k)],
                        " of -> fv", [&] {
                          return orbital_names({{"k", k}, {"a", a}});
                        });
      });
    };
    subcase(x, tables[swap], swap ? 0 : 1, swap ? 1 : 0, swap ? 1 : 0, swap ? 0 : 1, {&w.e2}, keep,
            no_completion, couple);
  }
  stop_on_intruder(x);
  sum_everywhere(matrix);
  print_class("H2vffo:", matrix, ns);
  return matrix;
}

// Classes of -> vv (an active electron and an inactive one f to the virtual orbitals e1, e2;
// marker on L; J-only orbital) and, with `holes`, oo -> fv (two inactive electrons e1, e2, one
// into the active space and one to the virtual orbital f; marker on J; L-only orbital), over
// the tables of one electron removed (added) in each spin. x[f][e2][e1] = sum E1[r] (e1 f|e2 r),
// both spins of the second external electron summed by 2 x[f][e2][e1] - x[f][e1][e2].
vec class_pair_and_one(const context& x, const sorted_table tables[2], bool holes) {
  const int no = x.no, ns = x.ns, ne = holes ? x.nd : x.nv, nf = holes ? x.nv : x.nd;
  const double sign = holes ? 1.0 : -1.0;
  const auto E = [&](int e) { return holes ? x.K(e) : x.A(e); };
  const auto F = [&](int f) { return holes ? x.A(f) : x.K(f); };
  vec matrix(static_cast<std::size_t>(packed_size(ns))), xv;
  arrays w(no, ns);
  const char* titles[2][2] = {{"VOVF(a):", "VOVF(b):"}, {"VOOF(a):", "VOOF(b):"}};
  for (int swap = 0; swap < 2; ++swap) {
    print_title(titles[holes][swap]);
    if (ne == 0 || nf == 0) continue;
    const auto keep = [&](i64 j, const spin_difference& da, const spin_difference& db, int p,
                          const pair_trace* t) {
      const spin_difference& s = swap ? db : da;
      const spin_difference& o = swap ? da : db;
      if (s.count != 1 || o.count != 0) return;
      const int q = holes ? s.l_only[0] : s.j_only[0];
      if (t)
        print_pair(t, "|  s=%d, p=%2d\n", q + 1, p);
      else
        add_state_vector(w.e1, q, x, j, p);
    };
    const auto couple = [&](double e_l) {
      xv.assign(static_cast<std::size_t>(nf) * ne * ne * ns, 0.0);
      for (std::size_t u = 0; u < x.b.rows.size(); ++u) {
        const int r = x.b.rows[u], iu = static_cast<int>(u);
        for (int f = 0; f < nf; ++f)
          for (int e2 = 0; e2 < ne; ++e2)
            for (int e1 = 0; e1 < ne; ++e1) {
              // (e1 f|e2 r), read with an inactive second index.
              const double v =
                  holes ? x.b.v(iu, F(f), E(e1), E(e2)) : x.b.v(iu, E(e1), F(f), E(e2));
              for (int m = 0; m < ns; ++m)
                xv[((i64{f} * ne + e2) * ne + e1) * ns + m] += w.e1[i64{r} * ns + m] * v;
            }
      }
      close_combinations(xv, i64{nf} * ne * ne, matrix, ns, [&](i64 c, int l) {
        const int f = static_cast<int>(c / (i64{ne} * ne));
        const int e2 = static_cast<int>(c / ne % ne), e1 = static_cast<int>(c % ne);
        const double z = 2 * xv[c * ns + l] - xv[((i64{f} * ne + e1) * ne + e2) * ns + l];
        return quotient(x, z, x.e0[l] - e_l + sign * (x.eps[E(e1)] + x.eps[E(e2)] - x.eps[F(f)]),
                        holes ? " oo -> fv" : " of -> vv", [&] {
                          return holes ? orbital_names({{"k", e1}, {"k'", e2}, {"a", f}})
                                       : orbital_names({{"k", f}, {"a", e1}, {"b", e2}});
                        });
      });
    };
    const int ma = swap ? 0 : 1, mb = swap ? 1 : 0;
    subcase(x, tables[swap], holes ? 0 : ma, holes ? 0 : mb, holes ? ma : 0, holes ? mb : 0,
            {&w.e1}, keep, no_completion, couple);
  }
  stop_on_intruder(x);
  sum_everywhere(matrix);
  print_class(holes ? "H2vofo:" : "H2vovf:", matrix, ns);
  return matrix;
}

} // namespace

caspt2_second_order_result
caspt2_second_order(const caspt2_blocks& blocks, std::span<const double> eps,
                    std::span<const double> delta, std::span<const double> vectors,
                    const ci_occupation_rows& ci, std::span<const double> e2arr,
                    const caspt2_space& s, int ns) {
  const int no = s.no, na = s.na, nb = s.nb;
  context x{blocks, eps, delta, s.nd, no, s.nv(), na, nb, ns, {}, {}, {}, {}};
  x.trace = option_test(rec::print.name, "PAIRS", true) > 0;
  std::vector<int> parity;
  x.ci = sort_table(ci, &parity);
  const i64 nt = ci.count;
  x.c.assign(static_cast<std::size_t>(nt * ns), 0.0);
  for (i64 i = 0; i < nt; ++i)
    for (int m = 0; m < ns; ++m) x.c[i * ns + m] = parity[i] * vectors[m * nt + i];
  x.e0.assign(static_cast<std::size_t>(ns), 0.0);
  for (i64 i = 0; i < nt; ++i) {
    const double e = x.e_active(x.ci.alpha.data() + i * na, na, x.ci.beta.data() + i * nb, nb);
    for (int m = 0; m < ns; ++m) x.e0[m] += x.c[i * ns + m] * x.c[i * ns + m] * e;
  }
  if (mp_master()) {
    std::printf("E0:\n");
    print_matrix(x.e0.data(), 1, -ns);
    std::fflush(stdout);
  }
  const auto table = [&](int da, int db) {
    return sort_table(ci_occupation_table(na + da, nb + db, no, -1), nullptr);
  };
  const sorted_table removed[2] = {table(-1, 0), table(0, -1)};
  const sorted_table added[2] = {table(1, 0), table(0, 1)};
  const sorted_table removed2[3] = {table(-2, 0), table(0, -2), table(-1, -1)};
  const sorted_table added2[3] = {table(2, 0), table(0, 2), table(1, 1)};
  const sorted_table mixed[2] = {table(-1, 1), table(1, -1)};

  caspt2_second_order_result r;
  r.e0 = x.e0;
  r.classes.push_back(class_o_to_v(x));
  stop_on_intruder(x);
  sum_everywhere(r.classes.back());
  vec f_v = class_one(x, removed, false), o_f = class_one(x, added, true);
  vec ff_vv = class_pairs(x, removed2, false), oo_ff = class_pairs(x, added2, true);
  vec of_fv = class_of_to_fv(x, mixed), of_vv = class_pair_and_one(x, removed, false);
  vec oo_fv = class_pair_and_one(x, added, true);
  for (vec* v : {&f_v, &o_f, &ff_vv, &of_vv, &oo_fv, &of_fv, &oo_ff})
    r.classes.push_back(std::move(*v));

  r.h2.assign(static_cast<std::size_t>(packed_size(ns)), 0.0);
  for (int m = 0; m < ns; ++m) r.h2[packed_slot(m, m)] = e2arr[m];
  for (const vec& c : r.classes)
    for (std::size_t k = 0; k < c.size(); ++k) r.h2[k] += c[k];
  const char* labels[] = {"  o ->  v :", "  f ->  v :", "  o ->  f :", " ff -> vv :",
                          " of -> vv :", " oo -> fv :", " of -> fv :", " oo -> ff :"};
  for (int k = 0; k < 8; ++k) print_class(labels[k], r.classes[static_cast<std::size_t>(k)], ns);
  print_class("H2:", r.h2, ns);
  return r;
}

} // namespace molvane
