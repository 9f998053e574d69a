/*
 * Builds two-electron integrals over the functions of up to four atoms, and their geometry
 * gradients, from shell integrals that the nddo_sto_ routines supply. The block functions treat
 * one set of atoms: they choose exponents by which atoms coincide, loop over shells, multiply by a
 * distance-dependent scale factor S where four function indices are kept open, and write a dense
 * array with the first function fastest. The molecule functions run over atom sets, either storing
 * the integrals in packed arrays or contracting derivative blocks with a density gamma of the same
 * layout. Expanded shell-pair lists are kept for the length of one call in caches that must
 * release their newest entry first.
 */
#include "semiempirical/nddo/nddo_eri.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace molvane {
namespace {

// The exponent of each of the four functions of (ab|km) by the exponent rule, as which of the
// element fields to read.
enum class kind { au, av, ap, ah };

// Atoms are told apart by the address of their coordinates, not by position, so the same atom must
// be passed with the same pointer each time. A product on one atom gets au if the other product is
// on that atom too, av if that atom has no part in the other product, and ap if the other product
// has one leg there. Both functions of a two-atom product take ah. For example (AA|AB) gives ap,
// ap, ah, ah and (AA|BB) gives av four times.
void exponent_kinds(kind out[4], const double* A, const double* B, const double* K,
                    const double* M) {
  if (A == B && K == M) {
    std::fill(out, out + 4, A == K ? kind::au : kind::av);
  } else if (A == B) {
    // Here K and M differ, so at most one of them can be atom A.
    out[0] = out[1] = (A == K || A == M) ? kind::ap : kind::av;
    out[2] = out[3] = kind::ah;
  } else if (K == M) {
    out[0] = out[1] = kind::ah;
    out[2] = out[3] = (K == A || K == B) ? kind::ap : kind::av;
  } else {
    std::fill(out, out + 4, kind::ah);
  }
}

// The default branch stands for ah.
double exponent(const nddo_element_record& e, int l, kind k) {
  switch (k) {
  case kind::au:
    return e.au[l];
  case kind::av:
    return e.av[l];
  case kind::ap:
    return e.ap[l];
  default:
    return e.ah[l];
  }
}

int width(int l) {
  return 2 * l + 1;
}

// The four atoms of a quadruple and the dense index of their functions.
struct quad {
  // These pointers are kept, not the coordinates, so the arrays and element records must outlive
  // the quad.
  const double* at[4];
  int atom[4] = {-1, -1, -1, -1}; // atom indices, for the list cache of the entry points
  const nddo_element_record* e[4];
  kind kinds[4];
  int n[4];
  quad(const double* A, const double* B, const double* K, const double* M,
       const nddo_element_record& ea, const nddo_element_record& eb, const nddo_element_record& ek,
       const nddo_element_record& em)
      : at{A, B, K, M}, e{&ea, &eb, &ek, &em}, n{ea.nbf, eb.nbf, ek.nbf, em.nbf} {
    // The kinds depend on the addresses alone, so they are fixed once for all shells of the
    // quadruple.
    exponent_kinds(kinds, A, B, K, M);
  }
  nddo_shell shell(int x, int l) const {
    return nddo_valence_shell(at[x], *e[x], l, exponent(*e[x], l, kinds[x]));
  }
  int size() const { return n[0] * n[1] * n[2] * n[3]; }
  // Function a runs fastest and m slowest. With four functions on each atom, (a,b,k,m) = (1,2,0,3)
  // lies at ((3*4+0)*4+2)*4+1 = 201.
  std::size_t index(int a, int b, int k, int m) const {
    return ((std::size_t(m) * n[2] + k) * n[1] + b) * n[0] + a;
  }
  // Strength and range are looked up per shell, so S has to be evaluated anew for each shell
  // quadruple. The gradient must have room for 12 values, since it is filled even when only S is
  // wanted.
  double scale(const int l[4], double* gradient) const {
    const double cw[4] = {e[0]->cw[l[0]], e[1]->cw[l[1]], e[2]->cw[l[2]], e[3]->cw[l[3]]};
    const double bw[4] = {e[0]->bw[l[0]], e[1]->bw[l[1]], e[2]->bw[l[2]], e[3]->bw[l[3]]};
    return nddo_eri_scale(gradient, at, cw, bw);
  }
};

// The quadruple of atoms A, B, K, M of a molecule.
quad quad_of(const nddo_molecule& mol, int A, int B, int K, int M) {
  // Equal atom indices have to yield equal coordinate pointers here, because the exponent rule
  // compares addresses.
  quad q(mol.at(A), mol.at(B), mol.at(K), mol.at(M), mol.el(A), mol.el(B), mol.el(K), mol.el(M));
  std::copy_n(std::array<int, 4>{A, B, K, M}.begin(), 4, q.atom);
  return q;
}

// Shell quadruple (l[0..3]) of `comps` component blocks (first function fastest) into the atom
// block, component c of the shell result at source block `from[c]`; with `swap_ket` also at the
// exchanged ket order.
void place(double* out, const quad& q, const double* shell, const int l[4], int comps,
           const int* from, const double* scale, bool swap_ket) {
  const int w[4] = {width(l[0]), width(l[1]), width(l[2]), width(l[3])};
  const int block = w[0] * w[1] * w[2] * w[3], size = q.size();
  for (int c = 0; c < comps; ++c) {
    const double* s = shell + from[c] * block;
    double* o = out + std::size_t(c) * size;
    for (int im = 0; im < w[3]; ++im)
      for (int ik = 0; ik < w[2]; ++ik)
        for (int ib = 0; ib < w[1]; ++ib)
          for (int ia = 0; ia < w[0]; ++ia) {
            const double v = scale[c] * s[((im * w[2] + ik) * w[1] + ib) * w[0] + ia];
            // Shell l starts at l*l within its atom, as the shells below it hold 1 + 3 + ... +
            // (2l-1) functions; the p shell therefore fills 1..3.
            const int a = l[0] * l[0] + ia, b = l[1] * l[1] + ib, k = l[2] * l[2] + ik,
                      m = l[3] * l[3] + im;
            o[q.index(a, b, k, m)] = v;
            // Fills the ket shell order that the caller's loop leaves out. With l[2] = 0 and l[3]
            // = 1, the value for k = 0, m = 2 also goes to k = 2, m = 0.
            if (swap_ket) o[q.index(a, b, m, k)] = v;
          }
  }
}

// The value pair lists of the entry points, made when first asked for: one per atom pair (first
// atom not after the second), shell pair, nG and exponent kind (ah for two atoms, au, av or ap
// for one). Pool blocks, released newest first.
class value_lists {
public:
  // Lays out one flat slot table: base_[s] becomes the first slot of atom pair s, and the last
  // entry the total number of slots. No list is built yet.
  explicit value_lists(const nddo_molecule& mol)
      : base_(std::size_t(mol.atoms) * (mol.atoms + 1) / 2 + 1) {
    for (int i = 0; i < mol.atoms; ++i)
      for (int j = 0; j <= i; ++j) {
        const std::size_t slot = nddo_pair(i, j);
        // A one-atom pair needs three sets of slots, as its exponents may be au, av or ap
        // depending on the other product; a two-atom pair only ever uses ah.
        const int shells = (mol.el(i).L + 1) * (mol.el(j).L + 1) * (i == j ? 3 : 1);
        // Counts are stored one place late, so that the running sum below turns them into starting
        // positions.
        base_[slot + 1] = shells;
      }
    for (std::size_t s = 1; s < base_.size(); ++s) base_[s] += base_[s - 1];
  }
  // A vector does not promise to destroy its elements from the back, so the release order is made
  // explicit.
  ~value_lists() {
    while (!made_.empty()) made_.pop_back();
  }
  // The list of shells lx of q.atom[x] and ly of q.atom[x + 1] (x = 0 or 2, the first atom not
  // after the second).
  const nddo_pair_list& get(const quad& q, int x, int lx, int ly, int ng) {
    const int* atom = q.atom;
    std::vector<nddo_pair_list*>& at = lists_[ng];
    // The table for one nG is allocated on its first use; nG up to 4 fits the five entries of
    // lists_.
    if (at.empty()) at.assign(base_.back(), nullptr);
    const kind k = q.kinds[x];
    // ah and au can share index 0 because ah occurs only for two atoms and au only for one, so
    // they never meet within the same atom pair.
    const int kind_index = k == kind::ah || k == kind::au ? 0 : k == kind::av ? 1 : 2;
    // Within an atom pair the slots run over kind, then lx, then ly. For one atom with L = 1, kind
    // av, lx = 0 and ly = 1 this adds (1*2+0)*2+1 = 5 of its 12 slots. The pair number must not
    // depend on the order of the atoms, since the constructor numbers them as (i, j) with j <= i.
    const std::size_t index =
        base_[nddo_pair(atom[x], atom[x + 1])] +
        (std::size_t(kind_index) * (q.e[x]->L + 1) + lx) * (q.e[x + 1]->L + 1) + ly;
    if (!at[index]) {
      made_.push_back(
          std::make_unique<nddo_pair_list>(q.shell(x, lx), q.shell(x + 1, ly), ng, false));
      at[index] = made_.back().get();
    }
    // The list is held through a pointer, so this reference stays valid while later calls make
    // further lists.
    return *at[index];
  }

private:
  // The raw pointers in lists_ only look up what made_ owns; made_ records the order of creation.
  std::vector<std::size_t> base_;
  std::array<std::vector<nddo_pair_list*>, 5> lists_;
  std::vector<std::unique_ptr<nddo_pair_list>> made_;
};

// Builds S(ab|km) (flag 0) or its derivative blocks for a quadruple; three-centre when
// `ket_one_centre` (M = K, derivatives by A and B only).
void block_eri(double* out, const quad& q, int flag, bool ket_one_centre,
               value_lists* cache = nullptr) {
  const int comps = flag ? (ket_one_centre ? 6 : 12) : 1;
  std::fill(out, out + std::size_t(comps) * q.size(), 0.0);
  // Word 2 of the first atom's element sets nG for all four functions, so the order of the atoms
  // matters when their elements differ in it.
  const int ng = nddo_na(*q.e[0], 2);
  int largest = 1;
  for (int x = 0; x < 4; ++x) largest *= 2 * q.e[x]->L + 1;
  // For derivatives the room is 13 blocks: the plain integrals in block 0, then up to 12
  // derivative blocks. The three-centre case uses only the first seven.
  std::unique_ptr<double[]> shell(new double[std::size_t(flag ? 13 : 1) * largest]);
  std::unique_ptr<double[]> work(new double[flag ? 0 : nddo_sto_work_room]);
  // Values: the bra lists of every shell pair built once for the atom block (pool blocks,
  // released newest first).
  std::vector<std::unique_ptr<nddo_pair_list>> bra;
  // The push order, l0 inside l1, has to agree with the index l[1] * (L + 1) + l[0] used when the
  // lists are read below. The cache is used for values only, so derivative calls build neither
  // kind of list here.
  if (!flag && !cache)
    for (int l1 = 0; l1 <= q.e[1]->L; ++l1)
      for (int l0 = 0; l0 <= q.e[0]->L; ++l0)
        bra.push_back(std::make_unique<nddo_pair_list>(q.shell(0, l0), q.shell(1, l1), ng, false));
  int l[4];
  for (l[3] = 0; l[3] <= q.e[3]->L; ++l[3])
    for (l[2] = 0; l[2] <= (ket_one_centre ? l[3] : q.e[2]->L); ++l[2]) {
      // Declared inside the loop so that each ket list is released before the next is made, and
      // before the older bra lists.
      std::unique_ptr<nddo_pair_list> own_ket;
      const nddo_pair_list* ket = nullptr;
      if (!flag && cache) ket = &cache->get(q, 2, l[2], l[3], ng);
      if (!flag && !cache) {
        own_ket = std::make_unique<nddo_pair_list>(q.shell(2, l[2]), q.shell(3, l[3]), ng, false);
        ket = own_ket.get();
      }
      for (l[1] = 0; l[1] <= q.e[1]->L; ++l[1])
        for (l[0] = 0; l[0] <= q.e[0]->L; ++l[0]) {
          double dS[12];
          const double S = q.scale(l, dS);
          // With both ket functions on one atom only l[2] <= l[3] is computed. Equal shells
          // already yield both orders of k and m and need no copy.
          const bool swap = ket_one_centre && l[2] != l[3];
          if (!flag) {
            const nddo_pair_list& b =
                cache ? cache->get(q, 0, l[0], l[1], ng) : *bra[l[1] * (q.e[0]->L + 1) + l[0]];
            nddo_sto_eri4(shell.get(), b, *ket, work.get());
            const int from[1] = {0};
            place(out, q, shell.get(), l, 1, from, &S, swap);
            continue;
          }
          const nddo_shell a = q.shell(0, l[0]), b = q.shell(1, l[1]), k = q.shell(2, l[2]),
                           m = q.shell(3, l[3]);
          // The actual block size of this shell quadruple, not `largest`, is the stride between
          // the component blocks.
          const int block = width(l[0]) * width(l[1]) * width(l[2]) * width(l[3]);
          if (ket_one_centre)
            nddo_sto_eri3_grad(shell.get(), a, b, k, m, ng);
          else
            nddo_sto_eri4_grad(shell.get(), a, b, k, m, ng);
          // S d(ab|km) + dS (ab|km) in place of the derivative blocks.
          for (int c = 0; c < comps; ++c)
            for (int e = 0; e < block; ++e)
              shell[(c + 1) * block + e] = S * shell[(c + 1) * block + e] + dS[c] * shell[e];
          // Component c is read from block c + 1, as block 0 holds the undifferentiated integrals.
          // The scale factors are 1 because S has already been applied by the product rule above.
          int from[12];
          double ones[12];
          for (int c = 0; c < comps; ++c) {
            from[c] = c + 1;
            ones[c] = 1.0;
          }
          place(out, q, shell.get(), l, comps, from, ones, swap);
        }
    }
  while (!bra.empty()) bra.pop_back(); // the pool releases its newest block first
}

// Global function index of local function f of atom i.
struct functions {
  // Holds one entry more than there are atoms; the last is the total number n of functions. nh
  // counts the packed function pairs, e.g. 36 for n = 8.
  std::vector<int> first;
  std::int64_t nh;
  explicit functions(const nddo_molecule& mol) : first(nddo_first_functions(mol)) {
    const std::int64_t n = first[mol.atoms];
    nh = n * (n + 1) / 2;
  }
};

// Canonical atom quadruples of the pair-packed array: A <= B, K <= M, (B, A) not after (M, K).
template <class F> void canonical_quadruples(int atoms, F&& f) {
  // When B equals M, A stops at K, which drops the mirrored bra and ket pairs. Two atoms have 3
  // pairs and so give 3*4/2 = 6 quadruples.
  for (int M = 0; M < atoms; ++M)
    for (int K = 0; K <= M; ++K)
      for (int B = 0; B <= M; ++B)
        for (int A = 0; A <= (B < M ? B : K); ++A) f(A, B, K, M);
}

// One-centre products of nddo_block_eri2 by centre, exponent, nG and shells, made when first
// asked for. Pool blocks, released newest first.
class centre_product_cache {
public:
  ~centre_product_cache() {
    while (!order_.empty()) {
      // The map alone would release in key order, so entries are erased by following order_
      // backwards.
      made_.erase(order_.back());
      order_.pop_back();
    }
  }
  // Both shells must sit on the same centre: the key holds only the address of a. Exponents are
  // compared exactly, and swapped shells count as a different entry, so callers should keep to one
  // shell order to gain from the cache.
  const nddo_pair_list& get(const nddo_shell& a, const nddo_shell& b, int ng) {
    const key k{a.at, a.zeta, b.zeta, a.n, a.l, b.n, b.l, ng};
    auto it = made_.find(k);
    if (it == made_.end()) {
      it = made_.emplace(k, std::make_unique<nddo_pair_list>(nddo_one_centre{}, a, b, ng)).first;
      order_.push_back(k);
    }
    return *it->second;
  }

private:
  using key = std::tuple<const double*, double, double, int, int, int, int, int>;
  std::map<key, std::unique_ptr<nddo_pair_list>> made_;
  std::vector<key> order_;
};

// nddo_block_eri2 with the products taken from `products`; `shell` holds 3 x 2401 doubles (d =
// 1) or 2401, `work` nddo_sto_work_room.
void block_eri2(double* out, const double* A, const double* B, const nddo_element_record& ea,
                const nddo_element_record& eb, int d, centre_product_cache& products, double* shell,
                double* work) {
  // Each atom's products are packed pairs: 10 for an sp atom, 45 for spd and 136 for spdf.
  const int pa = ea.nbf * (ea.nbf + 1) / 2, pb = eb.nbf * (eb.nbf + 1) / 2;
  const int comps = nddo_components(d);
  std::fill(out, out + std::size_t(comps) * pa * pb, 0.0);
  const bool one_atom = A == B;
  // One-centre integrals use na word 1 with the au exponents, two-centre ones word 2 with av.
  const int ng = nddo_na(ea, one_atom ? 1 : 2);
  auto zeta = [&](const nddo_element_record& e, int l) { return one_atom ? e.au[l] : e.av[l]; };
  // With model word 2 of the first element at 0, each shell is replaced by an s function of the
  // same principal quantum number and exponent. Its one value serves all diagonal products (mu
  // mu|nu nu) of the two shells, and the off-diagonal ones keep the zero set above.
  if (!one_atom && ea.model[2] == 0) {
    for (int la = 0; la <= ea.L; ++la)
      for (int lb = 0; lb <= eb.L; ++lb) {
        const nddo_shell a{A, ea.av[la], ea.nr[la], 0}, b{B, eb.av[lb], eb.nr[lb], 0};
        double v[3];
        nddo_sto_eri2(v, products.get(a, a, ng), products.get(b, b, ng), d, work);
        for (int c = 0; c < comps; ++c)
          for (int mu = la * la; mu < (la + 1) * (la + 1); ++mu)
            for (int nu = lb * lb; nu < (lb + 1) * (lb + 1); ++nu)
              out[c * pa * pb + nddo_pair(mu, mu) + std::size_t(pa) * nddo_pair(nu, nu)] = v[c];
      }
    return;
  }
  // Shell pairs are taken with the lower l first. If both are equal, the orders (i1,i2) and
  // (i2,i1) write the same packed element, which is harmless because the values agree.
  for (int l2 = 0; l2 <= ea.L; ++l2)
    for (int l1 = 0; l1 <= l2; ++l1)
      for (int l4 = 0; l4 <= eb.L; ++l4)
        for (int l3 = 0; l3 <= l4; ++l3) {
          nddo_sto_eri2(shell,
                        products.get(nddo_valence_shell(A, ea, l1, zeta(ea, l1)),
                                     nddo_valence_shell(A, ea, l2, zeta(ea, l2)), ng),
                        products.get(nddo_valence_shell(B, eb, l3, zeta(eb, l3)),
                                     nddo_valence_shell(B, eb, l4, zeta(eb, l4)), ng),
                        d, work);
          const int w1 = width(l1), w2 = width(l2), w3 = width(l3), w4 = width(l4);
          const int block = w1 * w2 * w3 * w4;
          for (int c = 0; c < comps; ++c)
            for (int i4 = 0; i4 < w4; ++i4)
              for (int i3 = 0; i3 < w3; ++i3)
                for (int i2 = 0; i2 < w2; ++i2)
                  for (int i1 = 0; i1 < w1; ++i1) {
                    const std::int64_t p = nddo_pair(l1 * l1 + i1, l2 * l2 + i2),
                                       q = nddo_pair(l3 * l3 + i3, l4 * l4 + i4);
                    out[c * pa * pb + p + pa * q] =
                        shell[c * block + ((i4 * w3 + i3) * w2 + i2) * w1 + i1];
                  }
        }
}

} // namespace

// S = 1 minus the sum over the four bra-ket atom pairs of c / sqrt((bw_x + bw_y)^10 + r^10), with
// c = cw_x cw_y. Pairs within the bra or within the ket do not enter. With all cw = 1, all bw = 2
// and all atoms at one point, each term is 1/sqrt(4^10) = 1/1024, so S = 0.99609375. The gradient
// is ordered by atom, then x, y, z.
double nddo_eri_scale(double* gradient, const double* const at[4], const double cw[4],
                      const double bw[4]) {
  double S = 1.0;
  std::fill(gradient, gradient + 12, 0.0);
  for (int x = 0; x < 2; ++x)
    for (int y = 2; y < 4; ++y) {
      const double c = cw[x] * cw[y];
      // Elements with cw = 0 thus leave S at exactly 1 and skip the power and root.
      if (c == 0.0) continue;
      double d[3], r2 = 0.0;
      for (int k = 0; k < 3; ++k) {
        d[k] = at[x][k] - at[y][k];
        r2 += d[k] * d[k];
      }
      // Keeping r^8 apart lets the derivative below be formed without dividing by r, so coinciding
      // atoms simply give a zero gradient.
      const double r8 = r2 * r2 * r2 * r2, D = std::pow(bw[x] + bw[y], 10) + r8 * r2;
      S -= c / std::sqrt(D);
      // From d(-c D^(-1/2)) = (c/2) D^(-3/2) dD with dD = 10 r^8 d; the ket atom gets the opposite
      // sign.
      const double f = 5 * c * r8 / (D * std::sqrt(D));
      for (int k = 0; k < 3; ++k) {
        gradient[3 * x + k] += f * d[k];
        gradient[3 * y + k] -= f * d[k];
      }
    }
  return S;
}

void nddo_block_eri4(double* out, const double* A, const double* B, const double* K,
                     const double* M, const nddo_element_record& ea, const nddo_element_record& eb,
                     const nddo_element_record& ek, const nddo_element_record& em, int flag) {
  block_eri(out, quad(A, B, K, M, ea, eb, ek, em), flag, false);
}

void nddo_block_eri3(double* out, const double* A, const double* B, const double* K,
                     const nddo_element_record& ea, const nddo_element_record& eb,
                     const nddo_element_record& ek, int flag) {
  // Passing K twice makes the two ket addresses equal, which the exponent rule needs to see a
  // one-centre product.
  block_eri(out, quad(A, B, K, K, ea, eb, ek, ek), flag, true);
}

void nddo_block_eri2(double* out, const double* A, const double* B, const nddo_element_record& ea,
                     const nddo_element_record& eb, int d) {
  centre_product_cache products;
  // 2401 = 7^4 is the largest shell quadruple, four f shells; the factor 3 covers the derivative
  // components.
  std::vector<double> shell(3 * 2401), work(nddo_sto_work_room);
  block_eri2(out, A, B, ea, eb, d, products, shell.data(), work.data());
}

// Stores the blocks one after another, i outer and j <= i inner. A two-atom block is a full
// rectangle with the products of j fastest; a one-atom block is kept as a packed triangle. Two sp
// atoms take 55 + 100 + 55 = 210 values.
void nddo_pair_eri2c(double* out, const nddo_molecule& mol) {
  std::vector<double> block, shell(2401), work(nddo_sto_work_room);
  centre_product_cache products;
  std::size_t at = 0;
  for (int i = 0; i < mol.atoms; ++i)
    for (int j = 0; j <= i; ++j) {
      const int pj = mol.el(j).nbf * (mol.el(j).nbf + 1) / 2;
      const int pi = mol.el(i).nbf * (mol.el(i).nbf + 1) / 2;
      const bool square = j < i;
      // Sized for two-atom pairs as well, although these write straight to out, because
      // block.size() advances the position.
      block.resize(std::size_t(pj) * pi);
      block_eri2(square ? out + at : block.data(), mol.at(j), mol.at(i), mol.el(j), mol.el(i), 0,
                 products, shell.data(), work.data());
      if (square) {
        at += block.size();
      } else {
        for (int p = 0; p < pi; ++p)
          for (int q = 0; q <= p; ++q) out[at++] = block[p + std::size_t(pi) * q];
      }
    }
}

// Adds to the gradient without clearing it. Each element of gamma is used once, with no factor for
// exchanged indices, so any such weight must already be in gamma.
void nddo_pair_eri2c_grad(const double* gamma, double* gradient, const nddo_molecule& mol) {
  std::vector<double> deriv, shell(3 * 2401), work(nddo_sto_work_room);
  centre_product_cache products;
  std::size_t at = 0;
  for (int i = 0; i < mol.atoms; ++i)
    for (int j = 0; j <= i; ++j) {
      const int pj = mol.el(j).nbf * (mol.el(j).nbf + 1) / 2;
      const int pi = mol.el(i).nbf * (mol.el(i).nbf + 1) / 2;
      if (j == i) { // one-centre integrals do not depend on the geometry
        // The skipped triangle still has to be stepped over, or the later blocks would read the
        // wrong part of gamma.
        at += std::size_t(pi) * (pi + 1) / 2;
        continue;
      }
      const std::size_t size = std::size_t(pj) * pi;
      deriv.resize(3 * size);
      block_eri2(deriv.data(), mol.at(j), mol.at(i), mol.el(j), mol.el(i), 1, products,
                 shell.data(), work.data());
      for (int c = 0; c < 3; ++c) {
        double g = 0.0;
        for (std::size_t e = 0; e < size; ++e) g += gamma[at + e] * deriv[c * size + e];
        // The integrals depend only on the difference of the two positions, so atom i receives the
        // exact opposite of atom j.
        gradient[3 * j + c] += g;
        gradient[3 * i + c] -= g;
      }
      at += size;
    }
}

void nddo_eri_full(double* out, const nddo_molecule& mol) {
  const functions f(mol);
  // Needed because shell quadruples with an empty pair list are skipped below and must read as
  // zero.
  std::fill(out, out + f.nh * (f.nh + 1) / 2, 0.0);
  value_lists lists(mol);
  std::vector<double> shell(2401), work(nddo_sto_work_room);
  canonical_quadruples(mol.atoms, [&](int A, int B, int K, int M) {
    const quad q = quad_of(mol, A, B, K, M);
    const int ng = nddo_na(*q.e[0], 2);
    const int* atom = q.atom;
    int l[4];
    // A one-centre pair takes its shell pairs once (l of the first shell not above the
    // second's): the other order lands on the same packed pairs.
    for (l[3] = 0; l[3] <= q.e[3]->L; ++l[3])
      for (l[2] = 0; l[2] <= (K == M ? l[3] : q.e[2]->L); ++l[2]) {
        const nddo_pair_list& ket = lists.get(q, 2, l[2], l[3], ng);
        if (!ket.count()) continue;
        for (l[1] = 0; l[1] <= q.e[1]->L; ++l[1])
          for (l[0] = 0; l[0] <= (A == B ? l[1] : q.e[0]->L); ++l[0]) {
            const nddo_pair_list& bra = lists.get(q, 0, l[0], l[1], ng);
            if (!bra.count()) continue;
            double dS[12];
            const double S = q.scale(l, dS);
            const int w[4] = {width(l[0]), width(l[1]), width(l[2]), width(l[3])};
            const int na = w[0] * w[1];
            nddo_sto_eri4(shell.data(), bra, ket, work.data());
            int first[4];
            for (int x = 0; x < 4; ++x) first[x] = f.first[atom[x]] + l[x] * l[x];
            for (int im = 0; im < w[3]; ++im)
              for (int ik = 0; ik < w[2]; ++ik) {
                const std::int64_t pq = nddo_pair(first[2] + ik, first[3] + im);
                const double* s = shell.data() + (im * w[2] + ik) * na;
                // Where bra and ket share the same atom pair, or a product has equal shells,
                // several passes write the same element. The pair index does not depend on the
                // order of its arguments, so they land together with equal values.
                for (int ib = 0; ib < w[1]; ++ib)
                  for (int ia = 0; ia < w[0]; ++ia)
                    out[nddo_pair(nddo_pair(first[0] + ia, first[1] + ib), pq)] =
                        S * s[ib * w[0] + ia];
              }
          }
      }
  });
}

// Yields the derivative of the sum of gamma times the integral over all ordered function indices,
// though gamma holds each distinct quadruple once. The result is added to the gradient.
void nddo_eri_full_grad(const double* gamma, double* gradient, const nddo_molecule& mol) {
  const functions f(mol);
  std::vector<double> deriv, density;
  canonical_quadruples(mol.atoms, [&](int A, int B, int K, int M) {
    // With all four functions on one atom, moving that atom changes nothing.
    if (A == B && B == K && K == M) return;
    const quad q = quad_of(mol, A, B, K, M);
    const std::size_t size = q.size();
    density.resize(size);
    // Counts the atom orders that the canonical loop omits: 8 for A != B, K != M and different
    // pairs, 4 for (AB|AB), 2 for (AA|BB). Orders of functions within one atom need no factor,
    // because the block runs over the full square.
    double factor = (A != B ? 2.0 : 1.0) * (K != M ? 2.0 : 1.0);
    if (A != K || B != M) factor *= 2.0;
    for (int m = 0; m < q.n[3]; ++m)
      for (int k = 0; k < q.n[2]; ++k) {
        const std::int64_t pq = nddo_pair(f.first[K] + k, f.first[M] + m);
        for (int b = 0; b < q.n[1]; ++b)
          for (int a = 0; a < q.n[0]; ++a)
            density[q.index(a, b, k, m)] =
                factor * gamma[nddo_pair(nddo_pair(f.first[A] + a, f.first[B] + b), pq)];
      }
    deriv.resize(12 * size);
    block_eri(deriv.data(), q, 1, false);
    const int atom[4] = {A, B, K, M};
    for (int c = 0; c < 12; ++c) {
      double g = 0.0;
      for (std::size_t e = 0; e < size; ++e) g += density[e] * deriv[c * size + e];
      // All 12 components are added as they are; an atom that appears more than once in the
      // quadruple collects the share of each place.
      gradient[3 * atom[c / 3] + c % 3] += g;
    }
  });
}

// Fills a matrix with nh rows, the packed function pairs of the molecule, and one column for each
// packed pair on a single atom, atom after atom. For two sp atoms it is 36 by 20. It need not be
// cleared first, as the loops reach each row and column.
void nddo_eri_ket_onecentre(double* out, const nddo_molecule& mol) {
  const functions f(mol);
  std::vector<double> block;
  std::int64_t offset = 0;
  // Lists are reused across all K; without this, the bra lists of a pair A, B would be rebuilt for
  // each ket atom.
  value_lists cache(mol);
  for (int K = 0; K < mol.atoms; ++K) {
    for (int B = 0; B < mol.atoms; ++B)
      for (int A = 0; A <= B; ++A) {
        const quad q = quad_of(mol, A, B, K, K);
        block.resize(q.size());
        block_eri(block.data(), q, 0, true, &cache);
        for (int m = 0; m < q.n[3]; ++m)
          for (int k = 0; k < q.n[2]; ++k) {
            // `offset` counts the columns of the atoms before K. Both orders of k and m map to the
            // same column.
            const std::int64_t column = f.nh * (offset + nddo_pair(k, m));
            for (int b = 0; b < q.n[1]; ++b)
              for (int a = 0; a < q.n[0]; ++a)
                out[nddo_pair(f.first[A] + a, f.first[B] + b) + column] =
                    block[q.index(a, b, k, m)];
          }
      }
    offset += mol.el(K).nbf * (mol.el(K).nbf + 1) / 2;
  }
}

// Expects gamma in the layout of the matching value routine and adds to the gradient.
void nddo_eri_ket_onecentre_grad(const double* gamma, double* gradient, const nddo_molecule& mol) {
  const functions f(mol);
  std::vector<double> deriv, density;
  std::int64_t offset = 0;
  for (int K = 0; K < mol.atoms; ++K) {
    for (int B = 0; B < mol.atoms; ++B)
      for (int A = 0; A <= B; ++A) {
        if (A == B && B == K) continue;
        const quad q = quad_of(mol, A, B, K, K);
        const std::size_t size = q.size();
        density.resize(size);
        // Only A <= B is visited, so a two-atom bra counts twice. The ket needs no factor, since k
        // and m run over the full square.
        const double factor = A != B ? 2.0 : 1.0;
        for (int m = 0; m < q.n[3]; ++m)
          for (int k = 0; k < q.n[2]; ++k) {
            const std::int64_t column = f.nh * (offset + nddo_pair(k, m));
            for (int b = 0; b < q.n[1]; ++b)
              for (int a = 0; a < q.n[0]; ++a)
                density[q.index(a, b, k, m)] =
                    factor * gamma[nddo_pair(f.first[A] + a, f.first[B] + b) + column];
          }
        deriv.resize(6 * size);
        block_eri(deriv.data(), q, 1, true);
        for (int c = 0; c < 3; ++c) {
          double ga = 0.0, gb = 0.0;
          for (std::size_t e = 0; e < size; ++e) {
            ga += density[e] * deriv[c * size + e];
            gb += density[e] * deriv[(3 + c) * size + e];
          }
          gradient[3 * A + c] += ga;
          gradient[3 * B + c] += gb;
          // Only derivatives by A and B are computed; K follows because shifting all atoms
          // together changes nothing. This also holds if A or B is K: the shares then add up on
          // the same atom.
          gradient[3 * K + c] -= ga + gb;
        }
      }
    // Must advance once per ket atom, after all its bra pairs, to stay in step with the column
    // order of gamma.
    offset += mol.el(K).nbf * (mol.el(K).nbf + 1) / 2;
  }
}

} // namespace molvane
