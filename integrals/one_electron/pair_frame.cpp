#include "integrals/one_electron/pair_frame.h"

#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>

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

int cycle_count(const basis_record& basis, int nodes) {
  return (basis.atoms + nodes - 1) / nodes;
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

// Elements of one strip of atom a.
template <class Kind> std::int64_t strip_elements(const basis_record& basis, int a) {
  return Kind::spinor * Kind::spinor * frame_strip_size(basis, a);
}

template <class Kind, class Step>
void density_cycles(const basis_record& basis, const typename Kind::value* matrices, int count,
                    const Kind& kind, typename Kind::value* strips, const Step& step) {
  const int nodes = mp_nodes(), node = mp_node(), atoms = basis.atoms;
  const std::int64_t p = Kind::matrix(basis);
  auto* M = const_cast<typename Kind::value*>(matrices);
  const auto extract = [&](int a) {
    const std::int64_t size = strip_elements<Kind>(basis, a);
    for (int m = 0; m < count; ++m) kind.transfer(basis, M + m * p, strips + m * size, m, a, 1);
    return Kind::doubles * size * count;
  };
  for (int r = 0; r < cycle_count(basis, nodes); ++r) {
    const int base = r * nodes, own = base + node;
    if (node == 0) {
      for (int k = nodes - 1; k > 0; --k)
        if (base + k < atoms) mp(strips, extract(base + k), mp_double, k, 's');
      if (own < atoms) extract(own);
    } else if (own < atoms) {
      mp(strips, Kind::doubles * count * strip_elements<Kind>(basis, own), mp_double, 0, 'r');
    }
    if (own < atoms) step(own, strips);
  }
}

template <class Kind, class Step>
void matrix_cycles(const basis_record& basis, typename Kind::value* matrices, int count,
                   const Kind& kind, bool add, typename Kind::value* strips,
                   typename Kind::value* scratch, const Step& step) {
  const int nodes = mp_nodes(), node = mp_node(), atoms = basis.atoms;
  const std::int64_t p = Kind::matrix(basis);
  for (int r = 0; r < cycle_count(basis, nodes); ++r) {
    const int base = r * nodes, own = base + node;
    if (own < atoms) {
      const std::int64_t size = strip_elements<Kind>(basis, own);
      Kind::clear(strips, count * size);
      step(own, strips);
      if (node != 0) mp(strips, Kind::doubles * count * size, mp_double, 0, 's');
    }
    if (node != 0) continue;
    for (int k = 0; k < nodes && base + k < atoms; ++k) {
      const int a = base + k;
      const std::int64_t size = strip_elements<Kind>(basis, a);
      if (k != 0) mp(strips, Kind::doubles * count * size, mp_double, k, 'r');
      for (int m = 0; m < count; ++m) {
        auto* strip = strips + m * size;
        if (add) {
          kind.transfer(basis, matrices + m * p, scratch, m, a, 1);
          Kind::add(scratch, strip, size);
          strip = scratch;
        }
        kind.transfer(basis, matrices + m * p, strip, m, a, 0);
      }
    }
  }
}

// The pairs (b, a), b = 0 .. a, of atom a, with the atom's strips: f(pair, strip offset of b).
template <class F> void pairs_of_atom(const basis_record& basis, int a, F&& f) {
  const frame_atom A = frame_atom_of(basis, a);
  for (int b = 0; b <= a; ++b) {
    const frame_atom B = frame_atom_of(basis, b);
    f(frame_pair{b, a, B, A, static_cast<std::int64_t>(A.n) * B.n});
  }
}

template <class Kind, class Step>
void density_pairs(const basis_record& basis, const typename Kind::value* matrices, int count,
                   const Kind& kind, std::int64_t room, const Step& step) {
  using value = typename Kind::value;
  const std::int64_t strip_max = Kind::spinor * Kind::spinor * frame_strip_max(basis);
  mem_array<value> work(count * strip_max + room);
  value* blocks = work.data() + count * strip_max;
  density_cycles(basis, matrices, count, kind, work.data(), [&](int a, value* strips) {
    const std::int64_t size = strip_elements<Kind>(basis, a);
    pairs_of_atom(basis, a, [&](const frame_pair& pair) {
      const std::int64_t bsize = Kind::spinor * Kind::spinor * pair.size;
      for (int m = 0; m < count; ++m)
        Kind::pair_get(basis, strips + m * size, a, pair.b, blocks + m * bsize);
      if (pair.b != a) Kind::scale(blocks, 2.0, count * bsize);
      step(pair, blocks);
    });
  });
}

template <class Kind, class Step>
void matrix_pairs(const basis_record& basis, typename Kind::value* matrices, int count,
                  const Kind& kind, bool add, std::int64_t room, const Step& step) {
  using value = typename Kind::value;
  const std::int64_t strip_max = Kind::spinor * Kind::spinor * frame_strip_max(basis);
  mem_array<value> work((count + 1) * strip_max + room);
  value* scratch = work.data() + count * strip_max;
  value* blocks = scratch + strip_max;
  matrix_cycles(basis, matrices, count, kind, add, work.data(), scratch, [&](int a, value* strips) {
    const std::int64_t size = strip_elements<Kind>(basis, a);
    pairs_of_atom(basis, a, [&](const frame_pair& pair) {
      const std::int64_t bsize = Kind::spinor * Kind::spinor * pair.size;
      Kind::clear(blocks, count * bsize);
      step(pair, blocks);
      for (int m = 0; m < count; ++m)
        Kind::pair_put(basis, strips + m * size, a, pair.b, blocks + m * bsize);
    });
  });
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
