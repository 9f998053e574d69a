/*
 * Loads a molecule, basis, grid and density matrices by record name, integrates a potential over
 * grid 0 and writes packed matrices or a parameter gradient back. Each driver builds model_inputs
 * on every node, gives node 0 the full work arrays and hands the pointers to an integrator that
 * broadcasts what the other nodes need. Where the grid is scanned, the scan comes before the
 * weights, which belong to its points one by one. The inner calls are collective, so all nodes
 * must enter the same driver with equal restricted and scan flags.
 */
#include "dft/xc_integration/xc_model_drivers.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/grid_construct.h"
#include "dft/xc_integration/xc_model_matrix.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The loaded records of a driver.
struct model_inputs {
  // Members are initialised in declaration order and later ones depend on earlier ones: the basis
  // load dereferences mol, and N is computed from n. Reordering the declarations would read an
  // unset member.
  pool_ptr<molecule> mol;
  pool_ptr<basis_record> basis;
  pool_ptr<grid_record> grid;
  // N is the packed length of a symmetric n x n matrix, formed in 64 bits: n = 4 gives 10.
  i64 n = 0, N = 0;
  model_inputs(std::string_view molecule_name, std::string_view basis_name,
               std::string_view grid_name)
      : mol(mol_load(true, molecule_name)), basis(basis_load(true, basis_name, *mol)),
        grid(grid_read(true, grid_name)), n(basis->nbasis), N(n * (n + 1) / 2) {}
};

// The offset counts doubles, not bytes: offset 10 starts at byte 80 of the record.
void read_doubles(std::string_view name, double* x, i64 count, i64 offset = 0) {
  dic_read(name, 8 * offset, x, 8 * count);
}

void write_doubles(std::string_view name, const double* x, i64 count, i64 offset = 0) {
  dic_write(name, 8 * offset, x, 8 * count);
}

// Scans the accurate grid on Da/Db (packed, node 0), prints its size and writes it (node 0).
void scan_grid(model_inputs& in, const double* Da, const double* Db, const functional_record& f,
               bool restricted, std::string_view grid_name) {
  grid_scan_xc(*in.mol, *in.basis, *in.grid, Da, Db, f, restricted ? 1 : 0, 1);
  if (mp_master()) {
    std::printf(" grid: %8d\n", in.grid->points[0]);
    std::fflush(stdout);
    grid_write(grid_name, *in.grid);
  }
}

// The weights of the scanned grid into `weights` and the record (node 0).
void store_weights(model_inputs& in, double* weights, std::string_view weights_name) {
  grid_scan_weights(*in.mol, *in.basis, *in.grid, weights, 1);
  if (mp_master()) write_doubles(weights_name, weights, in.grid->points[0]);
}

// The record travels as raw bytes, so functional_record must stay trivially copyable; a pointer or
// string member would be meaningless on the other nodes.
functional_record read_functional() {
  functional_record f;
  if (mp_master()) f = dic_get(rec::functional);
  mp(&f, sizeof f, mp_byte, 0, 'b');
  return f;
}

} // namespace

// Kind 1 with `fitted` set makes the integrator use values with first derivatives and supply tau.
// Any term other than 0 selects the second expansion term.
functional_record xc_potential_model(int term) {
  functional_record model;
  model.exchange_code = 0;
  model.correlation_code = 0;
  model.kind = 1;
  model.fitted = 1;
  model.n[0] = 1;
  model.n[1] = 1;
  model.n[2] = 2;
  model.n[4] = 0;
  model.p[0] = 0.5;
  model.p[1] = 2.0;
  model.p[2] = term == 0 ? 1.0 : 0.0;
  model.p[3] = term == 0 ? 0.0 : 1.0;
  model.fitted_count = 4;
  return model;
}

void xc_potential_on_grid(std::string_view molecule_name, std::string_view basis_name,
                          std::string_view grid_name, std::string_view weights_name,
                          std::string_view da_name, std::string_view db_name,
                          std::string_view va_name, std::string_view vb_name, int restricted) {
  model_inputs in(molecule_name, basis_name, grid_name);
  const bool closed = restricted != 0;
  const i64 N = in.N;
  // Da, Db on node 0 (Db unused when closed).
  mem_array<double> work(mp_master() ? 2 * N + 1 : 1);
  double* Da = work.data();
  // Other nodes hold a single double, so Db falls back to Da there rather than pointing past the
  // array.
  double* Db = mp_master() ? Da + N : Da;
  if (mp_master()) {
    read_doubles(da_name, Da, N);
    if (!closed) read_doubles(db_name, Db, N);
  }
  in.grid->use43 = 0;
  // This functional steers the grid scan only; the integration below takes its models from
  // xc_potential_model.
  functional_record slater;
  slater.exact_exchange = 0.0;
  slater.exchange_scale = 1.0;
  slater.exchange_code = 1;
  slater.correlation_code = 0;
  slater.kind = 0;
  slater.fitted = 0;
  scan_grid(in, Da, Db, slater, closed, grid_name);
  // The scan settles points[0], so the buffer is sized after it; allocated earlier, it would have
  // the length of the grid as loaded.
  mem_array<double> weights(i64{in.grid->points[0]} + 1);
  store_weights(in, weights.data(), weights_name);

  // The two expansion terms in one walk.
  const functional_record model[2] = {xc_potential_model(0), xc_potential_model(1)};
  // Alpha terms 0 and 1 come first, then beta terms 0 and 1: with N = 10 they start at 0, 10, 20
  // and 30. Each spin's pair is contiguous, so one write of 2N doubles puts the second term at
  // offset N of the record.
  mem_array<double> V(mp_master() ? 4 * N + 1 : 1);
  double* Vb = mp_master() ? V.data() + 2 * N : V.data();
  grid_model_matrices(*in.mol, *in.basis, *in.grid, weights.data(), Da, Db, V.data(), Vb, model, 2,
                      restricted, 1);
  if (mp_master()) {
    write_doubles(va_name, V.data(), 2 * N);
    if (!closed) write_doubles(vb_name, Vb, 2 * N);
  }
}

void xc_fock_on_grid(std::string_view molecule_name, std::string_view basis_name,
                     std::string_view grid_name, std::string_view weights_name,
                     std::string_view da_name, std::string_view db_name, std::string_view fa_name,
                     std::string_view fb_name, int restricted, int scan) {
  model_inputs in(molecule_name, basis_name, grid_name);
  const functional_record f = read_functional();
  const bool closed = restricted != 0;
  const i64 N = in.N;
  // One array holds Da, Db, Fa and Fb at 0, N, 2N and 3N on node 0.
  mem_array<double> work(mp_master() ? 4 * N + 1 : 1);
  double* Da = work.data();
  double* Db = mp_master() ? Da + N : Da;
  double* Fa = mp_master() ? Da + 2 * N : Da;
  double* Fb = mp_master() ? Da + 3 * N : Da;
  if (mp_master()) {
    read_doubles(da_name, Da, N);
    if (!closed) read_doubles(db_name, Db, N);
  }
  in.grid->use43 = 1;
  if (scan) scan_grid(in, Da, Db, f, closed, grid_name);
  mem_array<double> weights(i64{in.grid->points[0]} + 1);
  // Stored weights must come from the same grid record, since they are matched to points by
  // position. Only node 0 needs them filled here because the integrator broadcasts them.
  if (scan)
    store_weights(in, weights.data(), weights_name);
  else if (mp_master())
    read_doubles(weights_name, weights.data(), in.grid->points[0]);
  grid_model_matrix(*in.mol, *in.basis, *in.grid, weights.data(), Da, Db, Fa, Fb, f, restricted, 1);
  if (mp_master()) {
    write_doubles(fa_name, Fa, N);
    if (!closed) write_doubles(fb_name, Fb, N);
  }
}

void xc_response_on_grid(std::string_view molecule_name, std::string_view basis_name,
                         std::string_view grid_name, std::string_view weights_name,
                         std::string_view out_name, std::string_view d0a_name,
                         std::string_view d0b_name, std::string_view d1a_name,
                         std::string_view d1b_name, int restricted) {
  model_inputs in(molecule_name, basis_name, grid_name);
  const functional_record f = read_functional();
  const bool closed = restricted != 0;
  const i64 N = in.N;
  // A negative fitted_count becomes 0, which leaves g without elements and writes none.
  const i64 m = std::max(f.fitted_count, 0);
  mem_array<double> work(mp_master() ? 4 * N + m + 1 : 1);
  double* D0a = work.data();
  // The layout alternates order within a spin (D0a, D1a, D0b, D1b, then g), whereas the integrator
  // takes both D0 before both D1.
  double* D1a = mp_master() ? D0a + N : D0a;
  double* D0b = mp_master() ? D0a + 2 * N : D0a;
  double* D1b = mp_master() ? D0a + 3 * N : D0a;
  double* g = mp_master() ? D0a + 4 * N : D0a;
  mem_array<double> weights(i64{in.grid->points[0]} + 1);
  if (mp_master()) {
    read_doubles(d0a_name, D0a, N);
    read_doubles(d1a_name, D1a, N);
    if (!closed) {
      read_doubles(d0b_name, D0b, N);
      read_doubles(d1b_name, D1b, N);
    }
    read_doubles(weights_name, weights.data(), in.grid->points[0]);
  }
  grid_model_matrix_pair(*in.mol, *in.basis, *in.grid, weights.data(), D0a, D0b, D1a, D1b, g, f,
                         restricted, 1);
  if (mp_master()) write_doubles(out_name, g, m);
}

} // namespace molvane
