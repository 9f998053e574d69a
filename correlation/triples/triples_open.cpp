// The open-shell connected-triples drivers: pairs j < i of spin A visited by every node in the
// same order with rows i and j broadcast from their owners; the same-spin third index k < j
// (spin A) and the mixed one (any k of spin B) dealt to the owner of row k. The outputs are added
// to, never cleared, so that the two mirrored calls of a front end accumulate.
#include "correlation/kernels/cc_kernel_support.h"
#include "correlation/triples/triples.h"
#include "correlation/triples/triples_kernels.h"
#include "correlation/triples/triples_support.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace molvane {

namespace {

using namespace cc;

// One row of one record with its derivative accumulator and the output it is added to.
struct row_slot {
  // Views only: the strings behind the names must outlive the slot. Input and output record share
  // the one shape s, so entry e of the accumulator belongs to entry e of both rows.
  std::string_view in, out;
  dist_shape s;
  double scale = 1.0; // the output receives scale * dE/d(entry)
  mem_array<double> buf, acc;
  row_slot(std::string_view in_, std::string_view out_, dist_shape s_, double scale_)
      : in(in_), out(out_), s(s_), scale(scale_), buf(s_.row), acc(s_.row) {}
  void zero() { std::fill(acc.begin(), acc.end(), 0.0); }
  // The owner reads the input row (k rows: no messages).
  void read(int r) { read_row(in, s, r, buf.data()); }
  // Unlike read, this involves all nodes, so they must call it for the same r in the same
  // sequence.
  void share(int r) { share_row(in, s, r, buf.data()); }
  // The owner adds scale * acc to its output row r.
  void add_to_output(int r) {
    // On a node that does not own row r this is a no-op, so after the sum in collect just one node
    // changes the output.
    if (!owns(s, r)) return;
    mem_array<double> row(s.row);
    // The stored row is read again before each addition. Rows i, j and k of spin A add to the same
    // records at different times, and a copy kept from earlier would lose what was written in
    // between.
    read_row(out, s, r, row.data());
    for (i64 e = 0; e < s.row; ++e) row[e] += scale * acc[e];
    write_row(out, s, r, row.data());
  }
  // The partial accumulators of row r summed onto its owner, which adds them.
  void collect(int r) {
    mp_sum(acc.data(), s.row, s.owner(r));
    add_to_output(r);
  }
};

// The records of one call (named as in the first of the mirrored calls).
struct open_names {
  // Without singles the R2, t1, P2 and Y1 names stay unset; triples_open touches them only under
  // its singles flag.
  std::string_view Taa, Tab, Tba, R3aa, R3ab, R3ba, R1aa, R1ab, R1ba, R2aa, R2ab, t1A, t1B;
  std::string_view Yaa, Yab, Yba, P3aa, P3ab, P3ba, P1aa, P1ab, P1ba, P2aa, P2ab, Y1A, Y1B;
  std::string_view eoA, eoB, evA, evB, doA, doB, dvA, dvB;
};

// The rows of one occupied index in the order T, R3, R1 (, R2); pointers into them as kernel rows.
class row_set {
public:
  row_set() = default;
  row_set(const row_set&) = delete;
  row_set& operator=(const row_set&) = delete;
  // std::vector does not promise an order in which it destroys its elements, so the slots are
  // removed from the back explicitly.
  ~row_set() { // pool blocks are released newest first
    while (!slots_.empty()) slots_.pop_back();
  }
  void add(std::string_view in, std::string_view out, dist_shape s, double scale) {
    // Each slot is a separate heap object, so growth of the vector does not move it and pointers
    // into its buffers stay valid. The position in the order of the add calls is the index used
    // later by operator[].
    slots_.push_back(std::make_unique<row_slot>(in, out, s, scale));
  }
  row_slot& operator[](int x) { return *slots_[x]; }
  int size() const { return static_cast<int>(slots_.size()); }
  // Loading a row also clears its accumulator. Whatever the previous row gathered must have been
  // passed on by collect or add_to_outputs before this call.
  void share(int r) {
    for (auto& x : slots_) x->share(r), x->zero();
  }
  void read(int r) {
    for (auto& x : slots_) x->read(r), x->zero();
  }
  // For rows i and j, to which all nodes contribute: a sum over the nodes, then the addition by
  // the owner. Rows k are worked on by their owner alone and use add_to_outputs, which sends no
  // messages.
  void collect(int r) {
    for (auto& x : slots_) x->collect(r);
  }
  void add_to_outputs(int r) {
    for (auto& x : slots_) x->add_to_output(r);
  }

private:
  std::vector<std::unique_ptr<row_slot>> slots_;
};

// Runs over all triples of the two spin classes for one naming of the spins. For each triple the
// order is fixed: W and W', then the energy kernel that fills V and V', then the adjoints that
// consume them before the next triple overwrites the buffers.
void triples_open(const open_names& n, bool singles, double e_same[2], double e_mixed[2],
                  const triples_counts_u& c) {
  timed_step t_label("Evvvooo"), t_class("vvvvooo terms");
  const int oA = c.NoA, oB = c.NoB, vA = c.NvA, vB = c.NvB;
  // The buffers serve both classes, vA^3 for the same-spin triples and vB vA^2 for the mixed ones.
  // With vA = 10 and vB = 8 they hold 1000 elements, of which a mixed triple uses 800.
  const i64 w = static_cast<i64>(vA) * vA * std::max(vA, vB);
  const i64 voA = static_cast<i64>(oA) * vA, voB = static_cast<i64>(oB) * vB;
  mem_array<double> work(4 * w + 2 * (oA + oB + vA + vB) + 2 * (voA + voB));
  // The order matters from doA on: the two occupied and two virtual diagonals and then y1A and y1B
  // lie back to back, so that one fill and one sum over the nodes cover them.
  double *W = work.data(), *V = W + w, *Wp = V + w, *Vp = Wp + w, *eoA = Vp + w, *eoB = eoA + oA,
         *evA = eoB + oB, *evB = evA + vA, *t1A = evB + vB, *t1B = t1A + voA, *doA = t1B + voB,
         *doB = doA + oA, *dvA = doB + oB, *dvB = dvA + vA, *y1A = dvB + vB, *y1B = y1A + voA;
  std::fill(doA, y1B + voB, 0.0);
  // The orbital energies, and t1 below, are needed on all nodes because each node evaluates its
  // own triples.
  read_master_shared(n.eoA, eoA, oA);
  read_master_shared(n.eoB, eoB, oB);
  read_master_shared(n.evA, evA, vA);
  read_master_shared(n.evB, evB, vB);
  triples::check_reference(eoA, oA, evA, vA);
  triples::check_reference(eoB, oB, evB, vB);
  // Node 0 starts from what the outputs hold; the sums onto it add the other nodes' parts.
  read_master(n.doA, doA, oA);
  read_master(n.doB, doB, oB);
  read_master(n.dvA, dvA, vA);
  read_master(n.dvB, dvB, vB);
  if (singles) {
    read_master_shared(n.t1A, t1A, voA);
    read_master_shared(n.t1B, t1B, voB);
    read_master(n.Y1A, y1A, voA);
    read_master(n.Y1B, y1B, voB);
  }

  // Arguments from the fastest index to the slowest, the last being the row index. R1ab row k is
  // [i][l][c], hence (vA, oB, oA, oB); with vA = 3, oB = 2 and oA = 4 its row has 24 entries.
  auto shape = [](int P, int Q, int B, int R) { return dist_record_shape(P, Q, B, R, 1); };
  const dist_shape sTaa = shape(vA, vA, oA, oA), sTab = shape(vA, vB, oA, oB),
                   sTba = shape(vB, vA, oB, oA), s3aa = shape(vA, vA, vA, oA),
                   s3ab = shape(vA, vB, vA, oB), s3ba = shape(vB, vA, vB, oA),
                   s1aa = shape(vA, oA, oA, oA), s1ab = shape(vA, oB, oA, oB),
                   s1ba = shape(vB, oA, oB, oA);
  // Rows i and j: Taa, Tba, R3aa, R3ba, R1aa, R1ba (, R2aa); rows k of spin A: Taa, R3aa, R1aa
  // (, R2aa); rows k of spin B: Tab, R3ab, R1ab (, R2ab).
  enum { Taa, Tba, R3aa, R3ba, R1aa, R1ba, R2aa };
  // These positions must match the order of the add calls below. R2 comes last, so leaving it out
  // without singles does not shift the others.
  enum { kT, kR3, kR1, kR2 };
  // Locals are destroyed in reverse order of declaration, so kb, filled last, releases its pool
  // blocks first.
  row_set ri, rj, ka, kb;
  for (row_set* r : {&ri, &rj}) {
    // The factor 4 is repeated for ka because rows i, j and k add to the same output record and
    // must scale alike.
    r->add(n.Taa, n.Yaa, sTaa, 4.0);
    r->add(n.Tba, n.Yba, sTba, 1.0);
    r->add(n.R3aa, n.P3aa, s3aa, 1.0);
    r->add(n.R3ba, n.P3ba, s3ba, 1.0);
    r->add(n.R1aa, n.P1aa, s1aa, 1.0);
    r->add(n.R1ba, n.P1ba, s1ba, 1.0);
    if (singles) r->add(n.R2aa, n.P2aa, sTaa, 1.0);
  }
  ka.add(n.Taa, n.Yaa, sTaa, 4.0);
  ka.add(n.R3aa, n.P3aa, s3aa, 1.0);
  ka.add(n.R1aa, n.P1aa, s1aa, 1.0);
  if (singles) ka.add(n.R2aa, n.P2aa, sTaa, 1.0);
  kb.add(n.Tab, n.Yab, sTab, 1.0);
  kb.add(n.R3ab, n.P3ab, s3ab, 1.0);
  kb.add(n.R1ab, n.P1ab, s1ab, 1.0);
  if (singles) kb.add(n.R2ab, n.P2ab, sTab, 0.25);

  auto ij_rows = [&](row_set& r) {
    triples_rows_u x;
    x.Taa = r[Taa].buf.data(), x.Tba = r[Tba].buf.data(), x.R3aa = r[R3aa].buf.data();
    x.R3ba = r[R3ba].buf.data(), x.R1aa = r[R1aa].buf.data(), x.R1ba = r[R1ba].buf.data();
    // Without singles the R2 pointer stays null, which is harmless as the singles kernels are then
    // not called.
    if (singles) x.R2aa = r[R2aa].buf.data();
    return x;
  };
  auto ij_acc = [&](row_set& r) {
    triples_accumulators_u x;
    x.Taa = r[Taa].acc.data(), x.Tba = r[Tba].acc.data(), x.R3aa = r[R3aa].acc.data();
    x.R3ba = r[R3ba].acc.data(), x.R1aa = r[R1aa].acc.data(), x.R1ba = r[R1ba].acc.data();
    if (singles) x.R2aa = r[R2aa].acc.data();
    return x;
  };
  // Positional initialisation in the member order of triples_rows_u: Taa, Tab, Tba, the three R3,
  // the three R1, R2aa, R2ab. The buffers stay where they are when a new row k is read, so one set
  // of pointers serves the whole run.
  const triples_rows_u kar{ka[kT].buf.data(),
                           nullptr,
                           nullptr,
                           ka[kR3].buf.data(),
                           nullptr,
                           nullptr,
                           ka[kR1].buf.data(),
                           nullptr,
                           nullptr,
                           singles ? ka[kR2].buf.data() : nullptr,
                           nullptr};
  const triples_accumulators_u kag{ka[kT].acc.data(),
                                   nullptr,
                                   nullptr,
                                   ka[kR3].acc.data(),
                                   nullptr,
                                   nullptr,
                                   ka[kR1].acc.data(),
                                   nullptr,
                                   nullptr,
                                   singles ? ka[kR2].acc.data() : nullptr,
                                   nullptr};
  // Rows of spin B fill the ab members only; the mixed kernels read nothing else from row k.
  const triples_rows_u kbr{nullptr,
                           kb[kT].buf.data(),
                           nullptr,
                           nullptr,
                           kb[kR3].buf.data(),
                           nullptr,
                           nullptr,
                           kb[kR1].buf.data(),
                           nullptr,
                           nullptr,
                           singles ? kb[kR2].buf.data() : nullptr};
  const triples_accumulators_u kbg{nullptr,
                                   kb[kT].acc.data(),
                                   nullptr,
                                   nullptr,
                                   kb[kR3].acc.data(),
                                   nullptr,
                                   nullptr,
                                   kb[kR1].acc.data(),
                                   nullptr,
                                   nullptr,
                                   singles ? kb[kR2].acc.data() : nullptr};
  const int nodes = mp_nodes(), node = mp_node();

  for (int i = 0; i < oA; ++i) {
    // The accumulators of row i are cleared once here and gather the contributions of all j < i
    // before the collect at the end of the loop body. For i = 0 there is no pair and zeros are
    // collected.
    ri.share(i);
    const triples_rows_u rri = ij_rows(ri);
    const triples_accumulators_u gi = ij_acc(ri);
    for (int j = 0; j < i; ++j) {
      rj.share(j);
      const triples_rows_u rrj = ij_rows(rj);
      const triples_accumulators_u gj = ij_acc(rj);
      // Each node takes every nodes-th row starting from its own number. With 3 nodes, node 1 and
      // j = 6 it handles k = 1 and 4. A node left without any k still takes part in the collects
      // below.
      for (int k = node; k < j; k += nodes) {
        ka.read(k);
        triples_w_aaa(rri, rrj, kar, i, j, k, c, W);
        if (singles) triples_w_singles_aaa(rri, rrj, kar, t1A, i, j, k, c, Wp);
        double occ = 0;
        // All three virtuals have spin A, so evA and dvA are passed in both roles. The factor 1/6
        // compensates for summing over all orders of a, b and c.
        triples_energy_kernel_u(W, singles ? Wp : nullptr, 1.0 / 6.0, eoA[i] + eoA[j] + eoA[k], evA,
                                evA, vA, vA, V, singles ? Vp : nullptr, e_same, &occ, dvA, dvA);
        // The kernel returns the sum of f D^2 (w^2 + w w') with a plus sign. An occupied energy
        // enters D with the opposite sign to a virtual one, hence the subtraction, the same amount
        // for each of the three indices.
        doA[i] -= occ, doA[j] -= occ, doA[k] -= occ;
        triples_w_adjoint_aaa(V, rri, rrj, kar, gi, gj, kag, i, j, k, c);
        if (singles)
          triples_w_singles_adjoint_aaa(Vp, rri, rrj, kar, t1A, gi, gj, kag, y1A, i, j, k, c);
        ka.add_to_outputs(k);
      }
      // k has the other spin, so it is not bounded by j and runs over all of oB, also for j = 0
      // where the same-spin loop is empty.
      for (int k = node; k < oB; k += nodes) {
        kb.read(k);
        triples_w_aab(rri, rrj, kbr, i, j, k, c, W);
        if (singles) triples_w_singles_aab(rri, rrj, kbr, t1A, t1B, i, j, k, c, Wp);
        double occ = 0;
        // Only b and c are alike here, so the factor is 1/2. The B virtual a takes evB and dvB.
        triples_energy_kernel_u(W, singles ? Wp : nullptr, 0.5, eoA[i] + eoA[j] + eoB[k], evB, evA,
                                vB, vA, V, singles ? Vp : nullptr, e_mixed, &occ, dvB, dvA);
        doA[i] -= occ, doA[j] -= occ, doB[k] -= occ;
        triples_w_adjoint_aab(V, rri, rrj, kbr, gi, gj, kbg, i, j, k, c);
        if (singles)
          triples_w_singles_adjoint_aab(Vp, rri, rrj, kbr, t1A, t1B, gi, gj, kbg, y1A, y1B, i, j, k,
                                        c);
        kb.add_to_outputs(k);
      }
      // This has to happen before the next j, whose share would clear the accumulators of this
      // one.
      rj.collect(j);
    }
    ri.collect(i);
  }

  mp_sum(e_same, 2, 0);
  mp_sum(e_mixed, 2, 0);
  // One sum over the contiguous block that starts at doA. Without singles the length stops before
  // y1A, which is then neither used nor written.
  mp_sum(doA, oA + oB + vA + vB + (singles ? voA + voB : 0), 0);
  if (mp_master()) {
    dist_write(n.doA, 0, doA, oA);
    dist_write(n.doB, 0, doB, oB);
    dist_write(n.dvA, 0, dvA, vA);
    dist_write(n.dvB, 0, dvB, vB);
    if (singles) {
      dist_write(n.Y1A, 0, y1A, voA);
      dist_write(n.Y1B, 0, y1B, voB);
    }
  }
}

} // namespace

void triples_energy_u(std::string_view R3aa, std::string_view R3ab, std::string_view R3ba,
                      std::string_view R1aa, std::string_view R1ab, std::string_view R1ba,
                      std::string_view Taa, std::string_view Tab, std::string_view Tba,
                      std::string_view eoA, std::string_view eoB, std::string_view evA,
                      std::string_view evB, std::string_view P3aa, std::string_view P3ab,
                      std::string_view P3ba, std::string_view P1aa, std::string_view P1ab,
                      std::string_view P1ba, std::string_view Yaa, std::string_view Yab,
                      std::string_view Yba, std::string_view doA, std::string_view doB,
                      std::string_view dvA, std::string_view dvB, double* E_same, double* E_mixed,
                      int NoA, int NoB, int NvA, int NvB) {
  open_names n;
  n.R3aa = R3aa, n.R3ab = R3ab, n.R3ba = R3ba, n.R1aa = R1aa, n.R1ab = R1ab, n.R1ba = R1ba;
  n.Taa = Taa, n.Tab = Tab, n.Tba = Tba, n.eoA = eoA, n.eoB = eoB, n.evA = evA, n.evB = evB;
  n.P3aa = P3aa, n.P3ab = P3ab, n.P3ba = P3ba, n.P1aa = P1aa, n.P1ab = P1ab, n.P1ba = P1ba;
  n.Yaa = Yaa, n.Yab = Yab, n.Yba = Yba, n.doA = doA, n.doB = doB, n.dvA = dvA, n.dvB = dvB;
  // The kernels add to these, so they start from zero.
  double es[2] = {0, 0}, em[2] = {0, 0};
  triples_open(n, false, es, em, {NoA, NoB, NvA, NvB});
  // The energies are set, not added to, and only on the master node; elsewhere the two targets are
  // left alone. A caller that combines two mirrored calls has to add the energies itself, unlike
  // the output records.
  if (mp_master()) *E_same = es[0], *E_mixed = em[0];
}

void triples_energy_ccsd4t_u(std::string_view R2aa, std::string_view R2ab, std::string_view R3aa,
                             std::string_view R3ab, std::string_view R3ba, std::string_view R1aa,
                             std::string_view R1ab, std::string_view R1ba, std::string_view t1A,
                             std::string_view t1B, std::string_view Taa, std::string_view Tab,
                             std::string_view Tba, std::string_view eoA, std::string_view eoB,
                             std::string_view evA, std::string_view evB, std::string_view P2aa,
                             std::string_view P2ab, std::string_view P3aa, std::string_view P3ab,
                             std::string_view P3ba, std::string_view P1aa, std::string_view P1ab,
                             std::string_view P1ba, std::string_view Y1A, std::string_view Y1B,
                             std::string_view Yaa, std::string_view Yab, std::string_view Yba,
                             std::string_view doA, std::string_view doB, std::string_view dvA,
                             std::string_view dvB, double* Es_same, double* Es_mixed,
                             double* E_same, double* E_mixed, int NoA, int NoB, int NvA, int NvB) {
  open_names n;
  n.R2aa = R2aa, n.R2ab = R2ab, n.t1A = t1A, n.t1B = t1B, n.P2aa = P2aa, n.P2ab = P2ab;
  n.Y1A = Y1A, n.Y1B = Y1B;
  n.R3aa = R3aa, n.R3ab = R3ab, n.R3ba = R3ba, n.R1aa = R1aa, n.R1ab = R1ab, n.R1ba = R1ba;
  n.Taa = Taa, n.Tab = Tab, n.Tba = Tba, n.eoA = eoA, n.eoB = eoB, n.evA = evA, n.evB = evB;
  n.P3aa = P3aa, n.P3ab = P3ab, n.P3ba = P3ba, n.P1aa = P1aa, n.P1ab = P1ab, n.P1ba = P1ba;
  n.Yaa = Yaa, n.Yab = Yab, n.Yba = Yba, n.doA = doA, n.doB = doB, n.dvA = dvA, n.dvB = dvB;
  double es[2] = {0, 0}, em[2] = {0, 0};
  triples_open(n, true, es, em, {NoA, NoB, NvA, NvB});
  // Element 1 holds the part with W', element 0 the part quadratic in W; both are again set on the
  // master node only.
  if (mp_master()) *Es_same = es[1], *Es_mixed = em[1], *E_same = es[0], *E_mixed = em[0];
}

} // namespace molvane
