/*
 * Turns parameter names into addresses inside the force-field record and differentiates one
 * molecule's fitted values by those parameters numerically. The addressed numbers are shifted in
 * place, so mm_evaluate sees each shift without further passing, and the saved values are put back
 * after each parameter. Both modes collect their results in a flat work vector, so one difference
 * formula serves energies, gradients and potentials alike. The record changes during a derivative
 * call and must not be used elsewhere meanwhile.
 */
#include "semiempirical/forcefield/mm_fit.h"

#include "semiempirical/forcefield/mm_energy.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

int type_index(const mmdata_record& data, const std::string& name) {
  for (int t = 0; t < data.ntypes; ++t)
    if (name == data.type_name[t]) return t;
  return -1;
}

// The slot of type i in the bond list of type j, or -1.
int slot(const mmdata_record& d, int i, int j) {
  return d.bond_slot[i + d.ntypes * j];
}

// The entry a name selects, or null.
mm_entry* select_entry(mmdata_record& d, const char* name) {
  // The tests run from left to right and stop at the first mismatch, so a name that is too short
  // is not read beyond its terminator.
  if (name[0] != 'A' && name[0] != 'B') return nullptr;
  if (name[1] < '0' || name[1] > '4' || name[2] != '(') return nullptr;
  int t[4], n = 0;
  const char* p = name + 3;
  for (;;) {
    const char* stop = p + std::strcspn(p, ",)");
    if (stop == p || *stop == 0) return nullptr; // empty name, or no closing ")"
    t[n] = type_index(d, std::string(p, stop));
    if (t[n++] < 0) return nullptr;
    if (*stop == ')') break;
    // A comma after the fourth type would start a fifth, so the name is refused before t can
    // overflow.
    if (n == 4) return nullptr;
    p = stop + 1;
  }
  const bool a = name[0] == 'A';
  if (n == 1) return &d.atom_entry[t[0]];
  // Only with two types does the letter choose between tables of different kinds; one or three
  // types give the same entry for A and B.
  if (n == 2 && !a) {
    const int k = mm_pair_index(t[0], t[1]);
    return k < mm_max_pairs ? &d.pair_entry[k] : nullptr;
  }
  if (n == 2) {
    const int s = slot(d, t[0], t[1]);
    if (s < 0) return nullptr;
    const int end = d.type_bonds[mm_slots * t[1] + s];
    return end < 0 ? nullptr : &d.bond_entry[end / 2];
  }
  if (n == 3) {
    const int s1 = slot(d, t[0], t[1]), s2 = slot(d, t[2], t[1]);
    if (s1 < 0 || s2 < 0) return nullptr;
    const int k = d.angle_index[(mm_slots * t[1] + s1) * mm_slots + s2];
    return k < 0 ? nullptr : &d.angle_entry[k];
  }
  // Four types: I-J-K-L.
  const int sjk = slot(d, t[1], t[2]);
  if (sjk < 0) return nullptr;
  const int end = d.type_bonds[mm_slots * t[2] + sjk];
  const int si = slot(d, t[0], t[1]);
  // In a chain the last type is bonded to the third, in an improper to the centre, which is the
  // second. The key below has to match the torsion loops of mm_energy.cpp.
  const int sl = a ? slot(d, t[3], t[2]) : slot(d, t[3], t[1]);
  if (end < 0 || si < 0 || sl < 0) return nullptr;
  const int k = (a ? d.torsion1_index : d.torsion2_index)[(mm_slots * end + sl) * mm_slots + si];
  if (k < 0) return nullptr;
  return a ? &d.torsion1_entry[k] : &d.torsion2_entry[k];
}

// Parameters that share the index p move together, which makes the derivative that of the whole
// group.
void move(std::span<double* const> refs, std::span<const int> u, int p, double step) {
  for (std::size_t k = 0; k < refs.size(); ++k)
    if (u[k] == p) *refs[k] += step;
}

std::vector<double> values_of(std::span<double* const> refs) {
  std::vector<double> v;
  for (double* r : refs) v.push_back(*r);
  return v;
}

// Puts the values back exactly: the nodes that evaluate different molecules must keep equal
// parameters, which x + h - 2h + h does not guarantee.
void restore(std::span<double* const> refs, const std::vector<double>& saved) {
  for (std::size_t k = 0; k < refs.size(); ++k) *refs[k] = saved[k];
}

// The ordinary work vector: energy, dipole (3), zeros (6), polarisability (9, zero), gradient,
// Hessian, potentials.
constexpr int head = 19;

// Fills the layout above in one call. With three atoms the gradient starts at 19, the Hessian of
// 45 numbers at 28 and the potentials at 73.
void ordinary(const mm_fit_molecule& m, const mmdata_record& d, const double* points, int P,
              double* w) {
  const i64 n3 = 3 * i64{m.atoms}, nh = n3 * (n3 + 1) / 2;
  std::fill(w, w + head + n3 + nh + P, 0.0);
  mm_evaluate(w, w + 1, w + head, w + head + n3, P > 0 ? w + head + n3 + nh : nullptr, points,
              m.xyz, m.type_names, m.connect, d, m.atoms, m.stride, P);
}

// The probe work vector: E0, then P energies less E0, then 3P probe gradients. `xyz` is a
// copy of the positions whose last atom is moved.
void probe_values(const mm_fit_molecule& m, const mmdata_record& d, const double* points, int P,
                  double* xyz, double* w) {
  const int N = m.atoms;
  double* probe = xyz + 3 * i64{N - 1};
  const double home[3] = {probe[0], probe[1], probe[2]};
  std::vector<double> g(3 * i64{N});
  double dipole[3];
  auto energy = [&]() {
    double e = 0;
    mm_evaluate(&e, dipole, g.data(), nullptr, nullptr, nullptr, xyz, m.type_names, m.connect, d, N,
                m.stride, 0);
    return e;
  };
  w[0] = energy();
  for (int j = 0; j < P; ++j) {
    // Only the position changes; the probe keeps its type and connections, so the same terms are
    // evaluated at each point.
    std::copy(points + 3 * i64{j}, points + 3 * i64{j} + 3, probe);
    w[1 + j] = energy() - w[0];
    // energy() has just refilled g, whose last three numbers belong to the probe. For P = 2 the
    // energies are w[1] and w[2], and the gradients start at w[3] and w[6].
    std::copy(g.end() - 3, g.end(), w + 1 + P + 3 * i64{j});
  }
  std::copy(home, home + 3, probe);
}

} // namespace

int mm_param_select(double** refs, mmdata_record& data, const char* const* names, int count) {
  for (int k = 0; k < count; ++k) {
    mm_entry* e = select_entry(data, names[k]);
    // Refs before position k are already filled when this fails.
    if (!e) return -k;
    // select_entry has accepted the name, so the digit is known to lie between 0 and 4.
    refs[k] = &e->values[names[k][1] - '0'];
  }
  return count;
}

void mm_fit_derivatives(const mm_fit_molecule& m, mmdata_record& data,
                        std::span<double* const> refs, std::span<const int> u, int D,
                        const double* points, int P, bool probe, const mm_fit_outputs& out) {
  const i64 n3 = 3 * i64{m.atoms}, nh = n3 * (n3 + 1) / 2;
  if (probe) {
    std::vector<double> xyz(m.xyz, m.xyz + n3), w(1 + 4 * i64{P}), w2(w.size());
    probe_values(m, data, points, P, xyz.data(), w.data());
    *out.energy = w[0];
    std::copy(w.begin() + 1, w.end(), out.values);
    if (!out.dE) return;
    std::fill(out.dE, out.dE + D, 0.0);
    std::fill(out.dV, out.dV + 4 * i64{P} * D, 0.0);
    const std::vector<double> saved = values_of(refs);
    for (int p = 0; p < D; ++p) {
      move(refs, u, p, 1e-4);
      probe_values(m, data, points, P, xyz.data(), w.data());
      // Goes from +1e-4 to -1e-4 in one step, so the two evaluations lie 2e-4 apart and the
      // difference is multiplied by 1 / 2e-4 = 5000.
      move(refs, u, p, -2e-4);
      probe_values(m, data, points, P, xyz.data(), w2.data());
      restore(refs, saved);
      out.dE[p] = (w[0] - w2[0]) * 5000;
      for (i64 c = 0; c < 4 * i64{P}; ++c) out.dV[c * D + p] = (w[1 + c] - w2[1 + c]) * 5000;
    }
    return;
  }
  std::vector<double> w(head + n3 + nh + P), w2(w.size());
  ordinary(m, data, points, P, w.data());
  *out.energy = w[0];
  std::copy(w.begin() + head, w.begin() + head + n3, out.gradient);
  std::copy(w.begin() + head + n3, w.begin() + head + n3 + nh, out.hessian);
  std::copy(w.begin() + 1, w.begin() + 4, out.dipole);
  std::fill(out.dipole + 3, out.dipole + 12, 0.0);
  std::copy(w.begin() + head + n3 + nh, w.end(), out.values);
  if (!out.dE) return;
  std::fill(out.dE, out.dE + D, 0.0);
  std::fill(out.dG, out.dG + n3 * D, 0.0);
  std::fill(out.dH, out.dH + nh * D, 0.0);
  std::fill(out.dD, out.dD + 12 * i64{D}, 0.0);
  std::fill(out.dV, out.dV + i64{P} * D, 0.0);
  // Taken before the first shift, so each restore returns to the caller's values and rounding does
  // not build up over the parameters.
  const std::vector<double> saved = values_of(refs);
  for (int p = 0; p < D; ++p) {
    move(refs, u, p, 1e-4);
    ordinary(m, data, points, P, w.data());
    move(refs, u, p, -2e-4);
    ordinary(m, data, points, P, w2.data());
    restore(refs, saved);
    auto d = [&](i64 k) { return (w[k] - w2[k]) * 5000; };
    out.dE[p] = d(0);
    for (i64 c = 0; c < n3; ++c) out.dG[c * D + p] = d(head + c);
    for (i64 c = 0; c < nh; ++c) out.dH[c * D + p] = d(head + n3 + c);
    for (int c = 0; c < 3; ++c) out.dD[i64{c} * D + p] = d(1 + c);
    // Components 3 to 11 read w[10] to w[18], the polarisability zeros, stepping over the six
    // zeros behind the dipole.
    for (int c = 3; c < 12; ++c) out.dD[i64{c} * D + p] = d(7 + c);
    for (i64 c = 0; c < P; ++c) out.dV[c * D + p] = d(head + n3 + nh + c);
  }
}

} // namespace molvane
