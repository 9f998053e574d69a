#include "control/setup.h"

#include "chem/theory.h"
#include "control/basis_input.h"
#include "control/ecp_input.h"
#include "control/grid_options.h"
#include "control/molecule_input.h"
#include "control/scf_options.h"
#include "engine/energy_block.h"
#include "geometry/unbuilt.h"
#include "properties/printers.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mp.h"
#include "scf/atoms_group.h"
#include "scf/guess_input.h"
#include "semiempirical/unbuilt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace molvane {
namespace {

constexpr int max_states = 1024;
constexpr int max_wavelengths = 128;
constexpr double hartree_in_wavenumbers = 219474.6;

// Values of the group "control" with their defaults.
struct control_input {
  char task[64] = "gradient";
  char theory[64] = "dft";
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

  control_input() { std::fill(std::begin(wavelength), std::end(wavelength), -1.0); }
};

void write_text(std::string_view name, const char* text, std::size_t size) {
  std::string buffer(size, '\0');
  std::memcpy(buffer.data(), text, std::min(size, std::strlen(text)));
  dic_write(name, 0, buffer.data(), static_cast<std::int64_t>(size));
}

} // namespace

void setup_read_control() {
  if (!mp_master()) return;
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
  grp_read(stdin, "control", keys);
  for (char* text : {in.task, in.theory, in.nucleus, in.fit, in.derivative, in.print})
    grp_upper_case(text);
  const std::string theory = in.theory;

  // States and their weights.
  int& chosen = in.state[0];
  int& states = in.state[1];
  if (theory == "CIS" || theory == "TDDFT") {
    if (chosen == 0) chosen = 1;
    if (states == -1) states = 6;
    states = std::max(states, chosen + 1);
  }
  if (states == -1) states = 1;
  if (chosen < 0 || states < 1 || states > max_states || chosen >= max_states)
    mp_fatal("*** error in '$control' : state=%d,%d (at most %d states)\n", chosen, states,
             max_states);
  double sum = 0;
  for (int i = 0; i < states; ++i) sum += in.weight[i];
  if (sum != 0) {
    for (int i = 0; i < states; ++i) in.weight[i] /= sum;
  } else if (chosen < states) {
    in.weight[chosen] = 1;
  }

  const std::string nucleus = in.nucleus;
  const int point = nucleus.empty() ? (in.four == 0 ? 1 : 0) : (nucleus == "FINITE" ? 0 : 1);
  const int dual = theory_in_class(theory, "DUAL");

  int fit = 0;
  if (in.fit[0] == 0)
    fit = theory_in_class(theory, "FIT") ? 'V' : 0;
  else if (in.fit[0] != '0')
    fit = static_cast<unsigned char>(in.fit[0]);
  if (theory.starts_with("RI")) fit = 'V';
  dic_put("fit", fit);

  // Derivatives: analytic where the theory has them, else finite differences.
  const std::string derivative = in.derivative;
  int num_nd = 0;
  if (derivative == "ANALYTIC")
    num_nd = 0;
  else if (derivative == "NUMERIC")
    num_nd = 2;
  else if (!derivative.empty())
    mp_fatal(" %s?\n", in.derivative);
  else
    num_nd = ((theory == "DFT" && (in.four == 0 || in.four == 1)) || theory == "SCRIPT") ? 0 : 2;
  double num_dx = 0.001;
  int num_kd[2] = {0, -1};
  if (num_nd != 0) {
    const grp_key d2_keys[] = {
        {"length", grp_double, 1, &num_dx},
        {"displace", grp_int, 1, &num_nd},
        {"steps", grp_int, 2, num_kd},
    };
    grp_read(stdin, "d2edr2", d2_keys);
  }

  write_text("task", in.task, 64);
  write_text("theory", in.theory, 64);
  dic_put_array("state", in.state, 2);
  dic_put_array("weight", in.weight, states);
  dic_put("four", in.four);
  dic_put("point", point);
  dic_put("dual", dual);
  dic_put_array("field", in.field, 3);
  dic_put("num_nd", num_nd);
  dic_put("num_dx", num_dx);
  dic_put_array("num_kd", num_kd, 2);

  // Wavelengths in nm become photon energies in hartree; 0 is a static field.
  double wave[max_wavelengths];
  int nwave = 0;
  while (nwave < max_wavelengths && in.wavelength[nwave] >= 0) {
    const double lambda = in.wavelength[nwave];
    wave[nwave++] = lambda > 0 ? 1e7 / (lambda * hartree_in_wavenumbers) : 0.0;
  }
  if (nwave > 0) {
    std::printf("\n");
    for (int i = 0; i < nwave; ++i)
      if (wave[i] != 0)
        std::printf(" wavelength=%10.5lf nm : energy=%10.8lf au\n",
                    1e7 / (wave[i] * hartree_in_wavenumbers), wave[i]);
  } else {
    wave[nwave++] = 0;
  }
  dic_put("nwave", nwave);
  dic_put_array("wave", wave, nwave);

  const int polariz[2] = {0, theory == "DFT" && in.four == 0 ? 1 : 0};
  dic_put_array("polariz", polariz, 2);
  write_text("PRINT", in.print, 128);
  dic_put("NEval", 0);
  dic_put("grid", 0);
  dic_put("magnetic", 0);

  // save: "file[:rest]".
  const std::string save = in.save;
  const auto colon = save.find(':');
  write_text("scfsave", save.substr(0, colon).c_str(), 128);
  write_text("nosave", colon == std::string::npos ? "" : save.substr(colon + 1).c_str(), 128);

  std::string bfname = in.basis;
  if (const char* dir = std::getenv("basis")) bfname = std::string(dir) + "/" + in.basis;
  if (bfname.size() >= 128)
    mp_fatal("*** error in '$control' : basis file name longer than 127 characters: %s\n",
             bfname.c_str());
  write_text("bfname", bfname.c_str(), 128);
  std::fflush(stdout);
}

} // namespace molvane

namespace molvane {
namespace {

std::string read_record_text(std::string_view record, int size) {
  std::string text(static_cast<std::size_t>(size), '\0');
  dic_read(record, 0, text.data(), size);
  return text.c_str();
}

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// Node 0: the molecule or molecules, the core potentials and the basis sets.
void read_structure_and_basis(const std::string& task, const std::string& theory) {
  const std::string bfname = read_record_text("bfname", 128);
  const int four = dic_get<int>("four");
  const int dual = dic_get<int>("dual");
  int fit = dic_get<int>("fit");

  if (task == "PATH" || task == "PATHR" || task == "SADDLE" || task == "TRANSIT") {
    setup_read_path_molecules();
  } else if (mol_read_molecule("Molecule", "", "molecule", 1, true) != 0) {
    mp_fatal("\n molecule?\n");
  }

  if (theory == "SCRIPT" || theory == "MM" || theory == "NDDO") {
    dic_put("Nbasis", 0);
    const int no_ecp[2] = {0, 0};
    dic_put_array("Necp", no_ecp, 2);
    if (theory == "MM") mm_read_data_file(bfname.c_str(), "mmdata");
    if (theory == "NDDO") nddo_read_data_file(bfname.c_str(), "nddo_data");
    dic_put("fit", 0);
    dic_put("Nfit", 0);
    return;
  }
  setup_read_ecp(bfname);
  basis_setup(bfname, "basis", "Basis", "Nbasis", "n_basis", 0, four, 0);
  if (dual)
    basis_setup(bfname, "basis", "Basis1", "Nbasis1", "n_basis1", 1, four, 0);
  else
    dic_put("Nbasis1", 0);
  dic_put("fit", fit);
  if (fit != 0)
    basis_setup(bfname, "basis2", "Basis2", "Nfit", "n_fit", 0, 0, fit == 'V' ? 1 : 0);
  else
    dic_put("Nfit", 0);
}

} // namespace

void task_setup() {
  std::string task, theory;
  char theory_text[65] = {};
  if (mp_master()) {
    task = read_record_text("task", 64);
    dic_read("theory", 0, theory_text, 64);
    read_structure_and_basis(task, theory_text);
  }
  mp(theory_text, 64, mp_byte, 0, 'b');
  theory = theory_text;

  atom_read_atoms_group("Atoms");
  if (theory == "NDDO") {
    setup_read_nddo_guess();
  } else if (theory != "MM" && theory != "SCRIPT") {
    setup_read_scf_options();
    setup_read_grid_options();
    setup_read_ci_options();
    guess_read_input();
  }
  setup_read_energy_group("energy");

  if (mp_master()) {
    if (option_test("PRINT", "MMDATA", false) > 0) print_mm_dump();
    if (contains_any(task,
                     {"OPTIMIZE", "SCAN", "PATH", "SADDLE", "IRC", "EXTREMAL", "IRC4", "TRANSIT"}))
      opt_read_options();
  }
}

} // namespace molvane
