// Integrals transformed to occupied-orbital pairs (eri_transform_mo_pairs) on P processes:
// benzene/cc-pVDZ with 21 random orthonormal occupied orbitals, threshold 1e-10, atom pairs dealt
// by index. Prints the wall and busiest-node CPU seconds of the best of two runs, the blocks and
// values stored, and the shares of the work that the routine does besides the integral kernel,
// each timed by repeating it alone: the pair-list builds of the atoms, the first quarter
// transformation of every screened quartet (on a zero block) and the second quarter
// transformation of every shell pair. bench_eri_mo_pairs.py runs it on 1, 2, 4 and 8 processes.
//
//   mpiexec -n P build/bench/bench_eri_mo_pairs [xyz basis-file occupied]
#include "bench/bench_setup.h"
#include "chem/molecule.h"
#include "integrals/two_electron/atom_pair_lists.h"
#include "integrals/two_electron/eri_mo_pairs.h"
#include "integrals/two_electron/eri_plan.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/integrals/random_orbitals.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace molvane;

namespace {

using i64 = std::int64_t;

i64 packed(i64 a, i64 b) {
  return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a;
}

// The routine's loops without the integral kernel: `lists_only` builds the pair lists of this
// node's atoms and stops there; otherwise the quarter transformations run on zero blocks.
void replay(const basis_record& basis, const std::vector<double>& C, int O,
            const std::vector<double>& Q, const std::vector<std::int32_t>& plan, double tau,
            double cut, int what) {
  const int A = basis.atoms, S = basis.shells, node = mp_node(), nmax = 2 * basis.lmax + 1;
  const i64 N = basis.nbasis;
  const int* first = basis.shell_first_block;
  const int* afs = basis.atom_shell_cum;
  mem_array<double> half(i64{nmax} * nmax * N * O), mo(i64{nmax} * nmax * O * O);
  mem_array<double> zero(i64{nmax} * nmax * nmax * nmax);
  std::fill(zero.begin(), zero.end(), 0.0);
  for (int ai = 0; ai < A; ++ai) {
    bool any = false;
    for (int ak = 0; ak <= ai; ++ak) any = any || plan[packed(ai, ak)] == node;
    if (!any) continue;
    std::vector<std::unique_ptr<atom_pair_lists>> li;
    for (int c = 0; c < A; ++c)
      li.push_back(std::make_unique<atom_pair_lists>(basis, ai, c, cut, false));
    for (int ak = 0; ak <= ai; ++ak) {
      if (plan[packed(ai, ak)] != node) continue;
      std::vector<std::unique_ptr<atom_pair_lists>> lk;
      for (int d = 0; d < A; ++d)
        lk.push_back(std::make_unique<atom_pair_lists>(basis, ak, d, cut, false));
      if (what != 0)
        for (int a = afs[ai]; a < afs[ai + 1]; ++a)
          for (int b = afs[ak]; b < afs[ak + 1] && b <= a; ++b) {
            const int na = first[a + 1] - first[a], nb = first[b + 1] - first[b];
            const i64 nab = i64{na} * nb;
            if (what == 1)
              for (int ac = 0; ac < A; ++ac)
                for (int cs = afs[ac]; cs < afs[ac + 1]; ++cs) {
                  if (li[ac]->count(a - afs[ai], cs - afs[ac]) == 0) continue;
                  for (int ad = 0; ad < A; ++ad)
                    for (int ds = afs[ad]; ds < afs[ad + 1]; ++ds) {
                      if (lk[ad]->count(b - afs[ak], ds - afs[ad]) == 0 ||
                          !(Q[packed(a, cs)] * Q[packed(b, ds)] > tau))
                        continue;
                      eri_mo_transform_first(half.data() + nab * O * first[cs], zero.data(),
                                             C.data() + i64{O} * first[ds],
                                             first[ds + 1] - first[ds], nb,
                                             first[cs + 1] - first[cs], na, O);
                    }
                }
            else
              for (int s = 0; s < S; ++s)
                eri_mo_transform_second(mo.data(), half.data() + nab * O * first[s],
                                        C.data() + i64{O} * first[s], nb, first[s + 1] - first[s],
                                        na, O);
          }
      while (!lk.empty()) lk.pop_back();
    }
    while (!li.empty()) li.pop_back();
  }
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  bench::open_scratch_store();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) {
    const std::string d = MOLVANE_MOLECULES, b = MOLVANE_BASIS;
    args = {d + "/benzene.xyz", b + "/cc-pvdz.in", "21"};
  }
  const double tau = 1e-10;
  const bench::xyz_molecule m = bench::read_xyz(args[0], "bench_eri_mo_pairs", bench::bohr_2014);
  pool_ptr<molecule> mol = bench::closed_shell_record(m);
  if (mp_master()) mol_save("Molecule", *mol);
  pool_ptr<basis_record> basis = bench::basis_group_record(args[1], "basis", *mol, "Basis");
  const int N = basis->nbasis, S = basis->shells, A = basis->atoms, O = std::stoi(args[2]);
  const int nodes = mp_nodes(), node = mp_node();
  std::vector<double> Q(std::size_t(S) * (S + 1) / 2);
  eri_pair_estimates(*basis, Q, 1e-14);
  mp_bcast(Q.data(), i64(Q.size()));
  const std::vector<double> U = testing::random_orthonormal(N, 17);
  std::vector<double> C(std::size_t(N) * O);
  for (int mu = 0; mu < N; ++mu)
    for (int i = 0; i < O; ++i) C[std::size_t(mu) * O + i] = U[std::size_t(i) * N + mu];
  std::vector<std::int32_t> plan(std::size_t(A) * (A + 1) / 2);
  for (std::size_t p = 0; p < plan.size(); ++p) plan[p] = std::int32_t(p % nodes);
  const i64 most = i64{S} * (S + 1) / 2 * O * O;
  std::vector<i64> blocks(nodes), values(nodes);
  const int nmax = 2 * basis->lmax + 1;
  const bench::cost run = bench::best_of(2, [&] {
    if (dic_exists("Ronon")) dic_free("Ronon");
    dic_alloc("Ronon", eri_mo_pairs_bytes(S, O, most, most * nmax * nmax));
    std::fill(blocks.begin(), blocks.end(), 0);
    std::fill(values.begin(), values.end(), 0);
    eri_transform_mo_pairs("Ronon", *basis, C, O, Q, plan, blocks, values, tau);
  });
  double counts[2] = {double(blocks[node]), double(values[node])};
  mp(counts, 2, mp_double, 0, '+');
  double qmax = 0, cmax = 0;
  for (double q : Q) qmax = std::max(qmax, std::abs(q));
  for (double c : C) cmax = std::max(cmax, std::abs(c));
  const double cut = tau / (8 * qmax * cmax);
  bench::cost part[3];
  for (int what = 0; what < 3; ++what)
    part[what] = bench::best_of(2, [&] { replay(*basis, C, O, Q, plan, tau, cut, what); });
  const double lists = part[0].cpu, first = part[1].cpu - lists, second = part[2].cpu - lists;
  if (mp_master())
    std::printf(" %s/%s, %d functions, %d occupied, %d processes: %.3f s wall, %.3f s CPU; "
                "%.0f blocks, %.0f values; shares of the CPU: pair lists %.1f %%, first quarter "
                "%.1f %%, second quarter %.1f %%\n",
                args[0].substr(args[0].find_last_of('/') + 1).c_str(),
                args[1].substr(args[1].find_last_of('/') + 1).c_str(), N, O, nodes, run.wall,
                run.cpu, counts[0], counts[1], 100 * lists / run.cpu, 100 * first / run.cpu,
                100 * second / run.cpu);
  std::fflush(stdout);
  dic_close();
  mp_finalize();
  return 0;
}
