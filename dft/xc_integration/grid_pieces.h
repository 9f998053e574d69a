// Grid work drawn in pieces by the nodes as they come free, instead of dealt in turn: the cores
// of one machine often run at speeds 20-30 % apart, and a static dealing makes every node wait
// for the slowest. Used by the scans of the adaptive construction, the grid weights, the model
// matrices and the SCF's fitted pass. A node places only the points of the pieces it draws.
// The SCF's density-matrix pass (grid_xc_fock) draws them too, its sums taken over lists.
//
// A round of `count` pieces (0 .. count-1): the run's hosts take blocks of consecutive pieces
// (host h of H: [count h / H, count (h + 1) / H)), and within its host each node draws the next
// piece from the host counter (runtime/mp_host.h) until the block is spent, so each piece goes to
// exactly one node. Every node makes the same rounds in the same order (a round that opens with
// the counter's reset is collective, one without it sends nothing). What a node computes for a
// piece must depend
// on the piece alone, and what is summed over pieces must not depend on which node made which
// piece (values that one node forms whole, or order-independent sums: runtime/fixed_sum.h), so
// that results have the same bits on any number of processes and from run to run.
//
// Pieces of a shell: its points (in the order of grid_piece_view) cut into grid_shell_pieces(size)
// ranges of at most grid_piece_points, as equal as may be.
//
// Tests: tests/dft/test_xc_model_grid.cpp and test_xc_integration.cpp (drawn against dealt on 1,
// 2 and 3 processes, also cut into hosts of one and two nodes; the pieces of a shell against its
// whole sphere; rounds and walks in a row, each piece once; sums beyond the first grid).
#pragma once

#include "dft/grid/grid_points.h"
#include "runtime/fixed_sum.h"
#include "runtime/mp_host.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace molvane {

class grid_piece_round {
public:
  // A round without a reset of the host counter (mp_host_round_open: no messages, no barrier).
  // It orders no memory: what the nodes write in the host area or store in one round and read in
  // another must be ordered by the caller's messages. The drawn walks below have every node send
  // node 0 its sums at a walk's end, and their callers broadcast from node 0 before the next walk
  // that reads what an earlier one wrote (the response walks' kept kernels): that orders them.
  explicit grid_piece_round(std::int64_t count);
  // A round that opens with a reset of the host counter (collective, a barrier: the reset orders
  // the host area as its fence does). drawn_out: every node has passed a barrier since its last
  // draw (mp_host_counter_reset), and the reset takes one barrier instead of two.
  grid_piece_round(std::int64_t count, bool drawn_out);
  // This node's next piece; false when its host's block is spent.
  bool next(std::int64_t& piece);

private:
  std::int64_t first_ = 0, end_ = 0;
  bool reset_ = false;
  mp_host_round round_;
};

// Whether the integrators draw pieces (the default) or deal points in turn, the form kept for
// tests and benchmarks that compare the two. Set on every node alike.
bool grid_pieces_drawn();
void grid_pieces_drawn_for_tests(bool drawn);

inline constexpr int grid_piece_points = 256;

inline int grid_shell_pieces(int size) {
  return (size + grid_piece_points - 1) / grid_piece_points;
}

// Points [first, end) of piece k of a shell of `size` points.
inline std::pair<int, int> grid_shell_piece(int size, int k) {
  const std::int64_t pieces = grid_shell_pieces(size);
  return {static_cast<int>(size * std::int64_t{k} / pieces),
          static_cast<int>(size * std::int64_t{k + 1} / pieces)};
}

// The octant of point x around `centre` (0-7: bit 0 x, bit 1 y, bit 2 z above the centre).
inline int grid_octant(const double* x, const double* centre) {
  return (x[0] > centre[0] ? 1 : 0) + (x[1] > centre[1] ? 2 : 0) + (x[2] > centre[2] ? 4 : 0);
}

// The points of a shell in the order that its pieces cut: by octant of the atom's frame (the
// signs of the Lebedev unit vector's components, grid_octant around zero), index order within
// each, so that a piece's points lie near each other (cut in index order, a piece of a large
// sphere spans every direction, and its blocks list several times the functions). The order is
// one permutation per Lebedev size, made at the process's first piece of that size and kept (a
// table of constants), so a piece is placed from its own points alone. cut(s, k) gives piece k of
// shell s (located: its points are not read) as a shell of its own: its positions and sphere
// weights in that order, with the bits of the whole sphere's placement (grid_sphere_point), first
// 0, every point this node's; index()[i] is the shell's index of its point i.
class grid_piece_view {
public:
  // The atoms' coordinates (3 per atom) and frames (9 per atom, grid_record::frame).
  grid_piece_view(const double* xyz, const double* frames);
  const grid_shell& cut(const grid_shell& s, int k);
  const int* index() const { return index_; }

private:
  const double* xyz_;
  const double* frames_;
  grid_shell part_{};
  std::vector<double> points_, weights_;
  const int* index_ = nullptr;
};

// The shell's index of each point of a Lebedev set of n points in the order of its pieces.
const int* grid_piece_order(int n);

// The position of a piece's point 0 when the points of a walk are numbered piece by piece (each
// shell's points in the order that its pieces cut them, the shells in walk order): `index` and
// `first` as grid_walk_drawn gives them, `size` the whole shell's Lebedev size. What drawn walks
// keep point by point from one walk to the next lies best in that order: a piece then reads one
// stretch of it.
inline std::int64_t grid_piece_position(int size, const int* index, std::int64_t first) {
  return first + (index - grid_piece_order(size));
}

// The pieces of a walk of grid g (0 accurate, 1 coarse): walk shell s is radial shell radial[s]
// of atom atom[s], its point 0 at running index first[s], its pieces [start[s], start[s + 1]).
struct grid_walk_pieces {
  std::vector<std::int32_t> atom, radial;
  std::vector<std::int64_t> first, start;
  grid_walk_pieces(const grid_record& grid, int g);
  std::int64_t count() const { return start.back(); }
  std::int64_t shell_of(std::int64_t piece) const;
};

// visit(part, index, first) for the pieces of a walk of grid g that next(k) gives in turn (k
// a piece of `pieces`, until next returns false): part its points as a shell of their own
// (grid_piece_view), index[i] the shell's index of point i, `first` the running index of the
// shell's point 0.
template <class Next, class Visit>
void grid_walk_visit(const grid_record& grid, int g, const grid_walk_pieces& pieces,
                     std::span<const double> xyz, std::span<const double> extents, Next&& next,
                     Visit&& visit) {
  grid_walker walk(grid, g, xyz, extents);
  grid_piece_view view(xyz.data(), grid.frame);
  std::int64_t located = -1;
  for (std::int64_t k; next(k);) {
    const std::size_t s = static_cast<std::size_t>(pieces.shell_of(k));
    if (std::int64_t(s) != located)
      walk.locate(std::int64_t(s), pieces.atom[s], pieces.radial[s], pieces.first[s]);
    located = std::int64_t(s);
    const grid_shell& part = view.cut(walk.shell(), static_cast<int>(k - pieces.start[s]));
    visit(part, view.index(), pieces.first[s]);
  }
}

// One drawn round over the whole walk of grid g: visit(part, index, first) (as grid_walk_visit)
// for every piece this node draws.
template <class Visit>
void grid_walk_drawn(const grid_record& grid, int g, std::span<const double> xyz,
                     std::span<const double> extents, Visit&& visit) {
  const grid_walk_pieces pieces(grid, g);
  grid_piece_round round(pieces.count());
  grid_walk_visit(
      grid, g, pieces, xyz, extents, [&](std::int64_t& k) { return round.next(k); }, visit);
}

// Sums over one drawn round of the walk: take(part, index, first, sums) adds the terms of a piece
// into x and takes them into the exact sums, returning whether they fit (the two forms below).
//
// On one host only node 0 waits at the end: every other node sends it its limbs and goes on
// (fixed_sum_attempt_gathered). Should some node's terms leave the first grid's range (values
// near 2^40, far above the callers'), node 0 alone takes every piece of the walk again, in piece
// order, on the coarser grids of the later attempts of fixed_sum_over_nodes: the same bits as
// those attempts made by the nodes together, the other nodes not held back. So take() must give a
// piece's terms from what node 0 has: the piece itself and what its host shares (the host store
// as a node of the host left it). Across hosts node 0 has not the other hosts' stores, and every
// node hears whether to walk again (fixed_sum_attempt_done).
template <class Take>
void grid_walk_drawn_take(const grid_record& grid, int g, std::span<const double> xyz,
                          std::span<const double> extents, double* x, std::int64_t count,
                          const char* who, Take&& take) {
  const auto drawn = [&](fixed_sum& sums) {
    bool fits = true;
    grid_walk_drawn(grid, g, xyz, extents,
                    [&](const grid_shell& part, const int* index, std::int64_t first) {
                      fits = take(part, index, first, sums) && fits;
                    });
    return fits;
  };
  if (mp_hosts() > 1) {
    fixed_sum_over_nodes(x, count, who, drawn);
    return;
  }
  {
    fixed_sum sums(count, fixed_sum_attempt_exponent(0));
    const bool fits = drawn(sums);
    if (fixed_sum_attempt_gathered(sums, fits, x)) return;
  }
  const grid_walk_pieces pieces(grid, g);
  for (int attempt = 1;; ++attempt) {
    fixed_sum sums(count, fixed_sum_attempt_exponent(attempt));
    bool fits = true;
    std::int64_t next = 0;
    grid_walk_visit(
        grid, g, pieces, xyz, extents,
        [&](std::int64_t& k) {
          k = next++;
          return k < pieces.count();
        },
        [&](const grid_shell& part, const int* index, std::int64_t first) {
          fits = take(part, index, first, sums) && fits;
        });
    if (fixed_sum_attempt_alone(sums, fits, x, who)) return;
  }
}

// Sums over one drawn round of the walk: piece(part, index, first, x) adds the terms of a piece
// into x (count doubles, zero at each call), and every piece's x is added exactly
// (fixed_sum_over_nodes), so node 0's x ends as the same bits whichever node drew which piece;
// the other nodes' x end zero. x must be zero on entry. A sum that is not finite stops the run
// with a message naming `who`.
template <class Piece>
void grid_walk_drawn_sum(const grid_record& grid, int g, std::span<const double> xyz,
                         std::span<const double> extents, double* x, std::int64_t count,
                         const char* who, Piece&& piece) {
  grid_walk_drawn_take(
      grid, g, xyz, extents, x, count, who,
      [&](const grid_shell& part, const int* index, std::int64_t first, fixed_sum& sums) {
        piece(part, index, first, x);
        return sums.take(x);
      });
}

// grid_walk_drawn_sum for pieces whose terms touch few of the sums (a matrix of which a piece
// reaches only the functions significant on its points): piece(part, index, first, x) adds the
// piece's terms into x and returns the entries it wrote (a std::span<const std::int64_t>, each
// entry once), and only those are taken into the exact sums (fixed_sum::take over the list) and
// cleared; x must stay zero elsewhere. Results as grid_walk_drawn_sum's.
template <class Piece>
void grid_walk_drawn_sum_listed(const grid_record& grid, int g, std::span<const double> xyz,
                                std::span<const double> extents, double* x, std::int64_t count,
                                const char* who, Piece&& piece) {
  grid_walk_drawn_take(
      grid, g, xyz, extents, x, count, who,
      [&](const grid_shell& part, const int* index, std::int64_t first, fixed_sum& sums) {
        const std::span<const std::int64_t> entries = piece(part, index, first, x);
        return sums.take(x, entries);
      });
}

} // namespace molvane
