/*
 * Reads the optimisation input on node 0, checks it and leaves it in the record store in internal
 * units. Defaults that depend on the task are set first, then the group is parsed over them, and
 * values that cannot be used stop the run before anything is stored. Zero or negative placeholders
 * mark what the input left out and are replaced only after the range checks. Coordinate lists are
 * converted to records that count atoms from 0 and end in a terminator, which the evaluation of
 * constraint values relies on. The history records are sized last, from the step limit and the
 * number of atoms.
 */
#include "geometry/optimizer/opt_options.h"

#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "coordinates/ic_list.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace molvane {
namespace {

constexpr double bohr_per_angstrom = 1.8897259885789233;
constexpr double radian_per_degree = 0.017453292519943295;
constexpr double degree_per_radian = 57.29577951308232;
// Marks an entry of `value` that the input left out. It lies outside the accepted range of every
// coordinate type, so it cannot collide with a usable target.
constexpr double not_given = -1000.0;

// Values of the group with their defaults.
struct optimize_input {
  int cartesian = 0, exact = 0, saddle = 0, gterm = 1;
  // A negative second tolerance means not given and later becomes 100 times the first.
  double tolerance[2] = {1e-4, -1.0};
  // Maximum, minimum and current radius. The input fills only the first two; zero there asks for
  // the default, and the third is derived.
  double trust[3] = {0.0, 0.0, 0.0};
  int steps = 50;
  // A second radius of zero means not given and is replaced by the first before storing.
  double radius[2] = {0.1, 0.0};
  int follow = 0, points = 7, back = 0;
  double weight[3] = {1.0, 0.5, 0.125};
  int massw = 1, maximize = 1;
  int minimize[2] = {1, 1};
  int cubfit = 0, noise = 1, print = 0;
};

// Records before the first of type 0 in a buffer of `capacity` records.
int count_records(const std::int32_t* buffer, int capacity) {
  // The first record of type 0 ends the list even if others follow: types 1, 2, 0, 1 count as 2.
  // The capacity test comes first, so a completely filled buffer is not read past its end.
  int n = 0;
  while (n < capacity && buffer[5 * n] != 0) ++n;
  return n;
}

// Checks one input record (atoms counted from 1); stops with a message
// naming the key and the record.
void check_record(const char* key, int index, const std::int32_t* r, int atoms) {
  const int type = r[0];
  auto refuse = [&](const char* why) {
    mp_fatal("*** error in '$optimize' : %s record %d (%d,%d,%d,%d,%d): %s\n", key, index + 1, r[0],
             r[1], r[2], r[3], r[4], why);
  };
  // The type is settled first, because the number of atoms to check is looked up from it.
  if (type < 1 || type > 5) refuse("type outside 1 to 5");
  // Only the atoms the type uses are checked. Whatever stands in the other places is accepted here
  // and replaced by -1 in to_record.
  const int used = ic_atoms_of_type(type);
  for (int s = 0; s < used; ++s)
    if (r[1 + s] < 1 || r[1 + s] > atoms)
      mp_fatal("*** error in '$optimize' : %s record %d (%d,%d,%d,%d,%d): atom %d outside the "
               "molecule of %d atoms\n",
               key, index + 1, r[0], r[1], r[2], r[3], r[4], r[1 + s], atoms);
  // A linear-bend pair may name atom j twice (i = j: the fixed axis).
  for (int s = 0; s < used; ++s)
    for (int t = s + 1; t < used; ++t)
      if (r[1 + s] == r[1 + t] && !(type >= 4 && s == 0 && t == 1)) refuse("an atom named twice");
}

// The record with atoms counted from 0 (-1 for atoms the type does not use).
ic_record to_record(const std::int32_t* r) {
  ic_record rec;
  rec.type = r[0];
  const int used = ic_atoms_of_type(r[0]);
  int* atoms[4] = {&rec.i, &rec.j, &rec.k, &rec.l};
  // A two-atom record naming atoms 3 and 1 becomes i = 2, j = 0, k = l = -1.
  for (int s = 0; s < 4; ++s) *atoms[s] = s < used ? r[1 + s] - 1 : -1;
  return rec;
}

// The points a task can use: path points, scan optimisations or the
// structures of a chain. Beyond them a run only repeats evaluations for hours
// or asks for more memory than a machine has.
struct points_range {
  const char* task;
  int lo, hi;
};
// The range is looked up by the exact task name; a task without an entry has its `points` left
// unchecked.
constexpr points_range task_points[] = {
    {"IRC", 0, 10000},    {"IRC4", 0, 10000}, {"EXTREMAL", 1, 10000}, {"SCAN", 1, 1000},
    {"TRANSIT", 1, 1000}, {"PATH", 2, 1000},  {"PATHX", 2, 1000},
};

// The keys whose values no step can use: refused before any evaluation.
// (follow, steps, weight and trust below 0 have their own messages above.)
void check_ranges(const optimize_input& in, const std::string& task, int nx) {
  const char* g = "optimize";
  for (const auto& [key, value] : {std::pair{"cartesian", in.cartesian},
                                   {"exact", in.exact},
                                   {"saddle", in.saddle},
                                   {"gradient", in.gterm},
                                   {"back", in.back},
                                   {"massweight", in.massw},
                                   {"maximize", in.maximize},
                                   {"cubicfit", in.cubfit},
                                   {"noise", in.noise},
                                   {"print", in.print}})
    grp_check_flag(g, key, 0, value);
  grp_check_flag(g, "minimize", 1, in.minimize[0]);
  grp_check_flag(g, "minimize", 2, in.minimize[1]);
  grp_check_real(g, "tolerance", 1, in.tolerance[0], {0, 1, grp_bound::open});
  // The default is filled in after this check, so a negative value still means not given and must
  // pass.
  if (in.tolerance[1] >= 0) grp_check_real(g, "tolerance", 2, in.tolerance[1], {0, 100});
  // Zero is allowed for both radii because it stands for the default at this stage.
  grp_check_real(g, "trust", 1, in.trust[0], {0, 10, grp_bound::closed, grp_bound::closed, "bohr"});
  grp_check_real(g, "trust", 2, in.trust[1], {0, 10, grp_bound::closed, grp_bound::closed, "bohr"});
  grp_check_int(g, "steps", 0, in.steps, 0, 10000);
  grp_check_real(g, "radius", 1, in.radius[0], {0, 10, grp_bound::open});
  grp_check_real(g, "radius", 2, in.radius[1], {0, 10});
  // `follow` already counts from 0 here, so 1 is added back to test and report the number as the
  // input wrote it.
  grp_check_int(g, "follow", 0, in.follow + 1, 1, nx, "(the modes of the structure)");
  for (int k = 0; k < 3; ++k)
    grp_check_real(g, "weight", k + 1, in.weight[k], {0, 1000, grp_bound::open});
  for (const points_range& r : task_points)
    if (task == r.task)
      grp_check_int(g, "points", 0, in.points, r.lo, r.hi, std::string("for task ") + r.task);
}

// The targets of the constraints, in the units of the input: a stretch
// (Angstrom) above 0 and at most 100, a bend from 0 to 180 degrees, the
// other types from -360 to 360 degrees. Values beyond the targets and second
// values of the constraints are refused: they would be left unread.
void check_values(const std::vector<ic_record>& fixed, const double* value, int nfix,
                  int capacity) {
  // The values lie in two rows of nfix, so k % nfix finds the constraint: with 3 constraints k = 4
  // is the second value of constraint 1, counted from 0. Without constraints the loop does not run
  // and the modulo is never taken.
  for (int k = 0; k < 2 * nfix; ++k) {
    if (value[k] == not_given) continue;
    const int type = fixed[k % nfix].type;
    if (type == ic_stretch_type)
      grp_check_real("optimize", "value", k + 1, value[k],
                     {0, 100, grp_bound::open, grp_bound::closed, "Angstrom for a stretch"});
    else if (type == ic_bend_type)
      grp_check_real("optimize", "value", k + 1, value[k],
                     {0, 180, grp_bound::closed, grp_bound::closed, "degrees for a bend"});
    else
      grp_check_real("optimize", "value", k + 1, value[k],
                     {-360, 360, grp_bound::closed, grp_bound::closed, "degrees"});
  }
  // Without constraints this starts at 0, so a single given value is enough to stop the run.
  for (int k = 2 * nfix; k < capacity; ++k)
    if (value[k] != not_given) {
      char text[32];
      std::snprintf(text, sizeof text, "%g", value[k]);
      grp_refuse("optimize", "value", k + 1, text,
                 "a target and a second value for each of the " + std::to_string(nfix) +
                     " constraints of fix");
    }
}

// A stretch of 1.0 becomes 1.8897 bohr and an angle of 180 becomes 3.14159 radian; to_input_units
// reverses this for printing.
double to_internal_units(int type, double v) {
  return v * (type == ic_stretch_type ? bohr_per_angstrom : radian_per_degree);
}
double to_input_units(int type, double v) {
  return v * (type == ic_stretch_type ? angstrom_per_bohr : degree_per_radian);
}

} // namespace

void opt_read_options(std::FILE* input) {
  if (!mp_master()) return;
  // One character more than is read, all zero, so the text is terminated even when the record
  // fills its 64 characters.
  char task_text[65] = {};
  dic_get_array(rec::task, std::span<char>(task_text, 64));
  const std::string task = task_text;
  // The molecule must already be stored, since the buffer sizes, the atom checks and the default
  // targets come from it.
  const pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
  const int atoms = mol->atoms;
  const int nx = 3 * atoms;

  // Buffers of the group: 64 x 3N coordinate records, 3N constraint records,
  // 2 x 3N values.
  const int max_coordinates = 64 * nx, max_fix = nx;
  mem_array<std::int32_t> coordinates(5 * static_cast<std::int64_t>(max_coordinates));
  mem_array<std::int32_t> fix(5 * static_cast<std::int64_t>(max_fix));
  mem_array<double> value(2 * static_cast<std::int64_t>(nx));
  // These fills make missing input recognisable: type 0 ends a coordinate list and -1000 marks a
  // value not given.
  std::fill(coordinates.begin(), coordinates.end(), 0);
  std::fill(fix.begin(), fix.end(), 0);
  std::fill(value.begin(), value.end(), not_given);

  optimize_input in;
  const bool irc = task == "IRC" || task == "IRC4";
  // Task defaults go in before the group is read, so that a key in the input overrides them.
  in.cartesian = irc || task == "PATHX" ? 1 : 0;
  in.saddle = irc ? 1 : 0;
  in.points = irc ? 1000 : 7;

  // The order of the entries matters, because an abbreviated key is matched in this order. Each
  // count is the room behind its pointer; `trust` offers two places of three, as the current
  // radius is not an input.
  const std::array<grp_key, 21> keys = {{
      {"cartesian", grp_int, 1, &in.cartesian},
      {"coordinates", grp_int, 5 * max_coordinates, coordinates.data()},
      {"exact", grp_int, 1, &in.exact},
      {"saddle", grp_int, 1, &in.saddle},
      {"gradient", grp_int, 1, &in.gterm},
      {"tolerance", grp_double, 2, in.tolerance},
      {"trust", grp_double, 2, in.trust},
      {"steps", grp_int, 1, &in.steps},
      {"radius", grp_double, 2, in.radius},
      {"follow", grp_int, 1, &in.follow},
      {"points", grp_int, 1, &in.points},
      {"back", grp_int, 1, &in.back},
      {"weight", grp_double, 3, in.weight},
      {"massweight", grp_int, 1, &in.massw},
      {"maximize", grp_int, 1, &in.maximize},
      {"minimize", grp_int, 2, in.minimize},
      {"cubicfit", grp_int, 1, &in.cubfit},
      {"fix", grp_int, 5 * max_fix, fix.data()},
      {"value", grp_double, 2 * nx, value.data()},
      {"noise", grp_int, 1, &in.noise},
      {"print", grp_int, 1, &in.print},
  }};
  grp_read(input, "optimize", keys);

  // The input counts modes from 1, the records from 0: 3 becomes 2, while 1 and 0 both select the
  // first mode.
  if (in.follow > 0) --in.follow;
  if (in.follow < 0)
    mp_fatal("*** error in '$optimize' : follow %d is not a mode number (1, 2, ...)\n", in.follow);
  if (in.steps < 0) mp_fatal("*** error in '$optimize' : steps %d is negative\n", in.steps);
  // Written as a negated comparison so that a NaN is refused as well.
  for (double w : in.weight)
    if (!(w > 0.0)) mp_fatal("*** error in '$optimize' : weight %g is not positive\n", w);
  if (in.trust[0] < 0.0 || in.trust[1] < 0.0)
    mp_fatal("*** error in '$optimize' : trust %g, %g: a radius is negative\n", in.trust[0],
             in.trust[1]);
  // Must run before the defaults below are filled in, since it judges the values as the input gave
  // them.
  check_ranges(in, task, nx);
  if (in.tolerance[1] < 0.0) in.tolerance[1] = 100.0 * in.tolerance[0];
  // With nothing given, a minimisation gets 0.2 as maximum, 0.0125 as minimum and 0.05 as current
  // radius; a saddle search gets 0.1, 0.00625 and 0.025.
  if (in.trust[0] == 0.0) in.trust[0] = in.saddle ? 0.1 : 0.2;
  if (in.trust[1] == 0.0) in.trust[1] = 0.0625 * in.trust[0];
  // Only a minimum given in the input can fail here, as the default is a sixteenth of the maximum.
  if (in.trust[1] > in.trust[0])
    mp_fatal("*** error in '$optimize' : trust=%g,%g: the minimum radius is above the maximum\n",
             in.trust[0], in.trust[1]);
  in.trust[2] = 0.25 * in.trust[0];

  const int nk = count_records(coordinates.data(), max_coordinates);
  int nfix = count_records(fix.data(), max_fix);
  for (int k = 0; k < nk; ++k) check_record("coordinates", k, coordinates.data() + 5 * k, atoms);
  // Cartesian steps take no constraints, so the `fix` records are dropped unchecked and a count of
  // zero is stored.
  if (in.cartesian) nfix = 0;
  for (int k = 0; k < nfix; ++k) check_record("fix", k, fix.data() + 5 * k, atoms);

  // Each list has room for one record more than its count. ic_evaluate receives no count, so the
  // list itself must show where it ends.
  std::vector<ic_record> given(nk + 1), fixed(nfix + 1);
  for (int k = 0; k < nk; ++k) given[k] = to_record(coordinates.data() + 5 * k);
  for (int k = 0; k < nfix; ++k) fixed[k] = to_record(fix.data() + 5 * k);
  given[nk] = fixed[nfix] = ic_record{}; // the terminators

  // Targets and second values of the constraints, in bohr and radian.
  if (!in.cartesian) check_values(fixed, value.data(), nfix, 2 * nx);
  // The targets fill the first half and the second values the other half, the layout that opt_scan
  // reads back.
  std::vector<double> rfix(2 * static_cast<std::size_t>(nfix));
  if (nfix > 0) {
    // Constraints take precedence over a saddle search, which is switched off when both are
    // requested.
    in.saddle = 0;
    std::vector<double> current(nfix);
    ic_evaluate(fixed.data(), mol->xyz, current.data(), nullptr, nullptr);
    for (int j = 0; j < nfix; ++j) {
      const int type = fixed[j].type;
      const double target = value[j], second = value[nfix + j];
      // A constraint without a target is held at its value in the present structure, already in
      // bohr or radian and therefore not converted. Without a second value the target is repeated,
      // so a scan keeps that coordinate fixed while others move.
      rfix[j] = target == not_given ? current[j] : to_internal_units(type, target);
      rfix[nfix + j] = second == not_given ? rfix[j] : to_internal_units(type, second);
    }
  }

  std::printf("\n Geometry optimization options:\n Coordinates: %s\n"
              " Tolerance on gradient       = %10.8lf\n"
              " Tolerance on displacement   = %10.8lf\n"
              " Trust radius                = %10.8lf (max), %10.8lf (min)\n"
              " Maximum number of steps     = %10d\n",
              in.cartesian ? "cartesian" : "internal", in.tolerance[0], in.tolerance[1],
              in.trust[0], in.trust[1], in.steps);
  std::printf(in.exact ? " Exact hessian used\n" : " Updated hessian used\n");
  if (in.saddle) std::printf(" Saddle point search: follow = %d\n", in.follow + 1);
  if (nk > 0) {
    std::vector<double> values(nk);
    ic_evaluate(given.data(), mol->xyz, values.data(), nullptr, nullptr);
    const ic_column column{"Value", values.data(), true};
    // The cast relies on ic_record being laid out as consecutive 32-bit integers; a new or wider
    // field would break this print.
    print_internal_coordinates(nk, reinterpret_cast<const std::int32_t*>(given.data()),
                               std::span<const ic_column>(&column, 1));
  }
  for (int j = 0; j < nfix; ++j) {
    const ic_record& r = fixed[j];
    std::printf(" constrained variable: type=%d i=%3d j=%3d k=%3d l=%3d, value=%12.6lf, %12.6lf\n",
                r.type, r.i + 1, r.j + 1, r.k + 1, r.l + 1, to_input_units(r.type, rfix[j]),
                to_input_units(r.type, rfix[nfix + j]));
  }
  std::fflush(stdout);
  if (in.radius[1] == 0.0) in.radius[1] = in.radius[0];

  dic_put(rec::opt_cartesian, in.cartesian);
  dic_put(rec::opt_exact, in.exact);
  dic_put(rec::opt_saddle, in.saddle);
  dic_put(rec::opt_gterm, in.gterm);
  dic_put_array(rec::opt_tolerance, std::span<const double>(in.tolerance));
  dic_put_array(rec::opt_trust, std::span<const double>(in.trust));
  dic_put_array(rec::opt_radius, std::span<const double>(in.radius));
  dic_put_array(rec::opt_wr, std::span<const double>(in.weight));
  dic_put(rec::opt_max_steps, in.steps);
  dic_put(rec::opt_follow, in.follow);
  dic_put(rec::opt_points, in.points);
  dic_put(rec::opt_back, in.back);
  dic_put(rec::opt_massw, in.massw);
  dic_put(rec::opt_maximize, in.maximize);
  dic_put_array(rec::opt_minimize, std::span<const std::int32_t>(in.minimize));
  dic_put(rec::opt_cubfit, in.cubfit);
  dic_put(rec::opt_noise, in.noise);
  dic_put(rec::opt_print, in.print);
  dic_put(rec::opt_nfix, nfix);
  // The constraints are stored without their terminator, so a reader has to take the length from
  // rec::opt_nfix.
  dic_put_array(rec::opt_kfix, std::span<const ic_record>(fixed.data(), nfix));
  dic_put_array(rec::opt_rfix, std::span<const double>(rfix));
  // Start state of the loop: step -1 asks the first step call for its set-up, and exits stays 0
  // until a step ends the run.
  dic_put(rec::opt_step, -1);
  dic_put(rec::opt_exits, 0);
  dic_put(rec::opt_newgrid, 1);
  dic_put(rec::opt_loggmin, 0);
  dic_put(rec::opt_nk, nk);
  // This list keeps its terminator, nk + 1 records in all. It is not written when the input gave
  // no coordinates, so rec::opt_nk has to be tested before it is read.
  if (nk > 0) dic_put_array(rec::opt_k, std::span<const ic_record>(given));

  // Histories; at least one entry, so that a run of 0 steps has room for
  // the records every step writes.
  const std::int64_t m = std::max(in.steps, 1);
  dic_alloc(rec::opt_kgrid, m);
  dic_alloc(rec::opt_e, m);
  // Structures and gradients have one row more than the energies. For 3 atoms and 50 steps that is
  // 51 * 9 = 459 numbers each.
  dic_alloc(rec::opt_x, (m + 1) * nx);
  dic_alloc(rec::opt_g, (m + 1) * nx);
  dic_alloc(rec::opt_gx, nx);
  dic_alloc(rec::opt_dx, nx);
  dic_alloc(rec::opt_tx, nx);
  // A full square of 3N by 3N, not packed storage: 81 numbers for 3 atoms.
  dic_alloc(rec::opt_vx, static_cast<std::int64_t>(nx) * nx);
}

} // namespace molvane
