#include "integrals/one_electron/pair_frame.h"

#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <utility>

namespace molvane {

frame_atom frame_atom_of(const basis_record& basis, int a) {
  return {*basis.atom_block[a], basis.positions + 3 * a, basis.atom_first[a],
          basis.atom_first[a + 1] - basis.atom_first[a]};
}

void frame_block_get(const double* M, double* block, int n, storage_mode mode, const frame_atom& j,
                     const frame_atom& i) {
  block_get_put_padded(M, block, n, n, mode, j.first, i.first, j.n, i.n, j.n);
}

void frame_blocks_put(double* M, const double* blocks, int ncomp, int n, storage_mode mode,
                      const frame_atom& j, const frame_atom& i) {
  const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
  for (int c = 0; c < ncomp; ++c)
    block_get_put(M + c * packed_size(n), const_cast<double*>(blocks) + c * size, n, n, mode,
                  j.first, i.first, j.n, i.n, 0);
}

std::int64_t frame_strip_size(const basis_record& basis, int a) {
  return static_cast<std::int64_t>(basis.atom_first[a + 1] - basis.atom_first[a]) *
         basis.atom_first[a + 1];
}

std::int64_t frame_strip_max(const basis_record& basis) {
  std::int64_t m = 0;
  for (int a = 0; a < basis.atoms; ++a) m = std::max(m, frame_strip_size(basis, a));
  return m;
}

void frame_pair_get(const basis_record& basis, const double* strip, int a, int b, double* block) {
  const int ld = basis.atom_first[a + 1], na = basis.atom_first[a + 1] - basis.atom_first[a];
  const int first = basis.atom_first[b], nb = basis.atom_first[b + 1] - first;
  block_get_put(const_cast<double*>(strip), block, ld, na, mode_dense, first, 0, nb, na, 1);
}

void frame_pair_put(const basis_record& basis, double* strip, int a, int b, const double* block) {
  const int ld = basis.atom_first[a + 1], na = basis.atom_first[a + 1] - basis.atom_first[a];
  const int first = basis.atom_first[b], nb = basis.atom_first[b + 1] - first;
  block_get_put(strip, const_cast<double*>(block), ld, na, mode_dense, first, 0, nb, na, 0);
}

frame_pair_list::frame_pair_list(const frame_atom& b, const frame_atom& a, int extra_l, int vectors,
                                 double threshold) {
  pair_list_build(&list, &count, b.centre, a.centre, b.block, a.block, extra_l, vectors, 0,
                  threshold);
}

frame_pair_list::~frame_pair_list() {
  if (list) mem_free(list);
}

namespace {

// The 2 n_B x 2 n_A complex block of the pair (a, b) of a spinor strip, and back.
void frame_pair_get_4c(const basis_record& basis, const cdouble* strip, int a, int b,
                       cdouble* block) {
  const int ld = 2 * basis.atom_first[a + 1];
  const int na = 2 * (basis.atom_first[a + 1] - basis.atom_first[a]);
  const int first = 2 * basis.atom_first[b], nb = 2 * basis.atom_first[b + 1] - first;
  block_get_put_complex(const_cast<cdouble*>(strip), block, ld, na, mode_dense, first, 0, nb, na,
                        1);
}

void frame_pair_put_4c(const basis_record& basis, cdouble* strip, int a, int b,
                       const cdouble* block) {
  const int ld = 2 * basis.atom_first[a + 1];
  const int na = 2 * (basis.atom_first[a + 1] - basis.atom_first[a]);
  const int first = 2 * basis.atom_first[b], nb = 2 * basis.atom_first[b + 1] - first;
  block_get_put_complex(strip, const_cast<cdouble*>(block), ld, na, mode_dense, first, 0, nb, na,
                        0);
}

// The strip of atom a of matrix m: get (direction 1) or put (0). Real matrices in their storage
// mode; spinor matrices packed Hermitian of order 2N.
struct real_strips {
  using value = double;
  static constexpr int doubles = 1, spinor = 1;
  const storage_mode* modes;
  static std::int64_t matrix(const basis_record& basis) { return packed_size(basis.nbasis); }
  void transfer(const basis_record& basis, double* M, double* strip, int m, int a,
                int direction) const {
    const int n = basis.nbasis, first = basis.atom_first[a], rows = basis.atom_first[a + 1];
    block_get_put(M, strip, n, n, modes[m], 0, first, rows, rows - first, direction);
  }
  static void clear(double* x, std::int64_t n) { vec_fill(x, 0.0, n); }
  static void add(double* y, const double* x, std::int64_t n) { vec_axpy(y, x, 1.0, n); }
  static void scale(double* x, double f, std::int64_t n) { vec_scale(x, f, n); }
  static void pair_get(const basis_record& basis, const double* strip, int a, int b,
                       double* block) {
    frame_pair_get(basis, strip, a, b, block);
  }
  static void pair_put(const basis_record& basis, double* strip, int a, int b,
                       const double* block) {
    frame_pair_put(basis, strip, a, b, block);
  }
};

struct spinor_strips {
  using value = cdouble;
  static constexpr int doubles = 2, spinor = 2;
  static std::int64_t matrix(const basis_record& basis) { return packed_size(2 * basis.nbasis); }
  void transfer(const basis_record& basis, cdouble* M, cdouble* strip, int, int a,
                int direction) const {
    const int n = 2 * basis.nbasis, first = 2 * basis.atom_first[a];
    const int rows = 2 * basis.atom_first[a + 1];
    block_get_put_complex(M, strip, n, n, mode_packed, 0, first, rows, rows - first, direction);
  }
  static void clear(cdouble* x, std::int64_t n) { vec_fill_complex(x, 0.0, 0.0, n); }
  static void add(cdouble* y, const cdouble* x, std::int64_t n) {
    vec_axpy_complex(y, x, 1.0, 0.0, n);
  }
  static void scale(cdouble* x, double f, std::int64_t n) { vec_scale_complex(x, f, 0.0, n); }
  static void pair_get(const basis_record& basis, const cdouble* strip, int a, int b,
                       cdouble* block) {
    frame_pair_get_4c(basis, strip, a, b, block);
  }
  static void pair_put(const basis_record& basis, cdouble* strip, int a, int b,
                       const cdouble* block) {
    frame_pair_put_4c(basis, strip, a, b, block);
  }
};

// ---- Rounds and the dealing of atoms
// -------------------------------------------------------------

// Estimated work of the pair (b, a): every primitive pair that survives a screening at 1e-10
// counts with its Hermite length n(L) = (L+1)(L+2)(L+3)/6, L the sum of the primitives' highest
// angular momenta, and the pair itself (its list, its blocks, the visit of the centres) as 30:
// per-pair timings of the fit, attraction and gradient drivers on caffeine and cholesterol in
// def2-SVP follow this within 10-15 %, and the atoms dealt by it keep 8 nodes 93-98 % busy.
double pair_cost(const frame_atom& B, const frame_atom& A) {
  constexpr double cut = 23.0; // -ln 1e-10
  const double r2 = (A.centre[0] - B.centre[0]) * (A.centre[0] - B.centre[0]) +
                    (A.centre[1] - B.centre[1]) * (A.centre[1] - B.centre[1]) +
                    (A.centre[2] - B.centre[2]) * (A.centre[2] - B.centre[2]);
  double cost = 30;
  for (int q = 0; q < B.block.na; ++q) {
    const double b = B.block.exponent[q];
    for (int r = 0; r < A.block.na; ++r) {
      const double a = A.block.exponent[r];
      if (a * b * r2 > cut * (a + b)) continue;
      const int l = B.block.max_l[q] + A.block.max_l[r];
      cost += (l + 1) * (l + 2) * (l + 3) / 6;
    }
  }
  return cost;
}

// One round of a walk: the atoms first .. last-1 and the node of each. The strips of a node's
// atoms lie one after another in its area (count strips per atom), offset[a - first] for atom a
// in the area of its node; size[k] the area of node k.
struct frame_round {
  int first = 0, last = 0;
  std::vector<int> node;
  std::vector<std::int64_t> offset;
  std::vector<std::int64_t> size;
};

// The rounds: as many atoms per round as the budget of strip elements allows (at least one);
// with one node one atom per round. The atoms of a round are dealt by estimated work (their pairs
// (b, a), b <= a), the costliest first, each to the node with the least work so far (ties to the
// lowest node).
std::vector<frame_round> plan_rounds(const basis_record& basis, std::int64_t per_strip,
                                     std::int64_t budget) {
  const int nodes = mp_nodes();
  std::vector<frame_round> rounds;
  for (int a = 0; a < basis.atoms;) {
    frame_round round;
    round.first = a;
    std::int64_t used = 0;
    do {
      used += per_strip * frame_strip_size(basis, a);
      ++a;
    } while (nodes > 1 && a < basis.atoms &&
             used + per_strip * frame_strip_size(basis, a) <= budget);
    round.last = a;
    const int n = round.last - round.first;
    round.node.assign(n, 0);
    if (nodes > 1) {
      std::vector<double> cost(n, 0.0);
      for (int x = 0; x < n; ++x) {
        const frame_atom A = frame_atom_of(basis, round.first + x);
        for (int b = 0; b <= round.first + x; ++b) cost[x] += pair_cost(frame_atom_of(basis, b), A);
      }
      std::vector<int> order(n);
      for (int x = 0; x < n; ++x) order[x] = x;
      std::stable_sort(order.begin(), order.end(), [&](int i, int j) { return cost[i] > cost[j]; });
      std::vector<double> load(nodes, 0.0);
      for (int x : order) {
        const int k = static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
        load[k] += cost[x];
        round.node[x] = k;
      }
    }
    round.offset.assign(n, 0);
    round.size.assign(nodes, 0);
    for (int x = 0; x < n; ++x) {
      std::int64_t& end = round.size[round.node[x]];
      round.offset[x] = end;
      end += per_strip * frame_strip_size(basis, round.first + x);
    }
    rounds.push_back(std::move(round));
  }
  return rounds;
}

// The strip elements a round may hold: a quarter of the smallest free pool of the nodes.
std::int64_t round_budget(std::int64_t element_bytes) {
  if (mp_nodes() == 1) return 0;
  double bytes = static_cast<double>(mem_available());
  mp(&bytes, 1, mp_double, 0, '<');
  mp_bcast(&bytes, 1);
  return static_cast<std::int64_t>(bytes / (4.0 * static_cast<double>(element_bytes)));
}

// The largest area of this node (own) and of the other nodes (others) over the rounds.
std::pair<std::int64_t, std::int64_t> round_areas(const std::vector<frame_round>& rounds) {
  std::int64_t own = 0, others = 0;
  for (const frame_round& r : rounds)
    for (int k = 0; k < mp_nodes(); ++k) {
      if (k == mp_node())
        own = std::max(own, r.size[k]);
      else
        others = std::max(others, r.size[k]);
    }
  return {own, others};
}

// Calls f(pair) for the pairs (b, a), b = 0 .. a, of the atoms a of this node in a round.
template <class F> void own_pairs(const basis_record& basis, const frame_round& round, F&& f) {
  for (int a = round.first; a < round.last; ++a) {
    if (round.node[a - round.first] != mp_node()) continue;
    const frame_atom A = frame_atom_of(basis, a);
    for (int b = 0; b <= a; ++b) {
      const frame_atom B = frame_atom_of(basis, b);
      f(frame_pair{b, a, B, A, static_cast<std::int64_t>(A.n) * B.n});
    }
  }
}

// Density direction: per round node 0 cuts the strips of every node's atoms out of its matrices
// and sends each node its own, one message per node, before it takes its own pairs.
template <class Kind, class Step>
void density_pairs(const basis_record& basis, const typename Kind::value* matrices, int count,
                   const Kind& kind, std::int64_t room, const Step& step) {
  using value = typename Kind::value;
  constexpr int sq = Kind::spinor * Kind::spinor;
  const std::int64_t p = Kind::matrix(basis);
  const std::vector<frame_round> rounds =
      plan_rounds(basis, sq * count, round_budget(sizeof(value)));
  const auto [own, others] = round_areas(rounds);
  mem_array<value> work(own + (mp_master() ? others : 0) + room);
  value* area = work.data();
  value* out = area + own;
  value* blocks = out + (mp_master() ? others : 0);
  auto* M = const_cast<value*>(matrices);
  for (const frame_round& round : rounds) {
    // Node 0: the strips of node k's atoms into `to`.
    const auto cut = [&](int k, value* to) {
      for (int a = round.first; a < round.last; ++a) {
        if (round.node[a - round.first] != k) continue;
        value* strips = to + round.offset[a - round.first];
        for (int m = 0; m < count; ++m)
          kind.transfer(basis, M + m * p, strips + m * sq * frame_strip_size(basis, a), m, a, 1);
      }
    };
    if (mp_master()) {
      for (int k = 1; k < mp_nodes(); ++k)
        if (round.size[k] > 0) {
          cut(k, out);
          mp(out, Kind::doubles * round.size[k], mp_double, k, 's');
        }
      cut(0, area);
    } else if (round.size[mp_node()] > 0) {
      mp(area, Kind::doubles * round.size[mp_node()], mp_double, 0, 'r');
    }
    own_pairs(basis, round, [&](const frame_pair& pair) {
      const int a = pair.a;
      const std::int64_t size = sq * frame_strip_size(basis, a);
      const value* strips = area + round.offset[a - round.first];
      const std::int64_t bsize = sq * pair.size;
      for (int m = 0; m < count; ++m)
        Kind::pair_get(basis, strips + m * size, a, pair.b, blocks + m * bsize);
      if (pair.b != a) Kind::scale(blocks, 2.0, count * bsize);
      step(pair, blocks);
    });
  }
}

// Matrix direction: per round every node puts the blocks of its pairs into the cleared strips of
// its atoms and sends them to node 0 in one message; node 0 adds its own strips into (or writes
// them over) its matrices, then those of nodes 1, 2, ... as they arrive.
template <class Kind, class Step>
void matrix_pairs(const basis_record& basis, typename Kind::value* matrices, int count,
                  const Kind& kind, bool add, std::int64_t room, const Step& step) {
  using value = typename Kind::value;
  constexpr int sq = Kind::spinor * Kind::spinor;
  const std::int64_t p = Kind::matrix(basis);
  const std::vector<frame_round> rounds =
      plan_rounds(basis, sq * count, round_budget(sizeof(value)));
  const auto [own, others] = round_areas(rounds);
  const std::int64_t strip_max = sq * frame_strip_max(basis);
  const std::int64_t in = mp_master() ? others + strip_max : 0;
  mem_array<value> work(own + in + room);
  value* area = work.data();
  value* received = area + own;
  value* scratch = received + (mp_master() ? others : 0);
  value* blocks = area + own + in;
  for (const frame_round& round : rounds) {
    const std::int64_t mine = round.size[mp_node()];
    Kind::clear(area, mine);
    own_pairs(basis, round, [&](const frame_pair& pair) {
      const int a = pair.a;
      const std::int64_t size = sq * frame_strip_size(basis, a);
      value* strips = area + round.offset[a - round.first];
      const std::int64_t bsize = sq * pair.size;
      Kind::clear(blocks, count * bsize);
      step(pair, blocks);
      for (int m = 0; m < count; ++m)
        Kind::pair_put(basis, strips + m * size, a, pair.b, blocks + m * bsize);
    });
    if (!mp_master()) {
      if (mine > 0) mp(area, Kind::doubles * mine, mp_double, 0, 's');
      continue;
    }
    // Node 0: the strips of node k, held at `from`, into the matrices.
    const auto place = [&](int k, value* from) {
      for (int a = round.first; a < round.last; ++a) {
        if (round.node[a - round.first] != k) continue;
        const std::int64_t size = sq * frame_strip_size(basis, a);
        for (int m = 0; m < count; ++m) {
          value* strip = from + round.offset[a - round.first] + m * size;
          if (add) {
            kind.transfer(basis, matrices + m * p, scratch, m, a, 1);
            Kind::add(scratch, strip, size);
            strip = scratch;
          }
          kind.transfer(basis, matrices + m * p, strip, m, a, 0);
        }
      }
    };
    place(0, area);
    for (int k = 1; k < mp_nodes(); ++k)
      if (round.size[k] > 0) {
        mp(received, Kind::doubles * round.size[k], mp_double, k, 'r');
        place(k, received);
      }
  }
}

} // namespace

void frame_density_pairs(const basis_record& basis, const double* matrices, int count,
                         std::span<const storage_mode> modes, std::int64_t room,
                         const frame_pair_step& step) {
  density_pairs(basis, matrices, count, real_strips{modes.data()}, room, step);
}

void frame_density_pairs(const basis_record& basis, const double* matrices, int count,
                         storage_mode mode, std::int64_t room, const frame_pair_step& step) {
  const std::vector<storage_mode> modes(count, mode);
  frame_density_pairs(basis, matrices, count, modes, room, step);
}

void frame_matrix_pairs(const basis_record& basis, double* matrices, int count,
                        std::span<const storage_mode> modes, bool add, std::int64_t room,
                        const frame_pair_step& step) {
  matrix_pairs(basis, matrices, count, real_strips{modes.data()}, add, room, step);
}

void frame_matrix_pairs(const basis_record& basis, double* matrices, int count, storage_mode mode,
                        bool add, std::int64_t room, const frame_pair_step& step) {
  const std::vector<storage_mode> modes(count, mode);
  frame_matrix_pairs(basis, matrices, count, modes, add, room, step);
}

void frame_density_pairs_4c(const basis_record& basis, const cdouble* matrices, int count,
                            std::int64_t room, const frame_pair_step_4c& step) {
  density_pairs(basis, matrices, count, spinor_strips{}, room, step);
}

void frame_matrix_pairs_4c(const basis_record& basis, cdouble* matrices, int count,
                           std::int64_t room, const frame_pair_step_4c& step) {
  matrix_pairs(basis, matrices, count, spinor_strips{}, true, room, step);
}

void frame_large_small(cdouble* blocks, std::int64_t bsize, int count) {
  for (int v = count - 1; v >= 0; --v) {
    cdouble* large = blocks + 2 * v * bsize;
    if (v > 0) vec_copy_complex(large, blocks + v * bsize, bsize);
    vec_copy_complex(large + bsize, large, bsize);
    vec_scale_complex(large + bsize, 0.25, 0.0, bsize);
  }
}

std::vector<storage_mode> frame_component_modes(int count, int components) {
  std::vector<storage_mode> modes(static_cast<std::size_t>(count) * components, mode_packed);
  if (components == 5)
    for (int i = 0; i < count; ++i)
      for (int c = 2; c < 5; ++c) modes[5 * i + c] = mode_antisymmetric;
  return modes;
}

node0_broadcast::node0_broadcast(const double* values, std::int64_t n) : own_(mp_master() ? 0 : n) {
  data_ = mp_master() ? const_cast<double*>(values) : own_.data();
  mp_bcast(data_, n);
}

} // namespace molvane
