#include "integrals/two_electron/eri_coulomb_direct.h"

#include "integrals/kernels/kern_fit_pairs.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_expand.h"
#include "integrals/kernels/pair_list.h"
#include "integrals/kernels/pair_matrix.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The pair list of atoms (a, b <= a) with the Hermite expansion of the k density blocks.
class density_pair {
public:
  density_pair(const basis_record& basis, const double* D, int k, int a, int b, double threshold,
               int extra_l = 0)
      : basis_(basis), D_(D), a_(a), b_(b), k_(k), threshold_(threshold), extra_l_(extra_l) {
    const basis_atom_block& ba = *basis.atom_block[a];
    const basis_atom_block& bb = *basis.atom_block[b];
    pair_list_build(&list_, &count_, pos(b), pos(a), bb, ba, extra_l, k, 1, threshold);
    if (!list_) return;
    const int na = nf(a), nb = nf(b);
    const i64 fa = basis.atom_first[a], fb = basis.atom_first[b];
    const i64 n = basis.nbasis, P = n * (n + 1) / 2;
    std::vector<double> block(static_cast<std::size_t>(k) * na * nb);
    const double factor = a == b ? 1.0 : 2.0;
    for (int s = 0; s < k; ++s)
      for (int y = 0; y < na; ++y)
        for (int x = 0; x < nb; ++x) {
          const i64 m = fa + y, f = fb + x; // m >= f
          block[(i64{s} * na + y) * nb + x] =
              factor * D[s * P + (m >= f ? m * (m + 1) / 2 + f : f * (f + 1) / 2 + m)];
        }
    pair_hermite_from_density(list_, count_, nullptr, pos(b), pos(a), bb, ba, block.data(), k);
  }
  ~density_pair() {
    if (list_) mem_free(list_);
  }
  density_pair(const density_pair&) = delete;
  density_pair& operator=(const density_pair&) = delete;

  bool empty() const { return list_ == nullptr; }
  // Adds to each list the potential of the other's density; a list with itself takes the
  // potential of its own density once, from a second copy of it (the kernel's two lists must
  // not share records).
  void interact(density_pair& other, double threshold) {
    if (empty() || other.empty()) return;
    if (&other == this) {
      const density_pair copy(basis_, D_, k_, a_, b_, threshold_, extra_l_);
      kern_coulomb_matrix_pairs(list_, copy.list_, count_, copy.count_, k_, pair_sides::first_only,
                                threshold);
      return;
    }
    kern_coulomb_matrix_pairs(list_, other.list_, count_, other.count_, k_, pair_sides::both,
                              threshold);
  }
  // Adds to this list the potential of the other's density only (a copy of the same pair).
  void take_potential(const density_pair& other, double threshold) {
    if (empty() || other.empty()) return;
    kern_coulomb_matrix_pairs(list_, other.list_, count_, other.count_, k_, pair_sides::first_only,
                              threshold);
  }
  int count() const { return count_; }
  // Adds the potential's matrix block to J (k packed matrices).
  void add_to(double* J) {
    if (empty()) return;
    const int na = nf(a_), nb = nf(b_);
    std::vector<double> block(static_cast<std::size_t>(k_) * na * nb);
    pair_hermite_to_matrix(list_, count_, nullptr, pos(b_), pos(a_), *basis_.atom_block[b_],
                           *basis_.atom_block[a_], block.data(), k_);
    const i64 fa = basis_.atom_first[a_], fb = basis_.atom_first[b_];
    const i64 n = basis_.nbasis, P = n * (n + 1) / 2;
    for (int s = 0; s < k_; ++s)
      for (int y = 0; y < na; ++y)
        for (int x = 0; x < nb; ++x) {
          const i64 m = fa + y, f = fb + x;
          if (a_ == b_ && f > m) continue;
          J[s * P + m * (m + 1) / 2 + f] += block[(i64{s} * na + y) * nb + x];
        }
  }

  // Adds the gradient of (1/2) Tr D J(D) that this pair's functions carry (one density): the six
  // derivative blocks of the potential contracted with the plain density block, twice, to the
  // first atom (b) and, for two atoms, to the second (a).
  void add_gradient(double* g) {
    if (empty()) return;
    const int na = nf(a_), nb = nf(b_);
    const i64 size = i64{na} * nb;
    std::vector<double> block(static_cast<std::size_t>(6 * size));
    pair_hermite_to_matrix_grad(list_, count_, pos(b_), pos(a_), *basis_.atom_block[b_],
                                *basis_.atom_block[a_], block.data(), 1);
    const i64 fa = basis_.atom_first[a_], fb = basis_.atom_first[b_];
    double sum[6] = {};
    for (int y = 0; y < na; ++y)
      for (int x = 0; x < nb; ++x) {
        const i64 m = fa + y, f = fb + x;
        const double d = D_[m >= f ? m * (m + 1) / 2 + f : f * (f + 1) / 2 + m];
        for (int c = 0; c < 6; ++c) sum[c] += d * block[c * size + i64{y} * nb + x];
      }
    for (int c = 0; c < 3; ++c) g[3 * b_ + c] += 2 * sum[c];
    if (a_ != b_)
      for (int c = 0; c < 3; ++c) g[3 * a_ + c] += 2 * sum[3 + c];
  }

private:
  const double* pos(int atom) const { return basis_.positions + 3 * atom; }
  int nf(int atom) const { return basis_.atom_first[atom + 1] - basis_.atom_first[atom]; }
  const basis_record& basis_;
  const double* D_;
  int a_, b_, k_;
  double threshold_;
  int extra_l_;
  prim_pair_record* list_ = nullptr;
  int count_ = 0;
};

void coulomb_matrix(const basis_record& basis, double* J, const double* D_in, int k,
                    double threshold) {
  const i64 n = basis.nbasis, P = n * (n + 1) / 2;
  mem_array<double> D(k * P + 1), out(k * P + 1);
  if (mp_master()) std::copy(D_in, D_in + k * P, D.data());
  mp(D.data(), k * P, mp_double, 0, 'b');
  std::fill(out.begin(), out.end(), 0.0);
  const int atoms = basis.atoms;
  for (int i = mp_node(); i < atoms; i += mp_nodes()) {
    std::vector<std::unique_ptr<density_pair>> own;
    for (int u = 0; u <= i; ++u)
      own.push_back(std::make_unique<density_pair>(basis, D.data(), k, i, u, threshold));
    for (int l = 0; l < i; ++l)
      for (int t = 0; t <= l; ++t) {
        density_pair other(basis, D.data(), k, l, t, threshold);
        if (other.empty()) continue;
        for (auto& p : own) other.interact(*p, threshold);
        other.add_to(out.data());
      }
    for (int u = 0; u <= i; ++u)
      for (int t = 0; t <= u; ++t) own[t]->interact(*own[u], threshold);
    for (int u = i; u >= 0; --u) {
      own[u]->add_to(out.data());
      own.pop_back();
    }
  }
  mp(out.data(), k * P, mp_double, 0, '+');
  if (mp_master())
    for (i64 x = 0; x < k * P; ++x) J[x] += out[x];
}

// A piece of the work of coulomb_batched: the batch of lists (i, first) .. (i, last) of owning
// atom i meeting the lists with packed index l (l + 1) / 2 + m in [begin, end), with its
// estimated cost.
struct coulomb_piece {
  int i, first, last;
  int begin, end;
  double cost;
};

// Estimated cost of the work, in units of one product of two n(L) in the kernel: two records
// meeting on both sides cost 2 (43 + n(La) n(Lb)), and building a list and turning its potential
// into the output costs 225 n(L) per record (ratios timed on benzene/cc-pVDZ).
constexpr double cost_record_pair = 43;
constexpr double cost_build = 225;

// The pieces this node takes. On more than one node, a batch's lists are cut into runs so that
// no piece costs more than an eighth of a node's share; then the pieces go, most costly first
// (ties in batch order), to the node with the least cost so far (ties to the lowest node). The
// plan depends only on the basis, the threshold and the number of nodes, so every node makes the
// same choices.
std::vector<coulomb_piece> coulomb_pieces_of_node(const basis_record& basis, double threshold,
                                                  int extra_l) {
  // Records and sum of n(L) of every list, in packed order a (a + 1) / 2 + b.
  const int atoms = basis.atoms;
  std::vector<int> count(static_cast<std::size_t>(atoms) * (atoms + 1) / 2);
  std::vector<double> weight(count.size());
  for (int a = 0, x = 0; a < atoms; ++a)
    for (int b = 0; b <= a; ++b, ++x) {
      prim_pair_record* list = nullptr;
      pair_list_build(&list, &count[x], basis.positions + 3 * b, basis.positions + 3 * a,
                      *basis.atom_block[b], *basis.atom_block[a], extra_l, 1, 0, threshold);
      for (int r = 0; r < count[x]; ++r) weight[x] += packed_count(list[r].L);
      if (list) mem_free(list);
    }

  // The batches, as in coulomb_batched, each meeting every list up to its last.
  struct batch_size {
    coulomb_piece piece;
    double records, weight;
  };
  std::vector<batch_size> batches;
  const auto meeting = [&](const batch_size& b, int x) {
    return 2 * (cost_record_pair * b.records * count[x] + b.weight * weight[x]) +
           cost_build * weight[x];
  };
  double total_cost = 0;
  for (int i = 0; i < atoms; ++i) {
    const int row = i * (i + 1) / 2;
    batch_size b{{i, 0, 0, 0, 0, 0}, 0, 0};
    for (int j = 0; j <= i; ++j) {
      b.records += count[row + j];
      b.weight += weight[row + j];
      if (b.records <= 255 && j < i) continue;
      b.piece.last = j;
      b.piece.end = row + j + 1;
      b.piece.cost = cost_build * b.weight;
      for (int x = 0; x < b.piece.end; ++x) b.piece.cost += meeting(b, x);
      total_cost += b.piece.cost;
      batches.push_back(b);
      b = {{i, j + 1, 0, 0, 0, 0}, 0, 0};
    }
  }

  const int nodes = mp_nodes();
  const double largest =
      nodes == 1 ? std::numeric_limits<double>::infinity() : total_cost / (8.0 * nodes);
  std::vector<coulomb_piece> pieces;
  for (const batch_size& b : batches) {
    coulomb_piece piece = b.piece;
    piece.cost = cost_build * b.weight;
    for (int x = b.piece.begin; x < b.piece.end; ++x) {
      if (x > piece.begin && piece.cost + meeting(b, x) > largest) {
        piece.end = x;
        pieces.push_back(piece);
        piece.begin = x;
        piece.cost = cost_build * b.weight;
      }
      piece.cost += meeting(b, x);
    }
    piece.end = b.piece.end;
    pieces.push_back(piece);
  }

  std::vector<int> order(pieces.size());
  for (std::size_t x = 0; x < order.size(); ++x) order[x] = static_cast<int>(x);
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return pieces[x].cost > pieces[y].cost; });
  std::vector<double> load(nodes, 0.0);
  std::vector<char> mine(pieces.size(), 0);
  for (int x : order) {
    const auto least = std::min_element(load.begin(), load.end()) - load.begin();
    load[least] += pieces[x].cost;
    mine[x] = least == mp_node();
  }
  std::vector<coulomb_piece> own_pieces;
  for (std::size_t x = 0; x < pieces.size(); ++x)
    if (mine[x]) own_pieces.push_back(pieces[x]);
  return own_pieces;
}

// As coulomb_matrix, with the pair lists of one owning atom taken in batches: lists (i, j) are
// added to the batch until they hold more than 255 primitive pairs or j = i; then every list
// (l, m) up to the batch is built once and meets every batch list it has not met before. The
// batches, cut into pieces by runs of the lists (l, m), are dealt over the nodes by
// coulomb_pieces_of_node; every piece builds its own copy of the batch, whose lists then carry
// the potential of that piece's run only (the potential enters the output linearly).
// `gradient`: one density, lists with one extra order, and each list's gradient share in place
// of its matrix block (out then holds 3 doubles per atom).
void coulomb_batched(const basis_record& basis, double* J, const double* D_in, int k,
                     double threshold, bool gradient) {
  const i64 n = basis.nbasis, P = n * (n + 1) / 2;
  const i64 out_size = gradient ? 3 * i64{basis.atoms} : k * P;
  const int extra = gradient ? 1 : 0;
  mem_array<double> D(k * P + 1), out(out_size + 1);
  if (mp_master()) std::copy(D_in, D_in + k * P, D.data());
  mp(D.data(), k * P, mp_double, 0, 'b');
  std::fill(out.begin(), out.end(), 0.0);
  auto finish = [&](density_pair& p) {
    if (gradient)
      p.add_gradient(out.data());
    else
      p.add_to(out.data());
  };
  for (const coulomb_piece& b : coulomb_pieces_of_node(basis, threshold, extra)) {
    const int i = b.i;
    std::vector<std::unique_ptr<density_pair>> batch;
    for (int j = b.first; j <= b.last; ++j)
      batch.push_back(std::make_unique<density_pair>(basis, D.data(), k, i, j, threshold, extra));
    for (int l = 0, x = 0; l <= i; ++l)
      for (int m = 0; m <= l; ++m, ++x) {
        if (x < b.begin || x >= b.end) continue;
        density_pair other(basis, D.data(), k, l, m, threshold, extra);
        if (other.empty()) continue;
        for (int jj = b.first; jj <= b.last; ++jj) {
          if (l == i && jj < m) continue;
          if (l == i && jj == m)
            other.take_potential(*batch[jj - b.first], threshold);
          else
            other.interact(*batch[jj - b.first], threshold);
        }
        finish(other);
      }
    while (!batch.empty()) {
      finish(*batch.back());
      batch.pop_back();
    }
  }
  mp(out.data(), out_size, mp_double, 0, '+');
  if (mp_master())
    for (i64 x = 0; x < out_size; ++x) J[x] += out[x];
}

} // namespace

void eri_coulomb_matrix_compare(const basis_record& basis, double* J, const double* D, int k,
                                double threshold) {
  const timed_step timer("Coulomb Matrix");
  coulomb_matrix(basis, J, D, k, threshold);
}

void eri_coulomb_matrix_direct(const basis_record& basis, double* J, const double* D, int k,
                               double threshold) {
  const timed_step timer("Coulomb-type Integrals");
  coulomb_batched(basis, J, D, k, threshold, false);
}

} // namespace molvane

namespace molvane {

void eri_coulomb_gradient_direct(const basis_record& basis, const double* D, double* gradient,
                                 double threshold) {
  const timed_step timer("Coulomb-type Gradient");
  coulomb_batched(basis, gradient, D, 1, threshold, true);
}

} // namespace molvane
