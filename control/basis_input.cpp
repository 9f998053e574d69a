/*
 * Turns the basis-set text of an input group into one contiguous record with the shells of the
 * whole molecule. Atoms are first reduced to distinct pairs of element and set name; the group
 * reader collects the shells of each pair, and basis_make_atom_block packs them into a block.
 * After normalisation and, for an ordinary basis, a test for linear dependence, the blocks are
 * copied atom by atom into the final record. basis_setup runs these steps, and their order matters
 * because assembly copies the blocks as they stand. Input errors end in mp_fatal.
 */
#include "control/basis_input.h"

#include "chem/elements.h"
#include "chem/gauss.h"
#include "chem/molecule.h"
#include "control/input_scanner.h"
#include "integrals/one_electron/sto_tables.h"
#include "linalg/jacobi.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace molvane {
namespace {

constexpr int max_set_list = 255;

std::string lower(std::string s) {
  // The cast keeps tolower defined for characters with a negative char value.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// 1/sqrt of the squared norm of r^l exp(-a r^2).
double primitive_norm(int l, double a) {
  // The volume element adds r^2 to the squared function, so the power is 2l + 2 and the exponent
  // doubles: for l = 2 and a = 0.5 the integrand is r^6 exp(-r^2).
  return 1.0 / std::sqrt(gauss_radial_integral(2 * l + 2, 2 * a));
}

// Reader of one basis group body.
class basis_group_reader {
public:
  // The scanner, the pair arrays and shells are held by reference or span and must outlive the
  // reader. shells needs one empty entry per pair before read() is called.
  basis_group_reader(input_scanner& in, std::string_view group, int four,
                     std::span<const std::int32_t> pair_z, std::span<const set_name> pair_name,
                     int dual, std::vector<std::vector<shell_record>>& shells)
      : in_(in), group_(group), four_(four), pair_z_(pair_z), pair_name_(pair_name), dual_(dual),
        shells_(shells) {}

  int read() {
    // The header words may come in either order, and the first thing that is neither ends the
    // header. general_ and sto_ are independent flags, so two type= words can set both.
    for (;;) {
      if (in_.read_keyword("type")) {
        const std::string type = lower(in_.read_char('=') ? in_.read_word() : std::string());
        if (type == "general")
          general_ = true;
        else if (type == "sto")
          sto_ = true;
        else
          mp_fatal("\n basis group '%s': type '%s'? (general or sto)\n", group_.c_str(),
                   type.c_str());
      } else if (in_.read_keyword("default")) {
        default_ = in_.read_char('=') ? in_.read_word() : std::string();
        check_list(default_, "default");
      } else {
        break;
      }
    }
    // The Slater branch of read_shell fills coef[0] alone, while other values of four need two or
    // four sets.
    if (sto_ && four_ != 0)
      mp_fatal("\n basis group '%s': Slater-type shells need four = 0\n", group_.c_str());
    list_ = default_;
    for (;;) {
      if (in_.at_group_end(true)) break;
      if (in_.at_end()) mp_fatal("*** error in '$%s' : '$end' not found\n", group_.c_str());
      if (in_.read_keyword("set")) {
        // The list stays in force for the element sections that follow, until the next set=.
        list_ = in_.read_char('=') ? in_.read_word() : std::string();
        check_list(list_, "set");
        continue;
      }
      read_element();
    }
    return general_ ? 1 : 0;
  }

private:
  input_scanner& in_;
  std::string group_;
  int four_;
  std::span<const std::int32_t> pair_z_;
  std::span<const set_name> pair_name_;
  int dual_;
  std::vector<std::vector<shell_record>>& shells_;
  bool general_ = false, sto_ = false;
  std::string default_, list_;

  void check_list(const std::string& list, const char* what) {
    // A leading $ means the name was left out and the word read is already a group mark such as
    // $end.
    if (list.empty() || list.starts_with("$"))
      mp_fatal("\n basis group '%s': %s name?\n", group_.c_str(), what);
    if (list.size() > max_set_list)
      mp_fatal("\n basis group '%s': %s list longer than %d characters\n", group_.c_str(), what,
               max_set_list);
    std::size_t start = 0;
    for (;;) {
      const std::size_t bar = list.find('|', start);
      const std::size_t length = (bar == std::string::npos ? list.size() : bar) - start;
      // Atom set names sit in 32-byte arrays with a closing NUL, so a longer item could not match
      // one.
      if (length > 31)
        mp_fatal("\n basis group '%s': set name '%s' longer than 31 characters\n", group_.c_str(),
                 list.substr(start, length).c_str());
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }

  void read_element() {
    const auto z = in_.read_int();
    // The count is read only when the atomic number was there. mp_fatal must not return, since
    // both values are dereferenced after the check.
    const auto count = z ? in_.read_int() : std::nullopt;
    if (!z || !count)
      mp_fatal("\n %d?\n element section expected in basis group '%s' at '%s'\n", z ? *z : -1,
               group_.c_str(), in_.peek_line().c_str());
    if (*z < 0 || *z > max_atomic_number) mp_fatal("\n %d?\n atomic number out of range\n", *z);
    // A count of 0 passes, but its pairs stay empty and basis_read_group reports them unless
    // another section fills them.
    if (*count < 0 || *count > basis_max_shells)
      mp_fatal("\n %d?\n element %d: %d shells (at most %d)\n", *z, *z, *count, basis_max_shells);
    // Every pair of this element whose set name the current list names.
    std::vector<int> targets;
    for (std::size_t p = 0; p < pair_z_.size(); ++p) {
      if (pair_z_[p] != *z) continue;
      // An atom without a set name is matched under the default name, and with dual 0, so a
      // default containing & uses its first part.
      const bool unnamed = pair_name_[p][0] == '\0';
      const std::string_view name = unnamed ? std::string_view(default_) : pair_name_[p].data();
      if (!basis_set_name_match(list_, name, unnamed ? 0 : dual_)) continue;
      // A filled entry means an earlier section already served this pair; a second match stops the
      // run instead of replacing or extending the shells.
      if (!shells_[p].empty()) mp_fatal("'%s'?\n", list_.c_str());
      targets.push_back(static_cast<int>(p));
    }
    std::vector<shell_record> section;
    section.reserve(*count);
    // Parsed even when no pair wants the section, because the scanner has to move past it to reach
    // the next one.
    for (int k = 0; k < *count; ++k) section.push_back(read_shell(*z, k + 1));
    // One section can serve several pairs: under set=A|B, atoms of this element named A and B both
    // get a copy.
    for (int p : targets) shells_[p] = section;
  }

  shell_record read_shell(int z, int number) {
    shell_record shell{};
    auto fail = [&](const char* what) {
      mp_fatal("\n element %d, shell %d: %s at '%s'\n", z, number, what, in_.peek_line().c_str());
    };
    if (sto_) {
      // Each initialiser finishes before the next begins, so the values are taken in the order L,
      // n, Gaussians, zeta.
      const auto l = in_.read_int(), n = in_.read_int(), ng = in_.read_int();
      const auto zeta = in_.read_double();
      if (!l || !n || !ng || !zeta) fail("Slater shell 'L n Gaussians zeta' expected");
      if (*n < 1 || *n > sto_max_n || *l < 0 || *l >= *n || *l > basis_max_l || *ng < 2 || *ng > 4)
        fail("Slater shell outside n 1..7, l 0..n-1, 2..4 Gaussians");
      // Written as a negation so that a NaN is refused too.
      if (!(*zeta > 0)) fail("Slater exponent must be positive");
      shell.l = *l;
      shell.n = *ng;
      basis_sto_expand(shell.exponent, shell.coef[0], *zeta, *n, *l, *ng);
      return shell;
    }
    const auto l = in_.read_int(), n = in_.read_int();
    if (!l || !n) fail("shell 'L primitives' expected");
    if (*l < 0 || *l > basis_max_l) fail("angular momentum outside 0..8");
    if (*n < 1 || *n > basis_max_primitives) fail("number of primitives outside 1..64");
    double scale = 1.0;
    if (in_.read_keyword("s")) {
      const auto s = in_.read_char('=') ? in_.read_double() : std::nullopt;
      if (!s || !(*s > 0)) fail("scale s?");
      scale = *s;
    }
    shell.l = *l;
    shell.n = *n;
    // Numbers to read after each exponent: one for four = 0, two for four = 1, and four above
    // that, except that an s shell has a single j and gives two.
    const int values = four_ == 0 ? 1 : (four_ == 1 || *l == 0) ? 2 : 4;
    bool nonzero = false;
    for (int i = 0; i < *n; ++i) {
      const auto a = in_.read_double();
      if (!a) fail("primitive expected");
      double c[4] = {};
      for (int v = 0; v < values; ++v) {
        const auto value = in_.read_double();
        if (!value) fail("coefficient expected");
        c[v] = *value;
      }
      // The scale enters squared: s = 1.2 turns an exponent of 0.5 into 0.72. The norm must be
      // taken from this scaled value.
      const double alpha = *a * scale * scale;
      if (!(alpha > 0)) fail("exponents must be positive");
      const double norm = primitive_norm(*l, alpha);
      shell.exponent[i] = alpha;
      // Input coefficients refer to normalised primitives, so the norm is folded in here and later
      // code works with bare Gaussians.
      shell.coef[0][i] = norm * c[0];
      // dependent_shells counts on this division by the speed of light: its small-component term
      // has no such factor of its own.
      if (four_ >= 1) shell.coef[1][i] = norm * c[1] / rel_light_speed();
      if (four_ >= 2) {
        // An s shell repeats coef[0] and coef[1] here, so code that reads j = l + 1/2 from coef[2]
        // and coef[3] finds values for l = 0 as well.
        shell.coef[2][i] = *l == 0 ? shell.coef[0][i] : norm * c[2];
        shell.coef[3][i] = *l == 0 ? shell.coef[1][i] : norm * c[3] / rel_light_speed();
      }
      // Only the first coefficient counts, in line with the use lists of the atom block, which are
      // built from coef[0].
      nonzero = nonzero || c[0] != 0.0;
    }
    if (!nonzero) fail("all coefficients are zero");
    return shell;
  }
};

} // namespace

int basis_set_name_match(std::string_view list, std::string_view name, int dual) {
  const std::size_t amp = name.find('&');
  // For a set name A&B, dual 1 selects B and other values select A; a name without & is used
  // whole.
  if (amp != std::string_view::npos) name = dual == 1 ? name.substr(amp + 1) : name.substr(0, amp);
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = list.find('|', start);
    const std::string_view item =
        list.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    // Items are compared whole and with case, so A does not match AB. An empty list still holds
    // one empty item, which an empty name matches; this is how a group without default= serves
    // unnamed atoms.
    if (item == name) return 1;
    if (bar == std::string_view::npos) return 0;
    start = bar + 1;
  }
}

// Pairs are numbered by first appearance: unnamed atoms O, H, H give the pairs O and H, with
// pair_of_atom 0, 1, 1. Parsing and normalisation then run once per pair, however many atoms share
// it.
int basis_distinct_sets(int atoms, const std::int32_t* z, const char (*names)[32],
                        std::vector<std::int32_t>& pair_z, std::vector<set_name>& pair_name,
                        std::int32_t* pair_of_atom) {
  pair_z.clear();
  pair_name.clear();
  for (int j = 0; j < atoms; ++j) {
    // The whole array is compared below, bytes after the NUL included, so equal names must also be
    // padded alike to share a pair.
    set_name name{};
    std::memcpy(name.data(), names[j], name.size());
    std::size_t p = 0;
    while (p < pair_z.size() && !(pair_z[p] == z[j] && pair_name[p] == name)) ++p;
    if (p == pair_z.size()) {
      pair_z.push_back(z[j]);
      pair_name.push_back(name);
    }
    pair_of_atom[j] = static_cast<std::int32_t>(p);
  }
  return static_cast<int>(pair_z.size());
}

int basis_read_group(std::vector<std::vector<shell_record>>& shells, int four,
                     std::span<const std::int32_t> pair_z, std::span<const set_name> pair_name,
                     std::FILE* stream, std::string_view group, int dual) {
  // Earlier content has to go, since read_element takes a filled entry for a duplicate section.
  shells.assign(pair_z.size(), {});
  std::rewind(stream);
  if (grp_find(stream, group, true) != 0)
    mp_fatal("\n no group '$%.*s' in the basis-set input\n", static_cast<int>(group.size()),
             group.data());
  input_scanner in = input_scanner::from_stream(stream);
  const int general = basis_group_reader(in, group, four, pair_z, pair_name, dual, shells).read();
  // Every element needs functions: an atom without them would keep its
  // electrons in too few orbitals.
  std::string missing;
  for (std::size_t p = 0; p < pair_z.size(); ++p)
    if (shells[p].empty()) {
      std::printf("no data for %3d,'%s'\n", pair_z[p], pair_name[p].data());
      // The gaps are gathered first, so one run names all the missing elements.
      missing += " " + std::to_string(pair_z[p]);
      if (pair_name[p][0]) missing += std::string(" (set '") + pair_name[p].data() + "')";
    }
  if (!missing.empty())
    mp_fatal("\n no functions in '$%.*s' for the element(s)%s\n", static_cast<int>(group.size()),
             group.data(), missing.c_str());
  return general;
}

std::vector<double> basis_make_atom_block(std::span<const shell_record> shells, int four) {
  // Distinct exponents (exact comparison), ascending.
  std::vector<double> exponents;
  int lmax = 0, nf = 0;
  for (const shell_record& s : shells) {
    for (int i = 0; i < s.n; ++i)
      if (std::find(exponents.begin(), exponents.end(), s.exponent[i]) == exponents.end())
        exponents.push_back(s.exponent[i]);
    lmax = std::max(lmax, s.l);
    nf += 2 * s.l + 1;
  }
  std::sort(exponents.begin(), exponents.end());
  const int na = static_cast<int>(exponents.size()), nc = static_cast<int>(shells.size());
  const std::int64_t bytes = basis_atom_block_size(four, lmax, na, nc, nf);
  if (bytes > std::numeric_limits<std::int32_t>::max())
    mp_fatal("\n basis: the %d shells (%d functions) of one atom need %lld bytes, more than a "
             "basis block holds (2^31 - 1)\n",
             nc, nf, static_cast<long long>(bytes));
  // The zeros matter: coefficients and shells_per_l are accumulated below. The byte size must be a
  // multiple of 8, as the division drops a remainder.
  std::vector<double> buffer(static_cast<std::size_t>(bytes) / 8, 0.0);
  basis_atom_block& b = atom_block_of(buffer);
  b.bytes = static_cast<std::int32_t>(bytes);
  b.four = four;
  b.lmax = lmax;
  b.na = na;
  b.nc = nc;
  b.nf = nf;
  // Keep this order: sizes first, then the relocate call, then the arrays, which are reached
  // through pointers into the buffer.
  basis_atom_block_relocate(b);
  std::copy(exponents.begin(), exponents.end(), b.exponent);

  // Shells by L, in file order within one L.
  int k = 0, first = 0;
  for (int l = 0; l <= lmax; ++l)
    for (const shell_record& s : shells) {
      if (s.l != l) continue;
      b.shell_l[k] = l;
      b.shell_first[k] = first;
      first += 2 * l + 1;
      ++b.shells_per_l[l];
      for (int i = 0; i < s.n; ++i) {
        // The search hits exactly, since this value was put into the sorted list above.
        const auto row =
            std::lower_bound(exponents.begin(), exponents.end(), s.exponent[i]) - exponents.begin();
        // Adding instead of assigning sums the coefficients of an exponent given twice in one
        // shell.
        for (int set = 0; set < 4; ++set) b.coef[set][row * nc + k] += s.coef[set][i];
      }
      ++k;
    }
  b.shell_first[nc] = nf;
  b.shells_cum[0] = 0;
  for (int l = 0; l <= lmax; ++l) b.shells_cum[l + 1] = b.shells_cum[l] + b.shells_per_l[l];

  b.uses = 0;
  for (int i = 0; i < na; ++i) {
    int lo = -1, hi = 0, used = 0;
    bool mixed = false;
    for (int s = 0; s < nc; ++s) {
      // An exact zero in coef[0] means that the shell does not use this exponent.
      if (b.coef[0][i * nc + s] == 0.0) continue;
      if (lo >= 0 && b.shell_l[s] != lo) mixed = true;
      if (lo < 0) lo = b.shell_l[s];
      hi = std::max(hi, b.shell_l[s]);
      b.use_list[i * nc + used++] = s;
    }
    b.max_l[i] = hi;
    // An exponent used by d shells alone gets min_l = max_l = 2. One shared by p and d gets 0 and
    // 2, and one that no shell uses gets 0 and 0.
    b.min_l[i] = mixed || lo < 0 ? 0 : lo;
    b.use_count[i] = used;
    b.uses += used;
  }
  return buffer;
}

// Rebuilds separate shell records from an atom's block. out needs room for b.nc entries, and the
// returned count lets the caller step on to the next atom's records.
int basis_fill_shell_records(shell_record* out, const basis_atom_block& b, int atom,
                             int first_function) {
  for (int k = 0; k < b.nc; ++k) {
    shell_record& s = out[k];
    s = shell_record{};
    s.l = b.shell_l[k];
    s.atom = atom;
    s.first = first_function + b.shell_first[k];
    // The shell's primitives are the exponents whose use list names it.
    int n = 0;
    for (int i = 0; i < b.na; ++i) {
      const std::int32_t* uses = b.use_list + i * b.nc;
      if (std::find(uses, uses + b.use_count[i], k) == uses + b.use_count[i]) continue;
      // Tested before the write, because the record arrays are fixed in size while the block's
      // exponent list joins those of several shells and may be longer.
      if (n == basis_max_primitives)
        mp_fatal("\n basis: shell %d of atom %d has more than %d primitives\n", k + 1, atom + 1,
                 basis_max_primitives);
      // Primitives come out by ascending exponent, not in file order, with repeats already merged.
      s.exponent[n] = b.exponent[i];
      s.coef[0][n] = b.coef[0][i * b.nc + k];
      // coef[2] and coef[3] are not carried over; they stay in the atom's block.
      s.coef[1][n] = b.coef[1][i * b.nc + k];
      ++n;
    }
    s.n = n;
  }
  return b.nc;
}

// Atoms of the same pair each get their own copy of its block. The result is a single allocation
// that the caller owns, and pair_blocks is no longer needed afterwards.
basis_record* basis_assemble_record(int atoms, const std::int32_t* pair_of_atom,
                                    std::span<std::vector<double>> pair_blocks,
                                    const molecule& mol) {
  std::int64_t block_bytes = 0;
  int shells = 0, functions = 0, lmax = 0, widest = 0;
  for (int i = 0; i < atoms; ++i) {
    const basis_atom_block& b = atom_block_of(pair_blocks[pair_of_atom[i]]);
    block_bytes += b.bytes;
    shells += b.nc;
    functions += b.nf;
    lmax = std::max(lmax, b.lmax);
    widest = std::max(widest, b.nf);
  }
  // Summed in 64 bits, so the limit can be tested before the size goes into a 32-bit field.
  const std::int64_t bytes = basis_record_size(atoms, shells, block_bytes);
  if (bytes > 0x7fffffff)
    mp_fatal("\n basis too large (%lld bytes)\n", static_cast<long long>(bytes));
  auto* basis = static_cast<basis_record*>(mem_alloc(bytes));
  std::memset(static_cast<void*>(basis), 0, static_cast<std::size_t>(bytes));
  basis->bytes = static_cast<std::int32_t>(bytes);
  basis->atoms = atoms;
  basis->shells = shells;
  basis->nbasis = functions;
  basis->lmax = lmax;
  basis->max_atom_functions = widest;
  // The blocks lie back to back after the header and atoms + 1 slots of 8 bytes.
  char* p = reinterpret_cast<char*>(basis) + sizeof(basis_record) + 8 * (std::int64_t{atoms} + 1);
  for (int i = 0; i < atoms; ++i) {
    const std::vector<double>& block = pair_blocks[pair_of_atom[i]];
    const std::int32_t size = reinterpret_cast<const basis_atom_block*>(block.data())->bytes;
    std::memcpy(p, block.data(), static_cast<std::size_t>(size));
    p += size;
  }
  // Must follow the block copies and precede the loop, which reads atom_block and fills the tables
  // through pointers of the record.
  basis_record_relocate(*basis, mol);
  int k = 0, first = 0, cumulative_sq = 0;
  for (int i = 0; i < atoms; ++i) {
    const basis_atom_block& b = *basis->atom_block[i];
    // For three atoms with 5, 1, 1 functions and 3, 1, 1 shells, the closing entries included,
    // atom_first is 0, 5, 6, 7, atom_sq_cum 0, 25, 26, 27 and atom_shell_cum 0, 3, 4, 5.
    basis->atom_first[i] = first;
    basis->min_offset[i] = first;
    basis->atom_sq_cum[i] = cumulative_sq;
    basis->atom_shell_cum[i] = k;
    k += basis_fill_shell_records(basis->shell + k, b, i, first);
    first += b.nf;
    cumulative_sq += b.nf * b.nf;
  }
  basis->atom_first[atoms] = basis->min_offset[atoms] = first;
  basis->atom_sq_cum[atoms] = cumulative_sq;
  basis->atom_shell_cum[atoms] = k;
  // One extra shell closes the table, so the difference of neighbouring first values gives a
  // shell's function count even for the last one.
  basis->shell[shells].first = functions;
  basis->shell[shells].atom = atoms;
  for (int s = 0; s <= shells; ++s) basis->shell_first_block[s] = basis->shell[s].first;
  basis_record_relocate(*basis, mol);
  return basis;
}

void basis_print_atom_summary(const basis_atom_block& b, int z, int atom) {
  int contracted = 0, primitive = 0;
  std::vector<int> prims(b.lmax + 1, 0);
  for (int l = 0; l <= b.lmax; ++l) {
    // min_l to max_l is taken as a range: an exponent shared by p and d has min_l 0 and is counted
    // for s too.
    for (int i = 0; i < b.na; ++i)
      if (b.min_l[i] <= l && l <= b.max_l[i]) ++prims[l];
    contracted += (2 * l + 1) * b.shells_per_l[l];
    primitive += (2 * l + 1) * prims[l];
  }
  std::printf(" %4d %3d %2s : %3d/%-3d : ", atom + 1, z, elem_symbol(z), contracted, primitive);
  // Two s shells and one p shell print as {2,1}, with a contracted count of 2 + 3 = 5.
  for (int l = 0; l <= b.lmax; ++l) std::printf(l == 0 ? "{%d" : ",%d", b.shells_per_l[l]);
  std::printf("}/");
  for (int l = 0; l <= b.lmax; ++l) std::printf(l == 0 ? "{%d" : ",%d", prims[l]);
  std::printf("}\n");
}

void basis_fill_atoms(const basis_record& basis, const std::int32_t* z) {
  for (int i = 0; i < basis.atoms; ++i) basis_print_atom_summary(*basis.atom_block[i], z[i], i);
}

namespace {

// Shells of one atom and one L that are nearly linearly dependent, such as
// two with exponents 1.0 and 1.0000001: their overlap matrix has an
// eigenvalue below this, and an SCF on it works with a singular overlap.
constexpr double dependence_threshold = 1e-10;

struct dependence {
  int l = -1, first = -1, second = -1; // the two shells (from 0) that weigh most in it
  double eigenvalue = 1;
};

// The smallest eigenvalue of the normalised overlap of each L's shells of
// a normalised atom block; the first L whose value is below the threshold.
dependence dependent_shells(const basis_atom_block& b) {
  const bool four_component = b.four >= 2;
  // The second pass starts at l = 1, because for s shells coef[2] and coef[3] only repeat the
  // first two sets.
  for (int spin = 0; spin < (four_component ? 2 : 1); ++spin)
    for (int l = spin; l <= b.lmax; ++l) {
      const bool j_plus = spin == 1;
      const int first = b.shells_cum[l], count = b.shells_per_l[l];
      if (count < 2) continue;
      // The radial overlap of the bare primitives, (a_i + a_j)^-(l + 3/2), up to a constant that
      // the normalisation below removes. Four-component bases: the metric of the spinor functions
      // of one j, large-component overlap plus 1/4 <grad chi_i|grad chi_j> of the small component
      // (stored divided by c), <grad chi_i|grad chi_j> = 2 (2l + 3) a_i a_j / (a_i + a_j) times
      // the overlap; j = l - 1/2 from sets 1 and 2, j = l + 1/2 from sets 3 and 4.
      const int large = j_plus ? 2 : 0;
      auto overlap = [&](int k, int m) {
        double sum = 0;
        for (int i = 0; i < b.na; ++i)
          for (int j = 0; j < b.na; ++j) {
            // Here c is the second exponent, not the speed of light, which is already inside the
            // coefficients.
            const double a = b.exponent[i], c = b.exponent[j];
            double w = b.coef[large][i * b.nc + k] * b.coef[large][j * b.nc + m];
            if (four_component)
              w += b.coef[large + 1][i * b.nc + k] * b.coef[large + 1][j * b.nc + m] * (2 * l + 3) *
                   a * c / (2 * (a + c));
            sum += w * std::pow(a + c, -(l + 1.5));
          }
        return sum;
      };
      std::vector<double> norm(count), packed(count * (count + 1) / 2), vectors(count * count),
          values(count);
      // Scaling by these puts 1 on the diagonal, so one fixed threshold suits shells of any size
      // of coefficient.
      for (int k = 0; k < count; ++k) norm[k] = 1 / std::sqrt(overlap(first + k, first + k));
      // Lower triangle, row by row: ij runs through (0,0), (1,0), (1,1), (2,0) and so on.
      for (int k = 0, ij = 0; k < count; ++k)
        for (int m = 0; m <= k; ++m, ++ij)
          packed[ij] = overlap(first + k, first + m) * norm[k] * norm[m];
      jacobi(packed.data(), vectors.data(), values.data(), count, 0);
      const int low =
          static_cast<int>(std::min_element(values.begin(), values.end()) - values.begin());
      // Two shells with overlap S have the eigenvalues 1 + S and 1 - S. Single s primitives with
      // exponents 1.0 and 1.001 give about 1.9e-7 and pass; 1.0 and 1.00001 give about 1.9e-11 and
      // are reported.
      if (!(values[low] < dependence_threshold)) continue;
      const double* v = vectors.data() + low * count;
      dependence d{l, 0, 1, values[low]};
      // Keeps the two largest weights by magnitude. For 0.1, -0.7, 0.7 the pair starts as 0, 1,
      // becomes 1, 0 at k = 1, and ends as 1, 2.
      for (int k = 0; k < count; ++k) {
        if (std::fabs(v[k]) > std::fabs(v[d.first])) {
          d.second = d.first;
          d.first = k;
        } else if (k != d.first &&
                   (d.second == d.first || std::fabs(v[k]) > std::fabs(v[d.second]))) {
          d.second = k;
        }
      }
      if (d.first > d.second) std::swap(d.first, d.second);
      // Positions within this L become shell numbers of the whole block.
      d.first += first;
      d.second += first;
      return d;
    }
  return {};
}

} // namespace

pool_ptr<basis_record> basis_setup(std::string_view path, std::string_view group,
                                   const molecule& mol, int dual, int four, int normalisation) {
  std::FILE* stream = open_input(path);
  // The stream overload prints the heading itself, so it is printed here only when the file cannot
  // be opened.
  if (!stream) {
    std::printf("\n Basis set input: '%.*s'\n", static_cast<int>(path.size()), path.data());
    mp_fatal("\nfile '%.*s'?\n", static_cast<int>(path.size()), path.data());
  }
  pool_ptr<basis_record> basis = basis_setup(stream, path, group, mol, dual, four, normalisation);
  close_input(stream, path);
  return basis;
}

pool_ptr<basis_record> basis_setup(std::FILE* stream, std::string_view label,
                                   std::string_view group, const molecule& mol, int dual, int four,
                                   int normalisation) {
  std::printf("\n Basis set input: '%.*s'\n", static_cast<int>(label.size()), label.data());
  std::rewind(stream);
  // basis_read_group searches again on its own; testing here first lets the message name the input
  // and add the hint for basis2.
  if (grp_find(stream, group, true) != 0) {
    const std::string where = label.empty() ? std::string("the input (no basis= in $control)")
                                            : "'" + std::string(label) + "'";
    mp_fatal("\n no group '$%.*s' in %s%s\n", static_cast<int>(group.size()), group.data(),
             where.c_str(), group == "basis2" ? ": the theory needs a fitting basis" : "");
  }
  const int atoms = mol.atoms;
  std::vector<std::int32_t> pair_z, pair_of_atom(atoms);
  std::vector<set_name> pair_name;
  const int pairs =
      basis_distinct_sets(atoms, mol.z, mol.set_name, pair_z, pair_name, pair_of_atom.data());
  std::vector<std::vector<shell_record>> shells;
  const int general = basis_read_group(shells, four, pair_z, pair_name, stream, group, dual);
  std::vector<std::vector<double>> blocks(pairs);
  for (int p = 0; p < pairs; ++p) {
    blocks[p] = basis_make_atom_block(shells[p], four);
    // A result of 0 or more is the shell that failed. The block is changed in place, so this has
    // to come before the dependence test, which expects normalised shells, and before assembly.
    const int bad = basis_normalize_shells(atom_block_of(blocks[p]), normalisation);
    if (bad >= 0) {
      // The search succeeds because each pair was created by some atom; the first such atom stands
      // for all that share it.
      const int atom = static_cast<int>(std::find(pair_of_atom.begin(), pair_of_atom.end(), p) -
                                        pair_of_atom.begin());
      mp_fatal("\n basis: shell %d (L=%d) of atom %d (element %d) cannot be normalised: its "
               "exponents are out of range\n",
               bad + 1, atom_block_of(blocks[p]).shell_l[bad], atom + 1, pair_z[p]);
    }
    if (normalisation != 0) continue; // a fitting basis: its metric is inverted with care
    // The shell numbers reported follow the block, sorted by L, not the file: in s, p, s the last
    // s is shell 2.
    if (const dependence d = dependent_shells(atom_block_of(blocks[p])); d.l >= 0) {
      const int atom = static_cast<int>(std::find(pair_of_atom.begin(), pair_of_atom.end(), p) -
                                        pair_of_atom.begin());
      mp_fatal("\n basis: shells %d and %d (L=%d) of atom %d (element %d) are linearly "
               "dependent: the smallest eigenvalue of their overlap is %.1e (below %.0e); "
               "remove one or move its exponents apart\n",
               d.first + 1, d.second + 1, d.l, atom + 1, pair_z[p], d.eigenvalue,
               dependence_threshold);
    }
  }
  // From here the pool_ptr owns the record.
  pool_ptr<basis_record> basis(basis_assemble_record(atoms, pair_of_atom.data(), blocks, mol));
  // Set after assembly, which starts from a zeroed record and does not know this flag.
  basis->general = general;
  basis_fill_atoms(*basis, mol.z);
  basis_shell_extents(*basis, 1e-14);
  std::fflush(stdout);
  return basis;
}

} // namespace molvane
