/*
 * Optimises the orbitals and the CI vectors of a CAS-SCF wave function together, and evaluates a
 * single fixed-orbital reference for CASMP2. Each pass transforms the integrals to the active
 * space, solves the CI problem and forms the Fock matrix and orbital gradient. A subspace solver
 * then asks for Hessian products until it has an orbital step, which is applied to the stored
 * orbitals for the next pass. Node 0 owns the named mc. records and most of the evaluated point.
 * Every node must still enter the transformations, CI solvers and message exchanges in the same
 * order.
 */
#include "correlation/mcscf/casscf.h"

#include "correlation/detci/casci_space.h"
#include "correlation/mcscf/cas_ci.h"
#include "correlation/mcscf/casscf_kernels.h"
#include "correlation/mcscf/mcscf.h"
#include "correlation/transform/corr_stored.h"
#include "integrals/two_electron/sint_fock.h"
#include "linalg/storage.h"
#include "properties/resp_solvers.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/scf_blocks.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr std::string_view t_transform = "Integral Transformation";
constexpr std::string_view t_ci = "Configuration Interaction";
constexpr std::string_view t_cas = "CAS-SCF Calculation";
// Upper bound on Hessian products per pass; casscf_run sizes the direction records for one slot
// more, 33.
constexpr int max_directions = 32;
constexpr double step_radius = 0.25;

// Offset and count are in doubles, turned into bytes here; a zero count gives an empty vector and
// leaves the record alone. Called on node 0 only, where the records are allocated.
cas_vec read(std::string_view name, i64 offset, i64 count) {
  cas_vec v(static_cast<std::size_t>(count));
  if (count > 0) dic_read(name, 8 * offset, v.data(), 8 * count);
  return v;
}

void write(std::string_view name, i64 offset, const cas_vec& v) {
  // An empty vector is skipped, as the gradient is when there are no orbital rotations.
  if (!v.empty()) dic_write(name, 8 * offset, v.data(), 8 * static_cast<i64>(v.size()));
}

// The work records in order of creation (node 0), freed in reverse order.
struct work_record {
  std::string_view name;
  i64 size;
};

// Sizes are in doubles. The names must not depend on the arguments, because the destructor
// rebuilds this list with other dimensions.
std::vector<work_record> work_records(const cas_dims& d, i64 slots) {
  // At least one double, so that the rotation records exist even when there is nothing to rotate.
  const i64 nx = std::max<i64>(d.nx, 1);
  return {{"mc.Dnnc", d.nn},
          {"mc.Fnnc", d.nn},
          {"mc.Rnnoo", d.nn * d.np},
          {"mc.Rnono", i64{d.n} * d.n * d.np},
          {"mc.D1nn", 2 * d.nn},
          {"mc.F1nn", 2 * d.nn},
          {"mc.Gvo", nx},
          {"mc.Xvo", nx},
          {"mc.Avo", nx},
          {"mc.XK", slots * nx},
          {"mc.YK", slots * nx},
          {"mc.XY", slots * slots},
          {"mc.XG", slots},
          {"mc.Dc", d.nn},
          {"mc.Do", d.nn},
          {"mc.Pw", std::max<i64>(d.npp, 1)}};
}

} // namespace

// The object must be alive before any mc. record is read or written, and two of them cannot
// coexist because the names are fixed.
casscf_work::casscf_work(const cas_dims& d, i64 slots) {
  if (mp_master())
    for (const work_record& w : work_records(d, slots)) dic_alloc(w.name, 8 * w.size);
}

casscf_work::~casscf_work() {
  if (!mp_master()) return;
  // Only the names are used here, so placeholder dimensions and one slot are enough.
  const std::vector<work_record> w = work_records(cas_dimensions(1, 0, 0), 1);
  for (auto k = w.rbegin(); k != w.rend(); ++k) dic_free(k->name);
}

namespace {

// The AO rows m (the pairs m l, l <= m) of this node: m mod nodes = node.
struct occupied_rows {
  std::vector<int> rows;   // the node's rows, ascending
  std::vector<i64> own;    // W(m l) of row rows[r] at own[r] + l (in blocks of N No')
  std::vector<int> row_of; // r of row m, or -1 on another node
  i64 own_pairs = 0;       // blocks of the node's rows
  i64 received = 0;        // blocks W(l m), l > m, l another node's, m this node's
};

// Example with N = 4 on two nodes: node 0 has rows 0 and 2, own = {0, 1} and own_pairs = 1 + 3 =
// 4. It receives W(1 0), W(3 0) and W(3 2), so received = 3.
occupied_rows occupied_rows_of(const cas_dims& d, int node, int nodes) {
  occupied_rows o;
  o.row_of.assign(static_cast<std::size_t>(d.n), -1);
  for (int m = node; m < d.n; m += nodes) {
    o.row_of[static_cast<std::size_t>(m)] = static_cast<int>(o.rows.size());
    o.rows.push_back(m);
    o.own.push_back(o.own_pairs);
    o.own_pairs += m + 1;
    // A pair whose larger index is also this node's is already counted in that row's own blocks;
    // only foreign rows need extra room.
    for (int l = m + 1; l < d.n; ++l)
      if (l % nodes != node) ++o.received;
  }
  return o;
}

} // namespace

// Room in doubles for the node's own blocks followed by the received ones, each N (Nc + No) long.
// The result differs from node to node. With the 4 + 3 blocks of N = 4 on two nodes and two
// occupied orbitals, node 0 needs 7 * 4 * 2 = 56.
i64 casscf_occupied_work_size(const cas_dims& d) {
  const occupied_rows o = occupied_rows_of(d, mp_node(), mp_nodes());
  return (o.own_pairs + o.received) * d.n * (d.nc + d.no);
}

// Leaves on each node only the rows m it owns, with zeros elsewhere; casscf_sum_pair_blocks must
// follow before a block is read as a whole. The work array needs casscf_occupied_work_size(d)
// doubles. Without occupied orbitals both results are empty.
void casscf_occupied_integrals(cas_vec& rnnqq, cas_vec& rnqnq, const double* unfolded, double* work,
                               const cas_vec& C, const cas_dims& d) {
  const int n = d.n, k = d.nc + d.no, nodes = mp_nodes(), node = mp_node();
  const i64 nq = packed_size(k), nk = i64{n} * k;
  rnnqq.assign(static_cast<std::size_t>(nq * d.nn), 0.0);
  rnqnq.assign(static_cast<std::size_t>(nq * n * n), 0.0);
  if (k == 0) return;
  const occupied_rows o = occupied_rows_of(d, node, nodes);
  // The quarter transformation of all the node's rows, then their Coulomb-type blocks.
  cas_vec scratch;
  casscf_occupied_half(work, unfolded, C, d, o.rows, scratch);
  for (std::size_t r = 0; r < o.rows.size(); ++r) {
    // The half-open range of packed pairs from (m, 0) to (m, m), so each row adds only its own
    // part.
    const i64 first = packed_slot(o.rows[r], 0), last = first + o.rows[r] + 1;
    casscf_occupied_coulomb(rnnqq, work + o.own[r] * nk, C, d, first, last);
  }
  // Row m of the exchange-type blocks reads W(m l) for every l: those of l > m on another node
  // come from their rows' nodes, row by row, one pair of nodes after the other.
  double* next = work + o.own_pairs * nk;
  // One pointer per pair of a local row and any l. Entries for foreign rows l > m stay null until
  // the exchange below fills them, so no row may be used before that.
  std::vector<const double*> where(static_cast<std::size_t>(o.rows.size()) * n, nullptr);
  for (std::size_t r = 0; r < o.rows.size(); ++r) {
    const int m = o.rows[r];
    for (int l = 0; l < n; ++l) {
      // For l > m the same pair is stored under row l at place m, so a local row l needs no copy,
      // only a pointer.
      const int lr = o.row_of[static_cast<std::size_t>(l)];
      if (l <= m)
        where[r * n + l] = work + (o.own[r] + l) * nk;
      else if (lr >= 0)
        where[r * n + l] = work + (o.own[static_cast<std::size_t>(lr)] + m) * nk;
    }
  }
  cas_vec piece;
  for (int src = 0; src < nodes; ++src)
    for (int dst = 0; dst < nodes; ++dst) {
      // All nodes walk the (src, dst) pairs in one common order and sit out those they are not in,
      // so each send meets its receive.
      if (src == dst || (node != src && node != dst)) continue;
      const int other = node == src ? dst : src;
      // The receiver rebuilds the sender's row list and walks the same l in the same order, so the
      // messages need no header.
      const occupied_rows from = node == src ? o : occupied_rows_of(d, src, nodes);
      for (std::size_t lr = 0; lr < from.rows.size(); ++lr) {
        const int l = from.rows[lr];
        // The rows m < l of the receiving node.
        i64 count = 0;
        // Both sides derive the same count and skip the same empty messages. Example: l = 5, dst =
        // 0 on two nodes gives m = 0, 2, 4, hence three blocks.
        for (int m = dst; m < l; m += nodes) ++count;
        if (count == 0) continue;
        if (node == src) {
          // The wanted blocks lie nodes apart within row l, so they are packed into one contiguous
          // message.
          piece.resize(static_cast<std::size_t>(count * nk));
          i64 x = 0;
          for (int m = dst; m < l; m += nodes, ++x)
            std::copy_n(work + (o.own[lr] + m) * nk, nk, piece.data() + x * nk);
          mp(piece.data(), count * nk, mp_double, other, 's');
        } else {
          // Received straight into the work array behind the node's own blocks, where they stay
          // for the pointers in where.
          mp(next, count * nk, mp_double, other, 'r');
          i64 x = 0;
          for (int m = dst; m < l; m += nodes, ++x)
            where[static_cast<std::size_t>(o.row_of[static_cast<std::size_t>(m)]) * n + l] =
                next + x * nk;
          // Over all sources this advances by exactly o.received blocks, the space the size
          // function reserved.
          next += count * nk;
        }
      }
    }
  for (std::size_t r = 0; r < o.rows.size(); ++r)
    casscf_occupied_exchange(rnqnq, std::span<const double* const>(where.data() + r * n, n), C, d,
                             o.rows[r], scratch);
}

// Completes each occupied-pair block on the one node that will read it, not on all of them.
// Elsewhere the block keeps only that node's rows, so later readers must follow the same
// ownership. Every node must call this; a single node has nothing to gather.
void casscf_sum_pair_blocks(cas_vec& rnnqq, cas_vec& rnqnq, const cas_dims& d) {
  const int nodes = mp_nodes(), node = mp_node(), n = d.n;
  if (nodes == 1) return;
  const i64 nsq = i64{n} * n;
  // The node whose Hessian-product share reads each block; the blocks of two active orbitals
  // only node 0 reads (the active-pair integrals).
  std::vector<int> owner(static_cast<std::size_t>(packed_size(d.nc + d.no)), 0);
  const std::vector<std::pair<int, int>> blocks = casscf_fock_column_blocks(d);
  // The share rule t mod nodes must match the one in casscf_hessian_product, which hands node and
  // nodes to the block builder; otherwise a node would work on incomplete blocks.
  for (std::size_t t = 0; t < blocks.size(); ++t) {
    const auto [i, j] = blocks[t];
    owner[static_cast<std::size_t>(packed_slot(i, j))] = static_cast<int>(t % nodes);
  }
  // Node k formed the rows m = k mod nodes of every block: the packed row m (m + 1 doubles) of
  // the Coulomb-type block and the row m (N doubles) of the exchange-type block. Each element
  // is one node's, so gathering those rows is the whole sum.
  const auto rows = [&](int k, i64 q, double* piece, bool in) {
    double* a = rnnqq.data() + q * d.nn;
    double* b = rnqnq.data() + q * nsq;
    for (int m = k; m < n; m += nodes) {
      double* pa = a + packed_slot(m, 0);
      double* pb = b + i64{m} * n;
      // Packing and unpacking use one layout per row: m + 1 Coulomb-type doubles, then N
      // exchange-type ones.
      if (in) {
        std::copy_n(piece, m + 1, pa);
        std::copy_n(piece + m + 1, n, pb);
      } else {
        std::copy_n(pa, m + 1, piece);
        std::copy_n(pb, n, piece + m + 1);
      }
      piece += m + 1 + n;
    }
  };
  // Example with N = 4 on two nodes: node 0 sends (1 + 4) + (3 + 4) = 12 doubles and node 1 sends
  // (2 + 4) + (4 + 4) = 14, together the 10 + 16 of one pair of blocks.
  const auto piece_size = [&](int k) {
    i64 size = 0;
    for (int m = k; m < n; m += nodes) size += m + 1 + n;
    return size;
  };
  // The one buffer both sends this node's piece and receives any other node's, which may be longer
  // than its own.
  i64 largest = 0;
  for (int k = 0; k < nodes; ++k) largest = std::max(largest, piece_size(k));
  cas_vec piece(static_cast<std::size_t>(largest));
  for (int i = 0; i < d.nc + d.no; ++i)
    for (int j = 0; j <= i; ++j) {
      const i64 q = packed_slot(i, j);
      const int root = owner[static_cast<std::size_t>(q)];
      if (node != root) {
        rows(node, q, piece.data(), false);
        mp(piece.data(), piece_size(node), mp_double, root, 's');
      } else {
        // The root's own rows are already in place; the others arrive in ascending node order and
        // overwrite zeros.
        for (int k = 0; k < nodes; ++k) {
          if (k == root) continue;
          mp(piece.data(), piece_size(k), mp_double, k, 'r');
          rows(k, q, piece.data(), true);
        }
      }
      // Node 0 also reads the diagonal core blocks (F^I).
      if (root == 0 || i != j || i >= d.nc) continue;
      double* a = rnnqq.data() + q * d.nn;
      double* b = rnqnq.data() + q * nsq;
      // Sent on only after the gather above, when the root's block is complete; it replaces node
      // 0's partial copy.
      if (node == root) {
        mp(a, d.nn, mp_double, 0, 's');
        mp(b, nsq, mp_double, 0, 's');
      } else if (node == 0) {
        mp(a, d.nn, mp_double, root, 'r');
        mp(b, nsq, mp_double, root, 'r');
      }
    }
}

// Evaluates energy, CI states, Fock matrix and gradient for the orbitals stored in r.orbitals. The
// occupied-pair route and the stored-integral route both end in the same quantities on node 0
// (fock_i, rnnoo, rnono and C), so everything after them is shared. Also records which route and
// which CI solver were used, because the Hessian product must follow suit.
casscf_point casscf_evaluate(const casscf_records& r, double nuclear,
                             std::span<const double> weights, const casscf_space& s,
                             const casscf_ci_mode& mode, const casscf_unfolded& unfolded) {
  const cas_dims d = cas_dimensions(s.n, s.nc, s.no);
  const int n = d.n;
  const bool master = mp_master();
  casscf_point p;
  p.occupied = unfolded.on;
  if (master) {
    // Dc = C_core C_core^T on node 0 (the same bits on every process count).
    cas_vec dc = casscf_total_density(read(r.orbitals, 0, i64{n} * n),
                                      cas_vec(static_cast<std::size_t>(d.np), 0.0), d);
    // A zero active density leaves the doubly occupied core alone, so half of the total density is
    // Dc.
    for (double& x : dc) x *= 0.5;
    // Must be stored before the transformation, which takes it by name; it is also read back for
    // the active Hamiltonian.
    write("mc.Dnnc", 0, dc);
  }
  timer(t_transform, '-');
  if (!unfolded.on)
    corr_active_integrals_stored("mc.Fnnc", "mc.Rnnoo", "mc.Rnono", "mc.Dnnc", r.orbitals,
                                 r.integrals, n, d.nc, d.no);
  if (unfolded.on) {
    // The other nodes only size the matrix here, to receive the broadcast.
    p.C = master ? read(r.orbitals, 0, i64{n} * n) : cas_vec(static_cast<std::size_t>(n) * n);
    mp_bcast(p.C.data(), i64{n} * n);
    casscf_occupied_integrals(p.rnnqq, p.rnqnq, unfolded.integrals, unfolded.work, p.C, d);
    casscf_sum_pair_blocks(p.rnnqq, p.rnqnq, d);
  }
  if (master) {
    p.C = read(r.orbitals, 0, i64{n} * n);
    if (unfolded.on) {
      p.fock_i = casscf_core_fock_two_electron(p.rnnqq, p.rnqnq, d);
      casscf_active_pair_blocks(p.rnnoo, p.rnono, p.rnnqq, p.rnqnq, d);
    } else {
      p.fock_i = read("mc.Fnnc", 0, d.nn);
      p.rnnoo = read("mc.Rnnoo", 0, d.nn * d.np);
      p.rnono = read("mc.Rnono", 0, i64{n} * n * d.np);
    }
  }
  timer(t_transform, '+');
  if (master) {
    p.e_core = casscf_active_hamiltonian(p.hoo, p.fock_i, read(r.one_electron, 0, d.nn),
                                         read("mc.Dnnc", 0, d.nn), p.C, nuclear, d);
    // The half-transformed active-pair integrals gain their third and then their fourth active
    // index; the three-index set is kept for the Fock and Hessian terms.
    p.rnooo = casscf_transform_third_index(p.rnnoo, p.C, d);
    p.roooo = casscf_active_integrals(p.rnooo, p.C, d);
  }
  const cas_ci_space space{s.na, s.nb, s.no, s.states};
  timer(t_ci, '-');
  // Kept in the point so that the response later uses the solver matching these states: the direct
  // one if all roots were computed, the iterative one otherwise.
  p.every_root = mode.full && casci_space(s.na, s.nb, s.no).nt < mode.every_root_below;
  if (p.every_root)
    p.ci = cas_ci_full(p.hoo, p.roooo, p.e_core, weights, space, mode.print);
  else if (mode.full)
    p.ci = cas_ci_lowest(p.hoo, p.roooo, p.e_core, weights, space, mode.restart, mode.print);
  else
    p.ci = cas_ci_davidson(p.hoo, p.roooo, p.e_core, weights, space, mode.restart, mode.threshold);
  timer(t_ci, '+');
  if (master) casscf_refock(p, d);
  return p;
}

// Needs the CI densities and active integrals of the point. The total Fock matrix is the core part
// plus the active part.
void casscf_refock(casscf_point& p, const cas_dims& d) {
  p.f = casscf_active_fock(p.rnnoo, p.rnono, p.ci.dw, d);
  for (i64 k = 0; k < d.nn; ++k) p.f[k] += p.fock_i[k];
  const cas_vec gact = casscf_generalized_fock_active(p.fock_i, p.C, p.ci.dw, p.rnooo, p.ci.pw, d);
  // Only the active columns, from N Nc on, are filled here; the core columns start at zero.
  p.gno.assign(static_cast<std::size_t>(d.n) * (d.nc + d.no), 0.0);
  std::copy(gact.begin(), gact.end(), p.gno.begin() + i64{d.n} * d.nc);
  casscf_regradient(p, d);
}

// Renews gradient and largest element from the current C, f and gno. This suffices after a
// rotation within the core or the virtual orbitals, since the active columns of gno depend on
// neither.
void casscf_regradient(casscf_point& p, const cas_dims& d) {
  p.largest = casscf_orbital_gradient(p.gradient, p.gno, p.f, p.C, d);
}

// Applies the orbital Hessian to one trial rotation kappa. The rotation gives first-order
// orbitals, these give first-order Fock and Hamiltonian terms, and with response set the CI
// densities answer to them as well. Every node must call it, but kappa is read and the product
// returned on node 0 only; the others get an empty vector.
cas_vec casscf_hessian_product(const casscf_point& p, std::span<const double> kappa,
                               std::string_view integrals, std::span<const double> weights,
                               const casscf_space& s, bool response) {
  const cas_dims d = cas_dimensions(s.n, s.nc, s.no);
  const bool master = mp_master();
  cas_vec c1, g1;
  if (master) c1 = casscf_first_order_orbitals(kappa, p.C, d);
  if (p.occupied) {
    // Every node its share of the occupied-pair blocks, from node 0's C1, gamma and rotation.
    const i64 nr = i64{d.nc} * d.nc;
    // One message holds C1 (N N), the active density (Np), the core rotation (Nc Nc) and a final
    // flag, in that order; the offsets used with at() below rely on it.
    cas_vec in(static_cast<std::size_t>(i64{d.n} * d.n + d.np + nr + 1), 0.0);
    if (master) {
      std::copy(c1.begin(), c1.end(), in.begin());
      std::copy(p.ci.dw.begin(), p.ci.dw.begin() + d.np, in.begin() + i64{d.n} * d.n);
      if (!p.core_rotation.empty()) {
        std::copy(p.core_rotation.begin(), p.core_rotation.end(), in.end() - nr - 1);
        // Marks a rotation as present; without the flag the other nodes could not tell a missing
        // rotation from a block of zeros.
        in.back() = 1;
      }
    }
    mp_bcast(in.data(), static_cast<i64>(in.size()));
    const auto at = [&](i64 first, i64 count) {
      return cas_vec(in.begin() + first, in.begin() + first + count);
    };
    const i64 nsq = i64{d.n} * d.n;
    const cas_vec rotation = in.back() != 0 ? at(nsq + d.np, nr) : cas_vec{};
    const int nodes = mp_nodes(), node = mp_node();
    cas_vec blocks = casscf_first_order_fock_blocks(p.rnnqq, p.rnqnq, at(0, nsq), at(nsq, d.np),
                                                    rotation, d, node, nodes);
    // Each block is one node's (t mod nodes): node 0 gathers them.
    const i64 per = 2 * i64{d.n}, count = static_cast<i64>(blocks.size()) / per;
    cas_vec piece;
    for (int k = 1; k < nodes; ++k) {
      if (node != k && !master) continue;
      // No node k > 0 has more than count / nodes + 1 blocks. Example: 7 blocks on 3 nodes give
      // node 1 the blocks 1 and 4, within the bound of 3.
      piece.resize(static_cast<std::size_t>((count / nodes + 1) * per));
      i64 size = 0;
      // Node 0 runs the loop just to count, so sender and receiver agree on the length and both
      // skip an empty share.
      for (i64 t = k; t < count; t += nodes, size += per)
        if (!master) std::copy_n(blocks.begin() + t * per, per, piece.begin() + size);
      if (size == 0) continue;
      mp(piece.data(), size, mp_double, master ? k : 0, master ? 'r' : 's');
      if (master)
        for (i64 t = k, at = 0; t < count; t += nodes, at += per)
          std::copy_n(piece.begin() + at, per, blocks.begin() + t * per);
    }
    if (master) g1 = casscf_first_order_fock_sum(blocks, rotation, d);
  } else {
    if (master) write("mc.D1nn", 0, casscf_first_order_densities(p.C, c1, p.ci.dw, d));
    timer(t_transform, '-');
    // The record holds two packed matrices, hence the 2 here and the 2 nn doubles read back.
    sint_fock_closed("mc.F1nn", "mc.D1nn", integrals, d.n, 2);
    timer(t_transform, '+');
    if (master) g1 = casscf_fock_columns(read("mc.F1nn", 0, 2 * d.nn), p.C, d);
  }
  cas_vec h1, r1nooo, r1oooo;
  if (master) {
    h1 = casscf_first_order_hamiltonian(p.fock_i, g1, p.C, c1, d);
    r1nooo = casscf_first_order_mixed_integrals(p.rnnoo, p.rnono, c1, d);
    r1oooo = casscf_first_order_active_integrals(p.rnooo, c1, d);
  }
  // These stay zero without response, so the product then contains the orbital part with frozen CI
  // vectors.
  cas_vec gamma1(static_cast<std::size_t>(d.np), 0.0), pi1(static_cast<std::size_t>(d.npp), 0.0);
  if (response) {
    timer(t_ci, '-');
    const cas_ci_space space{s.na, s.nb, s.no, s.states};
    // The result is one array: the Np elements of the first-order one-particle density, then those
    // of the two-particle density.
    const cas_vec both =
        p.every_root ? cas_ci_response(h1, r1oooo, p.ci, weights, space)
                     : cas_ci_response_iterative(p.hoo, p.roooo, h1, r1oooo, p.ci, weights, space);
    timer(t_ci, '+');
    if (master) {
      std::copy(both.begin(), both.begin() + d.np, gamma1.begin());
      std::copy(both.begin() + d.np, both.end(), pi1.begin());
    }
  }
  if (!master) return {};
  const cas_vec fa1 = casscf_active_fock(p.rnnoo, p.rnono, gamma1, d);
  const cas_vec g1no = casscf_first_order_generalized_fock(
      p.fock_i, p.f, g1, fa1, p.C, c1, p.ci.dw, gamma1, p.rnooo, r1nooo, p.ci.pw, pi1, d);
  return casscf_hessian_vector(p.gno, g1no, p.C, c1, d);
}

// Alternates evaluation and orbital step until the gradient is small or the passes run out. The
// last pass only evaluates, so the energies, CI densities and orbitals it leaves belong together.
// In the result the gradient and the converged flag hold on every node, but the energy is set on
// node 0 only.
casscf_result casscf_run(const casscf_records& r, double nuclear, std::span<double> energies,
                         std::span<const double> weights, const casscf_space& s,
                         const casscf_options& o) {
  const cas_dims d = cas_dimensions(s.n, s.nc, s.no);
  const int n = d.n, nc = d.nc, no = d.no, ne = s.states;
  const i64 nt = casci_space(s.na, s.nb, no).nt;
  const int slots = max_directions + 1;
  const bool master = mp_master();
  if (master) {
    std::printf("\n CAS-SCF Calculation:\n Nc=%3d, No=%2d, Na=%2d, Nb=%2d, Nv=%3d, NT=%4lld, "
                "NX=%6lld\n",
                nc, no, s.na, s.nb, d.nv, static_cast<long long>(nt), static_cast<long long>(d.nx));
    std::fflush(stdout);
  }
  const casscf_work work(d, slots);
  for (std::string_view t : {t_cas, t_transform, t_ci}) timer(t, '0');
  timer(t_cas, '-');
  scf_orthonormalize(r.overlap, r.orbitals, n);

  // The plain integrals on every node, when they fit (see casscf.h).
  const i64 unfolded_size = corr_unfolded_size(n), work_size = casscf_occupied_work_size(d);
  double refused = mem_available() / 16 < unfolded_size + work_size + 16 ? 1.0 : 0.0;
  // If a single node lacks the memory the sum is nonzero and all nodes refuse. They must agree,
  // because the two integral routes exchange different messages.
  mp_sum(&refused, 1);
  mp_bcast(&refused, 1);
  casscf_unfolded unfolded;
  std::optional<mem_array<double>> unfolded_integrals, unfolded_work;
  if (refused == 0) {
    timer(t_transform, '-');
    unfolded_integrals.emplace(unfolded_size + 1);
    unfolded_work.emplace(work_size + 1);
    corr_unfold_stored_integrals_everywhere(unfolded_integrals->data(), r.integrals, n);
    unfolded = {true, unfolded_integrals->data(), unfolded_work->data()};
    timer(t_transform, '+');
  }

  const cas_vec overlap = master && unfolded.on ? read(r.overlap, 0, d.nn) : cas_vec{};
  casscf_point p;
  cas_vec e(static_cast<std::size_t>(n));
  // With fewer than two iterations allowed, the first pass is already the final evaluation.
  bool done = o.iterations < 2, converged = false;
  double g = 0;
  for (int it = 0; it < o.iterations; ++it) {
    // Moved out before p is overwritten, since the new CI solution restarts from these states
    // through a pointer.
    const cas_ci_states previous = std::move(p.ci);
    p = casscf_evaluate(
        r, nuclear, weights, s,
        {o.full_diagonalisation, it > 0 ? &previous : nullptr, 0.1 * o.convergence, done},
        unfolded);
    if (master) {
      // Canonical core and virtual orbitals; the active ones keep their form (the occupied-pair
      // integrals stay those of the core orbitals before).
      const cas_vec before = unfolded.on ? p.C : cas_vec{};
      // Changes p.C in place, hence the copy taken before it; the rotation between the two sets
      // lets the Hessian product keep using the integrals of the old core orbitals.
      casscf_canonicalize(p.C, e, p.f, nullptr, d);
      if (unfolded.on) p.core_rotation = casscf_core_rotation(overlap, before, p.C, d);
      // The gradient from casscf_evaluate refers to the orbitals before canonicalisation, so it is
      // renewed before it is stored and tested.
      casscf_regradient(p, d);
      g = p.largest;
      write(r.orbitals, 0, p.C);
      write(r.orbital_energies, 0, e);
      write("mc.Gvo", 0, p.gradient);
      write("mc.Avo", 0, casscf_gradient_preconditioner(e, d));
      std::copy(p.ci.energies.begin(), p.ci.energies.begin() + ne, energies.begin());
    }
    const double seconds = timer(t_cas, 't');
    if (master) {
      std::printf(" Iteration %2d:   time = %8.1lf\n E = ", it, seconds);
      for (int k = 0; k < ne; ++k) std::printf(" %14.8lf", energies[k]);
      std::printf("  G = %12.10lf\n", g);
      std::fflush(stdout);
    }
    // Only node 0 has the gradient so far, and every node derives tau from it.
    mp_bcast(&g, 1);
    // Leaving before the step keeps the final orbitals equal to those the CI was solved for.
    if (done) break;
    // The solver's threshold follows the gradient within limits. With convergence 1e-5, g = 0.2
    // gives 0.002, g = 5 is capped at 0.01 and g = 1e-5 is raised to 1e-6.
    const double tau = std::max(0.1 * o.convergence, std::min(0.01 * g, 0.01));

    int q = 0, fresh = 0;
    double x_norm = 0, r_norm = 0;
    const auto solve = [&](double threshold) {
      resp_subspace_linear("mc.Xvo", "mc.Gvo", "mc.XK", "mc.YK", "mc.Avo", "mc.XY", "mc.XG",
                           std::span<double>(&x_norm, 1), std::span<double>(&r_norm, 1), threshold,
                           &step_radius, q, fresh, 1, d.nx);
    };
    // Without rotations q stays 0, the loop and the orbital update are skipped, and the pass
    // counts as converged.
    if (d.nx > 0) solve(o.convergence);
    // Slot q of mc.XK holds the direction still to be multiplied, and its product goes to the same
    // slot of mc.YK. The solver then updates q and fresh, so the product must be written before it
    // is called.
    while (fresh > 0 && q < max_directions) {
      const cas_vec kappa = master ? read("mc.XK", i64{q} * d.nx, d.nx) : cas_vec{};
      const cas_vec y =
          casscf_hessian_product(p, kappa, r.integrals, weights, s, o.full_diagonalisation);
      if (master) write("mc.YK", i64{q} * d.nx, y);
      solve(tau);
      if (master) {
        std::printf(" subspace %2d: x = %10.8lf g = %10.8lf\n", q, x_norm, r_norm);
        std::fflush(stdout);
      }
    }
    // Acts on the stored orbitals, which are the canonical ones written above and the ones the
    // gradient and step refer to.
    if (q > 0) mc_rotate_orbitals("mc.Xvo", r.orbitals, n, nc, no, 1);
    if (master) {
      p.C = read(r.orbitals, 0, i64{n} * n);
      // This time the active density is passed, where the call before the step gave nullptr to
      // leave the active orbitals alone.
      casscf_canonicalize(p.C, e, p.f, &p.ci.dw, d);
      write(r.orbitals, 0, p.C);
      write(r.orbital_energies, 0, e);
    }
    int flags[2] = {0, 0};
    if (master) {
      converged = g <= o.convergence || q == 0;
      if (converged) std::printf(" converged.\n");
      std::fflush(stdout);
      flags[0] = converged ? 1 : 0;
      // Convergence also leads to one more pass, because the orbitals have just changed. With 10
      // iterations allowed, it = 8 sets the flag, so it = 9 is the final evaluation.
      flags[1] = converged || it + 2 == o.iterations ? 1 : 0;
    }
    mp_bcast(flags, 2);
    converged = flags[0] != 0;
    done = flags[1] != 0;
  }
  // The pool's room for what follows.
  unfolded_work.reset();
  // Freed in reverse order of creation; the pointers in unfolded are dead from here on, so no
  // evaluation may follow.
  unfolded_integrals.reset();
  if (!converged && master) {
    std::printf(" CAS-SCF not converged in %d iterations: G = %12.10lf\n", o.iterations, g);
    std::fflush(stdout);
  }

  // The densities of the final orbitals.
  timer(t_transform, '-');
  double energy = 0;
  if (master) {
    // State-averaged energy: weights 0.5 and 0.5 with energies -1.0 and -0.8 give -0.9.
    for (int k = 0; k < ne; ++k) energy += weights[k] * energies[k];
    const cas_vec D = casscf_total_density(p.C, p.ci.dw, d);
    write(r.d, 0, D);
    // The two spin densities are equal halves of the total density.
    cas_vec half = D;
    for (double& x : half) x *= 0.5;
    write(r.da, 0, half);
    write(r.db, 0, half);
    write("mc.Do", 0, half);
    write(r.w, 0, casscf_energy_weighted_density(p.gno, p.C, d));
    const cas_vec nothing(static_cast<std::size_t>(d.np), 0.0);
    cas_vec dc = casscf_total_density(p.C, nothing, d);
    for (double& x : dc) x *= 0.5;
    write("mc.Dc", 0, dc);
    write("mc.Pw", 0, p.ci.pw);
  }
  if (o.density) {
    // Reads the core, open and two-particle records by name, so they must have been written just
    // above.
    mcscf_gradient_density(r.integrals, r.orbitals, "mc.Dc", "mc.Do", "mc.Pw", n, nc, no);
    // The record is released here if the call left it behind, so it does not outlive the run.
    if (dic_exists("Rnnno")) dic_free("Rnnno");
  }
  timer(t_transform, '+');
  timer(t_cas, '+');
  for (std::string_view t : {t_transform, t_ci, t_cas}) timer(t, 'r');
  return {energy, g, converged};
}

// Solves the CI once for the given orbitals, without an orbital step. Only the core and virtual
// orbitals are then made canonical, which leaves the CI energies valid for the orbitals written
// back. Every node must call it, but energies are filled on node 0 only.
void casmp2_reference(const casscf_records& r, double nuclear, std::span<double> energies,
                      std::span<const double> weights, const casscf_space& s) {
  const cas_dims d = cas_dimensions(s.n, s.nc, s.no);
  // One slot is enough, since no trial directions are stored here.
  const casscf_work work(d, 1);
  casscf_point p = casscf_evaluate(r, nuclear, weights, s, {true, nullptr, 0, true});
  if (!mp_master()) return;
  cas_vec e(static_cast<std::size_t>(d.n));
  casscf_canonicalize(p.C, e, p.f, nullptr, d);
  write(r.orbitals, 0, p.C);
  write(r.orbital_energies, 0, e);
  std::copy(p.ci.energies.begin(), p.ci.energies.begin() + s.states, energies.begin());
}

} // namespace molvane
