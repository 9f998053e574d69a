/*
 * Turns the input into the records a calculation starts from. setup_read_control reads the general
 * keys, settles their defaults against each other and returns them; setup_save_control puts them
 * into the store. task_setup then reads, on node 0, the structure, the core potentials, the basis
 * sets and the option groups, where later steps use the results of earlier ones: the basis sets
 * need the molecule, and the SCF options need the function counts. The saving functions write
 * records and decide nothing about the values. setup_save_control has to run before task_setup,
 * which replaces some of its records.
 */
#include "control/setup.h"

#include "chem/print.h"
#include "chem/records.h"
#include "chem/theory.h"
#include "control/basis_input.h"
#include "control/ecp_input.h"
#include "control/grid_options.h"
#include "control/molecule_input.h"
#include "control/scf_options.h"
#include "engine/energy_block.h"
#include "engine/engine.h"
#include "geometry/optimizer/opt_options.h"
#include "geometry/vibrations/vib_anharmonic.h"
#include "geometry/vibrations/vib_thermo.h"
#include "properties/printers.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mp.h"
#include "scf/atoms_group.h"
#include "scf/guess_file.h"
#include "scf/guess_input.h"
#include "semiempirical/forcefield/mm_data.h"
#include "semiempirical/nddo/nddo_data.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace molvane {
namespace {

// Size of the weight array and also the largest number of states accepted, so a loop over the
// accepted states stays inside the array.
constexpr int max_states = 1024;
constexpr int max_wavelengths = 128;

// Values of the group "control" with their defaults.
struct control_input {
  char task[64] = "gradient";
  char theory[64] = "dft";
  // Chosen state and number of states. The -1 means that no number was given; it becomes 6 or 1
  // once the theory is known.
  int state[2] = {0, -1};
  double weight[max_states] = {};
  int four = 0;
  char nucleus[64] = "";
  char basis[128] = "";
  char derivative[64] = "";
  double field[3] = {0, 0, 0};
  double wavelength[max_wavelengths];
  char fit[2] = ""; // one letter
  char save[128] = "";
  char print[128] = "";

  // A negative entry marks the end of the list. Zero cannot do that, because wavelength 0 is a
  // valid request for a static field.
  control_input() { std::fill(std::begin(wavelength), std::end(wavelength), -1.0); }
};

// A text record of fixed size, NUL-padded.
template <std::int64_t N> void put_text(const record_key<char, N>& key, const std::string& text) {
  // At most N - 1 characters are copied into the zeroed buffer, so the last byte stays NUL. A
  // longer text is cut without a message: with N = 128, 127 characters remain.
  std::array<char, N> buffer{};
  std::memcpy(buffer.data(), text.data(), std::min<std::size_t>(N - 1, text.size()));
  dic_put_array(key, buffer);
}

} // namespace

control_settings setup_read_control(std::FILE* input) {
  control_settings out;
  control_input in;
  // The order of the keys decides abbreviations: "f" is four, "fi" field,
  // "s" state, "w" weight, "t" task.
  const grp_key keys[] = {
      {"task", grp_string, sizeof in.task, in.task},
      {"theory", grp_string, sizeof in.theory, in.theory},
      {"state", grp_int, 2, in.state},
      {"weight", grp_double, max_states, in.weight},
      {"four", grp_int, 1, &in.four},
      {"nucleus", grp_string, sizeof in.nucleus, in.nucleus},
      {"basis", grp_string, sizeof in.basis, in.basis},
      {"derivative", grp_string, sizeof in.derivative, in.derivative},
      {"field", grp_double, 3, in.field},
      {"wavelength", grp_double, max_wavelengths, in.wavelength},
      {"fit", grp_string, sizeof in.fit, in.fit},
      {"save", grp_string, sizeof in.save, in.save},
      {"print", grp_string, sizeof in.print, in.print},
  };
  grp_read(input, "control", keys);
  // The file names in `basis` and `save` are left out because their case matters. The comparisons
  // below expect upper case, so this has to come before them.
  for (char* text : {in.task, in.theory, in.nucleus, in.fit, in.derivative, in.print})
    grp_upper_case(text);
  const std::string theory = in.theory;
  if (const std::string why = print_option_refusal(in.print); !why.empty())
    mp_fatal("%s", why.c_str());
  // MOLDEN goes with VECTORS (canonical orbitals) and LOCALIZE (localised
  // ones); alone it adds only the normal modes of a frequency run.
  if (option_test_string(in.print, "MOLDEN") > 0 && option_test_string(in.print, "VECTORS") <= 0 &&
      option_test_string(in.print, "LOCALIZE") <= 0)
    std::printf("\n print=%s: the Molden orbitals (\"mos>\" lines) need VECTORS too "
                "(print=vectors+molden); MOLDEN alone writes only the normal modes of "
                "task=hessian (\"freq>\" lines)\n",
                in.print);

  // States and their weights.
  int& chosen = in.state[0];
  // `chosen` and `states` are references into in.state, so the values settled here are the ones
  // copied to out.state further down.
  int& states = in.state[1];
  if (theory == "CIS" || theory == "TDDFT") {
    // The excited-state theories count from 1, so 0 (also the default) becomes the first excited
    // state. The number of states is then raised to leave one above the chosen state: state=8
    // alone gives max(6, 9) = 9 states.
    if (chosen == 0) chosen = 1;
    if (states == -1) states = 6;
    states = std::max(states, chosen + 1);
  }
  if (states == -1) states = 1;
  // Must stand before the weights are summed, since the sum reads `states` entries of an array of
  // max_states.
  if (chosen < 0 || states < 1 || states > max_states || chosen >= max_states)
    mp_fatal("*** error in '$control' : state=%d,%d (at most %d states)\n", chosen, states,
             max_states);
  // Weights beyond the number of states are ignored. With two states, weight=1,3 becomes 0.25 and
  // 0.75. Without weights the sum is 0 and the followed state takes the full weight: state=2 of a
  // TDDFT run sets weight[1] to 1.
  double sum = 0;
  for (int i = 0; i < states; ++i) sum += in.weight[i];
  // The excited-state theories count their states from 1 and keep the weight of state k at
  // k - 1; the others weigh state k at k.
  const int followed = theory == "CIS" || theory == "TDDFT" ? chosen - 1 : chosen;
  if (sum != 0) {
    for (int i = 0; i < states; ++i) in.weight[i] /= sum;
  } else if (followed >= 0 && followed < states) {
    in.weight[followed] = 1;
  }

  const std::string nucleus = in.nucleus;
  // 1 selects point nuclei, 0 finite ones. Without the key, `four` decides: point nuclei when it
  // is 0, finite ones otherwise. If the key is given, any text other than FINITE means point
  // nuclei.
  const int point = nucleus.empty() ? (in.four == 0 ? 1 : 0) : (nucleus == "FINITE" ? 0 : 1);
  const int dual = theory_in_class(theory, "DUAL");

  // The result is the character code of the fit letter, or 0 for no fitting. An omitted key leaves
  // the choice to the theory, and fit=0 switches fitting off. The RI test comes last and so wins
  // over both: such a theory gets 'V' even with fit=0.
  int fit = 0;
  if (in.fit[0] == 0)
    fit = theory_in_class(theory, "FIT") ? 'V' : 0;
  else if (in.fit[0] != '0')
    fit = static_cast<unsigned char>(in.fit[0]);
  if (theory.starts_with("RI")) fit = 'V';
  // Derivatives: analytic where the theory has them, else finite differences.
  const std::string derivative = in.derivative;
  // 0 means analytic second derivatives; another value is the difference scheme. The default of 2
  // is the central one, and `displace` in the group `d2edr2` can replace it.
  int num_nd = 0;
  if (derivative == "ANALYTIC")
    num_nd = 0;
  else if (derivative == "NUMERIC")
    num_nd = 2;
  else if (!derivative.empty())
    mp_fatal(" %s?\n", in.derivative);
  else
    num_nd = engine_has_analytic_hessian(theory, in.four) ? 0 : 2;
  double num_dx = 0.001;
  // First and last displacement step to run; -1 as the last means up to the end.
  int num_kd[2] = {0, -1};
  if (num_nd != 0) {
    const grp_key d2_keys[] = {
        {"length", grp_double, 1, &num_dx},
        {"displace", grp_int, 1, &num_nd},
        {"steps", grp_int, 2, num_kd},
    };
    // Read for numerical derivatives only, so the group has no effect on an analytic run.
    grp_read(input, "d2edr2", d2_keys);
    // Steps below 1e-6 bohr drown in the rounding of the gradients; the
    // counts of steps are 2 x 3N at most. Every displace value is a scheme (1
    // forward differences, any other central), so it is not range-checked.
    grp_check_real("d2edr2", "length", 0, num_dx,
                   {1e-6, 1, grp_bound::closed, grp_bound::closed, "bohr"});
    grp_check_int("d2edr2", "steps", 1, num_kd[0], -1, INT_MAX / 2);
    // The last step may not precede the first: steps=5,3 is out of range, while steps=5,-1 runs
    // from step 5 to the end.
    if (num_kd[1] != -1)
      grp_check_int("d2edr2", "steps", 2, num_kd[1], std::max(num_kd[0], 0), INT_MAX / 2,
                    "(from the first step on; -1: to the last)");
  }

  // Wavelengths in nm become photon energies in hartree; 0 is a static field.
  double wave[max_wavelengths];
  int nwave = 0;
  // Takes entries up to the first negative one; the bound is tested first, so a full list does not
  // read past the array.
  while (nwave < max_wavelengths && in.wavelength[nwave] >= 0) {
    const double lambda = in.wavelength[nwave];
    // 1e7 / lambda is the wavenumber in 1/cm. For 500 nm that is 20000, and division by about
    // 219474.63 gives 0.0911267 hartree.
    const double energy = lambda > 0 ? 1e7 / (lambda * wavenumbers_per_hartree) : 0.0;
    // A tiny positive wavelength can overflow the quotient to infinity, which is refused here.
    if (!std::isfinite(energy))
      mp_fatal("*** error in '$control' : wavelength=%g nm has no finite photon energy\n", lambda);
    wave[nwave++] = energy;
  }
  if (nwave > 0) {
    std::printf("\n");
    // The wavelength is computed back from the energy, so static entries have to be skipped: they
    // would divide by zero.
    for (int i = 0; i < nwave; ++i)
      if (wave[i] != 0)
        std::printf(" wavelength=%10.5lf nm : energy=%10.8lf au\n",
                    1e7 / (wave[i] * wavenumbers_per_hartree), wave[i]);
  } else {
    // Without wavelengths one static entry is stored, so the list has at least one element and its
    // length can be passed on as a count.
    wave[nwave++] = 0;
  }
  out.wave.assign(wave, wave + nwave);

  out.task = in.task;
  out.theory = theory;
  out.print = in.print;
  out.state = {in.state[0], in.state[1]};
  // Cut to the number of states, so the length of the vector matches state[1].
  out.weight.assign(in.weight, in.weight + states);
  out.four = in.four;
  out.point = point;
  out.dual = dual;
  out.fit = fit;
  out.field = {in.field[0], in.field[1], in.field[2]};
  out.num_nd = num_nd;
  out.num_dx = num_dx;
  out.num_kd = {num_kd[0], num_kd[1]};
  out.polariz = {0, theory == "DFT" && in.four == 0 ? 1 : 0};

  // save: "file[:rest]".
  const std::string save = in.save;
  // Only the first colon splits: "a:b:c" gives scfsave "a" and nosave "b:c". Without a colon,
  // substr(0, npos) is the whole text and nosave is empty.
  const auto colon = save.find(':');
  out.scfsave = save.substr(0, colon);
  out.nosave = colon == std::string::npos ? "" : save.substr(colon + 1);
  // The orbitals are read from it and written over it: refused before any
  // work when it is anything but a regular file ("." prints them instead).
  if (out.scfsave != ".")
    if (const std::string kind = guess_save_file_problem(out.scfsave); !kind.empty())
      mp_fatal("*** error in '$control' : save=%s is %s (allowed: a regular file or a new name)\n",
               out.scfsave.c_str(), kind.c_str());

  out.basis_file = in.basis;
  // The directory of $basis leads a relative name; an absolute name stands.
  const char* dir = std::getenv("basis");
  // With $basis set to /lib, the name "x.bas" becomes "/lib/x.bas". The length is tested after
  // joining, because the directory counts towards the limit.
  if (dir && in.basis[0] != '/') out.basis_file = std::string(dir) + "/" + in.basis;
  if (out.basis_file.size() >= 128)
    mp_fatal("*** error in '$control' : basis file name longer than 127 characters: %s\n",
             out.basis_file.c_str());
  std::fflush(stdout);
  return out;
}

// Also starts the records neval, grid and magnetic at zero. The basis file name gets no record
// here; task_setup takes it from the settings.
void setup_save_control(const control_settings& c) {
  put_text(rec::task, c.task);
  put_text(rec::theory, c.theory);
  dic_put_array(rec::state, c.state);
  dic_put_array(rec::weight, c.weight);
  dic_put(rec::four, c.four);
  dic_put(rec::point, c.point);
  dic_put(rec::dual, c.dual);
  dic_put(rec::fit, c.fit);
  dic_put_array(rec::field, c.field);
  dic_put(rec::num_nd, c.num_nd);
  dic_put(rec::num_dx, c.num_dx);
  dic_put_array(rec::num_kd, c.num_kd);
  dic_put(rec::nwave, static_cast<std::int32_t>(c.wave.size()));
  dic_put_array(rec::wave, c.wave);
  dic_put_array(rec::polariz, c.polariz);
  put_text(rec::print, c.print);
  dic_put(rec::neval, 0);
  dic_put(rec::grid, 0);
  dic_put(rec::magnetic, 0);
  put_text(rec::scfsave, c.scfsave);
  put_text(rec::nosave, c.nosave);
}

void setup_save_molecule(const molecule& mol) {
  mol_save(rec::molecule.name, mol);
  // In these pairs the first entry belongs to the whole molecule and the second to its first
  // fragment.
  const std::int32_t natom[2] = {mol.atoms, mol.frag1_atoms};
  const std::int32_t na[2] = {mol.na, mol.frag_na[0]};
  const std::int32_t nb[2] = {mol.nb, mol.frag_nb[0]};
  const std::int32_t ncore[2] = {0, 0};
  dic_put_array(rec::natom, natom);
  dic_put_array(rec::na, na);
  dic_put_array(rec::nb, nb);
  dic_put_array(rec::ncore, ncore);
}

} // namespace molvane

namespace molvane {

void setup_save_core_potentials(const ecp_set& ecp, const molecule& mol) {
  if (!ecp.entries.empty()) {
    dic_put_array(rec::ecp, ecp.entries);
    mol_save(rec::molecule.name, mol);
  }
  // Written with or without core potentials, so the record exists after this call either way.
  dic_put_array(rec::necp, ecp.necp);
}

void setup_save_basis(const basis_record& basis, basis_kind kind) {
  // Ties the three keys of one basis set together, so that image, count and offsets cannot be
  // mixed between sets. The members refer to the keys in `rec` and copy nothing.
  struct keys {
    const record_key<rec::image, 0>& record;
    const record_key<std::int32_t>& count;
    const record_key<std::int32_t, 0>& offsets;
  };
  const keys k = kind == basis_kind::orbital  ? keys{rec::basis, rec::nbasis, rec::n_basis}
                 : kind == basis_kind::second ? keys{rec::basis1, rec::nbasis1, rec::n_basis1}
                                              : keys{rec::basis2, rec::nfit, rec::n_fit};
  basis_save(k.record.name, basis);
  dic_put(k.count, basis.nbasis);
  // One offset more than there are atoms: the extra entry closes the range of the last atom.
  dic_put_array(k.offsets, std::span<const std::int32_t>(basis.atom_first, basis.atoms + 1));
}

namespace {

// Matches substrings, not whole words: "PATH" is also found in "PATHX".
bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// What the set-up has read so far, on node 0.
struct setup_state {
  // Owns the data that scf_setup_inputs merely points to, so it has to outlive the call that reads
  // the SCF options. The counts stay 0 for sets that are not read.
  pool_ptr<molecule> mol;
  ecp_set ecp;
  std::int32_t nbasis = 0, nbasis1 = 0, nfit = 0;
  std::vector<std::int32_t> atoms_table;
};

// Node 0: the molecule or molecules, the core potentials and the basis sets.
void read_structure_and_basis(const control_settings& control, setup_state& state) {
  const std::string& task = control.task;
  const std::string& theory = control.theory;
  const std::string& file = control.basis_file;
  const bool point = control.point != 0;

  if (task == "PATH" || task == "PATHX" || task == "PATHR" || task == "SADDLE" ||
      task == "TRANSIT") {
    // A path task reads several molecules. Their number and positions go to the store, and the
    // first molecule serves for the rest of the set-up.
    path_molecules path = setup_read_path_molecules(stdin, point);
    dic_put(rec::path_nguess, path.count);
    dic_put_array(rec::path_xguess, path.positions);
    state.mol = std::move(path.first);
  } else {
    state.mol = mol_read_molecule(stdin, "", "molecule", 1, true, point);
    if (!state.mol) mp_fatal("\n molecule?\n");
  }
  molecule& mol = *state.mol;
  setup_save_molecule(mol);

  // These theories use no basis set, so the function leaves early with zero counts. The fit record
  // is put back to 0 over the letter that setup_save_control may have stored.
  if (theory == "SCRIPT" || theory == "MM" || theory == "NDDO") {
    dic_put(rec::nbasis, 0);
    dic_put_array(rec::necp, state.ecp.necp);
    if (theory == "MM") mm_read_data_file(file.c_str(), mm_record_name);
    if (theory == "NDDO") nddo_read_data_file(file.c_str(), "nddo_data");
    dic_put(rec::fit, 0);
    dic_put(rec::nfit, 0);
    return;
  }
  // Comes before the basis sets because it may lower the charges in `mol`, which is why the
  // molecule is then saved a second time.
  state.ecp = setup_read_ecp(file, mol);
  setup_save_core_potentials(state.ecp, mol);

  {
    // The block ends the life of this set before the next one is read; just its function count is
    // kept.
    const pool_ptr<basis_record> basis = basis_setup(file, "basis", mol, 0, control.four, 0);
    setup_save_basis(*basis, basis_kind::orbital);
    state.nbasis = basis->nbasis;
  }
  if (control.dual) {
    // Reads the same group "basis" as the orbital set, but with 1 as the fourth argument instead
    // of 0.
    const pool_ptr<basis_record> basis = basis_setup(file, "basis", mol, 1, control.four, 0);
    setup_save_basis(*basis, basis_kind::second);
    state.nbasis1 = basis->nbasis;
  } else {
    dic_put(rec::nbasis1, 0);
  }
  if (control.fit != 0) {
    const pool_ptr<basis_record> basis =
        basis_setup(file, "basis2", mol, 0, 0, control.fit == 'V' ? 1 : 0);
    setup_save_basis(*basis, basis_kind::fit);
    state.nfit = basis->nbasis;
  } else {
    dic_put(rec::nfit, 0);
  }
}

} // namespace

void task_setup(const control_settings& control) {
  // The other nodes leave here at once; the input and the records below are handled by node 0
  // alone.
  if (!mp_master()) return;
  setup_state state;
  read_structure_and_basis(control, state);
  const std::string& theory = control.theory;

  const molecule& mol = *state.mol;
  state.atoms_table = atom_read_atoms_group();
  dic_put_array(rec::atoms, state.atoms_table);
  if (theory == "NDDO") {
    setup_read_nddo_guess(mol.atoms);
  } else if (theory != "MM" && theory != "SCRIPT") {
    // Holds views of the theory, the molecule, the `Atoms` table and the core potentials, so none
    // of these may change or go away before setup_read_scf_options returns.
    scf_setup_inputs inputs;
    inputs.theory = theory;
    inputs.four = control.four;
    inputs.dual = control.dual;
    inputs.fit = control.fit;
    inputs.nbasis = state.nbasis;
    inputs.nbasis1 = state.nbasis1;
    inputs.nfit = state.nfit;
    inputs.mol = &mol;
    inputs.atoms_table = state.atoms_table;
    inputs.ecp = state.ecp.entries;
    inputs.necp[0] = state.ecp.necp[0];
    inputs.necp[1] = state.ecp.necp[1];
    // Has to precede the CI options and the guess, which take its iteration limit and its choice
    // of restricted orbitals.
    const scf_setup_result scf = setup_read_scf_options(inputs);
    setup_read_grid_options(mol, stdin, theory_in_class(theory, "GRID") != 0);
    setup_read_ci_options(scf.iterations[0]);
    guess_read_input(state.nbasis, scf.restrict);
  }
  setup_read_energy_group("energy", mol.atoms, static_cast<std::int32_t>(control.wave.size()));

  // The groups the tasks read after their evaluations, checked now.
  if (control.task == "HESSIAN") vib_thermo_check_options();
  if (control.task == "ANHARMONIC") vib_anharmonic_check_options(mol.atoms);

  if (option_test_string(control.print, "MMDATA") > 0) print_mm_dump();
  // As this is a substring test, "PATH" also covers PATHX and PATHR, and "IRC" already covers
  // IRC4. A new task whose name contains one of these words will read the optimizer options too.
  if (contains_any(control.task,
                   {"OPTIMIZE", "SCAN", "PATH", "SADDLE", "IRC", "EXTREMAL", "IRC4", "TRANSIT"}))
    opt_read_options();
}

} // namespace molvane
