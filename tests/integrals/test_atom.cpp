/*
 * Assembles an atom basis block in memory from plain exponents and shells, without a basis file.
 * The constructor sorts the input, sizes and lays out the block, normalises the contractions and
 * derives the lookup tables from set 1; set_extra can later replace another coefficient set.
 */
#include "tests/integrals/test_atom.h"

#include "chem/gauss.h"

#include <algorithm>
#include <cmath>

namespace molvane::test_atom {

atom_basis::atom_basis(std::vector<double> exponents, std::vector<shell_def> shells,
                       const std::array<double, 3>& position, double set2)
    : position_(position) {
  // Exponents ascending, the shells' coefficients permuted with them.
  std::vector<int> order(exponents.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return exponents[a] < exponents[b]; });
  for (int i : order) exponents_.push_back(exponents[i]);
  // The cumulative counts below rely on shells being grouped by l; the stable sort keeps the given
  // order within one l.
  std::stable_sort(shells.begin(), shells.end(),
                   [](const shell_def& a, const shell_def& b) { return a.l < b.l; });
  for (const shell_def& s : shells) {
    shell_def t{s.l, {}};
    for (int i : order) t.coef.push_back(s.coef[i]);
    shells_.push_back(t);
  }
  const int na = static_cast<int>(exponents_.size()), nc = static_cast<int>(shells_.size());
  int lmax = 0, nf = 0;
  for (const shell_def& s : shells_) lmax = std::max(lmax, s.l), nf += 2 * s.l + 1;
  const std::int64_t bytes = basis_atom_block_size(2, lmax, na, nc, nf);
  mem_.assign(bytes / 8 + 1, 0);
  basis_atom_block& b = block();
  b.bytes = static_cast<std::int32_t>(bytes);
  b.four = 2;
  b.lmax = lmax;
  b.na = na;
  b.nc = nc;
  b.nf = nf;
  // Needs the dimensions set above and must precede the first write to the block's arrays.
  basis_atom_block_relocate(b);
  for (int i = 0; i < na; ++i) b.exponent[i] = exponents_[i];
  int uses = 0, f = 0;
  for (int l = 0; l <= lmax; ++l) b.shells_per_l[l] = 0;
  for (int s = 0; s < nc; ++s) {
    const int l = shells_[s].l;
    b.shell_l[s] = l;
    b.shell_first[s] = f;
    f += 2 * l + 1;
    ++b.shells_per_l[l];
    // Coefficients of normalised primitives become factors of the bare ones; dividing by the root
    // of the contraction's self-overlap then normalises the whole function.
    std::vector<double> c(na);
    for (int i = 0; i < na; ++i)
      c[i] = shells_[s].coef[i] / std::sqrt(gauss_radial_integral(2 * l + 2, 2 * exponents_[i]));
    double norm = 0;
    for (int i = 0; i < na; ++i)
      for (int j = 0; j < na; ++j)
        norm += c[i] * c[j] * gauss_radial_integral(2 * l + 2, exponents_[i] + exponents_[j]);
    for (int i = 0; i < na; ++i) {
      const double v = c[i] / std::sqrt(norm);
      b.coef[0][i * nc + s] = v;
      b.coef[1][i * nc + s] = set2 * v;
      b.coef[2][i * nc + s] = v;
      b.coef[3][i * nc + s] = set2 * v;
      if (v != 0) ++uses;
    }
  }
  b.shell_first[nc] = f;
  b.uses = uses;
  b.shells_cum[0] = 0;
  // Shells of type l occupy shells_cum[l] up to shells_cum[l + 1] - 1. Two s shells and one p
  // shell give 0, 2, 3.
  for (int l = 0; l <= lmax; ++l) b.shells_cum[l + 1] = b.shells_cum[l] + b.shells_per_l[l];
  for (int i = 0; i < na; ++i) {
    int hi = -1;
    bool mixed = false;
    b.use_count[i] = 0;
    for (int s = 0; s < nc; ++s)
      if (b.coef[0][i * nc + s] != 0) {
        if (hi >= 0 && shells_[s].l != hi) mixed = true;
        hi = std::max(hi, shells_[s].l);
        b.use_list[i * nc + b.use_count[i]++] = s;
      }
    b.max_l[i] = std::max(hi, 0);
    // An exponent shared by different l gets 0, not its lowest l: p and d together give min_l 0
    // and max_l 2, while two p shells give 1 and 1.
    b.min_l[i] = mixed ? 0 : std::max(hi, 0);
  }
}

std::vector<int> atom_basis::shells_of(int l) const {
  std::vector<int> s;
  const basis_atom_block& b = block();
  for (int k = 0; k < b.nc; ++k)
    if (b.shell_l[k] == l) s.push_back(k);
  return s;
}

void atom_basis::set_extra(int set, double factor, double perturb, std::mt19937& rng) {
  basis_atom_block& b = block();
  std::uniform_real_distribution<double> u(-1, 1);
  // Zeros stay zero, so the use lists built from set 1 remain valid for this set. The result is
  // not renormalised.
  for (int i = 0; i < b.na * b.nc; ++i)
    b.coef[set][i] = b.coef[0][i] == 0 ? 0 : factor * b.coef[0][i] * (1 + perturb * u(rng));
}

} // namespace molvane::test_atom
