/*
 * Turns the element sections of the group "ecp" into one potential per atom and adjusts the
 * molecule to match. Each section is checked while it is read and then copied to all atoms of its
 * element; after "$end" a second pass sets the nuclear charges and counts the removed core
 * orbitals, and a last pass prints each element once. Bad input stops the run with the text at
 * which reading failed.
 */
#include "control/ecp_input.h"

#include "chem/elements.h"
#include "chem/molecule.h"
#include "control/input_scanner.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mp.h"

#include <cstring>
#include <vector>

namespace molvane {
namespace {

// Reads "count" and then count terms "c n a".
// The powers n of r^(n-2) the core-potential integrals take: 1 and 2 in the
// local channel, 0 to 2 in the semi-local channels.
void read_terms(input_scanner& in, int z, const char* channel, std::int32_t& count, std::int32_t* n,
                double* c, double* a, int lowest_power) {
  // The count is checked against ecp_max_terms before the loop, because the loop writes that many
  // values into the caller's arrays.
  const auto terms = in.read_int();
  if (!terms)
    mp_fatal("\n ecp, element %d: number of %s terms? at '%s'\n", z, channel,
             in.peek_line().c_str());
  if (*terms < 0 || *terms > ecp_max_terms)
    mp_fatal("\n ecp, element %d: %d %s terms (at most %d)\n", z, *terms, channel, ecp_max_terms);
  count = *terms;
  for (int t = 0; t < count; ++t) {
    const auto ct = in.read_double();
    // Each value is read only if the one before it was, so testing the last one covers all three.
    const auto nt = ct ? in.read_int() : std::nullopt;
    const auto at = nt ? in.read_double() : std::nullopt;
    if (!at)
      mp_fatal("\n ecp, element %d: %s term %d 'c n a'? at '%s'\n", z, channel, t + 1,
               in.peek_line().c_str());
    if (!(*at > 0))
      mp_fatal("\n ecp, element %d: %s term %d: exponent %g?\n", z, channel, t + 1, *at);
    if (*nt < lowest_power || *nt > 2)
      mp_fatal("\n ecp, element %d: %s term %d: power %d? (%d to 2)\n", z, channel, t + 1, *nt,
               lowest_power);
    c[t] = *ct;
    n[t] = *nt;
    a[t] = *at;
  }
}

void print_term(int label, double c, int n, double a) {
  std::printf("   %d  %12.6lf  %d  %12.6lf\n", label, c, n, a);
}

} // namespace

ecp_set setup_read_ecp(std::string_view path, molecule& mol) {
  std::FILE* stream = open_input(path);
  if (!stream)
    mp_fatal("\n error opening file '%.*s'\n", static_cast<int>(path.size()), path.data());
  ecp_set set = setup_read_ecp(stream, mol);
  close_input(stream, path);
  return set;
}

// Without the group the set comes back empty and the charges in mol stay as they were.
ecp_set setup_read_ecp(std::FILE* stream, molecule& mol) {
  const int atoms = mol.atoms;
  ecp_set set;
  std::int32_t* necp = set.necp;
  std::rewind(stream);
  if (grp_find(stream, "ecp", true) != 0) return set;
  input_scanner in = input_scanner::from_stream(stream);
  std::vector<ecp_entry>& entries = set.entries;
  entries.resize(atoms);
  // An all-zero entry stands for "no potential": an atom whose element is not listed keeps its
  // full charge and adds nothing to necp.
  std::memset(static_cast<void*>(entries.data()), 0, entries.size() * sizeof(ecp_entry));
  // Element sections until "$end"; a later section of an element replaces
  // an earlier one.
  for (;;) {
    if (in.at_group_end(true)) break;
    if (in.at_end()) mp_fatal("*** error in '$ecp' : '$end' not found\n");
    const auto z = in.read_int();
    const auto ncore = z ? in.read_int() : std::nullopt;
    const auto lmax = ncore ? in.read_int() : std::nullopt;
    if (!lmax) mp_fatal("\n ecp: 'Z Ncore Lmax' expected at '%s'\n", in.peek_line().c_str());
    if (*z < 1 || *z > max_atomic_number) mp_fatal("\n ecp: atomic number %d?\n", *z);
    // Ncore must be even because the core is counted in doubly occupied orbitals below, and less
    // than Z so that some nuclear charge remains.
    if (*ncore < 0 || *ncore >= *z || *ncore % 2 != 0)
      mp_fatal("\n ecp, element %d: Ncore = %d? (an even number below Z)\n", *z, *ncore);
    if (*lmax < 0 || *lmax > ecp_max_channels)
      mp_fatal("\n ecp, element %d: Lmax = %d? (at most %d channels)\n", *z, *lmax,
               ecp_max_channels);
    // Starts from zero for each section, so no terms of the previous element are carried over.
    ecp_entry e{};
    e.ncore = *ncore;
    e.lmax = *lmax;
    read_terms(in, *z, "local", e.nlocal, e.local_n, e.local_c, e.local_a, 1);
    for (int l = 0; l < e.lmax; ++l) {
      char channel[16];
      std::snprintf(channel, sizeof channel, "l=%d", l);
      read_terms(in, *z, channel, e.nterms[l], e.n[l], e.c[l], e.a[l], 0);
    }
    // A section for an element that the molecule lacks is still read and checked, but reaches no
    // atom.
    for (int i = 0; i < atoms; ++i)
      if (mol.z[i] == *z) entries[i] = e;
  }

  for (int i = 0; i < atoms; ++i) {
    // Set from z, not lowered from the old charge. For example, Z = 47 with Ncore = 28 gives a
    // charge of 19 and adds 14 orbitals to necp[0]. The first frag1_atoms atoms are counted in
    // necp[1] as well.
    mol.charge[i] = mol.z[i] - entries[i].ncore;
    necp[0] += entries[i].ncore / 2;
    if (i < mol.frag1_atoms) necp[1] += entries[i].ncore / 2;
  }
  if (necp[0] != 0) {
    std::printf("\n ECP:\n\n");
    for (int i = 0; i < atoms; ++i) {
      bool first = true;
      // True only for the first atom of its element, so each potential is printed once.
      for (int j = 0; j < i; ++j) first = first && mol.z[j] != mol.z[i];
      if (!first) continue;
      const ecp_entry& e = entries[i];
      if (e.ncore == 0 && e.lmax == 0 && e.nlocal == 0) {
        std::printf("  atomic number %2d: no ECP\n\n", mol.z[i]);
        continue;
      }
      std::printf(
          "  atomic number %2d: Ncore = %2d, Lmax = %d\n\n   L        c       n        a     \n",
          mol.z[i], e.ncore, e.lmax);
      // The local terms are labelled Lmax, one above the last semi-local channel, whose labels run
      // from 0 to Lmax - 1.
      for (int t = 0; t < e.nlocal; ++t)
        print_term(e.lmax, e.local_c[t], e.local_n[t], e.local_a[t]);
      for (int l = 0; l < e.lmax; ++l)
        for (int t = 0; t < e.nterms[l]; ++t) print_term(l, e.c[l][t], e.n[l][t], e.a[l][t]);
      std::printf("\n");
    }
  } else {
    entries.clear();
  }
  return set;
}

} // namespace molvane
