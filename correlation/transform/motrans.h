// The AO-to-MO transformation of the stored two-electron integral record for the distributed CI,
// coupled-cluster and perturbation methods: the Fock blocks and orbital energies on node 0 and the
// MO integral records row-cyclic over the nodes, one quarter step at a time (motrans_kernels.h).
//
// Spaces (first MO, count) of the MO record (column k at element n k):
//   motrans_closed     core c (0, Nc), occupied o (Nc, No), virtual v (Nc + No, Nv)
//   motrans_local      O (Nc, NO), V (Nc + NO, NV); o the first No of O, v the first Nv of V
//   motrans_two_space  o (Nc, No), u (Nc + No, Nu); v the first Nv of u
// Fock blocks (master-only): ci.Fnx = F C_x (n x count(x)), ci.Fxy = C_x^T F C_y (count(x) x
// count(y), column-major), ci.ex = diagonal of ci.Fxx (motrans_local: ci.eo, ci.ev the diagonals
// of ci.FOO, ci.FVV, NO and NV values).
// Integral record "ci.R" p q r s holds <pq|rs> = (pr|qs), one row per value of s; row layouts,
// slowest first (pair = packed AO pair mu nu of P = n(n+1)/2):
//   Rnnno (mu nu|lambda j)  lambda, pair     Rnono (mu nu|i j)  i, pair   Rnvno (mu nu|a j) a, pair
//   Rnnnv (mu nu|lambda d)  lambda, pair     Rnvnv (mu nu|a d)  a, pair
//   Rnnoo (mu i|lambda j)   i, lambda, mu    Rnooo (mu i|k j)   i, k, mu  Rnvoo (mu i|a j) i, a, mu
//   Rnovo (mu a|i j)        i, a, mu         Rnvvo (mu b|a j)   b, a, mu  Rnvvv (mu c|a d) c, a, mu
//   Roooo (l i|k j)         i, k, l          Rvooo (a i|k j)    i, k, a   Rvvoo (b i|a j) i, a, b
//   Rvovo (b a|i j)         i, a, b          Rvvvo (c b|a j)    b, a, c   Rvvvv (b c|a d) c, a, b
// and likewise with O, V, u in place of o, v (RnnnO, RnnOO, RnVOO, RVVOO, Rnuoo, Ruuoo). The
// caller allocates every record beforehand (alloc_dist_record; the first quarter step allocates
// its own); the half-transformed records (ci.Rn...) stay for the density back-transformation.
//
// motrans_closed, steps and when they run (s = singles != 0, L = level 2, 3 or 4):
//   Fock: Fno, Fnv, Foo, eo always; with s Fnc, Fcc, ec, Foc, Fvc, Fvo; then Fvv, ev.
//   (nn|no) Rnnno, (no|no) Rnnoo, (nn|oo) Rnono, (no|oo) Rnooo, (no|vo) Rnvoo, (nv|oo) Rnovo,
//   (oo|oo) Roooo, (vo|vo) Rvvoo, (vv|oo) Rvovo always; (vo|oo) Rvooo with s; (nn|vo) Rnvno,
//   (nv|vo) Rnvvo, (vv|vo) Rvvvo with s and L > 2; (nn|nv) Rnnnv, (nn|vv) Rnvnv, (nv|vv) Rnvvv,
//   (vv|vv) Rvvvv with L = 4. Records a step does not run are left untouched.
// motrans_local: the same steps and conditions, O and V next to o and v (RnnOO and RnVOO, RVVOO
// before Rnnoo, Rnvoo, Rvvoo); motrans_two_space: every step, Rnuoo and Ruuoo in place of Rnvoo,
// and Rvvoo the leading Nv x Nv corner of every Nu x Nu block of Ruuoo.
//
// Report: motrans_closed with print != 0 prints "\n Integral Transformation:\n N=%3d, Nc=%2d,
// No=%2d, Nv=%3d\n" and at the end the timer "integral transformation"; print >= 2 reports each
// step timer "integral transformation (xx|xx)" after its step. motrans_local prints the header
// with ", NO=%2d, NV=%3d" added, motrans_two_space "\n integral transformation: N=%3d, Nc=%2d,
// No=%2d, Nv=%3d,%3d\n" (Nu - Nv last); both report every step and "Integral Transformation".
// Every step timer and the overall timer are reset at the start of each call, so a report shows
// that transformation's times only.
//
// motrans_open, the unrestricted transformation (spin x, y in {a, b}; Ca and Cb; counts noa,
// nob occupied and nva, nvb virtual orbitals after the same Nc core orbitals): "ci.R" p q r s x y
// holds <pq|rs> = (pr|qs) with p and r of spin x, q and s of spin y, one row per value of s, the
// layouts of the closed records above; a half-transformed record with a packed AO pair carries
// the one spin letter of its MO indices. Steps, in this order:
//   Fock: Fnoa, Fnob, Fnva, Fnvb (F_s C), Fooa, Foob, Fvoa, Fvob, Fvva, Fvvb, eoa, eob, eva, evb.
//   (nn|no) Rnnnoa/b; (nn|nv) Rnnnva/b; (nn|oo) Rnonoa/b; (nn|vo) Rnvnoa/b; (nn|vv) Rnvnva/b;
//   (no|oo) Rnooo aa, ba, ab, bb from Rnonoa/b; (nv|oo) Rnovo aa, ba, ab, bb; (no|vo) Rnvoo aa,
//   ab, bb from Rnvnoa/b; (nv|vo) Rnvvo aa, ba, ab, bb; (nv|vv) Rnvvv aa, ab, bb; (oo|oo) Roooo
//   aa, bb, ab; (vo|oo) Rvooo aa, bb, ba, ab; (vo|vo) Rvvoo aa, bb, ab; (vv|oo) Rvovo aa, bb, ba,
//   ab; (vv|vo) Rvvvo aa, bb, ba, ab; (vv|vv) Rvvvv aa, bb, ab. Level 3 skips (nn|nv), (nn|vv),
//   (nv|vv) and (vv|vv) (their names may then be empty).
// Same-spin final records hold the antisymmetrised integrals: Roooo (l q|i j) - (i q|l j), Rvooo
// (a q|i j) - (i q|a j), Rvvoo (b i|a j) - (a i|b j), Rvovo (b a|i j) - (a i|b j), Rvvvo
// (c b|a j) - (a b|c j), Rvvvv (b c|a d) - (a c|b d); the square blocks in the pass that forms
// them (motrans_rows_first_index_u), the vooo and vovo records by one more pass over their rows
// with the partner from Rnvoo (motrans_rows_exchange_sub). Node 0 prints "\n Integral
// Transformation:\n N=%3d, Nc=%2d, No=%2d,%2d, Nv=%3d,%3d\n" on every call; the timers of the
// five first- and second-quarter steps are reset, every step's timer is reported after it.
//
// Collective: every node calls with the same arguments.
//
// Tests: tests/correlation/test_motrans.cpp (water/STO-3G: every record of the four entry points
// against a naive transformation of the unfolded integrals, per spin for motrans_open; records
// filled with NaN stay so when a step does not run; a closed shell run unrestricted against the
// closed records; the MP2 energy of water and ethanol/cc-pVDZ and the UHF-MP2 energy of the methyl
// radical from the spin blocks against psi4), on 1, 2 and 3 processes.
#pragma once

#include <string_view>

namespace molvane {

struct motrans_closed_names {
  std::string_view integrals{"VNNNN"}, fock{"Fa"}, mos{"Ca"};
  std::string_view Fnc{"ci.Fnc"}, Fno{"ci.Fno"}, Fnv{"ci.Fnv"}, Fcc{"ci.Fcc"}, Foc{"ci.Foc"},
      Fvc{"ci.Fvc"}, Foo{"ci.Foo"}, Fvo{"ci.Fvo"}, Fvv{"ci.Fvv"};
  std::string_view ec{"ci.ec"}, eo{"ci.eo"}, ev{"ci.ev"};
  std::string_view Rnnno{"ci.Rnnno"}, Rnnnv{"ci.Rnnnv"}, Rnnoo{"ci.Rnnoo"}, Rnono{"ci.Rnono"},
      Rnvno{"ci.Rnvno"}, Rnvnv{"ci.Rnvnv"}, Rnooo{"ci.Rnooo"}, Rnvoo{"ci.Rnvoo"}, Rnovo{"ci.Rnovo"},
      Rnvvo{"ci.Rnvvo"}, Rnvvv{"ci.Rnvvv"};
  std::string_view Roooo{"ci.Roooo"}, Rvooo{"ci.Rvooo"}, Rvvoo{"ci.Rvvoo"}, Rvovo{"ci.Rvovo"},
      Rvvvo{"ci.Rvvvo"}, Rvvvv{"ci.Rvvvv"};
};

struct motrans_local_names {
  std::string_view integrals{"VNNNN"}, fock{"Fa"}, mos{"Ca"};
  std::string_view FnO{"ci.FnO"}, FnV{"ci.FnV"}, FOO{"ci.FOO"}, FVV{"ci.FVV"}, Foo{"ci.Foo"},
      Fvo{"ci.Fvo"}, Fvv{"ci.Fvv"};
  std::string_view eo{"ci.eo"}, ev{"ci.ev"};
  std::string_view RnnnO{"ci.RnnnO"}, Rnnnv{"ci.Rnnnv"}, RnnOO{"ci.RnnOO"}, Rnnoo{"ci.Rnnoo"},
      Rnono{"ci.Rnono"}, Rnvno{"ci.Rnvno"}, Rnvnv{"ci.Rnvnv"}, RnVOO{"ci.RnVOO"}, Rnooo{"ci.Rnooo"},
      Rnvoo{"ci.Rnvoo"}, Rnovo{"ci.Rnovo"}, Rnvvo{"ci.Rnvvo"}, Rnvvv{"ci.Rnvvv"};
  std::string_view RVVOO{"ci.RVVOO"}, Roooo{"ci.Roooo"}, Rvooo{"ci.Rvooo"}, Rvvoo{"ci.Rvvoo"},
      Rvovo{"ci.Rvovo"}, Rvvvo{"ci.Rvvvo"}, Rvvvv{"ci.Rvvvv"};
};

struct motrans_two_space_names {
  std::string_view integrals{"VNNNN"}, fock{"Fa"}, mos{"Ca"};
  std::string_view Fno{"ci.Fno"}, Fnu{"ci.Fnu"}, Foo{"ci.Foo"}, Fuu{"ci.Fuu"};
  std::string_view eo{"ci.eo"}, eu{"ci.eu"};
  std::string_view Rnnno{"ci.Rnnno"}, Rnnnv{"ci.Rnnnv"}, Rnnoo{"ci.Rnnoo"}, Rnono{"ci.Rnono"},
      Rnvno{"ci.Rnvno"}, Rnvnv{"ci.Rnvnv"}, Rnooo{"ci.Rnooo"}, Rnuoo{"ci.Rnuoo"}, Rnovo{"ci.Rnovo"},
      Rnvvo{"ci.Rnvvo"}, Rnvvv{"ci.Rnvvv"};
  std::string_view Roooo{"ci.Roooo"}, Rvooo{"ci.Rvooo"}, Rvvoo{"ci.Rvvoo"}, Ruuoo{"ci.Ruuoo"},
      Rvovo{"ci.Rvovo"}, Rvvvo{"ci.Rvvvo"}, Rvvvv{"ci.Rvvvv"};
};

struct motrans_open_names {
  std::string_view integrals{"VNNNN"}, fock_a{"Fa"}, fock_b{"Fb"}, mos_a{"Ca"}, mos_b{"Cb"};
  std::string_view Fnoa{"ci.Fnoa"}, Fnob{"ci.Fnob"}, Fnva{"ci.Fnva"}, Fnvb{"ci.Fnvb"},
      Fooa{"ci.Fooa"}, Foob{"ci.Foob"}, Fvoa{"ci.Fvoa"}, Fvob{"ci.Fvob"}, Fvva{"ci.Fvva"},
      Fvvb{"ci.Fvvb"};
  std::string_view eoa{"ci.eoa"}, eob{"ci.eob"}, eva{"ci.eva"}, evb{"ci.evb"};
  std::string_view Rnnnoa{"ci.Rnnnoa"}, Rnnnob{"ci.Rnnnob"}, Rnnnva{"ci.Rnnnva"},
      Rnnnvb{"ci.Rnnnvb"}, Rnonoa{"ci.Rnonoa"}, Rnonob{"ci.Rnonob"}, Rnvnoa{"ci.Rnvnoa"},
      Rnvnob{"ci.Rnvnob"}, Rnvnva{"ci.Rnvnva"}, Rnvnvb{"ci.Rnvnvb"};
  std::string_view Rnoooaa{"ci.Rnoooaa"}, Rnooobb{"ci.Rnooobb"}, Rnoooab{"ci.Rnoooab"},
      Rnoooba{"ci.Rnoooba"}, Rnvooaa{"ci.Rnvooaa"}, Rnvoobb{"ci.Rnvoobb"}, Rnvooab{"ci.Rnvooab"},
      Rnovoaa{"ci.Rnovoaa"}, Rnovobb{"ci.Rnovobb"}, Rnovoab{"ci.Rnovoab"}, Rnovoba{"ci.Rnovoba"},
      Rnvvoaa{"ci.Rnvvoaa"}, Rnvvobb{"ci.Rnvvobb"}, Rnvvoab{"ci.Rnvvoab"}, Rnvvoba{"ci.Rnvvoba"},
      Rnvvvaa{"ci.Rnvvvaa"}, Rnvvvbb{"ci.Rnvvvbb"}, Rnvvvab{"ci.Rnvvvab"};
  std::string_view Rooooaa{"ci.Rooooaa"}, Roooobb{"ci.Roooobb"}, Rooooab{"ci.Rooooab"},
      Rvoooaa{"ci.Rvoooaa"}, Rvooobb{"ci.Rvooobb"}, Rvoooab{"ci.Rvoooab"}, Rvoooba{"ci.Rvoooba"},
      Rvvooaa{"ci.Rvvooaa"}, Rvvoobb{"ci.Rvvoobb"}, Rvvooab{"ci.Rvvooab"}, Rvovoaa{"ci.Rvovoaa"},
      Rvovobb{"ci.Rvovobb"}, Rvovoab{"ci.Rvovoab"}, Rvovoba{"ci.Rvovoba"}, Rvvvoaa{"ci.Rvvvoaa"},
      Rvvvobb{"ci.Rvvvobb"}, Rvvvoab{"ci.Rvvvoab"}, Rvvvoba{"ci.Rvvvoba"}, Rvvvvaa{"ci.Rvvvvaa"},
      Rvvvvbb{"ci.Rvvvvbb"}, Rvvvvab{"ci.Rvvvvab"};
};

// The active space of the CI front end: the m MOs from `first` in the role of o, with the
// quarter steps (nn|no) Rnnno, (no|no) Rnnoo (pair outer over all n blocks), (no|oo) Rnooo,
// (oo|oo) Roooo, and Roooo gathered into node 0's eightfold-packed array `packed` (P(P+1)/2
// doubles, P = m(m+1)/2; motrans_rows_to_packed4). The caller allocates Rnnoo, Rnooo and Roooo
// (and may allocate Rnnno).
struct motrans_active_names {
  std::string_view integrals{"VNNNN"}, mos{"Ca"};
  std::string_view Rnnno{"ci_Rnnno"}, Rnnoo{"ci_Rnnoo"}, Rnooo{"ci_Rnooo"}, Roooo{"ci_Roooo"};
};

void motrans_active(const motrans_active_names& names, std::string_view packed, int n, int first,
                    int m);

// The (vo|vo) integrals alone over the orbitals `mos` (o the no columns from nc, v the nv columns
// from nc + no): the steps (nn|no) Rnnno, (no|no) Rnnoo, (no|vo) Rnvoo and (vo|vo) Rvvoo of
// motrans_closed, into the records named here (the caller allocates them with the shapes of the
// closed-shell records). With the T1-dressed orbitals of motrans_t1_dressed_mos this is the
// doubles right-hand side of CC2; no Fock block, no timer, no output.
struct motrans_vovo_names {
  std::string_view integrals{"VNNNN"}, mos;
  std::string_view Rnnno, Rnnoo, Rnvoo, Rvvoo;
};

void motrans_vovo(const motrans_vovo_names& names, int n, int nc, int no, int nv);
void motrans_closed(const motrans_closed_names& names, int n, int nc, int no, int nv, int singles,
                    int level, int print);
void motrans_local(const motrans_local_names& names, int n, int nc, int no, int nv, int NO, int NV,
                   int singles, int level);
void motrans_two_space(const motrans_two_space_names& names, int n, int nc, int no, int nv, int nu);
void motrans_open(const motrans_open_names& names, int n, int nc, int noa, int nob, int nva,
                  int nvb, int level);

} // namespace molvane
