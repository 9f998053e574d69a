// Integrals over Slater-type shells r^(n-1) e^(-zeta r) (real solid harmonics, components
// m = 0, +1, -1, +2, -2, ...), each replaced by its STO-nG expansion (basis_sto_expand, nG = 2,
// 3 or 4, the same for every shell of a call) and integrated exactly over the Gaussians by the
// kernels of integrals/. One call handles one shell pair or quadruple; every kernel gets the
// threshold 1e-15.
//
// Output blocks: two-function results are column-major (2la+1) x (2lb+1) blocks (first shell's
// component fastest), four-function results dense with the first function fastest, then the
// second's, third's and fourth's. Several components follow one another as whole blocks;
// derivatives come in the order x, y, z per centre. Derivatives with respect to a centre that
// is not returned are the negative sum of the returned ones (translation).
//
//   nddo_sto_overlap          d = 0: <a|b>; d = 1: d/dA (3 blocks); d < 0: ten blocks <a|b>,
//                             <a|x|b>, <a|y|b>, <a|z|b>, xx, yy, zz, xy, xz, yz, x, y, z measured
//                             from A
//   nddo_sto_kinetic          <a|-1/2 nabla^2|b> (d = 0) or its derivatives by A (d = 1)
//   nddo_sto_attraction       <a|1/|r - K||b> (positive), one block
//   nddo_sto_attraction_grad  seven blocks: the value, d/dA, d/dB
//   nddo_sto_eri4             (ab|km) = int int a(1) b(1) k(2) m(2) / r12
//   nddo_sto_eri4_grad        thirteen blocks: the value, d/dA, d/dB, d/dK, d/dM
//   nddo_sto_eri3_grad        (ab|kk') with k and m on one centre K: the value, d/dA, d/dB
//   nddo_sto_point_attraction (ab|g_B), a and b on A, g_B the unit Gaussian charge of exponent
//                             1e8 on B (a point charge beyond about 1e-4 bohr): the value
//                             (d = 0) or d/dA (d = 1)
//   nddo_sto_eri2             (ab|km), a and b on A, k and m on B: the value (d = 0) or d/dA
//
// An empty screened pair list gives zeros. Tests: tests/semiempirical/test_nddo_sto.cpp
// (libint2 on the same expansions, closed forms, the value blocks of the derivative routines).
#pragma once

namespace molvane {

inline constexpr double nddo_sto_threshold = 1e-15;

// One Slater shell: centre (3 doubles, bohr), exponent, principal quantum number n > l, l.
struct nddo_shell {
  const double* at;
  double zeta;
  int n, l;
};

void nddo_sto_overlap(double* out, const nddo_shell& a, const nddo_shell& b, int d, int ng);
void nddo_sto_kinetic(double* out, const nddo_shell& a, const nddo_shell& b, int d, int ng);
void nddo_sto_attraction(double* out, const nddo_shell& a, const nddo_shell& b, const double* K,
                         int ng);
void nddo_sto_attraction_grad(double* out, const nddo_shell& a, const nddo_shell& b,
                              const double* K, int ng);
void nddo_sto_eri4(double* out, const nddo_shell& a, const nddo_shell& b, const nddo_shell& k,
                   const nddo_shell& m, int ng);
void nddo_sto_eri4_grad(double* out, const nddo_shell& a, const nddo_shell& b, const nddo_shell& k,
                        const nddo_shell& m, int ng);
void nddo_sto_eri3_grad(double* out, const nddo_shell& a, const nddo_shell& b, const nddo_shell& k,
                        const nddo_shell& m, int ng);
void nddo_sto_point_attraction(double* out, const nddo_shell& a, const nddo_shell& b,
                               const double* B, int d, int ng);
void nddo_sto_eri2(double* out, const nddo_shell& a, const nddo_shell& b, const nddo_shell& k,
                   const nddo_shell& m, int d, int ng);

struct prim_pair_record;

// The screened primitive-pair list of two shells with its Hermite vectors (values only, or with
// `grad` for first derivatives), released with the object: built once, it serves every
// nddo_sto_eri4 call that has the pair on one side. With nddo_one_centre: all nG^2 products of
// two shells on one centre (unscreened, not normalised), for nddo_sto_eri2.
struct nddo_one_centre {};
class nddo_pair_list {
public:
  nddo_pair_list(const nddo_shell& a, const nddo_shell& b, int ng, bool grad);
  nddo_pair_list(nddo_one_centre, const nddo_shell& a, const nddo_shell& b, int ng);
  ~nddo_pair_list();
  nddo_pair_list(const nddo_pair_list&) = delete;
  nddo_pair_list& operator=(const nddo_pair_list&) = delete;
  const prim_pair_record* list() const { return list_; }
  int count() const { return count_; }
  int components() const { return components_; }

private:
  prim_pair_record* list_ = nullptr;
  int count_ = 0, components_ = 0;
};

// Doubles of the `work` of the calls on prebuilt lists (up to 16 records a side).
inline constexpr int nddo_sto_work_room = 16 * 16 * 14 + 49 * 10 + 2;

// (ab|km) from prebuilt value lists of (a, b) and (k, m): the block of nddo_sto_eri4.
void nddo_sto_eri4(double* out, const nddo_pair_list& bra, const nddo_pair_list& ket, double* work);

// nddo_sto_eri2 from prebuilt one-centre products of (a, b) on A and (k, m) on B.
void nddo_sto_eri2(double* out, const nddo_pair_list& bra, const nddo_pair_list& ket, int d,
                   double* work);

// Components of a result of derivative order d: 1, 3 (d = 1), 10 (d < 0).
inline int nddo_components(int d) {
  return d < 0 ? 10 : (d + 1) * (d + 2) / 2;
}

} // namespace molvane
