/*
 * Computes frequency-dependent polarizability tensors of a closed-shell system by solving three
 * dipole response equations per frequency in a growing subspace. Every response vector has two
 * halves of nvo = nv * no elements, whose equations differ in the sign of the frequency. Each
 * iteration turns new trial vectors into densities, applies the response kernel and forms the
 * products that the subspace solver needs. The solutions are then contracted with electric dipole,
 * magnetic dipole and second-moment operators. The stages pass data through named records that
 * node 0 reads and writes, and two of these are reused for different contents, so the order of the
 * calls matters.
 */
#include "properties/resp_polarizability.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "linalg/jacobi.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "properties/resp_kernel.h"
#include "properties/resp_solvers.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/orbital_gaps.h"
#include "scf/scf_blocks.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr std::string_view main_timer = "Dynamic Polarizabilities";

// Work records, in their order of creation (freed in reverse).
constexpr std::string_view rec_yvo = "pol.Yvo", rec_xvo = "pol.Xvo", rec_hvo = "pol.Hvo",
                           rec_qvo = "pol.Qvo", rec_avo = "pol.Avo", rec_xk = "pol.XK",
                           rec_yk = "pol.YK", rec_h = "pol.H", rec_xy = "pol.XY", rec_d1 = "pol.D1",
                           rec_f1 = "pol.F1", rec_da1 = "pol.da1", rec_db1 = "pol.db1",
                           rec_fa1 = "pol.fa1", rec_fb1 = "pol.fb1";

// The most trial vectors one solver call appends (one per right-hand side).
constexpr int pass_vectors = 3;

// Node 0: n doubles of a record from element `first`; elsewhere empty.
std::vector<double> read_master(std::string_view name, i64 first, i64 n) {
  std::vector<double> v(mp_master() ? n : 0);
  if (mp_master()) dic_read(name, 8 * first, v.data(), 8 * n);
  return v;
}

// Collective: C_v^T M_j C_o (nv x no, column-major: the vector layout) of `count` packed
// matrices in `mode`, P apart, into out (blocks no nv apart). Node 0's arrays only.
void vo_blocks(const double* mats, storage_mode mode, int count, const double* c, int n, int no,
               double* out) {
  const bool master = mp_master();
  const i64 p = packed_size(n);
  // Holds the half-transformed matrices M_j C_o side by side, as one n x (count * no) matrix.
  std::vector<double> t(master ? count * i64{n} * no : 0);
  for (int j = 0; j < count; ++j)
    mat_mult(master ? mats + j * p : nullptr, c, master ? t.data() + j * i64{n} * no : nullptr, n,
             n, no, mode, mode_dense, mode_dense, 1.0, 0.0);
  // One product transforms all the blocks, since the virtual index is common to them. With n = 5,
  // no = 2 and count = 3, T is 5 x 6 and out is 3 x 6, that is three blocks of 3 x 2 one after
  // another.
  mat_mult(master ? c + i64{n} * no : nullptr, t.data(), out, n - no, n, count * no,
           mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
}

// Node 0: vector k of `count` blocks (nvo each) written at vector `slot[k]` of `record`, first
// half, and the second half too when `both` (vector length 2 nvo, else nvo).
void write_halves(std::string_view record, const double* blocks, const int* slot, int count,
                  i64 nvo, bool both) {
  // Callers on other nodes come through here with empty arrays, so the test has to precede any use
  // of blocks.
  if (!mp_master()) return;
  const i64 len = both ? 2 * nvo : nvo;
  for (int k = 0; k < count; ++k) {
    // slot[k] counts whole vectors of length len, so the offset depends on `both`: with nvo = 10,
    // slot 2 starts at element 40 when both halves are written and at element 20 otherwise.
    dic_write(record, 8 * slot[k] * len, blocks + k * nvo, 8 * nvo);
    if (both) dic_write(record, 8 * (slot[k] * len + nvo), blocks + k * nvo, 8 * nvo);
  }
}

} // namespace

// Builds the virtual-occupied blocks of the three dipole and six second-moment matrices. Both
// halves of a vector get the same block, as the operators are real and symmetric. The buffers are
// sized for the six moments and serve the dipoles first, so the dipole vectors must be written
// before the moments are computed.
void pol_property_rhs(std::string_view molecule_name, std::string_view basis_name,
                      std::string_view ca, std::string_view dipoles, std::string_view moments,
                      int no, bool both, double threshold) {
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, molecule_name));
  const pool_ptr<basis_record> basis(basis_load(true, basis_name, *mol));
  const int n = basis->nbasis;
  const i64 p = packed_size(n), nvo = i64{n - no} * no;
  const std::vector<double> c = read_master(ca, 0, i64{n} * n);
  std::vector<double> m(master ? 6 * p : 0), b(master ? 6 * nvo : 0);
  int1e_multipoles(*basis, master ? m.data() : nullptr, threshold);
  vo_blocks(m.data(), mode_packed, 3, c.data(), n, no, b.data());
  const int dipole_slots[3] = {0, 1, 2};
  write_halves(dipoles, b.data(), dipole_slots, 3, nvo, both);
  // xx, yy, zz, xy, xz, yz to the packed tensor order xx, xy, yy, xz, yz, zz.
  int1e_second_moments(*basis, master ? m.data() : nullptr, threshold);
  vo_blocks(m.data(), mode_packed, 6, c.data(), n, no, b.data());
  // Entry k is the target of source matrix k: zz, third in the integral order, goes to slot 5, and
  // xy, fourth, goes to slot 1. The printed labels and the stored tensor rely on this order.
  const int moment_slots[6] = {0, 2, 5, 1, 3, 4};
  write_halves(moments, b.data(), moment_slots, 6, nvo, both);
}

// Prepares the two sets of three antisymmetric packed matrices that pol_magnetic_rhs combines: the
// overlap components and the operator. The operator is built in one buffer by the kinetic,
// nuclear-attraction and fitted Coulomb steps, the last using the ground potential coefficients
// read from `fa`.
void pol_magnetic_matrices(std::string_view molecule_name, std::string_view basis_name,
                           std::string_view fit_name, std::string_view overlap,
                           std::string_view operator_out, std::string_view fa, double threshold) {
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, molecule_name));
  const pool_ptr<basis_record> basis(basis_load(true, basis_name, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, fit_name, *mol));
  const i64 p = packed_size(basis->nbasis);
  std::vector<double> m(master ? 3 * p : 0);
  int1e_overlap_components(*basis, master ? m.data() : nullptr, threshold);
  // The overlap components must be saved here, because the same buffer is used for the operator
  // next.
  if (master) dic_write(overlap, 0, m.data(), 8 * 3 * p);
  int1e_kinetic_components(*basis, master ? m.data() : nullptr, threshold);
  int1e_nuclear_attraction_magnetic(*mol, *basis, master ? m.data() : nullptr, threshold);
  const std::vector<double> coefficients = read_master(fa, 0, fit->nbasis);
  int3c_coulomb_matrix_magnetic(*basis, *fit, master ? m.data() : nullptr, coefficients.data(), 1,
                                threshold);
  if (master) dic_write(operator_out, 0, m.data(), 8 * 3 * p);
}

// Forms h_ai - e_i s_ai for each of the three components, with h and s the virtual-occupied blocks
// of the operator and the overlap matrices. Both halves are written with the same sign; the
// relative sign of the second half is applied later by pol_response_tensor.
void pol_magnetic_rhs(std::string_view overlap, std::string_view operator_in, std::string_view ca,
                      std::string_view ea, std::string_view out, int no, int n, bool both) {
  const bool master = mp_master();
  const i64 p = packed_size(n), nvo = i64{n - no} * no;
  const std::vector<double> c = read_master(ca, 0, i64{n} * n), e = read_master(ea, 0, n);
  std::vector<double> m = read_master(overlap, 0, 3 * p), s1(master ? 3 * nvo : 0),
                      h(master ? 3 * nvo : 0);
  // The overlap blocks have to be taken before the next read replaces m. The antisymmetric mode
  // matters, since a packed triangle alone does not tell the sign of the other one.
  vo_blocks(m.data(), mode_antisymmetric, 3, c.data(), n, no, s1.data());
  if (master) dic_read(operator_in, 0, m.data(), 8 * 3 * p);
  vo_blocks(m.data(), mode_antisymmetric, 3, c.data(), n, no, h.data());
  // Column i of a block has n - no elements and belongs to occupied orbital i, so a single factor
  // serves the whole column. With e_i = -0.5, s = 0.2 and h = 0.1 the element becomes 0.1 + 0.5 *
  // 0.2 = 0.2.
  if (master)
    for (int u = 0; u < 3; ++u)
      for (int i = 0; i < no; ++i)
        vec_axpy(h.data() + u * nvo + i64{i} * (n - no), s1.data() + u * nvo + i64{i} * (n - no),
                 -e[i], n - no);
  const int slots[3] = {0, 1, 2};
  write_halves(out, h.data(), slots, 3, nvo, both);
}

// Turns trial vectors first .. first + count - 1 into symmetric packed densities for the kernel.
// Only the mean of the two halves enters, and pol_products later adds the one resulting block to
// both halves.
void pol_trial_densities(std::string_view density, std::string_view ca, std::string_view trial,
                         int n, int no, int first, int count) {
  const bool master = mp_master();
  const int nv = n - no;
  const i64 p = packed_size(n), nvo = i64{nv} * no, len = 2 * nvo;
  const std::vector<double> c = read_master(ca, 0, i64{n} * n);
  const std::vector<double> v = read_master(trial, first * len, count * len);
  // x = (x1 + x2) / 2 per vector, then T = C_v x (n x no) and D = T C_o^T + C_o T^T.
  std::vector<double> x(master ? count * nvo : 0), t(master ? count * i64{n} * no : 0),
      d(master ? count * p : 0);
  // Halves of 0.6 and 0.2 give 0.4; a vector with opposite halves gives a zero density.
  if (master)
    for (int j = 0; j < count; ++j)
      for (i64 k = 0; k < nvo; ++k) x[j * nvo + k] = 0.5 * (v[j * len + k] + v[j * len + nvo + k]);
  const double* cv = master ? c.data() + i64{n} * no : nullptr;
  // The virtual index is contracted for all vectors in one product, giving count blocks of n x no
  // in t.
  mat_mult(cv, x.data(), t.data(), n, nv, count * no, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  for (int j = 0; j < count; ++j) {
    const double* tj = master ? t.data() + j * i64{n} * no : nullptr;
    double* dj = master ? d.data() + j * p : nullptr;
    // The first product overwrites dj and the second adds its transpose. Neither is symmetric
    // alone; only the sum is a valid packed symmetric matrix.
    mat_mult(tj, c.data(), dj, n, no, n, mode_dense, mode_transposed, mode_packed, 1.0, 0.0);
    mat_mult(c.data(), tj, dj, n, no, n, mode_dense, mode_transposed, mode_packed, 1.0, 1.0);
  }
  // Written from offset 0 whatever `first` is, because the kernel reads its batch from the start
  // of the record. The record therefore needs room for one batch only.
  if (master) dic_write(density, 0, d.data(), 8 * count * p);
}

// Completes the matrix-vector products of a batch: the kernel matrices are transformed to
// virtual-occupied blocks, and each half adds its own trial half times the shifted orbital-energy
// gap. It must follow the kernel call for the same `first` and `count`, since the kernel record
// does not say which vectors it belongs to.
void pol_products(std::string_view kernel, std::string_view ca, std::string_view ea,
                  std::string_view trial, std::string_view product, double omega, int n, int no,
                  int first, int count) {
  const bool master = mp_master();
  const int nv = n - no;
  const i64 nvo = i64{nv} * no, len = 2 * nvo;
  const std::vector<double> c = read_master(ca, 0, i64{n} * n), e = read_master(ea, 0, n);
  const std::vector<double> k = read_master(kernel, 0, count * packed_size(n));
  const std::vector<double> v = read_master(trial, first * len, count * len);
  std::vector<double> b(master ? count * nvo : 0);
  vo_blocks(k.data(), mode_packed, count, c.data(), n, no, b.data());
  // Other nodes may leave only after vo_blocks, whose matrix products need all of them.
  if (!master) return;
  std::vector<double> y(count * len);
  for (int j = 0; j < count; ++j)
    for (int half = 0; half < 2; ++half) {
      // The kernel block is the same for both halves; only the diagonal differs. For a gap of 0.5
      // and omega = 0.1 the factors are 0.6 in the first half and 0.4 in the second.
      double* yj = y.data() + j * len + half * nvo;
      vec_copy(yj, b.data() + j * nvo, nvo);
      gap_mult_shifted(yj, v.data() + j * len + half * nvo, e.data(), e.data() + no,
                       half == 0 ? omega : -omega, no, nv);
    }
  // Products keep the index of their trial vector, so vector j of the product record always
  // belongs to vector j of the trial record.
  dic_write(product, 8 * first * len, y.data(), 8 * count * len);
}

// Contracts every solution with every operator, the solution index running fastest in `out`.
// `sign` sets how the halves combine: half products of 0.3 and 0.1 give 2 * 0.4 = 0.8 with +1 and
// 2 * 0.2 = 0.4 with -1.
void pol_response_tensor(std::string_view solutions, std::string_view operators, double* out,
                         i64 nvo, double sign, int ns, int nop) {
  if (!mp_master()) return;
  const i64 len = 2 * nvo;
  const std::vector<double> x = read_master(solutions, 0, ns * len),
                            o = read_master(operators, 0, nop * len);
  for (int i = 0; i < nop; ++i)
    for (int j = 0; j < ns; ++j) {
      const double* xj = x.data() + j * len;
      const double* oi = o.data() + i * len;
      out[i * ns + j] = 2.0 * (vec_dot(xj, oi, nvo) + sign * vec_dot(xj + nvo, oi + nvo, nvo));
    }
}

namespace {

// Node 0: the printed block of one frequency and its 33 values of `Polariz`.
void print_tensors(const double* alpha, const double* g, const double* a, double* record) {
  // Stores the mean of the two off-diagonal elements, as separately converged solutions need not
  // give an exactly symmetric tensor. The 6 packed values are followed by 9 and 18 more, which
  // makes the 33.
  for (int u = 0, at = 0; u < 3; ++u)
    for (int v = 0; v <= u; ++v) record[at++] = 0.5 * (alpha[3 * u + v] + alpha[3 * v + u]);
  std::copy(g, g + 9, record + 6);
  std::copy(a, a + 18, record + 15);
  const auto square = [](const char* title, const double* t) {
    // t[3 v + u]: row u, column v.
    std::printf("\n %s:\n axx=%14.8lf axy=%14.8lf axz=%14.8lf\n ayx=%14.8lf ayy=%14.8lf "
                "ayz=%14.8lf\n azx=%14.8lf azy=%14.8lf azz=%14.8lf\n",
                title, t[0], t[3], t[6], t[1], t[4], t[7], t[2], t[5], t[8]);
  };
  square("Electric Dipole - Electric Dipole", alpha);
  double packed[6], vectors[9], eigen[3];
  // The diagonalisation gets a copy, so the values in `record` stay as they are whatever it does
  // to its input.
  std::copy(record, record + 6, packed);
  jacobi(packed, vectors, eigen, 3, 0);
  std::printf(" eigenvalues:\n     %14.8lf     %14.8lf     %14.8lf\n", eigen[0], eigen[1],
              eigen[2]);
  square("Electric Dipole - Magnetic Dipole", g);
  std::printf("\n Electric Dipole - Electric Quadrupole:\n");
  static constexpr const char* names[6] = {"xx", "xy", "yy", "xz", "yz", "zz"};
  static constexpr const char* fields = "xyz";
  for (int u = 0; u < 3; ++u)
    for (int vw = 0; vw < 6; ++vw) {
      // Breaks the line after xx, yy and zz, so each field direction prints as a lower triangle
      // with rows of one, two and three values.
      const bool last = vw == 0 || vw == 2 || vw == 5;
      std::printf(" a%c%s=%14.8lf%s", fields[u], names[vw], a[3 * vw + u], last ? "\n" : "");
    }
  std::fflush(stdout);
}

} // namespace

// Collective driver. Node 0's frequencies are the ones used, and the input is checked before the
// work records are allocated. For each frequency it iterates the three dipole equations, prints
// the tensors and stores them in `Polariz`.
void resp_dynamic_polarizabilities(const pol_records& r, const pol_settings& s,
                                   std::span<const double> frequencies) {
  const bool master = mp_master();
  const int n = s.nbasis, no = s.no, nv = n - no;
  const i64 nvo = i64{nv} * no, c = 2 * nvo, p = packed_size(n);
  // The frequencies and the smallest gap on every node: a frequency at or above the gap has no
  // finite response (the -w diagonal vanishes or changes sign).
  int nfreq = master ? static_cast<int>(frequencies.size()) : 0;
  mp_bcast(&nfreq, 1);
  std::vector<double> w(nfreq);
  double gap = 0;
  if (master) {
    std::copy(frequencies.begin(), frequencies.end(), w.begin());
    const std::vector<double> e = read_master(r.ea, 0, n);
    // The test keeps both indices in range when there are no occupied or no virtual orbitals. That
    // case is stopped by its own message below, before the gap is used.
    gap = nv > 0 && no > 0 ? e[no] - e[no - 1] : 0.0;
  }
  mp_bcast(w.data(), nfreq);
  mp_bcast(&gap, 1);
  if (nvo == 0)
    mp_fatal_collective("\n dynamic polarizabilities: no occupied-virtual orbital pair (%d "
                        "orbitals, %d occupied)\n",
                        n, no);
  for (double omega : w)
    if (!(omega < gap))
      mp_fatal_collective("\n dynamic polarizabilities: the frequency %.8lf au is not below the "
                          "smallest orbital-energy gap %.8lf au (no finite response there)\n",
                          omega, gap);

  // `Polariz` has room for every frequency (the set-up sizes it by the wavelengths).
  int room = nfreq;
  if (master && dic_exists(rec::polarizability))
    room = static_cast<int>(dic_size(rec::polarizability.name) / (8 * 33));
  else if (master)
    dic_alloc(rec::polarizability, 33 * i64{nfreq});
  mp_bcast(&room, 1);
  if (room < nfreq)
    mp_fatal_collective("\n dynamic polarizabilities: `Polariz` has room for %d frequencies, not "
                        "%d\n",
                        room, nfreq);
  if (master) {
    std::printf("\n Analytic Evaluation of Dynamic Polarizabilities\n");
    std::fflush(stdout);
  }
  timer(main_timer, '0');
  timer(main_timer, '-');
  const int nf = s.nfit;
  if (master) {
    dic_alloc(rec_yvo, 8 * 3 * c);
    dic_alloc(rec_xvo, 8 * 3 * c);
    dic_alloc(rec_hvo, 8 * 3 * c);
    dic_alloc(rec_qvo, 8 * 6 * c);
    dic_alloc(rec_avo, 8 * c);
    // Trial vectors and their products are paired by index and share the limit max_vectors, which
    // the iteration below must not pass.
    dic_alloc(rec_xk, 8 * s.max_vectors * c);
    dic_alloc(rec_yk, 8 * s.max_vectors * c);
    dic_alloc(rec_h, 8 * i64{s.max_vectors} * s.max_vectors);
    dic_alloc(rec_xy, 8 * 3 * s.max_vectors);
    // Three packed matrices each: first the magnetic overlap and operator components, later the
    // trial densities and kernel matrices of one batch.
    dic_alloc(rec_d1, 8 * 3 * p);
    dic_alloc(rec_f1, 8 * 3 * p);
    for (std::string_view name : {rec_da1, rec_db1, rec_fa1, rec_fb1}) dic_alloc(name, 8 * 3 * nf);
  }
  pol_property_rhs(r.molecule, r.basis, r.ca, rec_yvo, rec_qvo, no, true, s.threshold);
  pol_magnetic_matrices(r.molecule, r.basis, r.fit, rec_d1, rec_f1, r.fa, s.threshold);
  // Has to run before the iterations, which overwrite D1 and F1 with densities and kernel
  // matrices.
  pol_magnetic_rhs(rec_d1, rec_f1, r.ca, r.ea, rec_hvo, no, n, true);
  // Built from the orbital energies without the frequency, so one record serves the whole loop.
  scf_denominators(rec_avo, r.ea, "", 0.01, n, no, 0, 0, 0);
  scf_denominators(rec_avo, r.ea, "", 0.01, n, no, 0, 0, 1);

  resp_kernel_records kernel;
  kernel.molecule = r.molecule, kernel.basis = r.basis, kernel.fit = r.fit, kernel.grid = r.grid;
  // Alpha and beta can share names because the kernel is called in its restricted form, which
  // touches the alpha records only.
  kernel.out_a = kernel.out_b = rec_f1;
  kernel.trial_a = kernel.trial_b = rec_d1;
  kernel.inv_a = r.inv_a, kernel.ground_a = r.da, kernel.ground_b = r.db;
  // The kernel accepts all four coefficient names or none, so they are set together.
  kernel.coef_da = rec_da1, kernel.coef_db = rec_db1, kernel.coef_fa = rec_fa1,
  kernel.coef_fb = rec_fb1;
  kernel.weights = r.weights;
  double xnorm[3], rnorm[3];
  xc_kernel_cache cache; // one ground state for every frequency
  cache.spin_floor = s.matrix_xc;
  for (int f = 0; f < nfreq; ++f) {
    if (master) std::printf("\n Polarizabilities for frequency=%10.8lf au:\n", w[f]);
    // Each frequency starts with an empty subspace. The products contain the frequency on their
    // diagonal, so those of the previous one cannot be used again.
    int m_old = 0, m_new = 0;
    resp_subspace_linear(rec_xvo, rec_yvo, rec_xk, rec_yk, rec_avo, rec_h, rec_xy, xnorm, rnorm,
                         s.convergence, nullptr, m_old, m_new, 3, c);
    // A pass appends at most one vector per right-hand side: stop before the records overflow.
    while (m_new > 0 && m_old + m_new + pass_vectors <= s.max_vectors) {
      // Batches are limited to three because D1 and F1 hold three matrices. The three calls below
      // depend on each other in this order.
      for (int first = m_old; first < m_old + m_new; first += pass_vectors) {
        const int count = std::min(pass_vectors, m_old + m_new - first);
        pol_trial_densities(rec_d1, r.ca, rec_xk, n, no, first, count);
        resp_kernel_fit(kernel, s.functional, s.threshold, 0, 1, count, 1, &cache);
        pol_products(rec_f1, r.ca, r.ea, rec_xk, rec_yk, w[f], n, no, first, count);
      }
      // Needs the products of all the new vectors. It updates both counts, and m_new = 0 ends the
      // loop.
      resp_subspace_linear(rec_xvo, rec_yvo, rec_xk, rec_yk, rec_avo, rec_h, rec_xy, xnorm, rnorm,
                           s.convergence, nullptr, m_old, m_new, 3, c);
      if (master) {
        std::printf(" K=%2d: g=%12.10lf,%12.10lf,%12.10lf\n", m_old, rnorm[0], rnorm[1], rnorm[2]);
        std::fflush(stdout);
      }
    }
    // Vectors still waiting for products mean that the loop stopped for lack of room. This is only
    // reported: the tensors below are then formed from the current contents of Xvo.
    if (master && m_new > 0)
      std::printf(" not converged: largest residual norm %.3e with %d subspace vectors\n",
                  std::max({rnorm[0], rnorm[1], rnorm[2]}), m_old);
    if (master) {
      double alpha[9], g[9], a[18], values[33];
      // The dipole right-hand sides serve again as operators here. The magnetic contraction takes
      // the difference of the halves, the other two take their sum.
      pol_response_tensor(rec_xvo, rec_yvo, alpha, nvo, +1.0, 3, 3);
      pol_response_tensor(rec_xvo, rec_hvo, g, nvo, -1.0, 3, 3);
      pol_response_tensor(rec_xvo, rec_qvo, a, nvo, +1.0, 3, 6);
      print_tensors(alpha, g, a, values);
      // Frequency f owns its own block of 33 values; f = 2 starts at byte 528.
      dic_write(rec::polarizability.name, 8 * 33 * i64{f}, values, 8 * 33);
    }
  }
  if (master)
    for (std::string_view name : {rec_fb1, rec_fa1, rec_db1, rec_da1, rec_f1, rec_d1, rec_xy, rec_h,
                                  rec_yk, rec_xk, rec_avo, rec_qvo, rec_hvo, rec_xvo, rec_yvo})
      dic_free(name);
  timer(main_timer, '+');
  timer(main_timer, 'r');
}

} // namespace molvane
