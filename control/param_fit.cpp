/*
 * Fits parameters of a semiempirical NDDO model or a force field to reference data of a list of
 * molecules by weighted least squares. Setup reads the input groups and files on node 0,
 * broadcasts what each node needs, binds each parameter name to an address in the parameter buffer
 * and assigns molecules to nodes. The computed quantities form one vector of G values: one energy
 * per molecule first, then a block per molecule, and evaluation, reference, weights and reports
 * must agree on that layout. Nodes evaluate their own molecules, the sums arrive on node 0, and
 * node 0 forms the Gauss-Newton step and decides. Each decision and step is broadcast, so that the
 * parameter copies stay equal and the nodes make the same collective calls.
 */
#include "control/param_fit.h"

#include "chem/molecule.h"
#include "control/input_scanner.h"
#include "control/molecule_input.h"
#include "geometry/optimizer/opt_cartesian_step.h"
#include "linalg/jacobi.h"
#include "linalg/ortho.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "semiempirical/forcefield/mm_data.h"
#include "semiempirical/forcefield/mm_fit.h"
#include "semiempirical/nddo/nddo_data.h"
#include "semiempirical/nddo/nddo_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <numeric>

namespace molvane {
namespace {

using i64 = std::int64_t;

// These limits are checked while the input is read, and exceeding one ends the run instead of
// cutting the list short.
constexpr int max_molecules = 1023;
constexpr int max_names = 1023;
constexpr i64 max_list_text = 131072;
constexpr i64 max_name_text = 16384;
// Besides bounding the count, this sizes the read buffers: 3 x 5810 = 17430 doubles for the
// coordinates.
constexpr int max_points = 5810;

// One line of the group "file".
struct fit_entry {
  std::string label, path;
  // A molecule with probe data keeps only the last weight; fit_setup clears the first five.
  double w[6] = {}; // energy, gradient, dipole, polarisability, Hessian, values
};

// The options and parameter names of the group "optimize".
struct fit_options {
  // Compared with the length of the parameter step, not with F or its gradient.
  double tol = 1e-4;
  // Upper bound on full passes; 0 leaves the parameters as they were read, apart from tied names
  // being made equal.
  int iter = 64;
  // 0 prints the residual summary after a full pass; other values print the derivative table there
  // and the summary after each trial step; above 1 also makes the NDDO evaluation verbose.
  int print = 0;
  std::vector<std::string> names;
  // Tied names share an index and are neighbours in the list, so equal adjacent entries mark a
  // tie.
  std::vector<int> u; // free parameter of each name
  int free = 0;       // D
};

// A molecule as the evaluations need it, held for the whole fit.
struct fit_structure {
  int atoms = 0, charge = 0, mult = 1;
  std::vector<std::int32_t> z;
  std::vector<double> xyz;
  // Fixed 32-byte fields keep the names in one contiguous block, which can be broadcast as bytes
  // and passed on as an array of char[32].
  std::vector<std::array<char, 32>> type;
  std::vector<std::int32_t> connect;
};

// The reference data of one molecule. Points, weights and values are held on every node (the
// evaluations take the points), the rest on node 0 only; order and guess on every node.
struct fit_reference {
  double E = 0;
  double dipole[3] = {};
  double polar[6] = {}; // packed xx, yx, yy, zx, zy, zz
  // Zero-based once read_reference returns; the input file counts from 1.
  std::vector<int> order;
  std::vector<double> ce_c, ce_e;
  int guess_n = 0;
  std::vector<double> gradient; // 3N, then 9N dipole derivatives
  // Empty for probe data. The metric is a packed lower triangle over the 3N coordinates and
  // weights the gradient residual.
  std::vector<double> hessian, metric, eigen;
  std::vector<double> points, pw, values, pgrad;
  int len = 0;
  // 1 when the reference is probe data: the block then holds len values followed by 3 len gradient
  // components and nothing else.
  int steric = 0;
};

// Everything a pass needs, the same on every node but for what node 0 alone holds.
struct fit_task {
  bool nddo = true;
  fit_options opt;
  std::vector<fit_entry> list; // labels, paths and weights: node 0
  std::vector<fit_structure> mol;
  std::vector<fit_reference> ref;
  std::vector<i64> block; // first entry of each molecule's block
  // Length of the value vector: the energies plus the blocks of all molecules.
  i64 G = 0;
  std::vector<int> owner;
  std::vector<nddo_element_record> nddo_data;
  std::unique_ptr<mmdata_record> mm;
  // One address per name, pointing into nddo_data or mm. Those buffers must not be resized or
  // replaced once select_parameters has run, or the addresses dangle.
  std::vector<double*> refs;
  // Node 0:
  int reactions = 0;
  std::vector<double> coef; // Nm x Nm, reaction k in column k
  // The energy weights on the diagonal plus c c^T for each reaction, which couples the energies of
  // different molecules.
  std::vector<double> WE;   // packed Nm x Nm
  std::vector<double> yref;
  int nm() const { return static_cast<int>(mol.size()); }
  // Packed lower triangle of the 3N x 3N Hessian, for example 9 x 10 / 2 = 45 for three atoms. It
  // is zero for NDDO, so the same offsets serve both models.
  i64 hessian_size(int i) const {
    const i64 n3 = 3 * i64{mol[i].atoms};
    return nddo ? 0 : n3 * (n3 + 1) / 2;
  }
};

// " w = a, b, c, ..." after white space: the numbers read (at most six) or -1 when there is no
// such item; nothing is consumed then.
int read_weights(input_scanner& s, double* w) {
  // The position is kept because a 'w' may turn out to begin the next label; without the '=' the
  // scan goes back.
  const std::size_t start = s.position();
  if (!s.read_char('w') || !s.read_char('=')) {
    s.restore(start);
    return -1;
  }
  int n = 0;
  // Weights that are not given keep the caller's value. A molecule line with "w=2" therefore
  // changes the energy weight alone and inherits the other five defaults.
  while (n < 6) {
    if (n > 0 && !s.read_char(',')) break;
    const std::optional<double> x = s.read_double();
    if (!x) break;
    w[n++] = *x;
  }
  return n;
}

// Node 0: the group "file".
std::vector<fit_entry> read_fit_list(std::FILE* input) {
  // Each group is searched from the start of the input, so the groups may stand in any order.
  std::rewind(input);
  if (grp_find(input, "file", true) != 0) mp_fatal("\n parameter fit: no group $file\n");
  input_scanner s = input_scanner::from_stream(input);
  double defaults[6] = {};
  // A missing item returns -1 and fails this test as well. Defaults beyond the third that are left
  // out stay 0.
  if (read_weights(s, defaults) < 3)
    mp_fatal("\n $file: the default weights come first, \"w=\" with at least three numbers "
             "(energy, gradient, dipole, ...)\n");
  std::vector<fit_entry> list;
  i64 label_text = 0, path_text = 0;
  while (!s.at_group_end(true)) {
    fit_entry e;
    // The defaults go in first so that read_weights can overwrite just the leading ones.
    std::copy(defaults, defaults + 6, e.w);
    e.label = s.read_word();
    // A word starting with '$' is taken as the next group, so a label or a path cannot begin with
    // that character.
    if (e.label.empty() || e.label[0] == '$')
      mp_fatal("\n $file: no $end after the molecule lines\n");
    e.path = s.read_word();
    if (e.path.empty() || e.path[0] == '$')
      mp_fatal("\n $file: the line of '%s' needs a label and a path\n", e.label.c_str());
    read_weights(s, e.w);
    // Each string counts one more than its length: a label of three characters adds 4.
    label_text += static_cast<i64>(e.label.size()) + 1;
    path_text += static_cast<i64>(e.path.size()) + 1;
    if (static_cast<int>(list.size()) == max_molecules)
      mp_fatal("\n $file: more than %d molecules\n", max_molecules);
    if (label_text > max_list_text || path_text > max_list_text)
      mp_fatal("\n $file: the labels or the paths exceed %lld characters together\n",
               static_cast<long long>(max_list_text));
    list.push_back(std::move(e));
  }
  if (list.empty()) mp_fatal("\n $file: no molecules\n");
  return list;
}

// Node 0: the group "optimize".
fit_options read_options(std::FILE* input) {
  std::rewind(input);
  if (grp_find(input, "optimize", true) != 0) mp_fatal("\n parameter fit: no group $optimize\n");
  input_scanner s = input_scanner::from_stream(input);
  fit_options o;
  // Tries one "key = value" item. If any piece is missing the position goes back and the default
  // stays, so the text remains for the name loop. The member pointer lets the same code read
  // integers and reals.
  auto option = [&](const char* key, auto read, auto& value) {
    const std::size_t start = s.position();
    if (s.read_keyword(key) && s.read_char('=')) {
      if (auto x = (s.*read)()) {
        value = *x;
        return;
      }
    }
    s.restore(start);
  };
  // Each key is tried once in this order; "tol" written after "iter" is not taken as an option and
  // is met by the name loop.
  option("tol", &input_scanner::read_double, o.tol);
  option("iter", &input_scanner::read_int, o.iter);
  option("print", &input_scanner::read_int, o.print);
  if (o.iter < 0) mp_fatal("\n $optimize: iter=%d (allowed: 0 or more)\n", o.iter);
  bool tied = false;
  i64 text = 0;
  while (!s.at_group_end(true)) {
    const std::string word = s.read_word();
    if (word.empty() || word[0] == '$') mp_fatal("\n $optimize: no $end after the names\n");
    // An equals sign ties the next name to the one before it, and chains such as "a = b = c" are
    // allowed. The flag must meet a name before another sign or the group's end.
    if (word == "=") {
      if (o.names.empty())
        mp_fatal("\n $optimize: \"=\" before the first name has no name to tie to\n");
      if (tied) mp_fatal("\n $optimize: \"=\" twice\n");
      tied = true;
      continue;
    }
    if (static_cast<int>(o.names.size()) == max_names)
      mp_fatal("\n $optimize: more than %d parameter names\n", max_names);
    text += static_cast<i64>(word.size()) + 1;
    if (text > max_name_text)
      mp_fatal("\n $optimize: the names exceed %lld characters together\n",
               static_cast<long long>(max_name_text));
    // A tied name repeats the last index, any other opens a new one: "a = b c" gives indices 0, 0,
    // 1 and two free parameters.
    o.u.push_back(tied ? o.u.back() : o.free++);
    o.names.push_back(word);
    tied = false;
  }
  if (tied) mp_fatal("\n $optimize: \"=\" after the last name\n");
  return o;
}

// Collective. The length goes first so that the other nodes can make room before the characters
// arrive.
void broadcast_text(std::string& s) {
  int n = static_cast<int>(s.size());
  mp_bcast(&n, 1);
  s.resize(n);
  mp_bcast(s.data(), n);
}

// Node 0's values of the integers.
void broadcast_ints(std::initializer_list<int*> values) {
  // The values travel packed in one message, so every node must pass the same number of them in
  // the same order.
  std::vector<int> v;
  for (int* x : values) v.push_back(*x);
  mp_bcast(v.data(), static_cast<i64>(v.size()));
  auto it = v.begin();
  for (int* x : values) *x = *it++;
}

// Collective: node 0's length, then its elements as raw bytes, so T must be trivially copyable. An
// empty vector skips the second broadcast on every node alike, because the length is already
// common by then.
template <class T> void broadcast_vector(std::vector<T>& v) {
  i64 n = static_cast<i64>(v.size());
  mp(&n, 1, mp_int64, 0, 'b');
  v.resize(n);
  if (n > 0) mp(v.data(), n * static_cast<i64>(sizeof(T)), mp_byte, 0, 'b');
}

// Collective: molecule i from its file on node 0 to every node.
fit_structure read_structure(const fit_entry* e) {
  // The entry is null away from node 0 and may be used only inside the master branch.
  fit_structure m;
  if (mp_master()) {
    const pool_ptr<molecule> mol = mol_read_molecule(e->path, "molecule", 1, false, true);
    if (!mol) mp_fatal("'%s'\n", e->path.c_str());
    const int N = mol->atoms;
    m.atoms = N;
    m.charge = mol->frag_charge[0];
    m.mult = mol->frag_mult[0];
    m.z.assign(mol->z, mol->z + N);
    m.xyz.assign(mol->xyz, mol->xyz + 3 * i64{N});
    m.type.resize(N);
    // Copies the full 32-byte field, whatever the length of the name in it.
    for (int a = 0; a < N; ++a) std::memcpy(m.type[a].data(), mol->type_name[a], 32);
    m.connect.assign(mol->connect, mol->connect + i64{mol_connections} * N);
  }
  // The broadcasts stand outside the master branch, since every node has to join them in this
  // order.
  broadcast_ints({&m.atoms, &m.charge, &m.mult});
  broadcast_vector(m.z);
  broadcast_vector(m.xyz);
  broadcast_vector(m.type);
  broadcast_vector(m.connect);
  return m;
}

// Euclidean length of n consecutive values, used for residual sections as well as for the step and
// the gradient.
double norm(const double* x, i64 n) {
  return std::sqrt(vec_dot(x, x, n));
}

// Node 0: the gradient metric of an ordinary molecule: the inverse of the reference Hessian
// with the rigid motions projected out, eigenvalues below 0.01 in magnitude raised to 0.01.
void build_metric(fit_reference& r, const fit_structure& m, const std::string& path) {
  const int N = m.atoms, n3 = 3 * N;
  const i64 nh = packed_size(n3);
  // A single atom leaves with this zero metric, so its gradient residual carries no weight.
  r.metric.assign(nh, 0.0);
  r.eigen.assign(n3, 0.0);
  // A reference gradient with no component above 1e-4 is taken as that of a stationary point and
  // set to exactly zero.
  if (vec_max_abs(r.gradient.data(), n3) <= 1e-4) vec_fill(r.gradient.data(), 0.0, n3);
  if (N == 1) return;
  if (vec_max_abs(r.hessian.data(), nh) == 0) mp_fatal(" %s: H?\n", path.c_str());
  // The Hessian is copied because the projection and the diagonalisation work on F, while the
  // reference values are still needed for the fit.
  std::vector<double> F(r.hessian), rigid(6 * i64{n3}), V(i64{n3} * n3);
  const int v = opt_external_motions(m.xyz.data(), rigid.data(), n3);
  orthogonalize_projected(F.data(), rigid.data(), 1000.0, n3, v);
  jacobi(F.data(), V.data(), r.eigen.data(), n3, 0);
  // The last v eigenvectors are taken to be the rigid motions and left out. With three atoms and v
  // = 6, the three vectors k = 0, 1, 2 contribute.
  for (int k = 0; k < n3 - v; ++k) {
    // The magnitude keeps the metric positive semidefinite even if the reference is a saddle
    // point: -0.5 counts as 0.5, and 0.002 counts as 0.01, which limits the factor 1/l to 100.
    const double l = std::abs(r.eigen[k]) > 0.01 ? std::abs(r.eigen[k]) : 0.01;
    const double* x = V.data() + i64{k} * n3;
    for (int i = 0; i < n3; ++i)
      for (int j = 0; j <= i; ++j) r.metric[packed_slot(i, j)] += x[i] * x[j] / l;
  }
}

// Must run before the read buffers are cut to n points, since a larger n would copy past their
// end.
void check_points(int n, const std::string& path, const char* group) {
  if (n < 0 || n > max_points)
    mp_fatal("\n %s: $%s n=%d (allowed: 0 to %d points)\n", path.c_str(), group, n, max_points);
}

// Collective: the reference data of one molecule (node 0 reads the file).
fit_reference read_reference(const fit_entry* e, const fit_structure& m) {
  const int N = m.atoms, nf16 = 16 * N, n3 = 3 * N;
  fit_reference r;
  // Sized on every node up front, because these three arrays are broadcast with fixed lengths and
  // not through broadcast_vector.
  r.order.resize(nf16);
  r.ce_c.assign(i64{nf16} * nf16, 0.0);
  r.ce_e.assign(nf16, 0.0);
  r.guess_n = nf16;
  if (mp_master()) {
    // The identity order in the file's numbering from 1; it stands where the group "order" gives
    // nothing else.
    std::iota(r.order.begin(), r.order.end(), 1);
    r.gradient.assign(12 * i64{N}, 0.0);
    r.hessian.assign(packed_size(n3), 0.0);
    // Full-size buffers, because the count and the arrays come from the same group and the count
    // is not known beforehand.
    std::vector<double> points(3 * max_points), pw(max_points), values(max_points),
        pgrad(3 * max_points);
    std::FILE* f = open_input(e->path);
    if (!f) mp_fatal("'%s'\n", e->path.c_str());
    const grp_key order_keys[] = {{"n", grp_int, nf16, r.order.data()}};
    grp_read(f, "order", order_keys);
    const grp_key ce_keys[] = {{"n", grp_int, 1, &r.guess_n},
                               {"c", grp_double, nf16 * nf16, r.ce_c.data()},
                               {"e", grp_double, nf16, r.ce_e.data()}};
    grp_read(f, "ce", ce_keys);
    if (r.guess_n < 1 || r.guess_n > nf16)
      mp_fatal("\n %s: $ce n=%d (allowed: 1 to %d)\n", e->path.c_str(), r.guess_n, nf16);
    const grp_key steric_keys[] = {{"e", grp_double, 1, &r.E},
                                   {"n", grp_int, 1, &r.len},
                                   {"r", grp_double, 3 * max_points, points.data()},
                                   {"w", grp_double, max_points, pw.data()},
                                   {"v", grp_double, max_points, values.data()},
                                   {"g", grp_double, 3 * max_points, pgrad.data()}};
    grp_read(f, "steric", steric_keys);
    check_points(r.len, e->path, "steric");
    // At least one probe point selects the probe layout. Otherwise len is 0 here, and the groups
    // "energy" and "esp" supply the data.
    r.steric = r.len >= 1;
    if (!r.steric) {
      const grp_key energy_keys[] = {
          {"e", grp_double, 1, &r.E},
          {"d", grp_double, 3, r.dipole},
          {"a", grp_double, 6, r.polar},
          {"g", grp_double, n3, r.gradient.data()},
          {"dx", grp_double, 9 * N, r.gradient.data() + n3},
          {"h", grp_double, static_cast<int>(packed_size(n3)), r.hessian.data()}};
      grp_read(f, "energy", energy_keys);
      const grp_key esp_keys[] = {{"n", grp_int, 1, &r.len},
                                  {"r", grp_double, 3 * max_points, points.data()},
                                  {"w", grp_double, max_points, pw.data()},
                                  {"v", grp_double, max_points, values.data()}};
      grp_read(f, "esp", esp_keys);
      check_points(r.len, e->path, "esp");
    }
    close_input(f, e->path);
    // Shifts to zero-based indices before the broadcast, so that all nodes receive the same form.
    for (int& k : r.order) --k;
    // Only the len points in use are kept; the coordinates and gradients take three numbers per
    // point.
    r.points.assign(points.begin(), points.begin() + 3 * i64{r.len});
    r.pw.assign(pw.begin(), pw.begin() + r.len);
    r.values.assign(values.begin(), values.begin() + r.len);
    r.pgrad.assign(pgrad.begin(), pgrad.begin() + 3 * i64{r.len});
    if (!r.steric) build_metric(r, m, e->path);
  }
  // The other nodes need len and steric to compute the same block lengths, and thus the same G, as
  // node 0.
  broadcast_ints({&r.len, &r.steric, &r.guess_n});
  broadcast_vector(r.points);
  broadcast_vector(r.pw);
  broadcast_vector(r.values);
  mp_bcast(r.order.data(), nf16);
  mp_bcast(r.ce_c.data(), i64{nf16} * nf16);
  mp_bcast(r.ce_e.data(), nf16);
  return r;
}

// Node 0: the parameter file into the task's buffer; then every node gets it.
void read_parameters(fit_task& t, const std::string& file) {
  if (t.nddo) {
    // The buffer has its final size on every node before the broadcast. From then on each node
    // changes its own copy by the same steps.
    t.nddo_data.assign(nddo_elements, nddo_element_record{});
    if (mp_master()) {
      nddo_read_data_file(file.c_str(), nddo_record_name);
      dic_read(nddo_record_name, 0, t.nddo_data.data(), nddo_data_bytes);
    }
    mp(t.nddo_data.data(), nddo_data_bytes, mp_byte, 0, 'b');
  } else {
    t.mm = std::make_unique<mmdata_record>();
    if (mp_master()) {
      mm_read_data_file(file.c_str(), "mm_data");
      dic_read("mm_data", 0, t.mm.get(), sizeof(mmdata_record));
    }
    mp(t.mm.get(), sizeof(mmdata_record), mp_byte, 0, 'b');
  }
}

// Every node: one address per name, each address new.
void select_parameters(fit_task& t) {
  const std::vector<std::string>& names = t.opt.names;
  const int K = static_cast<int>(names.size());
  t.refs.assign(K, nullptr);
  // Every node holds the same names and parameters and so finds the same error, which is why the
  // collective form of the fatal exit is used.
  auto refuse = [&](int k, const char* why) {
    mp_fatal_collective(" '%s'? %s\n", names[k].c_str(), why);
  };
  if (!t.nddo) {
    std::vector<const char*> c(K);
    for (int k = 0; k < K; ++k) c[k] = names[k].c_str();
    const int got = mm_param_select(t.refs.data(), *t.mm, c.data(), K);
    // A result below 1 is minus the index of the name that failed: -2 points at names[2]. An empty
    // name list is no error.
    if (got < 1 && K > 0) refuse(-got, "(no such type, bond, angle or torsion entry)");
  } else {
    double* one[96];
    for (int k = 0; k < K; ++k) {
      const char* name = names[k].c_str();
      char* rest = nullptr;
      // Only the leading integer is checked here, and a name without one leaves rest at its start.
      // The whole name then goes to the selection.
      const long z = std::strtol(name, &rest, 10);
      if (rest == name || z < 1 || z > 54) refuse(k, "(an element number 1..54 comes first)");
      // Names are resolved one at a time so that a name matching several parameters can be told
      // from a valid one; exactly one match is accepted.
      const int got = nddo_param_select(one, 96, t.nddo_data.data(), &name, 1);
      if (got == 0) refuse(k, "(no such parameter)");
      if (got > 1) refuse(k, "(names more than one parameter)");
      t.refs[k] = one[0];
    }
  }
  // Two names for one address would make move_parameters add a step to it twice.
  for (int k = 0; k < K; ++k)
    for (int l = 0; l < k; ++l)
      if (t.refs[l] == t.refs[k]) refuse(k, "(the same parameter as an earlier name)");
}

// Number of values in a molecule's block, its energy excluded. Three atoms with 100 potential
// points give 9 + 12 + 100 = 121 for NDDO and 45 more with the force field. The 12 stands for
// three dipole and nine polarisability components.
int block_length(const fit_task& t, int i) {
  const fit_reference& r = t.ref[i];
  if (r.steric) return 4 * r.len;
  return static_cast<int>(3 * t.mol[i].atoms + t.hessian_size(i) + 12 + r.len);
}

// Node 0: the reference values in the layout of the fitted quantities.
void fill_reference_vector(fit_task& t) {
  t.yref.assign(t.G, 0.0);
  for (int i = 0; i < t.nm(); ++i) {
    const fit_reference& r = t.ref[i];
    double* y = t.yref.data() + t.block[i];
    // Energies go to the front of the vector, indexed by molecule and not by block.
    t.yref[i] = r.E;
    if (r.steric) {
      std::copy(r.values.begin(), r.values.end(), y);
      std::copy(r.pgrad.begin(), r.pgrad.end(), y + r.len);
      continue;
    }
    const int n3 = 3 * t.mol[i].atoms;
    // Only the first 3N numbers are gradient components; the dipole derivatives behind them have
    // no place in the layout.
    std::copy(r.gradient.begin(), r.gradient.begin() + n3, y);
    y += n3;
    if (!t.nddo) {
      std::copy(r.hessian.begin(), r.hessian.end(), y);
      y += t.hessian_size(i);
    }
    std::copy(r.dipole, r.dipole + 3, y);
    // The six packed values are spread over the full 3 x 3 matrix, so each off-diagonal element
    // enters the fit twice.
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b)
        y[3 + a + 3 * b] = r.polar[packed_slot(std::max(a, b), std::min(a, b))];
    std::copy(r.values.begin(), r.values.end(), y + 12);
  }
}

// The result points into m, so m must outlive it and keep its vectors unchanged.
nddo_system system_of(const fit_structure& m) {
  nddo_system s;
  s.atoms = m.atoms;
  s.z = m.z.data();
  s.xyz = m.xyz.data();
  s.charge = m.charge;
  s.mult = m.mult;
  return s;
}

// Passes addresses instead of copies, so an evaluation sees the parameter values of the moment.
// The buffers in t must stay in place while the result is in use.
nddo_fit_parameters nddo_parameters(fit_task& t) {
  return {t.nddo_data.data(), std::span<double* const>(t.refs), std::span<const int>(t.opt.u),
          t.opt.free};
}

// Collective: every node evaluates its molecules; the values (and with `J` the derivatives)
// are summed onto node 0.
void evaluate_pass(fit_task& t, std::vector<double>& y, std::vector<double>* J, bool verbose) {
  timer("function", '0');
  timer("function", '-');
  const int D = t.opt.free;
  // Clearing is required on every node: the results are summed over the nodes, and values left
  // from an earlier pass would be counted again.
  std::fill(y.begin(), y.end(), 0.0);
  if (J) std::fill(J->begin(), J->end(), 0.0);
  // J is stored by rows, one row of D derivatives per value. A null row stands for a pass without
  // derivatives.
  auto row = [&](i64 i) { return J ? J->data() + i * D : nullptr; };
  for (int i = 0; i < t.nm(); ++i) {
    // Each molecule is computed by its owner alone; elsewhere its entries stay zero and add
    // nothing to the sum.
    if (t.owner[i] != mp_node()) continue;
    const fit_structure& m = t.mol[i];
    const fit_reference& r = t.ref[i];
    const i64 b = t.block[i];
    if (t.nddo) {
      nddo_start start;
      start.order = r.order.data();
      start.order_count = static_cast<int>(r.order.size());
      start.guess = r.ce_c.data();
      start.guess_n = r.guess_n;
      nddo_fit_derivatives(system_of(m), nddo_parameters(t), start, &y[i], &y[b], row(i), row(b),
                           verbose);
      continue;
    }
    const mm_fit_molecule mm{m.atoms, m.xyz.data(),
                             reinterpret_cast<const char(*)[32]>(m.type.data()), m.connect.data(),
                             mol_connections};
    const i64 n3 = 3 * i64{m.atoms}, nh = t.hessian_size(i);
    mm_fit_outputs out;
    out.energy = &y[i];
    if (r.steric) {
      // The one pointer covers the whole block, first the values and then the probe gradients.
      out.values = &y[b];
      out.dV = row(b);
    } else {
      // These offsets must match block_length, fill_reference_vector and apply_weights: gradient,
      // Hessian, dipole with polarisability, then the potential values.
      out.gradient = &y[b];
      out.hessian = &y[b + n3];
      out.dipole = &y[b + n3 + nh];
      out.values = &y[b + n3 + nh + 12];
      out.dG = row(b);
      out.dH = row(b + n3);
      out.dD = row(b + n3 + nh);
      out.dV = row(b + n3 + nh + 12);
    }
    out.dE = row(i);
    mm_fit_derivatives(mm, *t.mm, t.refs, t.opt.u, D, r.points.data(), r.len, r.steric != 0, out);
  }
  // Every node must reach these sums, even one that owns no molecule.
  mp_sum(y.data(), t.G);
  if (J) mp_sum(J->data(), t.G * D);
  timer("function", '+');
  timer("function", 'r');
}

// Node 0: Q = W x for a vector of the layout (x may be a column of J with stride `ld`).
void apply_weights(const fit_task& t, const double* x, double* q, i64 ld) {
  const int nm = t.nm();
  // The energy part needs a full matrix product because reactions couple molecules. Only one
  // triangle is stored, hence the ordering of the two indices.
  for (int i = 0; i < nm; ++i) {
    double s = 0;
    for (int j = 0; j < nm; ++j) s += t.WE[packed_slot(std::max(i, j), std::min(i, j))] * x[j * ld];
    q[i * ld] = s;
  }
  for (int i = 0; i < nm; ++i) {
    const fit_entry& e = t.list[i];
    const fit_reference& r = t.ref[i];
    i64 b = t.block[i];
    if (r.steric) {
      for (int l = 0; l < r.len; ++l) {
        // A point's value and its three gradient components share one weight.
        const double w = e.w[5] * r.pw[l];
        q[(b + l) * ld] = w * x[(b + l) * ld];
        for (int c = 0; c < 3; ++c) {
          const i64 k = b + r.len + 3 * l + c;
          q[k * ld] = w * x[k * ld];
        }
      }
      continue;
    }
    const int n3 = 3 * t.mol[i].atoms;
    // With an inverse Hessian as metric, half of g^T M g estimates the energy error that a
    // gradient error g causes, so soft directions weigh more than stiff ones.
    for (int a = 0; a < n3; ++a) {
      double s = 0;
      for (int c = 0; c < n3; ++c)
        s += r.metric[packed_slot(std::max(a, c), std::min(a, c))] * x[(b + c) * ld];
      q[(b + a) * ld] = e.w[1] * s;
    }
    b += n3;
    // The packed Hessian is weighted element by element, so an off-diagonal element counts once
    // here, unlike in the polarisability.
    for (i64 k = 0; k < t.hessian_size(i); ++k) q[(b + k) * ld] = e.w[4] * x[(b + k) * ld];
    b += t.hessian_size(i);
    for (int k = 0; k < 3; ++k) q[(b + k) * ld] = e.w[2] * x[(b + k) * ld];
    for (int k = 3; k < 12; ++k) q[(b + k) * ld] = e.w[3] * x[(b + k) * ld];
    for (int l = 0; l < r.len; ++l) q[(b + 12 + l) * ld] = e.w[5] * r.pw[l] * x[(b + 12 + l) * ld];
  }
}

// The parts of F by kind for one molecule: e, g, r, a, h, v.
std::array<double, 6> molecule_parts(const fit_task& t, int i, const double* r, const double* q) {
  std::array<double, 6> p{};
  const fit_reference& ref = t.ref[i];
  i64 b = t.block[i];
  auto half_dot = [&](i64 from, i64 n) { return 0.5 * vec_dot(r + from, q + from, n); };
  if (ref.steric) {
    p[5] = half_dot(b, 4 * i64{ref.len});
    return p;
  }
  // Uses the molecule's own energy weight and not q[i], which also contains the reactions. Those
  // are reported separately, and all parts together then add up to F.
  p[0] = 0.5 * t.list[i].w[0] * r[i] * r[i];
  const int n3 = 3 * t.mol[i].atoms;
  p[1] = half_dot(b, n3);
  b += n3;
  p[4] = half_dot(b, t.hessian_size(i));
  b += t.hessian_size(i);
  p[2] = half_dot(b, 3);
  p[3] = half_dot(b + 3, 9);
  p[5] = half_dot(b + 12, ref.len);
  return p;
}

// Error of reaction k: its coefficients times the energy residuals. Coefficients 1, -1, -1 with
// residuals 0.05, 0.02, 0.01 give 0.02.
double reaction_residual(const fit_task& t, int k, const double* r) {
  return vec_dot(t.coef.data() + i64{k} * t.nm(), r, t.nm());
}

// Node 0: the residual summary.
void param_fit_report(const fit_task& t, const double* r) {
  std::printf("\n");
  for (int i = 0; i < t.nm(); ++i) {
    if (t.ref[i].steric) continue;
    const i64 b = t.block[i];
    const int n3 = 3 * t.mol[i].atoms;
    const i64 nh = t.hessian_size(i);
    std::printf(" %-24s  E= %11.8lf g=%8.6lf", t.list[i].label.c_str(), r[i], norm(r + b, n3));
    if (!t.nddo) std::printf(" h=%8.6lf", norm(r + b + n3, nh));
    std::printf(" r=%8.6lf a=%8.6lf\n", norm(r + b + n3 + nh, 3), norm(r + b + n3 + nh + 3, 9));
  }
  for (int k = 0; k < t.reactions; ++k)
    std::printf(" react. %4d %12s  E= %11.8lf\n", k + 1, "", reaction_residual(t, k, r));
  std::printf("\n");
  std::fflush(stdout);
}

// Node 0: the residuals and derivatives row by row.
void derivative_table(const fit_task& t, const std::vector<std::string>& display, const double* r,
                      const double* J) {
  const int D = t.opt.free;
  auto header = [&] {
    std::printf("\n%42s", "");
    for (const std::string& n : display) std::printf(" %8s ", n.c_str());
    std::printf("\n");
  };
  auto row = [&](i64 k) {
    std::printf(" %12.6lf ", r[k]);
    for (int p = 0; p < D; ++p) std::printf("%10.5lf", J[k * D + p]);
    std::printf("\n");
  };
  header();
  for (int i = 0; i < t.nm(); ++i) {
    std::printf(" %-24s E ", t.list[i].label.c_str());
    row(i);
  }
  header();
  for (int i = 0; i < t.nm(); ++i) {
    if (t.ref[i].steric) continue;
    const int n3 = 3 * t.mol[i].atoms;
    const i64 b = t.block[i];
    // Runs over the 3N gradient rows and the 12 dipole and polarisability rows, stepping over the
    // Hessian. For three atoms and a force field, a = 9 lands on b + 45 + 9, the first dipole
    // component.
    for (int a = 0; a < n3 + 12; ++a) {
      std::printf(" %-24s %c%c", a % n3 == 0 ? t.list[i].label.c_str() : "", a < n3 ? 'g' : 'r',
                  "xyz"[a % 3]);
      row(a < n3 ? b + a : b + t.hessian_size(i) + a);
    }
  }
  std::printf("\n");
}

// Node 0: F of the values y (r = y - y_ref into r, W r into q).
double objective(const fit_task& t, const std::vector<double>& y, std::vector<double>& r,
                 std::vector<double>& q) {
  // r and q must already hold G elements; both are overwritten.
  for (i64 k = 0; k < t.G; ++k) r[k] = y[k] - t.yref[k];
  apply_weights(t, r.data(), q.data(), 1);
  return 0.5 * vec_dot(r.data(), q.data(), t.G);
}

// Node 0: F, the residuals r, q = W r, b = J^T W r and the Gauss-Newton matrix A = J^T W J
// (packed).
double gauss_newton(const fit_task& t, const std::vector<double>& y, const std::vector<double>& J,
                    std::vector<double>& r, std::vector<double>& q, std::vector<double>& b,
                    std::vector<double>& A) {
  const int D = t.opt.free;
  std::vector<double> WJ(t.G * D);
  const double F = objective(t, y, r, q);
  // Column p of J starts at element p and continues with stride D, and WJ has the same shape.
  for (int p = 0; p < D; ++p) apply_weights(t, J.data() + p, WJ.data() + p, D);
  b.assign(D, 0.0);
  A.assign(packed_size(D), 0.0);
  for (i64 k = 0; k < t.G; ++k) {
    const double* Jk = J.data() + k * D;
    const double* Wk = WJ.data() + k * D;
    // Builds the gradient of F and the lower triangle of A one row of J at a time; the other
    // triangle follows from the symmetry of W.
    for (int p = 0; p < D; ++p) {
      b[p] += Jk[p] * q[k];
      for (int s = 0; s <= p; ++s) A[packed_slot(p, s)] += Jk[p] * Wk[s];
    }
  }
  return F;
}

// Node 0: the report of a full pass, the Gauss-Newton step d (returns |d|) and |b|.
double full_pass_step(const fit_task& t, const std::vector<std::string>& display,
                      const std::vector<double>& y, const std::vector<double>& J, double& F,
                      std::vector<double>& d, double& gnorm) {
  const int D = t.opt.free, nm = t.nm();
  std::vector<double> r(t.G), q(t.G), b, A;
  F = gauss_newton(t, y, J, r, q, b, A);
  std::printf("\n   F=%12.10lf\n", F);
  // Order of the totals: energies, reactions, gradients, dipoles, polarisabilities, Hessians,
  // values. Reactions take slot 1, so the parts after the energy move up by one.
  std::array<double, 7> sums{};
  for (int i = 0; i < nm; ++i) {
    const std::array<double, 6> p = molecule_parts(t, i, r.data(), q.data());
    std::printf(" %-24s  e=%12.10lf g=%10.8lf r=%10.8lf a=%10.8lf h=%10.8lf v=%10.8lf\n",
                t.list[i].label.c_str(), p[0], p[1], p[2], p[3], p[4], p[5]);
    sums[0] += p[0];
    sums[2] += p[1];
    sums[3] += p[2];
    sums[4] += p[3];
    sums[5] += p[4];
    sums[6] += p[5];
  }
  for (int k = 0; k < t.reactions; ++k) {
    const double c = reaction_residual(t, k, r.data());
    std::printf(" react. %4d %12s  e=%12.10lf\n", k + 1, "", 0.5 * c * c);
    sums[1] += 0.5 * c * c;
  }
  std::printf(" fwf=%10.8lf,%10.8lf,%10.8lf,%10.8lf,%10.8lf,%10.8lf,%10.8lf\n", sums[0], sums[1],
              sums[2], sums[3], sums[4], sums[5], sums[6]);
  if (t.opt.print == 0)
    param_fit_report(t, r.data());
  else
    derivative_table(t, display, r.data(), J.data());
  for (int p = 0; p < D; ++p) {
    std::printf(" %-32s g= %10.6lf  H=", display[p].c_str(), b[p]);
    for (int s = 0; s <= p; ++s) std::printf(" %10.6lf", A[packed_slot(p, s)]);
    std::printf("\n");
  }
  std::vector<double> V(i64{D} * D), lambda(D), gt(D), x(D);
  jacobi(A.data(), V.data(), lambda.data(), D, 0);
  // Turns the gradient into the eigenvector basis of A, where the step can be found one component
  // at a time; eigenvector p is the p-th run of D numbers in V.
  for (int p = 0; p < D; ++p) gt[p] = vec_dot(V.data() + i64{p} * D, b.data(), D);
  level_shift_step(x.data(), gt.data(), lambda.data(), nullptr, nullptr, 0.25, D);
  d.assign(D, 0.0);
  // Turns the step back into parameter space. The caller adds d as it stands, so its sign is
  // already that of the move.
  for (int p = 0; p < D; ++p) vec_axpy(d.data(), V.data() + i64{p} * D, x[p], D);
  auto print_row = [&](const char* what, const std::vector<double>& v) {
    std::printf("\n %32s %s=", "", what);
    for (double z : v) std::printf(" %10.6lf", z);
  };
  print_row("g", gt);
  print_row("d", x);
  print_row("h", lambda);
  std::printf("\n\n");
  // One line per free parameter, with its component in each eigenvector from left to right.
  for (int m = 0; m < D; ++m) {
    std::printf(" %-32s c=", display[m].c_str());
    for (int p = 0; p < D; ++p) std::printf(" %10.6lf", V[i64{p} * D + m]);
    std::printf("\n");
  }
  gnorm = norm(b.data(), D);
  return norm(d.data(), D);
}

// Adds sign * d to the parameters. Each name looks up its free index, so tied names move together
// and stay equal. It does no communication: every node must call it with the same d.
void move_parameters(fit_task& t, const std::vector<double>& d, double sign) {
  for (std::size_t k = 0; k < t.refs.size(); ++k) *t.refs[k] += sign * d[t.opt.u[k]];
}

// The first line applies to NDDO output only; the force-field writer does not receive it.
void print_parameter_set(const fit_task& t, const char* first_line) {
  if (t.nddo)
    nddo_write_data_file(t.nddo_data.data(), first_line);
  else
    mm_write_data_file(*t.mm);
}

// The iterations; the parameters end at the last accepted point.
void iterate(fit_task& t, const std::vector<std::string>& display) {
  const int D = t.opt.free, K = static_cast<int>(t.refs.size());
  std::vector<double> y(t.G), J(t.G * D), d(D), r(t.G), q(t.G), start(K);
  // Only node 0 has read these options; the others still hold the defaults and must use the
  // broadcast copy.
  int settings[2] = {t.opt.iter, t.opt.print};
  mp_bcast(settings, 2);
  for (int j = 0; j < settings[0]; ++j) {
    if (t.nddo && mp_master()) print_parameter_set(t, "*nddo");
    evaluate_pass(t, y, &J, settings[1] > 1);
    double F = 0, dnorm = 0, gnorm = 0;
    int converged = 0;
    if (mp_master()) {
      dnorm = full_pass_step(t, display, y, J, F, d, gnorm);
      // Judged on the proposed step before it is taken, so a converged fit keeps the parameters
      // just evaluated.
      converged = t.opt.tol >= dnorm;
      std::printf("\n iteration %2d: f=%12.10lf g=%12.10lf d=%12.10lf\n", j, F, gnorm, dnorm);
      std::fflush(stdout);
    }
    // All nodes must leave the loop in the same iteration, or the remaining ones would wait in a
    // collective call.
    mp_bcast(&converged, 1);
    mp_bcast(d.data(), D);
    if (converged) return;
    // Saved values restore the point exactly, which undoing the additions would not do because of
    // rounding.
    for (int k = 0; k < K; ++k) start[k] = *t.refs[k];
    move_parameters(t, d, 1.0);
    int accepted = 0;
    for (int trial = 0; trial < 16 && !accepted; ++trial) {
      // Trials need F alone, so the derivatives are left out.
      evaluate_pass(t, y, nullptr, false);
      if (mp_master()) {
        const double Ft = objective(t, y, r, q);
        // Only a strict decrease is accepted. An F that is not a number fails the comparison too
        // and leads to a shorter step.
        accepted = Ft < F;
        std::printf(" dx=%12.10lf df=%13.10lf\n", norm(d.data(), D), Ft - F);
        std::fflush(stdout);
        if (t.opt.print != 0) param_fit_report(t, r.data());
      }
      mp_bcast(&accepted, 1);
      // Leaves before the halving, so that d is still the step really taken when it is printed and
      // tested below.
      if (accepted) break;
      // Halving d first and then subtracting it leaves half of the previous step: with 0.8
      // applied, d becomes 0.4 and the parameter ends 0.4 from its start, then 0.2.
      vec_scale(d.data(), 0.5, D);
      move_parameters(t, d, -1.0);
    }
    if (!accepted) {
      // No trial lowered F: the parameters go back to those of the full pass.
      for (int k = 0; k < K; ++k) *t.refs[k] = start[k];
      if (mp_master()) {
        std::printf("\n no step along the Gauss-Newton direction lowers F: the fit ends at the "
                    "parameters of iteration %d, not converged\n",
                    j);
        std::fflush(stdout);
      }
      return;
    }
    if (mp_master()) {
      std::printf("\n new parameters:");
      std::printf("\n");
      for (int k = 0; k < K; ++k)
        std::printf(" %3d  %-32s   p=%12.8lf  d=%11.8lf\n", t.opt.u[k] + 1, t.opt.names[k].c_str(),
                    *t.refs[k], d[t.opt.u[k]]);
      std::fflush(stdout);
      // Tests the accepted step, which halving may have shortened; on convergence here the new
      // parameters are kept.
      converged = t.opt.tol >= norm(d.data(), D);
    }
    mp_bcast(&converged, 1);
    if (converged) return;
  }
}

} // namespace

// Reads reactions such as "( 2 A - B ) * 0.5" into the columns of c and returns their number. A
// small state machine checks the order: a sign or "(" opens a term, an optional number scales it,
// and a label closes it. In the example A gets 2 and B gets -1, then the factor makes them 1 and
// -0.5. The columns are indexed like the labels, and malformed input is fatal. Without the group
// the result is 0 and c is all zeros.
int param_read_reactions(std::FILE* input, std::vector<double>& c,
                         const std::vector<std::string>& labels) {
  const int nm = static_cast<int>(labels.size());
  c.assign(i64{nm} * nm, 0.0);
  std::rewind(input);
  if (grp_find(input, "reaction", true) != 0) return 0;
  input_scanner s = input_scanner::from_stream(input);
  enum { start, open, number, name } state;
  int count = 0;
  while (!s.at_group_end(true)) {
    // c has just nm columns, so a further reaction would be written past its end.
    if (count == nm) mp_fatal("\n $reaction: more than %d reactions (one per molecule)\n", nm);
    double* col = c.data() + i64{count} * nm;
    double coefficient = 1;
    state = start;
    for (;;) {
      const std::string word = s.read_word();
      if (word.empty()) break;
      if (word == "(") {
        if (state != start) mp_fatal("'%s'!\n", word.c_str());
        coefficient = 1;
        state = open;
        continue;
      }
      // Labels are looked up before numbers and signs, so a label that looks like a number is
      // still taken as a molecule.
      const auto label = std::find(labels.begin(), labels.end(), word);
      if (label != labels.end()) {
        if (state == name) mp_fatal("'%s'!\n", word.c_str());
        if (state == start) mp_fatal("'%s'! (a reaction opens with \"(\")\n", word.c_str());
        // Assigned and not added: a label that occurs again in the same reaction replaces its
        // coefficient.
        col[label - labels.begin()] = coefficient;
        state = name;
        continue;
      }
      if (word == ")" && state != name) mp_fatal(")!\n");
      // At most one number per term; it must fill the whole word and be finite. It multiplies the
      // sign already in the coefficient, so "- 3 A" gives -3.
      if (state == open) {
        char* end = nullptr;
        const double x = std::strtod(word.c_str(), &end);
        if (end == word.c_str() || *end != 0 || !std::isfinite(x))
          mp_fatal("'%s'!\n", word.c_str());
        coefficient *= x;
        state = number;
        continue;
      }
      if (state == name && (word == "+" || word == "-")) {
        coefficient = word == "+" ? 1 : -1;
        state = open;
        continue;
      }
      if (state == name && word == ")") break;
      mp_fatal("'%s'!\n", word.c_str());
    }
    // The factor is optional, and without a number after the star the position goes back. It acts
    // as a weight: 0.5 halves the reaction's residual and quarters its share of F.
    const std::size_t at = s.position();
    bool scaled = false;
    if (s.read_char('*')) {
      if (const std::optional<double> f = s.read_double()) {
        for (int i = 0; i < nm; ++i) col[i] *= *f;
        scaled = true;
      }
    }
    if (!scaled) s.restore(at);
    ++count;
  }
  if (count > 0) {
    std::printf("\n reactions:");
    // One row per molecule and one column per reaction; molecules that take part in none are left
    // out.
    for (int i = 0; i < nm; ++i) {
      bool used = false;
      for (int k = 0; k < count; ++k) used = used || c[i64{k} * nm + i] != 0;
      if (!used) continue;
      std::printf("\n %-24s c=", labels[i].c_str());
      for (int k = 0; k < count; ++k) {
        const double x = c[i64{k} * nm + i];
        if (x != 0)
          std::printf(" %9.3lf", x);
        else
          std::printf("%10s", "");
      }
    }
    std::printf("\n");
  }
  return count;
}

// Gives the costliest unassigned molecule to the least loaded node, repeatedly. Costs 5, 4, 3, 3
// on two nodes yield owners 0, 1, 1, 0 and totals 8 and 7. Ties go to the lower index, so the
// result is reproducible. At least one node is required.
void param_balance(double* totals, const double* cost, int* owner, int nm, int nodes) {
  std::fill(totals, totals + nodes, 0.0);
  std::fill(owner, owner + nm, -1);
  for (int step = 0; step < nm; ++step) {
    int pick = -1;
    for (int i = 0; i < nm; ++i)
      if (owner[i] < 0 && (pick < 0 || cost[i] > cost[pick])) pick = i;
    const int node = static_cast<int>(std::min_element(totals, totals + nodes) - totals);
    owner[pick] = node;
    totals[node] += cost[pick];
  }
}

namespace {

// Collective: everything before the first iteration; the display names of the free parameters
// into `display`.
void fit_setup(fit_task& t, std::FILE* input, int nddo, const std::string& parameter_file,
               std::vector<std::string>& display) {
  t.nddo = nddo != 0;
  if (mp_master()) {
    std::printf("\n --- PARAMETRIZATION ---");
    t.list = read_fit_list(input);
    std::printf("\n %d molecules\n", static_cast<int>(t.list.size()));
    t.opt = read_options(input);
  }
  // The list and the names are still empty on the other nodes, so the counts must come from node
  // 0. The list itself stays there.
  int counts[3] = {static_cast<int>(t.list.size()), static_cast<int>(t.opt.names.size()),
                   t.opt.free};
  mp_bcast(counts, 3);
  const int nm = counts[0], K = counts[1];
  t.opt.free = counts[2];
  t.opt.names.resize(K);
  for (std::string& n : t.opt.names) broadcast_text(n);
  broadcast_vector(t.opt.u);
  // Keeps the first name of each tied run, which makes display[p] the name of free parameter p.
  for (int k = 0; k < K; ++k)
    if (k == 0 || t.opt.u[k] != t.opt.u[k - 1]) display.push_back(t.opt.names[k]);

  for (int i = 0; i < nm; ++i) {
    const fit_entry* e = mp_master() ? &t.list[i] : nullptr;
    t.mol.push_back(read_structure(e));
    if (mp_master())
      std::printf(" %-24s %-32s N=%2d w=%6.1lf,%6.3lf,%6.3lf,%6.3lf,%6.3lf,%6.3lf\n",
                  e->label.c_str(), e->path.c_str(), t.mol[i].atoms, e->w[0], e->w[1], e->w[2],
                  e->w[3], e->w[4], e->w[5]);
  }
  if (mp_master()) {
    std::printf(" %d molecules\n", nm);
    std::fflush(stdout);
  }
  t.block.resize(nm);
  // Blocks start behind the energies. Two three-atom molecules under NDDO without points have
  // blocks of 21 at 2 and 23, and G ends at 44.
  t.G = nm;
  for (int i = 0; i < nm; ++i) {
    const fit_entry* e = mp_master() ? &t.list[i] : nullptr;
    t.ref.push_back(read_reference(e, t.mol[i]));
    fit_reference& r = t.ref[i];
    if (r.steric && t.nddo)
      mp_fatal_collective(" %s: probe data ($steric) are fitted with the force field only\n",
                          mp_master() ? e->path.c_str() : "");
    t.block[i] = t.G;
    t.G += block_length(t, i);
    if (!mp_master()) continue;
    // Must precede fill_reference_vector, which copies these values: a multiplicity other than 1
    // gets a zero polarisability reference.
    if (t.mol[i].mult != 1) std::fill(r.polar, r.polar + 6, 0.0);
    // Probe data count through their values only. Clearing the energy weight here also keeps it
    // off the diagonal of WE, which is filled later.
    if (r.steric) std::fill(t.list[i].w, t.list[i].w + 5, 0.0);
    // The second eigenvalue printed, at 3N - 7, is the last one before six rigid motions, index 2
    // for three atoms; the lower bound of 0 covers a single atom.
    const int n3 = 3 * t.mol[i].atoms;
    std::printf(" %-24s N=%2d E=%14.8lf g=%6.4lf h=%7.4lf,%6.4lf nr=%4d\n", e->label.c_str(),
                t.mol[i].atoms, r.E, r.steric ? 0.0 : norm(r.gradient.data(), n3),
                r.eigen.empty() ? 0.0 : r.eigen[0],
                r.eigen.empty() ? 0.0 : r.eigen[std::max(n3 - 7, 0)], r.len);
  }
  if (mp_master()) {
    std::printf(" %lld functions\n", static_cast<long long>(t.G));
    std::vector<std::string> labels;
    for (const fit_entry& e : t.list) labels.push_back(e.label);
    t.reactions = param_read_reactions(input, t.coef, labels);
  }

  read_parameters(t, parameter_file);
  select_parameters(t);
  // Tied names start from the value of the first one. Going upwards carries it along a chain of
  // any length.
  for (int k = 1; k < K; ++k)
    if (t.opt.u[k] == t.opt.u[k - 1]) *t.refs[k] = *t.refs[k - 1];
  if (mp_master()) {
    std::printf("\n %d parameters\n", t.opt.free);
    for (int k = 0; k < K; ++k)
      std::printf(" %3d  %-32s  p=%12.8lf\n", t.opt.u[k] + 1, t.opt.names[k].c_str(), *t.refs[k]);
    std::fflush(stdout);
  }

  t.owner.assign(nm, 0);
  if (mp_master()) {
    std::vector<double> cost(nm), totals(mp_nodes());
    // The force field is rated by the square of the atom count, so 20 atoms cost four times as
    // much as 10.
    for (int i = 0; i < nm; ++i)
      cost[i] = t.nddo ? nddo_fit_cost(system_of(t.mol[i]), nddo_parameters(t))
                       : static_cast<double>(t.mol[i].atoms) * t.mol[i].atoms;
    param_balance(totals.data(), cost.data(), t.owner.data(), nm, mp_nodes());
    std::printf("\n\n");
    for (int i = 0; i < nm; ++i)
      std::printf(" %-24s t=%10.1lf n=%2d\n", t.list[i].label.c_str(), cost[i], t.owner[i]);
    for (int n = 0; n < mp_nodes(); ++n) std::printf(" n=%2d t=%10.1lf\n", n, totals[n]);
    std::fflush(stdout);
    fill_reference_vector(t);
    t.WE.assign(packed_size(nm), 0.0);
    for (int i = 0; i < nm; ++i) t.WE[packed_slot(i, i)] = t.list[i].w[0];
    // Adds half the squared reaction residual to F. Coefficients 1 and -1 add 1 to both diagonal
    // elements and -1 between them, which gives (r1 - r2)^2 / 2.
    for (int k = 0; k < t.reactions; ++k) {
      const double* c = t.coef.data() + i64{k} * nm;
      for (int i = 0; i < nm; ++i)
        for (int j = 0; j <= i; ++j) t.WE[packed_slot(i, j)] += c[i] * c[j];
    }
  }
  // Computed on node 0 alone, but evaluate_pass needs it on every node to pick its molecules.
  mp_bcast(t.owner.data(), nm);
}

} // namespace

// Collective. With no free parameters the iterations are skipped, and node 0 still writes the
// parameter set.
void param_fit(std::FILE* input, int nddo, const std::string& parameter_file) {
  fit_task t;
  std::vector<std::string> display;
  fit_setup(t, input, nddo, parameter_file, display);
  if (t.opt.free > 0) iterate(t, display);
  if (mp_master()) print_parameter_set(t, "$nddo");
}

// Collective: one pass with derivatives at the starting parameters plus `shift`, with no step
// taken. The shift needs one entry per free parameter, since it is indexed like a step. F, b and A
// are filled on node 0 only, the shifted parameters on every node.
param_fit_value param_fit_evaluate(std::FILE* input, int nddo, const std::string& parameter_file,
                                   std::span<const double> shift) {
  fit_task t;
  std::vector<std::string> display;
  fit_setup(t, input, nddo, parameter_file, display);
  move_parameters(t, std::vector<double>(shift.begin(), shift.end()), 1.0);
  std::vector<double> y(t.G), J(t.G * t.opt.free), r(t.G), q(t.G), A;
  evaluate_pass(t, y, &J, false);
  param_fit_value v;
  if (mp_master()) v.F = gauss_newton(t, y, J, r, q, v.b, A);
  for (double* p : t.refs) v.parameters.push_back(*p);
  return v;
}

} // namespace molvane
