/*
 * Provides the separate steps of a density-functional SCF, each working on named records that node
 * 0 holds. The sizes are read on node 0 and broadcast, or passed in by a caller that already
 * shares them, which saves the message. The work-record step sets up the rotation records and a
 * starting diagonal from the orbital energies; the gradient and rotation steps then use records of
 * that set. Restricted runs keep the beta orbitals as a copy of the alpha ones, so a step that
 * changes the alpha orbitals renews the copy.
 */
#include "scf/scf_orbital_steps.h"

#include "chem/molecule.h"
#include "chem/records.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/orbital_gaps.h"

#include <algorithm>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Collective: `scf_diag`[1], read on node 0.
int share_diag_flag() {
  int flag = 0;
  if (mp_master()) {
    std::int32_t diag[2];
    dic_get_array(rec::scf_diag, diag);
    flag = diag[1];
  }
  mp_bcast(&flag, 1);
  return flag;
}

std::string_view c_name(int spin) {
  return spin == 0 ? rec::orbitals_ca.name : rec::orbitals_cb.name;
}
std::string_view e_name(int spin) {
  return spin == 0 ? rec::orbitals_ea.name : rec::orbitals_eb.name;
}

// Packed P^T F P of k vectors (node 0's arrays; node 0 alone: products of the size of the
// orbitals cost less than the messages of a distributed product).
void block_fock(const double* F, const double* P, double* out, int n, int k) {
  // An empty block returns before any pointer is touched, and so do the other nodes, which may
  // pass null.
  if (k <= 0 || !mp_master()) return;
  mem_array<double> t(static_cast<i64>(n) * k);
  mat_mult_serial(F, P, t.data(), n, n, k, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  // The product is symmetric, so only its packed triangle is stored: for n = 10 and k = 4, t has
  // 40 doubles and out has 10.
  mat_mult_serial(P, t.data(), out, k, n, k, mode_transposed, mode_dense, mode_packed, 1.0, 0.0);
}

} // namespace

// Reads the records directly, so it is called on node 0 only; scf_share_spin_sizes is the
// collective form.
scf_spin_sizes scf_read_spin_sizes() {
  return {dic_get(rec::nbasis), dic_get_first(rec::na), dic_get_first(rec::nb),
          dic_get(rec::restrict), dic_get(rec::closed)};
}

scf_spin_sizes scf_share_spin_sizes() {
  scf_spin_sizes s;
  if (mp_master()) s = scf_read_spin_sizes();
  // The order here must match the fields of scf_spin_sizes, because the return below fills them by
  // position.
  int v[5] = {s.n, s.na, s.nb, s.restrict, s.closed};
  mp_bcast(v, 5);
  return {v[0], v[1], v[2], v[3], v[4]};
}

void scf_dft_density() {
  scf_dft_density(scf_share_spin_sizes());
}

void scf_dft_density(const scf_spin_sizes& s) {
  const timed_step timing("Density Matrix");
  const i64 m = packed_size(s.n);
  scf_density(rec::da.name, {}, rec::orbitals_ca.name, s.n, s.na);
  // A closed shell copies the alpha density instead of building it again. The sum below then gives
  // twice Da without a case of its own.
  if (s.closed == 0)
    scf_density(rec::db.name, {}, rec::orbitals_cb.name, s.n, s.nb);
  else if (mp_master())
    dic_copy(rec::db.name, rec::da.name, 0, 0, 8 * m);
  if (mp_master()) record_lincomb(rec::d.name, rec::da.name, rec::db.name, 1.0, 1.0, 0, 0, 0, m);
}

void scf_dft_diagonalize() {
  const scf_spin_sizes s = scf_share_spin_sizes();
  scf_dft_diagonalize(s, share_diag_flag());
}

void scf_dft_diagonalize(const scf_spin_sizes& s, int flag) {
  const bool master = mp_master();
  const int n = s.n;
  const i64 m = packed_size(n), nn = static_cast<i64>(n) * n;
  if (s.open_shell() && flag == 0)
    mp_fatal("\n the restricted open-shell SCF has no block-only diagonalisation (diagm 0)\n");
  const auto copy_to_beta = [&] {
    if (!master) return;
    dic_copy(rec::orbitals_cb.name, rec::orbitals_ca.name, 0, 0, 8 * nn);
    dic_copy(rec::orbitals_eb.name, rec::orbitals_ea.name, 0, 0, 8 * i64{n});
  };
  // Three blocks are canonicalised together from both Fock matrices: nb closed orbitals, na - nb
  // open ones and the rest virtual. For na = 5 and nb = 4 that is 4 closed and 1 open.
  if (s.open_shell()) {
    scf_canonicalize(rec::fa.name, rec::fb.name, rec::orbitals_ca.name, rec::orbitals_ea.name, {},
                     n, s.nb, s.na - s.nb);
    copy_to_beta();
    return;
  }
  for (int spin = 0; spin < (s.closed != 0 ? 1 : 2); ++spin) {
    const int occ = spin == 0 ? s.na : s.nb;
    const std::string_view fock = spin == 0 ? rec::fa.name : rec::fb.name;
    if (flag != 0) {
      // This branch may change the orbitals. The other leaves them as they are and only writes the
      // block matrices with their diagonals.
      scf_canonicalize(fock, {}, c_name(spin), e_name(spin), {}, n, occ, n - occ);
    } else {
      // The block Fock matrices and their diagonals as orbital energies.
      const timed_step timing("Diagonalization");
      // The arrays are empty on the other nodes, which is why the virtual columns' address further
      // down is formed on node 0 only.
      mem_array<double> f(master ? m : 0);
      mem_array<double> c(master ? nn : 0);
      mem_array<double> e(master ? n : 0);
      if (master) {
        dic_read(fock, 0, f.data(), 8 * m);
        dic_read(c_name(spin), 0, c.data(), 8 * nn);
      }
      const i64 po = packed_size(occ), pv = packed_size(n - occ);
      mem_array<double> fo(master ? po : 0);
      mem_array<double> fv(master ? pv : 0);
      block_fock(f.data(), c.data(), fo.data(), n, occ);
      block_fock(f.data(), master ? c.data() + static_cast<i64>(occ) * n : nullptr, fv.data(), n,
                 n - occ);
      if (master) {
        dic_write(spin == 0 ? rec::foa.name : rec::fob.name, 0, fo.data(), 8 * po);
        dic_write(spin == 0 ? rec::fva.name : rec::fvb.name, 0, fv.data(), 8 * pv);
        // Occupied energies come first, then virtual ones, in orbital order and not sorted. With n
        // = 7 and occ = 5, the second virtual diagonal goes to e[6].
        for (int i = 0; i < occ; ++i) e[i] = fo[packed_slot(i, i)];
        for (int i = 0; i < n - occ; ++i) e[occ + i] = fv[packed_slot(i, i)];
        dic_write(e_name(spin), 0, e.data(), 8 * i64{n});
      }
    }
    if (s.closed != 0) copy_to_beta();
  }
}

// A negative h frees the set in reverse order of creation; otherwise h is the number of history
// pairs to make room for.
void scf_dft_work_records(int h) {
  if (!mp_master()) return;
  const scf_spin_sizes s = scf_read_spin_sizes();
  const int n = s.n, na = s.na, nb = s.nb;
  const i64 nrot = s.nrot();
  if (h < 0) {
    for (const std::string_view name :
         {rec::scf_nh.name, rec::scf_xg0.name, rec::scf_h.name, rec::scf_x.name, rec::scf_g.name,
          rec::fvb.name, rec::fob.name, rec::fva.name, rec::foa.name})
      dic_free(name);
    return;
  }
  // Records of no element keep one, so that every one exists.
  const auto make = [](std::string_view name, i64 count) {
    dic_alloc(name, 8 * std::max<i64>(count, 1));
  };
  make(rec::foa.name, packed_size(na));
  make(rec::fva.name, packed_size(n - na));
  make(rec::fob.name, packed_size(nb));
  make(rec::fvb.name, packed_size(n - nb));
  make(rec::scf_g.name, nrot);
  make(rec::scf_x.name, nrot);
  // The first nrot values hold the starting diagonal written at the end of this function, and 2h
  // vectors of the same length follow. For nrot = 100 and h = 10 that is 2100 doubles.
  make(rec::scf_h.name, nrot * (2 * i64{h} + 1));
  make(rec::scf_xg0.name, 1);
  dic_put(rec::scf_nh, 0);

  mem_array<double> ea(n);
  mem_array<double> eb(n);
  mem_array<double> p(std::max<i64>(nrot, 1));
  dic_read(rec::orbitals_ea.name, 0, ea.data(), 8 * i64{n});
  dic_read(rec::orbitals_eb.name, 0, eb.data(), 8 * i64{n});
  // gap_divide works in place, so starting from ones leaves the reciprocals of the shifted energy
  // gaps.
  vec_fill(p.data(), 1.0, nrot);
  const scf_rotation_layout r = s.layout();
  i64 at = 0;
  for (int b = 0; b < r.count; ++b) {
    const scf_pair_block& blk = r.block[b];
    // An empty block must be skipped: the largest or smallest element of an empty range cannot be
    // read. It takes no room in p, so `at` stays put.
    if (blk.size() == 0) continue;
    const double* e = blk.spin == 0 ? ea.data() : eb.data();
    const double* from = e + blk.from;
    const double* to = e + blk.to;
    // The open -> virtual block measures its gap from the highest of all occupied energies.
    const double top = s.open_shell() && b == 2 ? *std::max_element(e, e + na)
                                                : *std::max_element(from, from + blk.nfrom);
    // The shift lifts the smallest gap to 0.25 and is 0 when the gap is already that wide. With
    // top = -0.30 and a lowest target energy of -0.20 the gap is 0.10 and the shift 0.15; a gap of
    // -0.05 gets 0.30.
    const double shift = std::max(0.0, 0.25 - (*std::min_element(to, to + blk.nto) - top));
    gap_divide(p.data() + at, p.data() + at, from, to, shift, blk.nfrom, blk.nto);
    at += blk.size();
  }
  if (nrot > 0) dic_write(rec::scf_h.name, 0, p.data(), 8 * nrot);
}

void scf_dft_rotation_gradient() {
  scf_dft_rotation_gradient(scf_share_spin_sizes());
}

void scf_dft_rotation_gradient(const scf_spin_sizes& s) {
  const timed_step timing("Rotation Gradient");
  const double gmax = scf_rotation_gradient(rec::scf_g.name, rec::fa.name, rec::fb.name,
                                            rec::orbitals_ca.name, rec::orbitals_cb.name, s.n, s.na,
                                            s.beta_count(), s.open_shell() ? 1 : 0);
  if (mp_master()) {
    // Only the first value is ours; a new record gets both.
    const double values[2] = {gmax, 0.0};
    dic_write(rec::scf_gmax.name, 0, values, dic_exists(rec::scf_gmax) ? 8 : 16);
  }
}

void scf_dft_rotate() {
  scf_dft_rotate(scf_share_spin_sizes());
}

void scf_dft_rotate(const scf_spin_sizes& s) {
  scf_rotate_orbitals(rec::scf_x.name, rec::orbitals_ca.name, rec::orbitals_cb.name, s.n, 0, s.na,
                      s.beta_count(), s.open_shell() ? 1 : 0);
  // Without this copy the open-shell beta density, which scf_dft_density builds from the beta
  // record, would lag one rotation behind.
  if (mp_master() && s.restrict != 0)
    dic_copy(rec::orbitals_cb.name, rec::orbitals_ca.name, 0, 0, 8 * static_cast<i64>(s.n) * s.n);
}

void scf_dft_properties() {
  if (!mp_master()) return;
  const scf_spin_sizes s = scf_read_spin_sizes();
  const int n = s.n;
  const i64 m = packed_size(n);
  mem_array<double> d(m), h(m);
  dic_read(rec::da.name, 0, d.data(), 8 * m);
  // Both branches end with the total density in d, which scf_density_properties expects; a closed
  // shell needs no read of the beta record.
  if (s.closed != 0) {
    vec_scale(d.data(), 2.0, m);
  } else {
    dic_read(rec::db.name, 0, h.data(), 8 * m);
    vec_axpy(d.data(), h.data(), 1.0, m);
  }
  scf_density_properties(d.data(), n);
}

// Runs on node 0 alone, with d the packed total density of both spins. The one array h is reused
// for each operator in turn, so every trace must be taken before the next read.
void scf_density_properties(const double* d, int n) {
  const i64 m = packed_size(n);
  mem_array<double> h(m);
  dic_read(rec::h0.name, 0, h.data(), 8 * m);
  const double e1 = mat_trace_product(d, h.data(), n, 0, 0);
  dic_read(rec::t.name, 0, h.data(), 8 * m);
  const double et = mat_trace_product(d, h.data(), n, 0, 0);
  dic_put(rec::e_t, et);
  // The potential part is what remains of the one-electron energy: e1 = -123 and et = 76 give
  // -199.
  dic_put(rec::e_v, e1 - et);
  const pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
  double dipole[3] = {};
  for (int a = 0; a < mol->atoms; ++a)
    for (int k = 0; k < 3; ++k) dipole[k] += mol->charge[a] * mol->xyz[3 * a + k];
  for (int k = 0; k < 3; ++k) {
    // The three packed matrices lie one after another in the record, so component k starts at byte
    // 8 k m: for n = 10, m = 55 and z starts at 880. The electrons' part is subtracted because
    // their charge is negative.
    dic_read(rec::sxyz.name, 8 * k * m, h.data(), 8 * m);
    dipole[k] -= mat_trace_product(d, h.data(), n, 0, 0);
  }
  dic_write(rec::dipole.name, 0, dipole, sizeof dipole);
}

} // namespace molvane
