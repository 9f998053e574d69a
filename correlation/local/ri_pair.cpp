#include "correlation/local/ri_pair.h"

#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/fixed_sum.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The largest chunk of this node's record (doubles).
i64 largest_chunk(const ri_pair_header& h) {
  i64 largest = 1;
  for (int b = 0; b < h.nb; ++b) {
    const int A = h.own[b];
    for (int t = 0; t < h.row_count(A); ++t) {
      const int B = h.row(A)[t];
      largest = std::max(largest, i64{h.nbf(A)} * h.nbf(B) * std::max(h.nfit(A), h.nfit(B)));
    }
  }
  return largest;
}

// The chunks of this node's data record in record order: block(A) at the start of each block
// (also of a block without partners), then visit(A, B, fitting atom F, chunk),
// F = B for chunk 1 and A for chunk 2 (B != A only). With `write` the visitor's chunk is
// written back in place (with `read` it holds the old contents first, else it is cleared).
template <class Block, class Visit>
void walk_chunks(const ri_pair_header& h, std::string_view data, bool read, bool write, Block block,
                 Visit visit) {
  mem_array<double> chunk(largest_chunk(h));
  dic_seek(data, 0, 0);
  const auto one = [&](int A, int B, int F) {
    const i64 size = i64{h.nbf(A)} * h.nbf(B) * h.nfit(F);
    if (size == 0) return visit(A, B, F, chunk.data());
    if (read) {
      dic_read(data, -1, chunk.data(), 8 * size);
      if (write) dic_seek(data, -1, -8 * size);
    } else {
      vec_fill(chunk.data(), 0.0, size);
    }
    visit(A, B, F, chunk.data());
    if (write) dic_write(data, -1, chunk.data(), 8 * size);
  };
  for (int b = 0; b < h.nb; ++b) {
    const int A = h.own[b];
    block(A);
    for (int t = 0; t < h.row_count(A); ++t) {
      const int B = h.row(A)[t];
      one(A, B, B);
      if (B != A) one(A, B, A);
    }
  }
}

// k packed N x N matrices (or vectors) of node 0's record, on every node.
void read_broadcast(std::string_view name, double* values, i64 count) {
  if (mp_master() && count > 0) dic_read(name, 0, values, 8 * count);
  mp_bcast(values, count);
}

// The (B, A) block of k packed matrices: out[j][mu + nbf(B) nu], mu on B, nu on A.
void density_blocks(const ri_pair_header& h, const double* D, int k, int A, int B, double* out) {
  const int N = h.nbasis();
  const i64 P = packed_size(N), size = i64{h.nbf(B)} * h.nbf(A);
  for (int j = 0; j < k; ++j)
    block_get_put(const_cast<double*>(D + j * P), out + j * size, N, N, mode_packed, h.boff[B],
                  h.boff[A], h.nbf(B), h.nbf(A), 1);
}

// The partner offsets of block atom A in its pair-transformed matrices (prefix sums of nfit
// over the row): offsets[t] for partner t, offsets[count] = M'(A).
std::vector<int> partner_offsets(const ri_pair_header& h, int A) {
  const int count = h.row_count(A);
  std::vector<int> offsets(std::size_t(count) + 1, 0);
  for (int t = 0; t < count; ++t) offsets[t + 1] = offsets[t] + h.nfit(h.row(A)[t]);
  return offsets;
}

int offset_of(const ri_pair_header& h, const std::vector<int>& offsets, int A, int F) {
  const int count = h.row_count(A);
  for (int t = 0; t < count; ++t)
    if (h.row(A)[t] == F) return offsets[t];
  mp_fatal("\n the pair table lists no atom %d in the row of atom %d\n", F + 1, A + 1);
}

// The largest block of a pair-transformed record of no orbitals on this node (doubles).
i64 largest_transformed(const ri_pair_header& h, int no) {
  i64 largest = 1;
  for (int b = 0; b < h.nb; ++b)
    largest = std::max(largest, i64{h.nbf(h.own[b])} * h.partner_fits(h.own[b]) * no);
  return largest;
}

// Reads a pair-transformed record of no orbitals block by block, in step with the pair data:
// start(A) reads the block of atom A (positioned after the header by the constructor);
// columns(A, F, nu, out) copies the fitting rows of atom F of W_nu into out (nfit(F) x no).
class transformed_reader {
public:
  transformed_reader(std::string_view mno, const ri_pair_header& h, int no)
      : mno_(mno), h_(h), no_(no), W_(largest_transformed(h, no)), row_(h.q + 1) {
    dic_seek(mno, 0, 20 + 12 * i64{h.q});
  }
  void start(int A) {
    offsets_ = partner_offsets(h_, A);
    dic_read(mno_, -1, row_.data(), 4 * (i64{h_.q} + 1));
    const i64 size = i64{h_.nbf(A)} * offsets_.back() * no_;
    if (size > 0) dic_read(mno_, -1, W_.data(), 8 * size);
  }
  void columns(int A, int F, int nu, double* out) const {
    const int nf = h_.nfit(F), Mp = offsets_.back(), f0 = offset_of(h_, offsets_, A, F);
    const double* Wnu = W_.data() + i64{nu} * Mp * no_;
    for (int o = 0; o < no_; ++o) vec_copy(out + i64{o} * nf, Wnu + i64{o} * Mp + f0, nf);
  }

private:
  std::string_view mno_;
  const ri_pair_header& h_;
  int no_;
  mem_array<double> W_;
  mem_array<std::int32_t> row_;
  std::vector<int> offsets_;
};

// The orbital columns first .. first + no - 1 of node 0's record, on every node (N x no).
void read_orbitals(std::string_view orbitals, double* C, int N, int first, int no) {
  if (mp_master() && no > 0) dic_read(orbitals, 8 * i64{N} * first, C, 8 * i64{N} * no);
  mp_bcast(C, i64{N} * no);
}

// CB (nbf(B) x no, column-major) = rows of atom B of C (N x no).
void orbital_rows(const ri_pair_header& h, const double* C, int no, int B, double* CB) {
  const int N = h.nbasis(), nB = h.nbf(B);
  for (int o = 0; o < no; ++o) vec_copy(CB + i64{o} * nB, C + i64{o} * N + h.boff[B], nB);
}

i64 transformed_bytes(const ri_pair_header& h, int no) {
  i64 S = 0;
  for (int b = 0; b < h.nb; ++b) {
    const int A = h.own[b];
    S += i64{h.nbf(A)} * h.partner_fits(A) * no;
  }
  return 8 * (S + 3 * i64{h.q} + h.nb + i64{h.nb} * h.q) + 40;
}

} // namespace

int ri_pair_header::row_count(int a) const {
  int k = 0;
  while (k < q && row(a)[k] >= 0) ++k;
  return k;
}

int ri_pair_header::partner_fits(int a) const {
  int total = 0;
  for (int t = 0; t < row_count(a); ++t) total += nfit(row(a)[t]);
  return total;
}

int ri_pair_header::nbf_max() const {
  int largest = 0;
  for (int a = 0; a < q; ++a) largest = std::max(largest, nbf(a));
  return largest;
}

int ri_pair_header::nfit_max() const {
  int largest = 0;
  for (int a = 0; a < q; ++a) largest = std::max(largest, nfit(a));
  return largest;
}

ri_pair_header ri_pair_read_header(std::string_view index) {
  ri_pair_header h;
  std::int32_t counts[2];
  dic_read(index, 0, counts, 8);
  h.q = counts[0];
  h.nb = counts[1];
  const std::size_t q = std::size_t(std::max(h.q, 0));
  h.boff.resize(q + 1);
  h.foff.resize(q + 1);
  h.own.resize(q);
  h.partners.resize(q * q);
  dic_read(index, -1, h.boff.data(), 4 * i64(q + 1));
  dic_read(index, -1, h.foff.data(), 4 * i64(q + 1));
  if (q > 0) {
    dic_read(index, -1, h.own.data(), 4 * i64(q));
    dic_read(index, -1, h.partners.data(), 4 * i64(q * q));
  }
  return h;
}

ri_pair_header ri_pair_read_header_mno(std::string_view mno, int no) {
  ri_pair_header h;
  std::int32_t counts[2];
  dic_read(mno, 0, counts, 8);
  h.q = counts[0];
  const std::size_t q = std::size_t(std::max(h.q, 0));
  h.boff.resize(q + 1);
  h.foff.resize(q + 1);
  h.own.resize(q);
  h.partners.assign(q * q, -1);
  dic_read(mno, -1, h.boff.data(), 4 * i64(q + 1));
  dic_read(mno, -1, h.foff.data(), 4 * i64(q + 1));
  dic_read(mno, -1, &h.nb, 4);
  if (q > 0) dic_read(mno, -1, h.own.data(), 4 * i64(q));
  // The partner rows of the node's blocks follow, one per block before its data.
  mem_array<std::int32_t> row(i64(q) + 1);
  for (int b = 0; b < h.nb; ++b) {
    dic_read(mno, -1, row.data(), 4 * (i64(q) + 1));
    const int A = h.own[b];
    std::copy(row.data() + 1, row.data() + 1 + q, h.partners.begin() + i64{A} * h.q);
    int Mp = 0;
    for (int t = 0; t < row[0]; ++t) Mp += h.nfit(row[1 + t]);
    dic_seek(mno, -1, 8 * i64{h.nbf(A)} * Mp * no);
  }
  return h;
}

void ri_pair_fill_batch(std::string_view mno, const ri_pair_header& h, int no, int o0, int bb,
                        double* B, std::vector<int>& functions) {
  const int M = h.nfit();
  functions.clear();
  for (int b = 0; b < h.nb; ++b)
    for (int f = h.boff[h.own[b]]; f < h.boff[h.own[b] + 1]; ++f) functions.push_back(f);
  const i64 nown = i64(functions.size());
  vec_fill(B, 0.0, i64{bb} * nown * M);
  mem_array<double> W(largest_transformed(h, bb));
  mem_array<std::int32_t> row(h.q + 1);
  dic_seek(mno, 0, 20 + 12 * i64{h.q});
  i64 j0 = 0;
  for (int b = 0; b < h.nb; ++b) {
    const int A = h.own[b], Mp = h.partner_fits(A);
    dic_read(mno, -1, row.data(), 4 * (i64{h.q} + 1));
    // Only the batch's orbitals of each function's no x Mp array.
    if (i64{Mp} * no > 0)
      for (int nu = 0; nu < h.nbf(A); ++nu) {
        dic_seek(mno, -1, 8 * i64{o0} * Mp);
        dic_read(mno, -1, W.data() + i64{nu} * bb * Mp, 8 * i64{bb} * Mp);
        dic_seek(mno, -1, 8 * i64{no - o0 - bb} * Mp);
      }
    const std::vector<int> offsets = partner_offsets(h, A);
    for (int nu = 0; nu < h.nbf(A); ++nu)
      for (int o = 0; o < bb; ++o) {
        const double* w = W.data() + (i64{nu} * bb + o) * Mp;
        double* out = B + (i64{o} * nown + j0 + nu) * M;
        for (int t = 0; t < h.row_count(A); ++t) {
          const int F = h.row(A)[t];
          vec_copy(out + h.foff[F], w + offsets[t], h.nfit(F));
        }
      }
    j0 += h.nbf(A);
  }
}

void ri_pair_density_to_fit(std::string_view index, std::string_view data,
                            std::string_view densities, std::string_view fit, int k) {
  const ri_pair_header h = ri_pair_read_header(index);
  const i64 M = h.nfit(), P = packed_size(h.nbasis());
  mem_array<double> D(k * P + 1);
  read_broadcast(densities, D.data(), k * P);
  mem_array<double> d(M * k + 1), blocks(i64{k} * h.nbf_max() * h.nbf_max() + 1);
  vec_fill(d.data(), 0.0, M * k);
  // A fit function takes terms from the blocks of several atoms, which nodes hold in any split:
  // each block's terms are summed alone (in chunk order) and the blocks added exactly, so that
  // the vector has the same bits on any number of nodes.
  fixed_sum_over_nodes(d.data(), M * k, "ri_pair_density_to_fit", [&](fixed_sum& sums) {
    bool fits = true;
    int last_a = -1, last_b = -1;
    walk_chunks(
        h, data, true, false, [&](int) { fits = sums.take(d.data()) && fits; },
        [&](int A, int B, int F, const double* chunk) {
          if (A != last_a || B != last_b) density_blocks(h, D.data(), k, A, B, blocks.data());
          last_a = A, last_b = B;
          const int nf = h.nfit(F);
          const i64 products = i64{h.nbf(A)} * h.nbf(B);
          for (int j = 0; j < k; ++j) {
            double* out = d.data() + j * M + h.foff[F];
            const double* Dj = blocks.data() + j * products;
            for (i64 p = 0; p < products; ++p) vec_axpy(out, chunk + p * nf, Dj[p], nf);
          }
        });
    return sums.take(d.data()) && fits;
  });
  if (mp_master()) dic_write(fit, 0, d.data(), 8 * M * k);
}

void ri_pair_fit_to_matrix(std::string_view index, std::string_view data, std::string_view matrices,
                           std::string_view fit, int k) {
  const ri_pair_header h = ri_pair_read_header(index);
  const int N = h.nbasis();
  const i64 M = h.nfit(), P = packed_size(N);
  mem_array<double> v(M * k + 1);
  read_broadcast(fit, v.data(), M * k);
  mem_array<double> F(P * k + 1), t(i64{k} * h.nbf_max() * h.nbf_max() + 1);
  vec_fill(F.data(), 0.0, P * k);
  walk_chunks(
      h, data, true, false, [](int) {},
      [&](int A, int B, int Fa, const double* chunk) {
        if (B > A) return;
        const int nf = h.nfit(Fa);
        const i64 products = i64{h.nbf(A)} * h.nbf(B);
        if (Fa == B) vec_fill(t.data(), 0.0, products * k);
        for (int j = 0; j < k; ++j) {
          const double* vj = v.data() + j * M + h.foff[Fa];
          double* tj = t.data() + j * products;
          for (i64 p = 0; p < products; ++p) tj[p] += vec_dot(chunk + p * nf, vj, nf);
        }
        if (B != A && Fa == B) return; // chunk 2 follows
        for (int j = 0; j < k; ++j)
          block_get_put(F.data() + j * P, t.data() + j * products, N, N, mode_packed, h.boff[B],
                        h.boff[A], h.nbf(B), h.nbf(A), 0);
      });
  mp_sum(F.data(), P * k);
  if (mp_master()) dic_write(matrices, 0, F.data(), 8 * P * k);
}

void ri_fit_residual(std::string_view metric, std::string_view coefficients, std::string_view rhs,
                     int M, int k) {
  if (!mp_master()) return;
  const i64 P = packed_size(M);
  mem_array<double> V(P + 1), c(i64{M} * k + 1), g(i64{M} * k + 1);
  dic_read(metric, 16 * P, V.data(), 8 * P);
  dic_read(coefficients, 0, c.data(), 8 * i64{M} * k);
  dic_read(rhs, 0, g.data(), 8 * i64{M} * k);
  for (int j = 0; j < k; ++j) {
    const double* cj = c.data() + i64{j} * M;
    double* gj = g.data() + i64{j} * M;
    for (int r = 0; r < M; ++r) {
      const double* row = V.data() + packed_slot(r, 0);
      double sum = vec_dot(row, cj, r + 1);
      for (int col = r + 1; col < M; ++col) sum += V[packed_slot(col, r)] * cj[col];
      gj[r] -= sum;
    }
  }
  dic_write(rhs, 0, g.data(), 8 * i64{M} * k);
}

void ri_pair_transform_mno(std::string_view out, std::string_view index, std::string_view data,
                           std::string_view orbitals, int first, int no) {
  const ri_pair_header h = ri_pair_read_header(index);
  const int N = h.nbasis(), q = h.q;
  mem_array<double> C(i64{N} * no + 1);
  read_orbitals(orbitals, C.data(), N, first, no);
  dic_alloc(out, transformed_bytes(h, no));
  const std::int32_t counts[2] = {q, q};
  const std::int32_t nb = h.nb;
  const dic_field fields[] = {{const_cast<std::int32_t*>(counts), 8},
                              {const_cast<std::int32_t*>(h.boff.data()), 4 * (i64{q} + 1)},
                              {const_cast<std::int32_t*>(h.foff.data()), 4 * (i64{q} + 1)},
                              {const_cast<std::int32_t*>(&nb), 4},
                              {const_cast<std::int32_t*>(h.own.data()), 4 * i64{q}}};
  dic_write_fields(out, 0, fields);

  mem_array<double> W(largest_transformed(h, no)), CB(i64{h.nbf_max()} * no + 1),
      tmp(i64{h.nfit_max()} * no + 1);
  std::vector<int> offsets;
  int block_atom = -1;
  // Writes the finished block of atom A: partner count, row, the nbf(A) matrices.
  const auto flush = [&](int A) {
    const std::int32_t count = h.row_count(A);
    dic_write(out, -1, &count, 4);
    dic_write(out, -1, h.row(A), 4 * i64{q});
    const i64 size = i64{h.nbf(A)} * offsets.back() * no;
    if (size > 0) dic_write(out, -1, W.data(), 8 * size);
  };
  const auto start = [&](int A) {
    if (block_atom >= 0) flush(block_atom);
    block_atom = A;
    offsets = partner_offsets(h, A);
    vec_fill(W.data(), 0.0, i64{h.nbf(A)} * offsets.back() * no);
  };
  walk_chunks(h, data, true, false, start, [&](int A, int B, int F, const double* chunk) {
    const int nA = h.nbf(A), nB = h.nbf(B), nf = h.nfit(F), Mp = offsets.back();
    if (nf == 0 || nB == 0 || no == 0) return;
    const int f0 = offset_of(h, offsets, A, F);
    orbital_rows(h, C.data(), no, B, CB.data());
    for (int nu = 0; nu < nA; ++nu) {
      // tmp (nf x no) = chunk_nu (nf x nB) CB (nB x no)
      mat_mult_serial(chunk + i64{nu} * nB * nf, CB.data(), tmp.data(), nf, nB, no, mode_dense,
                      mode_dense, mode_dense, 1.0, 0.0);
      double* Wnu = W.data() + i64{nu} * Mp * no;
      for (int o = 0; o < no; ++o)
        vec_axpy(Wnu + i64{o} * Mp + f0, tmp.data() + i64{o} * nf, 1.0, nf);
    }
  });
  if (block_atom >= 0) flush(block_atom);
}

void ri_pair_back_transform(std::string_view mno, std::string_view index, std::string_view data,
                            std::string_view orbitals, int first, int no, int add) {
  const ri_pair_header h = ri_pair_read_header(index);
  const int N = h.nbasis();
  mem_array<double> C(i64{N} * no + 1);
  read_orbitals(orbitals, C.data(), N, first, no);
  mem_array<double> CB(i64{h.nbf_max()} * no + 1), Wsub(i64{h.nfit_max()} * no + 1);
  transformed_reader W(mno, h, no);
  const auto start = [&](int A) { W.start(A); };
  walk_chunks(h, data, add != 0, true, start, [&](int A, int B, int F, double* chunk) {
    const int nA = h.nbf(A), nB = h.nbf(B), nf = h.nfit(F);
    if (nf == 0 || nB == 0 || no == 0) return;
    orbital_rows(h, C.data(), no, B, CB.data());
    for (int nu = 0; nu < nA; ++nu) {
      W.columns(A, F, nu, Wsub.data());
      // chunk_nu (nf x nB) += Wsub (nf x no) CB^T (no x nB)
      mat_mult_serial(Wsub.data(), CB.data(), chunk + i64{nu} * nB * nf, nf, no, nB, mode_dense,
                      mode_transposed, mode_dense, 1.0, 1.0);
    }
  });
}

void ri_pair_contract_mno(std::string_view mno, std::string_view index, std::string_view data,
                          std::string_view target, int first, int no) {
  const ri_pair_header h = ri_pair_read_header(index);
  const int N = h.nbasis();
  mem_array<double> Y(i64{N} * no + 1), YB(i64{h.nbf_max()} * no + 1),
      Wsub(i64{h.nfit_max()} * no + 1);
  vec_fill(Y.data(), 0.0, i64{N} * no);
  transformed_reader W(mno, h, no);
  const auto start = [&](int A) { W.start(A); };
  walk_chunks(h, data, true, false, start, [&](int A, int B, int F, const double* chunk) {
    const int nA = h.nbf(A), nB = h.nbf(B), nf = h.nfit(F);
    if (nf == 0 || nB == 0 || no == 0) return;
    vec_fill(YB.data(), 0.0, i64{nB} * no);
    for (int nu = 0; nu < nA; ++nu) {
      W.columns(A, F, nu, Wsub.data());
      // YB (nB x no) += chunk_nu^T (nB x nf) Wsub (nf x no)
      mat_mult_serial(chunk + i64{nu} * nB * nf, Wsub.data(), YB.data(), nB, nf, no,
                      mode_transposed, mode_dense, mode_dense, 1.0, 1.0);
    }
    for (int o = 0; o < no; ++o)
      vec_axpy(Y.data() + i64{o} * N + h.boff[B], YB.data() + i64{o} * nB, 1.0, nB);
  });
  mp_sum(Y.data(), i64{N} * no);
  if (!mp_master() || no == 0) return;
  mem_array<double> old(i64{N} * no);
  dic_read(target, 8 * i64{N} * first, old.data(), 8 * i64{N} * no);
  vec_axpy(Y.data(), old.data(), 1.0, i64{N} * no);
  dic_write(target, 8 * i64{N} * first, Y.data(), 8 * i64{N} * no);
}

void le_pair_gradient_density(std::string_view index, std::string_view data,
                              std::string_view densities, std::string_view fit, int k) {
  if (k != 1 && k != 2)
    mp_fatal("\n le_pair_gradient_density: k=%d densities; it takes 1 or 2\n", k);
  const ri_pair_header h = ri_pair_read_header(index);
  const i64 M = h.nfit(), P = packed_size(h.nbasis());
  mem_array<double> D(k * P + 1);
  read_broadcast(densities, D.data(), k * P);
  mem_array<double> v(k * M + 1);
  read_broadcast(fit, v.data(), k * M);
  mem_array<double> blocks(i64{k} * h.nbf_max() * h.nbf_max() + 1);
  walk_chunks(
      h, data, false, true, [](int) {},
      [&](int A, int B, int F, double* chunk) {
        density_blocks(h, D.data(), k, A, B, blocks.data());
        const int nf = h.nfit(F);
        const i64 products = i64{h.nbf(A)} * h.nbf(B);
        const double* v1 = v.data() + h.foff[F];
        for (i64 p = 0; p < products; ++p) {
          double* c = chunk + p * nf;
          if (k == 1) {
            vec_axpy(c, v1, blocks[p], nf);
          } else {
            vec_axpy(c, v1 + M, 0.5 * blocks[p], nf);
            vec_axpy(c, v1, 0.5 * blocks[products + p], nf);
          }
        }
      });
}

} // namespace molvane
