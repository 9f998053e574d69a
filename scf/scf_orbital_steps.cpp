#include "scf/scf_orbital_steps.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "integrals/one_electron/int1e_drivers.h"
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

// One block of pairs: from orbitals [f0, f0 + nf), to orbitals [t0, t0 + nt).
struct pair_block {
  int f0, nf, t0, nt;
  i64 size() const { return static_cast<i64>(nf) * nt; }
};

// The blocks of the rotation vector, in order; spin 0 uses Ca, spin 1 Cb.
struct rotation_layout {
  pair_block block[3];
  int spin[3];
  int count = 0;
};

rotation_layout layout_of(const scf_spin_sizes& s) {
  rotation_layout r;
  const int n = s.n, na = s.na, nb = s.nb;
  if (s.open_shell()) {
    r.block[0] = {0, nb, nb, na - nb};
    r.block[1] = {0, nb, na, n - na};
    r.block[2] = {nb, na - nb, na, n - na};
    r.spin[0] = r.spin[1] = r.spin[2] = 0;
    r.count = 3;
  } else {
    r.block[0] = {0, na, na, n - na};
    r.spin[0] = 0;
    r.count = 1;
    if (s.closed == 0) {
      r.block[1] = {0, nb, nb, n - nb};
      r.spin[1] = 1;
      r.count = 2;
    }
  }
  return r;
}

std::string_view c_name(int spin) {
  return spin == 0 ? rec::orbitals_ca.name : rec::orbitals_cb.name;
}
std::string_view e_name(int spin) {
  return spin == 0 ? rec::orbitals_ea.name : rec::orbitals_eb.name;
}

// Packed P^T F P of k vectors (node 0's arrays; collective).
void block_fock(const double* F, const double* P, double* out, int n, int k) {
  if (k <= 0) return;
  mem_array<double> t(mp_master() ? static_cast<i64>(n) * k : 0);
  mat_mult(F, P, t.data(), n, n, k, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(P, t.data(), out, k, n, k, mode_transposed, mode_dense, mode_packed, 1.0, 0.0);
}

// Dense to-block C_to^T F C_from (ni x nk, i fastest) into G.
void gradient_block(const double* F, const double* C, const pair_block& b, double* G, int n) {
  if (b.size() == 0) return;
  const bool master = mp_master();
  mem_array<double> t(master ? static_cast<i64>(n) * b.nf : 0);
  const double* from = master ? C + static_cast<i64>(b.f0) * n : nullptr;
  const double* to = master ? C + static_cast<i64>(b.t0) * n : nullptr;
  mat_mult(F, from, t.data(), n, n, b.nf, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(to, t.data(), G, b.nt, n, b.nf, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
}

} // namespace

long scf_rotation_count(int n, int na, int nb, int restrict, int closed) {
  const long full = static_cast<long>(na) * (n - na) + static_cast<long>(nb) * (n - nb);
  if (closed != 0) return static_cast<long>(na) * (n - na);
  if (restrict != 0) return full - static_cast<long>(nb) * (n - na);
  return full;
}

scf_spin_sizes scf_read_spin_sizes() {
  return {dic_get(rec::nbasis), dic_get_first(rec::na), dic_get_first(rec::nb),
          dic_get(rec::restrict), dic_get(rec::closed)};
}

scf_spin_sizes scf_share_spin_sizes() {
  scf_spin_sizes s;
  if (mp_master()) s = scf_read_spin_sizes();
  int v[5] = {s.n, s.na, s.nb, s.restrict, s.closed};
  mp_bcast(v, 5);
  return {v[0], v[1], v[2], v[3], v[4]};
}

void scf_dft_density() {
  timer("Density Matrix", '-');
  const scf_spin_sizes s = scf_share_spin_sizes();
  const bool master = mp_master();
  const i64 m = packed_size(s.n), nn = static_cast<i64>(s.n) * s.n;
  mem_array<double> c(master ? nn : 0);
  mem_array<double> da(master ? m : 0);
  mem_array<double> db(master ? m : 0);
  const auto form = [&](std::string_view orbitals, int count, double* d) {
    if (master) {
      vec_fill(d, 0.0, m);
      if (count > 0) dic_read(orbitals, 0, c.data(), 8 * static_cast<i64>(s.n) * count);
    }
    if (count > 0)
      mat_mult(c.data(), c.data(), d, s.n, count, s.n, mode_dense, mode_transposed, mode_packed,
               1.0, 0.0);
  };
  form(rec::orbitals_ca.name, s.na, da.data());
  if (s.closed == 0) form(rec::orbitals_cb.name, s.nb, db.data());
  if (master) {
    if (s.closed != 0) vec_copy(db.data(), da.data(), m);
    dic_write(rec::da.name, 0, da.data(), 8 * m);
    dic_write(rec::db.name, 0, db.data(), 8 * m);
    vec_axpy(da.data(), db.data(), 1.0, m);
    dic_write(rec::d.name, 0, da.data(), 8 * m);
  }
  timer("Density Matrix", '+');
}

void scf_dft_diagonalize() {
  timer("Diagonalization", '-');
  const scf_spin_sizes s = scf_share_spin_sizes();
  const int flag = share_diag_flag();
  const bool master = mp_master();
  const int n = s.n;
  const i64 m = packed_size(n), nn = static_cast<i64>(n) * n;
  if (s.open_shell() && flag == 0)
    mp_fatal("\n the restricted open-shell SCF has no block-only diagonalisation (diagm 0)\n");
  mem_array<double> f(master ? m : 0);
  mem_array<double> c(master ? nn : 0);
  mem_array<double> e(master ? n : 0);
  const auto orbitals = [&](int first) {
    return master ? c.data() + static_cast<i64>(first) * n : nullptr;
  };
  if (s.open_shell()) {
    if (master) {
      mem_array<double> fb(m);
      dic_read(rec::fa.name, 0, f.data(), 8 * m);
      dic_read(rec::fb.name, 0, fb.data(), 8 * m);
      vec_axpy(f.data(), fb.data(), 1.0, m);
      vec_scale(f.data(), 0.5, m);
      dic_read(rec::orbitals_ca.name, 0, c.data(), 8 * nn);
    }
    const int bounds[4] = {0, s.nb, s.na, n};
    for (int b = 0; b < 3; ++b)
      subspace_eigen(f.data(), orbitals(bounds[b]), master ? e.data() + bounds[b] : nullptr, n,
                     bounds[b + 1] - bounds[b], 1);
    if (master) {
      for (int spin = 0; spin < 2; ++spin) {
        dic_write(c_name(spin), 0, c.data(), 8 * nn);
        dic_write(e_name(spin), 0, e.data(), 8 * i64{n});
      }
    }
    timer("Diagonalization", '+');
    return;
  }
  for (int spin = 0; spin < (s.closed != 0 ? 1 : 2); ++spin) {
    const int occ = spin == 0 ? s.na : s.nb;
    if (master) {
      dic_read(spin == 0 ? rec::fa.name : rec::fb.name, 0, f.data(), 8 * m);
      dic_read(c_name(spin), 0, c.data(), 8 * nn);
    }
    if (flag != 0) {
      subspace_eigen(f.data(), orbitals(0), e.data(), n, occ, 1);
      subspace_eigen(f.data(), orbitals(occ), master ? e.data() + occ : nullptr, n, n - occ, 0);
      if (master) dic_write(c_name(spin), 0, c.data(), 8 * nn);
    } else {
      const i64 po = packed_size(occ), pv = packed_size(n - occ);
      mem_array<double> fo(master ? po : 0);
      mem_array<double> fv(master ? pv : 0);
      block_fock(f.data(), orbitals(0), fo.data(), n, occ);
      block_fock(f.data(), orbitals(occ), fv.data(), n, n - occ);
      if (master) {
        dic_write(spin == 0 ? rec::foa.name : rec::fob.name, 0, fo.data(), 8 * po);
        dic_write(spin == 0 ? rec::fva.name : rec::fvb.name, 0, fv.data(), 8 * pv);
        for (int i = 0; i < occ; ++i) e[i] = fo[packed_slot(i, i)];
        for (int i = 0; i < n - occ; ++i) e[occ + i] = fv[packed_slot(i, i)];
      }
    }
    if (master) {
      dic_write(e_name(spin), 0, e.data(), 8 * i64{n});
      if (s.closed != 0) {
        dic_write(rec::orbitals_cb.name, 0, c.data(), 8 * nn);
        dic_write(rec::orbitals_eb.name, 0, e.data(), 8 * i64{n});
      }
    }
  }
  timer("Diagonalization", '+');
}

void scf_dft_work_records(int h) {
  if (!mp_master()) return;
  const scf_spin_sizes s = scf_read_spin_sizes();
  const int n = s.n, na = s.na, nb = s.nb;
  const i64 nrot = scf_rotation_count(n, na, nb, s.restrict, s.closed);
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
  make(rec::scf_h.name, nrot * (2 * i64{h} + 1));
  make(rec::scf_xg0.name, 1);
  dic_put(rec::scf_nh, 0);

  mem_array<double> ea(n);
  mem_array<double> eb(n);
  mem_array<double> p(std::max<i64>(nrot, 1));
  dic_read(rec::orbitals_ea.name, 0, ea.data(), 8 * i64{n});
  dic_read(rec::orbitals_eb.name, 0, eb.data(), 8 * i64{n});
  vec_fill(p.data(), 1.0, nrot);
  const rotation_layout r = layout_of(s);
  i64 at = 0;
  for (int b = 0; b < r.count; ++b) {
    const pair_block& blk = r.block[b];
    if (blk.size() == 0) continue;
    const double* e = r.spin[b] == 0 ? ea.data() : eb.data();
    const double* from = e + blk.f0;
    const double* to = e + blk.t0;
    // The open -> virtual block measures its gap from the highest of all occupied energies.
    const double top = s.open_shell() && b == 2 ? *std::max_element(e, e + na)
                                                : *std::max_element(from, from + blk.nf);
    const double shift = std::max(0.0, 0.25 - (*std::min_element(to, to + blk.nt) - top));
    gap_divide(p.data() + at, p.data() + at, from, to, shift, blk.nf, blk.nt);
    at += blk.size();
  }
  if (nrot > 0) dic_write(rec::scf_h.name, 0, p.data(), 8 * nrot);
}

void scf_dft_rotation_gradient() {
  timer("Rotation Gradient", '-');
  const scf_spin_sizes s = scf_share_spin_sizes();
  const bool master = mp_master();
  const int n = s.n;
  const i64 m = packed_size(n), nn = static_cast<i64>(n) * n;
  const i64 nrot = scf_rotation_count(n, s.na, s.nb, s.restrict, s.closed);
  mem_array<double> g(master ? std::max<i64>(nrot, 1) : 0);
  mem_array<double> fa(master ? m : 0);
  mem_array<double> fb(master && s.closed == 0 ? m : 0);
  mem_array<double> c(master ? nn : 0);
  if (master) {
    dic_read(rec::fa.name, 0, fa.data(), 8 * m);
    if (s.closed == 0) dic_read(rec::fb.name, 0, fb.data(), 8 * m);
  }
  const rotation_layout r = layout_of(s);
  i64 at = 0;
  if (s.open_shell()) {
    mem_array<double> mean(master ? m : 0);
    if (master) {
      dic_read(rec::orbitals_ca.name, 0, c.data(), 8 * nn);
      vec_copy(mean.data(), fa.data(), m);
      vec_axpy(mean.data(), fb.data(), 1.0, m);
      vec_scale(mean.data(), 0.5, m);
    }
    const double* f[3] = {fb.data(), mean.data(), fa.data()};
    for (int b = 0; b < 3; ++b) {
      gradient_block(f[b], c.data(), r.block[b], master ? g.data() + at : nullptr, n);
      at += r.block[b].size();
    }
  } else {
    for (int b = 0; b < r.count; ++b) {
      if (master) dic_read(c_name(r.spin[b]), 0, c.data(), 8 * nn);
      gradient_block(r.spin[b] == 0 ? fa.data() : fb.data(), c.data(), r.block[b],
                     master ? g.data() + at : nullptr, n);
      at += r.block[b].size();
    }
  }
  if (master) {
    if (nrot > 0) dic_write(rec::scf_g.name, 0, g.data(), 8 * nrot);
    const double gmax[2] = {nrot > 0 ? vec_max_abs(g.data(), nrot) : 0.0, 0.0};
    // Only the first value is ours; a new record gets both.
    dic_write(rec::scf_gmax.name, 0, gmax, dic_exists(rec::scf_gmax) ? 8 : 16);
  }
  timer("Rotation Gradient", '+');
}

void scf_dft_rotate() {
  timer("Plane Rotations", '-');
  const scf_spin_sizes s = scf_share_spin_sizes();
  const bool master = mp_master();
  const int n = s.n;
  const i64 nn = static_cast<i64>(n) * n;
  const i64 nrot = scf_rotation_count(n, s.na, s.nb, s.restrict, s.closed);
  mem_array<double> x(master ? std::max<i64>(nrot, 1) : 0);
  mem_array<double> c(master ? nn : 0);
  if (master && nrot > 0) dic_read(rec::scf_x.name, 0, x.data(), 8 * nrot);
  const rotation_layout r = layout_of(s);
  i64 at = 0;
  int loaded = -1;
  for (int b = 0; b < r.count; ++b) {
    const pair_block& blk = r.block[b];
    if (master && loaded != r.spin[b]) {
      if (loaded >= 0) dic_write(c_name(loaded), 0, c.data(), 8 * nn);
      dic_read(c_name(r.spin[b]), 0, c.data(), 8 * nn);
    }
    loaded = r.spin[b];
    if (blk.size() > 0)
      rotate_by_angles(master ? c.data() + static_cast<i64>(blk.t0) * n : nullptr,
                       master ? c.data() + static_cast<i64>(blk.f0) * n : nullptr,
                       master ? x.data() + at : nullptr, n, blk.nt, blk.nf);
    at += blk.size();
  }
  if (master) {
    dic_write(c_name(loaded), 0, c.data(), 8 * nn);
    if (s.restrict != 0) dic_write(rec::orbitals_cb.name, 0, c.data(), 8 * nn);
  }
  timer("Plane Rotations", '+');
}

void scf_dft_properties() {
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const int n = basis->nbasis;
  const i64 m = packed_size(n);
  mem_array<double> d(master ? m : 0);
  mem_array<double> h(master ? 3 * m : 0);
  double e1 = 0.0;
  if (master) {
    dic_read(rec::da.name, 0, d.data(), 8 * m);
    if (dic_get(rec::closed) != 0) {
      vec_scale(d.data(), 2.0, m);
    } else {
      dic_read(rec::db.name, 0, h.data(), 8 * m);
      vec_axpy(d.data(), h.data(), 1.0, m);
    }
    dic_read(rec::h0.name, 0, h.data(), 8 * m);
    e1 = mat_trace_product(d.data(), h.data(), n, 0, 0);
  }
  int1e_kinetic(*basis, h.data(), 1e-12);
  if (master) {
    const double et = mat_trace_product(d.data(), h.data(), n, 0, 0);
    dic_put(rec::e_t, et);
    dic_put(rec::e_v, e1 - et);
  }
  int1e_multipoles(*basis, h.data(), 1e-12);
  if (master) {
    double dipole[3] = {};
    for (int a = 0; a < mol->atoms; ++a)
      for (int k = 0; k < 3; ++k) dipole[k] += mol->charge[a] * mol->xyz[3 * a + k];
    for (int k = 0; k < 3; ++k) dipole[k] -= mat_trace_product(d.data(), h.data() + k * m, n, 0, 0);
    dic_write(rec::dipole.name, 0, dipole, sizeof dipole);
  }
}

} // namespace molvane
