/*
 * Reads four sets of options and leaves them as records for the later stages. Each reader follows
 * the same path: fill the defaults, let grp_read overwrite those that the input gives, check the
 * values, derive what depends on them, then store. The order matters, because negative or
 * otherwise impossible defaults mark values that were not given and must be replaced before
 * anything is stored. The grid reader also builds a grid record for the molecule, sized for the
 * largest grid it allows.
 */
#include "control/grid_options.h"

#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/grid_record.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace molvane {
namespace {

// Counts the indices 0 to 105, so that the atomic number can be used directly as the index.
constexpr int elements = 106;

// One step per period of the periodic table, the bounds being the noble gases: carbon (6) gets 40
// shells, iron (26) gets 80. Index 0 gets no shells, so an atom with z = 0 adds no points.
int default_radial_shells(int z) {
  if (z == 0) return 0;
  if (z <= 2) return 30;
  if (z <= 10) return 40;
  if (z <= 18) return 60;
  if (z <= 36) return 80;
  if (z <= 54) return 110;
  if (z <= 86) return 150;
  return 200;
}

// The wider scale goes to the alkali and alkaline earth metals from lithium to radium; hydrogen
// and helium take 5.
double default_radial_scale(int z) {
  switch (z) {
  case 3:
  case 4:
  case 11:
  case 12:
  case 19:
  case 20:
  case 37:
  case 38:
  case 55:
  case 56:
  case 87:
  case 88:
    return 7.0;
  default:
    return 5.0;
  }
}

} // namespace

void setup_read_grid_options(const molecule& mol, std::FILE* input, bool reserve_weights) {
  double accuracy[2] = {1e-8, -1}, cutoff[2] = {-1, -1}, small[2] = {-1, -1};
  std::int32_t use43 = 1, spare = 1;
  // Element z at index z; the group's lists start at z = 1.
  std::int32_t nradial[elements + 1];
  double size[elements + 1];
  for (int z = 0; z < elements; ++z) {
    nradial[z] = default_radial_shells(z);
    size[z] = default_radial_scale(z);
  }
  // One sentinel slot beyond Z = 105 shows a list that is too long.
  nradial[elements] = -1;
  size[elements] = -1;
  // The lists are offered 106 places from index 1, so a 106th value falls into the sentinel slot
  // instead of past the array.
  const grp_key keys[] = {{"nradial", grp_int, elements, nradial + 1},
                          {"size", grp_double, elements, size + 1},
                          {"accuracy", grp_double, 2, accuracy},
                          {"cutoff", grp_double, 2, cutoff},
                          {"small", grp_double, 2, small},
                          {"use43", grp_int, 1, &use43},
                          {"spare", grp_int, 1, &spare}};
  grp_read(input, "grid", keys);
  if (nradial[elements] != -1 || size[elements] != -1)
    mp_fatal("*** error in '$grid' : values given for more than 105 elements\n");
  for (int z = 1; z < elements; ++z) {
    if (nradial[z] < 1) mp_fatal("*** error in '$grid' : nradial(%d) = %d\n", z, nradial[z]);
    if (!(size[z] > 0)) mp_fatal("*** error in '$grid' : size(%d) = %g\n", z, size[z]);
    // A radial scale far from an atom's size puts the points where the
    // density is not (hydrogen errs by 0.1 Eh at 0.5 and 5e-3 Eh at 1000).
    grp_check_real("grid", "size", z, size[z], {1, 100});
  }
  // Thresholds above these leave too few points for any density (NaN, or
  // no grid at all); negative values take the defaults below.
  if (accuracy[0] > 0) grp_check_real("grid", "accuracy", 1, accuracy[0], {0, 1e-3});
  // The second value is also the orbital gradient below which the SCF moves
  // to the accurate grid, which may be large on purpose.
  if (accuracy[1] >= 0) grp_check_real("grid", "accuracy", 2, accuracy[1], {0, 1});
  for (int k = 0; k < 2; ++k) {
    if (cutoff[k] >= 0) grp_check_real("grid", "cutoff", k + 1, cutoff[k], {0, 1e-3});
    if (small[k] >= 0) grp_check_real("grid", "small", k + 1, small[k], {0, 1e-3});
  }
  grp_check_flag("grid", "use43", 0, use43);
  grp_check_flag("grid", "spare", 0, spare);

  // A first accuracy of zero or below, or one that is not a number, becomes 1e-10; the 1e-8 set at
  // the top holds only when the group gives none.
  if (!(accuracy[0] > 1e-10)) accuracy[0] = 1e-10;
  // With the default 1e-8, 100 times that is 1e-6, which the lower bound raises to 1e-5. The
  // cutoffs then become 1e-10 and 1e-7, one hundredth of each accuracy.
  if (accuracy[1] < 0) accuracy[1] = std::max(std::min(100 * accuracy[0], 1e-3), 1e-5);
  // A cutoff that is given, even 0, is raised to the floor; only a negative one is derived. This
  // has to follow the two lines above, since it uses the final accuracies.
  cutoff[0] = cutoff[0] < 0 ? 0.01 * accuracy[0] : std::max(cutoff[0], 1e-12);
  cutoff[1] = cutoff[1] < 0 ? 0.01 * accuracy[1] : std::max(cutoff[1], 1e-7);
  if (small[0] < 0) small[0] = 1e-7;
  if (small[1] < 0) small[1] = 1e-7;

  const int atoms = mol.atoms;
  // The largest grid has 5810 points on every radial shell; its counts are
  // stored in 32 bits, so they are formed in 64 and checked first.
  std::int64_t shell_total = 0, point_bound = 0;
  for (int i = 0; i < atoms; ++i) {
    shell_total += nradial[mol.z[i]];
    point_bound += std::int64_t{nradial[mol.z[i]]} * 5810;
  }
  // The limit corresponds to 369618 radial shells in the whole molecule. Water with the default
  // shells has 40 + 30 + 30 = 100 and so a bound of 581000 points.
  if (point_bound > 0x7fffffff)
    mp_fatal("\n grid: too many points for %d atoms (up to %lld)\n", atoms,
             static_cast<long long>(point_bound));
  const int shells = static_cast<int>(shell_total);
  pool_ptr<grid_record> grid(grid_alloc(atoms, shells));
  std::copy(accuracy, accuracy + 2, grid->accuracy);
  std::copy(cutoff, cutoff + 2, grid->cutoff);
  std::copy(small, small + 2, grid->small);
  grid->use43 = use43;
  std::int64_t totals[2] = {0, 0};
  for (int i = 0; i < atoms; ++i) {
    const int z = mol.z[i];
    grid->nradial[i] = nradial[z];
    grid->size[i] = size[z];
    // Both counts hold the upper bound of 5810 points per shell, not the angular sizes set below.
    // The product cannot overflow, because the sum over all atoms passed the check above.
    grid->atom_points[2 * i] = grid->atom_points[2 * i + 1] = nradial[z] * 5810;
    totals[0] += nradial[z] * 5810;
  }
  grid->points[0] = grid->points[1] = static_cast<std::int32_t>(totals[0]);
  // Every shell starts with 1202 angular points in the first slot of its pair and 302 in the
  // second.
  for (int s = 0; s < shells; ++s) {
    grid->shell_angular[2 * s] = 1202;
    grid->shell_angular[2 * s + 1] = 302;
  }
  grid_set_views(*grid);

  std::printf("\n grid: accuracy=%7.1e,%7.1e, cut=%7.1e,%7.1e\n", accuracy[0], accuracy[1],
              cutoff[0], cutoff[1]);
  std::fflush(stdout);
  const std::int32_t fine = 1;
  // Stored from index 0, so readers can index the record by atomic number as well.
  dic_put_array(rec::grid_nrad, std::span<const std::int32_t>(nradial, elements));
  dic_put_array(rec::ngrid, std::span<const std::int32_t>(grid->points, 2));
  dic_put_array(rec::grid_accuracy, std::span<const double>(accuracy, 2));
  dic_put(rec::grid_spare, spare);
  dic_put(rec::grid_fine, fine);
  grid_write(rec::grid_record.name, *grid);
  // The weight arrays have the length of the point bound, and this is the costly part of the
  // set-up that a caller can turn off.
  if (!reserve_weights) return;
  dic_alloc(rec::grid_w, grid->points[0]);
  dic_alloc(rec::grid_w1, grid->points[1]);
}

// The smallest 32-bit integer marks a missing limit, because 0 and -1 are values a user could
// write and must be refused.
void setup_read_ci_options(std::int32_t scf_iterations, std::FILE* input) {
  // The iteration limit defaults to the SCF's (which may be 0); only a limit given here is
  // checked.
  constexpr std::int32_t not_given = std::numeric_limits<std::int32_t>::min();
  std::int32_t ndiis[2] = {5, 8}, iterations = not_given, v4 = 0;
  double ecut = 1e-8;
  const grp_key keys[] = {{"ndiis", grp_int, 2, ndiis},
                          {"iterations", grp_int, 1, &iterations},
                          {"v4", grp_int, 1, &v4},
                          {"ecut", grp_double, 1, &ecut}};
  grp_read(input, "ci", keys);
  // The amplitude iteration keeps at most 8 DIIS slots and needs at least one pass.
  for (const std::int32_t k : ndiis)
    if (k < 1 || k > 8) mp_fatal("*** error in '$ci' : ndiis=%d out of range 1..8\n", k);
  if (iterations == not_given)
    iterations = scf_iterations;
  else if (iterations < 1)
    mp_fatal("*** error in '$ci' : iterations=%d below 1\n", iterations);
  dic_put(rec::ci_niter, iterations);
  dic_put_array(rec::ci_ndiis, std::span<const std::int32_t>(ndiis));
  dic_put(rec::ci_v4, v4);
  dic_put(rec::ci_ecut, ecut);
}

void setup_read_mcscf_options(std::int32_t na, std::int32_t nb, std::int32_t nbasis,
                              std::FILE* input) {
  std::int32_t core = 0;
  std::int32_t occupied = -1, virtuals = -1, excitation = -1, iterations = 32, diagm = -1;
  double convergence = 1e-6;
  const grp_key keys[] = {{"core", grp_int, 1, &core},
                          {"occupied", grp_int, 1, &occupied},
                          {"virtual", grp_int, 1, &virtuals},
                          {"excitation", grp_int, 1, &excitation},
                          {"convergence", grp_double, 1, &convergence},
                          {"iterations", grp_int, 1, &iterations},
                          {"diagm", grp_int, 1, &diagm}};
  grp_read(input, "mcscf", keys);
  // The excess of alpha over beta electrons. At least this many occupied active orbitals are
  // needed to hold the unpaired electrons, so a smaller given number is raised to it.
  const int d = na - nb;
  if (occupied == -1)
    occupied = d + 1;
  else if (occupied <= d)
    occupied = d;
  if (virtuals == -1) virtuals = 1;
  // Orbitals that are neither core nor active stay doubly occupied. For 6 alpha and 4 beta
  // electrons with nothing given, the excess is 2, occupied 3 and nd 3, which leaves 3 alpha and 1
  // beta electrons in 4 active orbitals.
  const int nd = na - occupied - core;
  const int na_active = na - core - nd, nb_active = nb - core - nd;
  const int no = occupied + virtuals;
  // The active space must hold its electrons and fit in the basis.
  if (core < 0 || nd < 0 || nb_active < 0 || virtuals < 0 ||
      (nbasis > 0 && core + nd + no > nbasis))
    mp_fatal("\n MCSCF: core %d, occupied %d, virtual %d do not fit %d alpha and %d beta electrons"
             " in %d orbitals\n",
             core, occupied, virtuals, na, nb, nbasis);
  // A run without passes would leave the densities and the energy unwritten.
  if (iterations < 1)
    mp_fatal("\n MCSCF: iterations=%d, at least one pass is needed\n", iterations);
  // The default allows every possible excitation: for each spin, the smaller of its empty orbitals
  // and its electrons. In the example above that is min(1, 3) + min(3, 1) = 2.
  if (excitation == -1)
    excitation = std::min(no - na_active, na_active) + std::min(no - nb_active, nb_active);
  std::printf("\n MCSCF parameters:\n Nc = %2d, Nd = %3d, Na = %2d, Nb = %2d, No = %2d\n"
              " excitation level = %2d\n",
              core, nd, na_active, nb_active, no, excitation);
  dic_put(rec::mcscf_nc, core);
  dic_put(rec::mcscf_nd, nd);
  dic_put(rec::mcscf_na, na_active);
  dic_put(rec::mcscf_nb, nb_active);
  dic_put(rec::mcscf_no, no);
  dic_put(rec::mcscf_nci, excitation);
  dic_put(rec::mcscf_conv, convergence);
  dic_put(rec::mcscf_niter, iterations);
  dic_put(rec::mcscf_diag, diagm);
}

void setup_read_nddo_guess(std::int32_t atoms, std::FILE* input) {
  const std::int64_t m = 16 * std::int64_t{atoms};
  // The key lengths are passed as int, so m * m has to fit in 32 bits; this allows up to 2896
  // atoms.
  if (m * m > 0x7fffffff)
    mp_fatal("\n NDDO guess: %d atoms are too many for the group 'ce'\n", atoms);
  std::vector<std::int32_t> order(m);
  // The default is the natural order, numbered from 1 as in the input; the loop after reading
  // checks the numbers and shifts them to start at 0.
  for (std::int64_t i = 0; i < m; ++i) order[i] = static_cast<std::int32_t>(i + 1);
  const grp_key order_keys[] = {{"n", grp_int, static_cast<int>(m), order.data()}};
  grp_read(input, "order", order_keys);
  for (std::int64_t i = 0; i < m; ++i) {
    if (order[i] < 1 || order[i] > m)
      mp_fatal("*** error in '$order' : orbital %d out of range 1..%lld\n", order[i],
               static_cast<long long>(m));
    --order[i];
  }
  dic_put_array(rec::guess_na, std::span<const std::int32_t>(order));

  // Without a value in the group, n stays m and the zeroed arrays are stored in full.
  std::int32_t n = static_cast<std::int32_t>(m);
  std::vector<double> c(m * m, 0.0), e(m, 0.0);
  const grp_key ce_keys[] = {{"n", grp_int, 1, &n},
                             {"c", grp_double, static_cast<int>(m * m), c.data()},
                             {"e", grp_double, static_cast<int>(m), e.data()}};
  grp_read(input, "ce", ce_keys);
  if (n < 0 || n > m)
    mp_fatal("*** error in '$ce' : n = %d outside 0..%lld\n", n, static_cast<long long>(m));
  dic_put(rec::guess_nc, n);
  // Only the first n * n coefficients are kept, so the input lists them packed for n orbitals, not
  // spaced for m. The check on n keeps this inside the buffer.
  dic_put_array(rec::guess_ca, std::span<const double>(c.data(), std::size_t(n) * n));
  dic_put_array(rec::guess_ea, std::span<const double>(e.data(), std::size_t(n)));
}

} // namespace molvane
