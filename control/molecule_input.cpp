/*
 * Turns the text of a molecule group into a molecule record. A parser fills a mol_input, taking
 * the header first, then Cartesian or z-matrix atom lines, and a closing pass checks partners,
 * converts units and rejects overlapping nuclei. The readers share one scanner and append to the
 * same parallel arrays, so an atom's index is the atom count at the moment it is added. Z-matrix
 * lines go through the placement functions, which build a position from atoms already stored. The
 * record is then filled from the mol_input, fragment lists and electron counts are derived, and
 * z-matrix structures are turned to principal axes. Input errors stop the run; a missing group is
 * reported to the caller instead.
 */
#include "control/molecule_input.h"

#include "chem/elements.h"
#include "chem/gauss.h"
#include "chem/molecule.h"
#include "chem/print.h"
#include "control/input_scanner.h"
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

namespace molvane {
namespace {

// Pi/180: z-matrix angles are given in degrees, while the placement functions take radians.
constexpr double radians_per_degree = 0.017453292519943295;

struct vec3 {
  double x, y, z;
};
vec3 load(const double* p) {
  return {p[0], p[1], p[2]};
}
vec3 operator-(vec3 a, vec3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
vec3 operator+(vec3 a, vec3 b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
vec3 operator*(double s, vec3 a) {
  return {s * a.x, s * a.y, s * a.z};
}
double dot(vec3 a, vec3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
double norm(vec3 a) {
  return std::sqrt(dot(a, a));
}
vec3 cross(vec3 a, vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
void store(vec3 a, double* out) {
  out[0] = a.x, out[1] = a.y, out[2] = a.z;
}

// acos of a cosine from a triangle of distances; false when no triangle
// has these sides (beyond rounding).
bool triangle_angle(double c, double& angle) {
  // The finite test also catches callers that divided by a zero side. Sides 1 and 1 opposite a
  // side of 3 give c = (1 + 1 - 9) / 2 = -3.5 and are refused.
  if (!std::isfinite(c) || std::fabs(c) > 1.0 + 1e-10) return false;
  // A straight triangle can give a cosine such as 1 + 1e-16, for which acos returns NaN, hence the
  // clamp.
  angle = std::acos(std::clamp(c, -1.0, 1.0));
  return true;
}

// Keywords may be shortened to any leading part. The empty word is excluded because every string
// starts with it.
bool is_prefix(const std::string& word, std::string_view of) {
  return !word.empty() && of.starts_with(word);
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parser of one molecule group body.
class molecule_parser {
public:
  molecule_parser(input_scanner& in, mol_input& out, std::string_view group)
      : in_(in), out_(out), group_(group) {}

  // The order is fixed: the header decides which atom reader runs and supplies the first
  // fragment's defaults, and finish needs the complete atom list.
  void parse() {
    read_header();
    out_.charge.resize(2);
    out_.mult.resize(2);
    // Entry 0 is the whole molecule and entry 1 the first fragment, which inherits the header
    // values. Fragments opened later by "/" start from charge 0 and multiplicity 1 instead.
    out_.charge[1] = out_.charge[0];
    out_.mult[1] = out_.mult[0];
    if (zmatrix_)
      read_zmatrix();
    else
      read_cartesian();
    finish();
  }

private:
  input_scanner& in_;
  mol_input& out_;
  std::string group_;
  bool zmatrix_ = false;
  std::string set_name_;
  // Zero-based numbers of the current set and fragment, stamped on each atom as it is added.
  int sets_ = 0, fragments_ = 0;
  // Kept for the message of finish when the group turns out to hold no atoms.
  std::string last_keyword_;

  [[noreturn]] void missing_end() {
    mp_fatal("*** error in '$%s' : '$end' not found\n", group_.c_str());
  }

  // Reads keywords in any order until "cartesian" or "z-matrix" hands over to an atom reader.
  // Abbreviations resolve in the order of the tests: "c" is charge, "co" is connect and "ca" is
  // cartesian.
  void read_header() {
    for (;;) {
      // Stopping at "$" makes a "$end" in the header come back as an empty word, so a group that
      // ends before its atoms is an error here.
      std::string keyword = lower(in_.read_word("=$"));
      if (keyword.empty()) {
        if (in_.at_end()) missing_end();
        mp_fatal("'%s' ?\n", in_.read_word().c_str());
      }
      last_keyword_ = keyword;
      if (is_prefix(keyword, "charge")) {
        const auto v = in_.read_char('=') ? in_.read_int() : std::nullopt;
        if (!v) mp_fatal("\n %s?\n", keyword.c_str());
        out_.charge[0] = *v;
      } else if (is_prefix(keyword, "multiplicity")) {
        const auto v = in_.read_char('=') ? in_.read_int() : std::nullopt;
        if (!v) mp_fatal("\n %s?\n", keyword.c_str());
        out_.mult[0] = *v;
      } else if (is_prefix(keyword, "units")) {
        // Any word beginning with a (Angstrom) or b (bohr), in either case.
        const std::string value = in_.read_char('=') ? in_.read_word("$") : std::string();
        const char unit = value.empty() ? '?' : static_cast<char>(std::toupper(value[0]));
        if (unit != 'A' && unit != 'B')
          mp_fatal("\n units=%s? (Angstrom or bohr)\n", value.c_str());
        out_.units = unit;
      } else if (is_prefix(keyword, "radius")) {
        const auto v = in_.read_char('=') ? in_.read_double() : std::nullopt;
        // A radius of 0 is accepted and gives fragments without neighbours. The value stays in
        // input units until finish, so "units" may come before or after it.
        if (!v || *v < 0) mp_fatal("\n %s?\n", keyword.c_str());
        out_.radius = *v;
      } else if (is_prefix(keyword, "connect")) {
        out_.connect_by_radii = true;
      } else if (is_prefix(keyword, "cartesian")) {
        return;
      } else if (is_prefix(keyword, "z-matrix")) {
        zmatrix_ = true;
        return;
      } else {
        mp_fatal("'%s' ?\n", keyword.c_str());
      }
    }
  }

  // " = name" of a set line.
  void read_set() {
    const std::string name = in_.read_char('=') ? in_.read_word() : std::string();
    if (name.empty() || name.starts_with("$")) mp_fatal("\n set name?\n");
    // 31 characters leave room for the terminating zero in the 32-byte name field.
    if (name.size() > 31) mp_fatal("\n set name '%s' is longer than 31 characters\n", name.c_str());
    set_name_ = name;
    // A set line before the first atom names set 0; later ones open a new set number.
    if (out_.atoms() > 0) ++sets_;
  }

  // Appends one atom to all parallel arrays, which must grow together, and returns its zero-based
  // index. Atomic number 0 is accepted. The mass is the element's default until a "mass=" item
  // replaces it.
  int add_atom(int z, double x, double y, double zz) {
    const int n = out_.atoms();
    if (n >= mol_max_atoms)
      mp_fatal("\n more than %d atoms in one molecule group\n", mol_max_atoms);
    if (z < 0 || z > max_atomic_number) mp_fatal("\n atom %d: atomic number %d?\n", n + 1, z);
    out_.z.push_back(z);
    out_.xyz.insert(out_.xyz.end(), {x, y, zz});
    out_.mass.push_back(elem_mass(z));
    // Reserves 15 zeroed integers per atom, room for three z-matrix entries of five. The entries
    // themselves are packed from the front, see entry().
    out_.zmat.resize(out_.zmat.size() + 15, 0);
    out_.connect.resize(out_.connect.size() + 32, -1);
    // The zero fill supplies the terminator, since the copy below takes the characters alone.
    std::array<char, 32> name{};
    std::memcpy(name.data(), set_name_.c_str(), set_name_.size());
    out_.set_name.push_back(name);
    out_.type_name.push_back({});
    out_.set_index.push_back(sets_);
    out_.fragment.push_back(fragments_);
    return n;
  }

  // The optional items after an atom: mass, type and connection list, in
  // this order.
  void read_atom_items(int atom) {
    if (in_.read_keyword("mass")) {
      const auto v = in_.read_char('=') ? in_.read_double() : std::nullopt;
      if (!v || *v <= 0) mp_fatal("\n atom %d: mass?\n", atom + 1);
      out_.mass[atom] = *v;
    }
    if (in_.read_keyword("type")) {
      const std::string name = in_.read_char('=') ? in_.read_word() : std::string();
      if (name.empty()) mp_fatal("\n atom %d: type?\n", atom + 1);
      if (name.size() > 31)
        mp_fatal("\n atom %d: type name '%s' is longer than 31 characters\n", atom + 1,
                 name.c_str());
      std::memcpy(out_.type_name[atom].data(), name.c_str(), name.size() + 1);
    }
    mol_read_connect_list(atom);
  }

  // " k=%d" followed by up to 31 ",%d": partners, 1-based in the input.
  void mol_read_connect_list(int atom) {
    // The start is remembered because a "k" without "=" is no connection list; the text is then
    // given back for the caller to read as something else.
    const std::size_t start = in_.position();
    in_.skip_space();
    bool letters = false;
    while (in_.read_char('k') || in_.read_char('K')) letters = true;
    if (!letters || !in_.read_char('=')) {
      in_.restore(start);
      return;
    }
    // The pointer is taken after add_atom has grown the array and stays valid because nothing is
    // appended while the list is read.
    std::int32_t* list = out_.connect.data() + 32 * atom;
    for (int k = 0;; ++k) {
      if (k > 0 && !in_.read_char(',')) return;
      // Tested before the number is read, so a surplus partner stops the run rather than spilling
      // into the next atom's row.
      if (k == mol_connections)
        mp_fatal("\n atom %d: more than %d connections\n", atom + 1, mol_connections);
      const auto partner = in_.read_int();
      if (!partner) mp_fatal("\n atom %d: connection list?\n", atom + 1);
      // Checked against the atom count once the group is read.
      list[k] = *partner - 1;
      if (*partner < 1) mp_fatal("\n atom %d: connection partner %d?\n", atom + 1, *partner);
    }
  }

  void read_cartesian() {
    for (;;) {
      // A line that starts with an integer is an atom. Otherwise the scanner has consumed nothing
      // and the same text is read again as a keyword.
      if (const auto z = in_.read_int()) {
        const auto x = in_.read_double(), y = in_.read_double(), zz = in_.read_double();
        if (!x || !y || !zz)
          mp_fatal("\n atom %d: coordinates? '%s'\n", out_.atoms() + 1, in_.peek_line().c_str());
        read_atom_items(add_atom(*z, *x, *y, *zz));
        continue;
      }
      const std::string keyword = lower(in_.read_word("="));
      if (keyword.empty()) missing_end();
      last_keyword_ = keyword;
      if (keyword == "$end") return;
      if (keyword == "set") {
        read_set();
      } else if (keyword == "/") {
        // A separator before the first atom is ignored, so it does not leave an empty fragment in
        // front.
        if (out_.atoms() > 0) {
          if (fragments_ + 1 >= mol_max_fragments)
            mp_fatal("\n more than %d fragments in one molecule group\n", mol_max_fragments);
          ++fragments_;
          // Entry f + 1 belongs to fragment f, so the new fragment needs a size of fragments_ + 2.
          // Values for the fragment may follow anywhere among its atoms.
          out_.charge.resize(fragments_ + 2, 0);
          out_.mult.resize(fragments_ + 2, 1);
          out_.charge[fragments_ + 1] = 0;
          out_.mult[fragments_ + 1] = 1;
        }
      } else if (is_prefix(keyword, "charge") || is_prefix(keyword, "multiplicity")) {
        // Here the items set the current fragment's entry; the molecule's own entry 0 comes from
        // the header alone.
        const auto v = in_.read_char('=') ? in_.read_int() : std::nullopt;
        if (!v) mp_fatal("\n'%s' ?\n", keyword.c_str());
        (is_prefix(keyword, "charge") ? out_.charge : out_.mult)[fragments_ + 1] = *v;
      } else if (is_prefix(keyword, "z-matrix")) {
        // The atoms read so far count as earlier atoms and can serve as references. The z-matrix
        // reader consumes "$end" itself, hence the return.
        read_zmatrix();
        return;
      } else {
        mp_fatal("\n'%s' ?\n", keyword.c_str());
      }
    }
  }

  // A partner number of a z-matrix line: must name an earlier atom.
  int partner(int atom, int number) {
    // Widened before the sign is dropped, because the most negative int has no positive
    // counterpart. With `atom` atoms stored, the valid numbers are 1 to `atom`.
    const std::int64_t p = number < 0 ? -std::int64_t{number} : number;
    if (p < 1 || p > atom)
      mp_fatal("\n z-matrix atom %d: partner %d does not name an earlier atom\n", atom + 1, number);
    return static_cast<int>(p - 1);
  }

  // Stores one internal coordinate as type (1 distance, 2 angle, 3 dihedral), the atom, and up to
  // three partners, all zero-based.
  void entry(int atom, int k, std::int32_t type, int p1, int p2, int p3) {
    // Entries are packed without gaps: the second atom has one (offset 0), the third two (offset
    // 5), and later atoms three each. The fourth atom, index 3, starts at 15 * (3 - 2) = 15. This
    // lies inside the rows of earlier atoms, so entry can run before add_atom.
    const int base = atom == 1 ? 0 : atom == 2 ? 5 : 15 * (atom - 2);
    std::int32_t* e = out_.zmat.data() + base + 5 * k;
    e[0] = type, e[1] = atom, e[2] = p1, e[3] = p2, e[4] = p3;
  }

  void check_distance(int atom, double r) {
    // Written as a negated comparison so that NaN fails as well as zero and negative values.
    if (!(r > 0)) mp_fatal("\n z-matrix atom %d: distance %g?\n", atom + 1, r);
  }

  [[noreturn]] void impossible(int atom, int code) {
    if (code == 1) mp_fatal("\n z-matrix atom %d: its reference atoms lie on one line\n", atom + 1);
    mp_fatal("\n z-matrix atom %d: no position has these distances and angles\n", atom + 1);
  }

  // Reads lines of Z, then up to three pairs of partner and value, the number growing with the
  // atom's index up to 3. The sign of the second and third partner chooses the meaning of the
  // value: for the second, positive is an angle and negative a distance; for the third, positive
  // is a dihedral, and negative is an angle or a distance, following the second.
  void read_zmatrix() {
    for (;;) {
      const auto z = in_.read_int();
      if (!z) {
        const std::string keyword = lower(in_.read_word("="));
        if (keyword.empty()) missing_end();
        last_keyword_ = keyword;
        if (keyword == "$end") return;
        if (keyword == "set") {
          read_set();
          continue;
        }
        mp_fatal("\n'%s' ?\n", keyword.c_str());
      }
      const int n = out_.atoms();
      // Fetched anew for each atom because add_atom may move the array.
      const double* x = out_.xyz.data();
      // The first atom has no references and stays at the origin.
      double pos[3] = {0, 0, 0};
      auto incomplete = [&] {
        mp_fatal("\n z-matrix atom %d: line incomplete '%s'\n", n + 1, in_.peek_line().c_str());
      };
      if (n == 1) {
        const auto i = in_.read_int();
        const auto r = in_.read_double();
        if (!i || !r) incomplete();
        partner(n, *i);
        check_distance(n, *r);
        // The second atom lies on the z axis through the first.
        pos[0] = x[0], pos[1] = x[1], pos[2] = x[2] + *r;
        entry(n, 0, 1, 0, 0, 0);
      } else if (n == 2) {
        const auto i = in_.read_int();
        const auto r = in_.read_double();
        const auto j = in_.read_int();
        const auto a = in_.read_double();
        if (!i || !r || !j || !a) incomplete();
        const int pi = partner(n, *i), pj = partner(n, *j);
        if (pi == pj) mp_fatal("\n z-matrix atom %d: partners must differ\n", n + 1);
        check_distance(n, *r);
        // Provisional: with a negative second partner the value is a distance, and the angle is
        // replaced below.
        double theta = *a * radians_per_degree;
        if (*j < 0) {
          check_distance(n, *a);
          const double d = norm(load(x + 3 * pi) - load(x + 3 * pj));
          // Law of cosines for the angle at the first partner. With r = 1, d = 1 and a = 1 the
          // cosine is (1 + 1 - 1) / 2 = 0.5, so theta is 60 degrees. Input units cancel in the
          // quotient.
          if (!triangle_angle((*r * *r + d * d - *a * *a) / (2 * d * *r), theta)) impossible(n, 2);
        }
        // There is no third reference yet, so a null D lets the placement choose the plane.
        const int code =
            mol_zmat_place_dihedral(*r, theta, 0.0, x + 3 * pi, x + 3 * pj, nullptr, pos);
        if (code) impossible(n, code);
        entry(n, 0, 1, pi, 0, 0);
        if (*j > 0)
          entry(n, 1, 2, pi, pj, 0);
        else
          entry(n, 1, 1, pj, 0, 0);
      } else if (n >= 3) {
        const auto i = in_.read_int();
        const auto r = in_.read_double();
        const auto j = in_.read_int();
        const auto a = in_.read_double();
        const auto k = in_.read_int();
        const auto b = in_.read_double();
        if (!i || !r || !j || !a || !k || !b) incomplete();
        const int pi = partner(n, *i), pj = partner(n, *j), pk = partner(n, *k);
        if (pi == pj || pi == pk || pj == pk)
          mp_fatal("\n z-matrix atom %d: partners must differ\n", n + 1);
        check_distance(n, *r);
        // A is the partner at distance r, the vertex of the angles; B and D are the second and
        // third partners.
        const double *A = x + 3 * pi, *B = x + 3 * pj, *D = x + 3 * pk;
        int code = 0;
        // The first entry is the distance to A in all four cases; the other two record what the
        // line actually gave.
        entry(n, 0, 1, pi, 0, 0);
        if (*j > 0 && *k > 0) {
          code = mol_zmat_place_dihedral(*r, *a * radians_per_degree, *b * radians_per_degree, A, B,
                                         D, pos);
          entry(n, 1, 2, pi, pj, 0);
          entry(n, 2, 3, pi, pj, pk);
        } else if (*j > 0) {
          // Both values are angles at A, one towards B and one towards D.
          code = mol_zmat_place_two_angles(*r, *a * radians_per_degree, *b * radians_per_degree, A,
                                           B, D, pos);
          entry(n, 1, 2, pi, pj, 0);
          entry(n, 2, 2, pi, pk, 0);
        } else if (*k > 0) {
          check_distance(n, *a);
          // Distances to A and B fix the angle at A; the dihedral then turns the atom about the
          // line A-B.
          code = mol_zmat_place_distance_dihedral(*r, *a, *b * radians_per_degree, A, B, D, pos);
          entry(n, 1, 1, pj, 0, 0);
          entry(n, 2, 3, pi, pj, pk);
        } else {
          check_distance(n, *a);
          check_distance(n, *b);
          code = mol_zmat_place_three_distances(*r, *a, *b, A, B, D, pos);
          entry(n, 1, 1, pj, 0, 0);
          entry(n, 2, 1, pk, 0, 0);
        }
        if (code) impossible(n, code);
      }
      // The atom is stored once its position is known, and its optional items follow on the same
      // line.
      read_atom_items(add_atom(*z, pos[0], pos[1], pos[2]));
    }
  }

  void finish() {
    const int n = out_.atoms();
    if (n == 0) mp_fatal("'%s' ?\n", last_keyword_.c_str());
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < mol_connections; ++k) {
        // Empty slots hold -1 and pass this test. It must precede mol_symmetrize_connect, which
        // uses the partners as row indices without checking them.
        const int p = out_.connect[32 * i + k];
        if (p >= n || p == i)
          mp_fatal("\n atom %d: connection partner %d does not name another atom\n", i + 1, p + 1);
      }
    mol_symmetrize_connect(out_.connect.data(), n);
    // Conversion comes before the range checks, since the factor can push a huge coordinate past
    // them. Radius and positions must change together to stay comparable.
    if (out_.units == 'A') {
      for (double& v : out_.xyz) v *= bohr_per_angstrom;
      out_.radius *= bohr_per_angstrom;
    }
    for (int i = 0; i < n; ++i) {
      const double* x = out_.xyz.data() + 3 * i;
      if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2]))
        mp_fatal("\n atom %d: its position (%g, %g, %g bohr) is not finite\n", i + 1, x[0], x[1],
                 x[2]);
      // Within this bound the squares of all distances stay finite.
      constexpr double farthest = 1e150;
      // Opposite corners differ by 2e150 per axis, giving a squared distance of 3 * 4e300 =
      // 1.2e301, below the double limit of about 1.8e308.
      if (std::fabs(x[0]) > farthest || std::fabs(x[1]) > farthest || std::fabs(x[2]) > farthest)
        mp_fatal("\n atom %d: its position (%g, %g, %g bohr) lies beyond %g bohr, where the "
                 "squares of distances overflow\n",
                 i + 1, x[0], x[1], x[2], farthest);
    }
    if (!std::isfinite(out_.radius)) mp_fatal("\n radius=%g?\n", out_.radius);
    // Needs bohr positions and finite values: its threshold is in bohr, and NaN would break its
    // sort.
    mol_check_coincident_nuclei(out_.xyz.data(), out_.z.data(), n);
    // Replaces lists given with "k=", which have still been checked above.
    if (out_.connect_by_radii)
      mol_connect_by_radii(out_.connect.data(), out_.xyz.data(), out_.z.data(), n);
  }
};

} // namespace

// Builds the direction from A out of three unit vectors: u towards B, p perpendicular to u on D's
// side, and q completing the frame. Theta is measured from u and phi from p about u, so phi = 0
// puts the new atom on the same side as D.
int mol_zmat_place_dihedral(double r, double theta, double phi, const double* a, const double* b,
                            const double* d, double* out) {
  const vec3 A = load(a), AB = load(b) - A;
  const double length = norm(AB);
  if (!(length > 0)) return 1;
  const vec3 u = (1.0 / length) * AB;
  const double c = std::cos(theta), s = std::sin(theta);
  // On the line A-B the dihedral has no effect, so D is not examined and may be collinear. The
  // cosine is tested too because for 180 degrees it rounds to exactly -1 while the sine is left
  // near 1e-16.
  if (c == -1.0 || s == 0.0) {
    store(A + (r * c) * u, out);
    return 0;
  }
  vec3 p;
  if (!d) {
    // In the plane of u and the x axis (the xz plane when u lies on z).
    p = vec3{1, 0, 0} - u.x * u;
    // When u lies along x its projection vanishes and y takes over. With B on +z from A, r = 1 and
    // theta = 90 degrees, p is (1, 0, 0) and the atom lands at A + (1, 0, 0).
    if (norm(p) < 1e-6) p = vec3{0, 1, 0} - u.y * u;
    p = (1.0 / norm(p)) * p;
    store(A + r * (c * u + s * p), out);
    return 0;
  }
  const vec3 BD = load(d) - load(b);
  p = BD - dot(BD, u) * u;
  const double pl = norm(p);
  // The bound is relative to the length of BD, so it does not depend on units. The negated form
  // also refuses D equal to B, where both sides are zero.
  if (!(pl > 1e-8 * norm(BD))) return 1;
  p = (1.0 / pl) * p;
  const vec3 q = cross(u, p);
  store(A + r * (c * u + s * (std::cos(phi) * p + std::sin(phi) * q)), out);
  return 0;
}

// Finds the unit direction with cosine cos(alpha) to u and cos(beta) to v. In the frame u, w, u x
// w its components are ca, U and V: the first two follow from the angles, the third from unit
// length. The positive root picks one of the two mirror positions, so swapping B and D gives the
// other.
int mol_zmat_place_two_angles(double r, double alpha, double beta, const double* a, const double* b,
                              const double* d, double* out) {
  const vec3 A = load(a), AB = load(b) - A, AD = load(d) - A;
  if (!(norm(AB) > 0) || !(norm(AD) > 0)) return 1;
  const vec3 u = (1.0 / norm(AB)) * AB, v = (1.0 / norm(AD)) * AD;
  const double cg = dot(u, v);
  const double sg = std::sqrt(std::max(0.0, 1.0 - cg * cg));
  if (sg < 1e-8) return 1;
  const vec3 w = (1.0 / sg) * (v - cg * u);
  const double ca = std::cos(alpha);
  // From v = cg * u + sg * w. With u along x, v along y and both angles 90 degrees, U = 0 and V =
  // 1, so the atom lies along +z.
  const double U = (std::cos(beta) - cg * ca) / sg;
  const double V2 = 1.0 - ca * ca - U * U;
  // A clearly negative square means that the two cones do not meet: perpendicular u and v with
  // both angles 30 degrees give 1 - 0.75 - 0.75 = -0.5. Tiny negative values are rounding of a
  // planar case and become 0 below.
  if (V2 < -1e-10) return 2;
  const double V = std::sqrt(std::max(0.0, V2));
  store(A + r * (ca * u + U * w + V * cross(u, w)), out);
  return 0;
}

// Converts the distance r2 to B into the angle at A by the law of cosines and leaves the rest to
// the dihedral placement. With r = 1, A-B = 1 and r2 * r2 = 2 the cosine is 0, a right angle.
int mol_zmat_place_distance_dihedral(double r, double r2, double phi, const double* a,
                                     const double* b, const double* d, double* out) {
  const double length = norm(load(b) - load(a));
  double theta;
  if (!triangle_angle((r * r + length * length - r2 * r2) / (2 * length * r), theta)) return 2;
  return mol_zmat_place_dihedral(r, theta, phi, a, b, d, out);
}

// Turns the distances to B and D into two angles at A, then uses the two-angle placement and its
// choice of mirror side. With all six distances 1, both angles are 60 degrees and V is about
// 0.816, the height of a regular tetrahedron.
int mol_zmat_place_three_distances(double r, double r2, double r3, const double* a, const double* b,
                                   const double* d, double* out) {
  const double d1 = norm(load(b) - load(a)), d2 = norm(load(d) - load(a));
  double alpha, beta;
  if (!triangle_angle((d1 * d1 + r * r - r2 * r2) / (2 * d1 * r), alpha)) return 2;
  if (!triangle_angle((d2 * d2 + r * r - r3 * r3) / (2 * d2 * r), beta)) return 2;
  return mol_zmat_place_two_angles(r, alpha, beta, a, b, d, out);
}

// Rows are `slots` wide and filled with partners in ascending index, padded with -1. An atom's
// search ends when its row is full, so the partners with the lowest indices are kept.
void mol_connect_by_radii(std::int32_t* connect, const double* xyz, const std::int32_t* z,
                          int atoms, int slots) {
  std::fill(connect, connect + static_cast<std::int64_t>(slots) * atoms, -1);
  for (int i = 0; i < atoms; ++i) {
    int used = 0;
    const double ri = covalent_radius(z[i]);
    for (int j = 0; j < atoms && used < slots; ++j) {
      if (j == i) continue;
      const double rj = covalent_radius(z[j]);
      const double d = norm(load(xyz + 3 * i) - load(xyz + 3 * j));
      const double sum = ri + rj;
      // Two atoms of radius 1 count as bonded up to 2 + 1.2 / 2 = 2.6. The test on the sum avoids
      // dividing zero by zero for two atoms without a radius.
      if (sum > 0 && d <= sum + 1.2 * ri * rj / sum) connect[slots * i + used++] = j;
    }
  }
}

// For each partner m of atom i, looks for i in m's row and appends it if absent. Rows must be
// filled from the front, as the first -1 ends them. If atom 1 lists atom 2 and atom 2 lists none,
// row 1 receives the index 0.
void mol_symmetrize_connect(std::int32_t* connect, int atoms) {
  for (int i = 0; i < atoms; ++i)
    for (int k = 0; k < mol_connections; ++k) {
      const int m = connect[32 * i + k];
      if (m < 0) break;
      std::int32_t* list = connect + 32 * m;
      int slot = 0;
      while (slot < mol_connections && list[slot] >= 0 && list[slot] != i) ++slot;
      if (slot == mol_connections)
        mp_fatal("\n atom %d: more than %d connections\n", m + 1, mol_connections);
      // Either i already stands in this slot and the write changes nothing, or this is the first
      // free slot.
      list[slot] = i;
    }
}

void mol_print_connect_list(const std::int32_t* partners) {
  for (int k = 0; k < mol_connections && partners[k] >= 0; ++k)
    std::printf(k == 0 ? "  k=%d" : ",%d", partners[k] + 1);
  std::printf("\n");
}

void mol_fragment_neighbours(const double* xyz, const std::int32_t* fragment, std::int32_t* lists,
                             std::int32_t* counts, int atoms, int fragments, double radius) {
  // Squares are compared to save the root. With radius 0 the strict test below fails for every
  // pair, so no neighbours are added.
  const double r2 = radius * radius;
  for (int f = 0; f < fragments; ++f) {
    std::int32_t* row = lists + static_cast<std::int64_t>(f) * atoms;
    std::fill(row, row + atoms, 0);
    int n = 0;
    for (int i = 0; i < atoms; ++i)
      if (fragment[i] == f) row[n++] = i;
    // The own count is frozen here so that the search measures distances to own atoms alone;
    // neighbours appended to the row do not draw in further ones.
    const int own = n;
    for (int j = 0; j < atoms; ++j) {
      if (fragment[j] == f) continue;
      for (int k = 0; k < own; ++k) {
        const vec3 d = load(xyz + 3 * j) - load(xyz + 3 * row[k]);
        if (dot(d, d) < r2) {
          row[n++] = j;
          // One close own atom is enough. Leaving the loop keeps j from being listed twice, so a
          // row cannot exceed `atoms` entries.
          break;
        }
      }
    }
    counts[2 * f] = own;
    counts[2 * f + 1] = n;
  }
}

// Solves na + nb = electrons and na - nb = multiplicity - 1. Ten electrons with multiplicity 3
// give nb = 4 and na = 6.
void mol_electron_counts(std::int64_t electrons, std::int64_t multiplicity, int& na, int& nb,
                         int fragment) {
  // The parity rule, and no negative counts or multiplicities below 1; the
  // counts come from input integers, so they are formed in 64 bits.
  const std::int64_t beta = (electrons - multiplicity + 1) / 2;
  const std::int64_t alpha = multiplicity + beta - 1;
  // The integer division drops a remainder, and this comparison exposes it: 10 electrons with
  // multiplicity 2 give beta = 4 and alpha = 5, but 10 - 5 is not 4.
  if (electrons - alpha != beta || multiplicity < 1 || beta < 0 || alpha < 0 ||
      electrons > std::numeric_limits<int>::max()) {
    // Where the two numbers are set: the header of the group, or the
    // charge= and mult= items among a fragment's atoms.
    char where[96];
    if (fragment < 0)
      std::snprintf(where, sizeof where, "charge= and mult= of the $molecule header");
    else
      std::snprintf(where, sizeof where, "charge= and mult= of fragment %d", fragment + 1);
    const auto e = static_cast<long long>(electrons);
    const auto m = static_cast<long long>(multiplicity);
    // The causes are tested from the most basic on, so the last message is reached when charge,
    // multiplicity and parity are each acceptable but the electrons are too few, as with 2
    // electrons and multiplicity 5.
    if (electrons < 0 || electrons > std::numeric_limits<int>::max())
      mp_fatal(" illegal charge/multiplicity: the charge leaves %lld electrons (%s)\n", e, where);
    if (multiplicity < 1)
      mp_fatal(" illegal charge/multiplicity: multiplicity %lld (1 singlet, 2 doublet, 3 "
               "triplet, ...; %s)\n",
               m, where);
    if ((electrons - multiplicity + 1) % 2 != 0)
      mp_fatal(" illegal charge/multiplicity: %lld electrons need an %s multiplicity, not %lld "
               "(%s; e.g. mult=%lld)\n",
               e, electrons % 2 != 0 ? "even" : "odd", m, where, electrons % 2 != 0 ? 2LL : 1LL);
    mp_fatal(" illegal charge/multiplicity: multiplicity %lld needs at least %lld electrons, "
             "there are %lld (%s)\n",
             m, m - 1, e, where);
  }
  na = static_cast<int>(alpha);
  nb = static_cast<int>(beta);
}

void mol_check_coincident_nuclei(const double* xyz, const std::int32_t* z, int atoms) {
  constexpr double closest = 1e-3; // bohr
  // Sweep along x: only atoms within `closest` in x can coincide.
  std::vector<int> order;
  for (int i = 0; i < atoms; ++i)
    if (z[i] > 0) order.push_back(i);
  // Sorting by x lets the inner loop stop early instead of comparing all pairs. The coordinates
  // must not be NaN, or the ordering would be invalid.
  std::sort(order.begin(), order.end(), [&](int a, int b) { return xyz[3 * a] < xyz[3 * b]; });
  for (std::size_t p = 0; p < order.size(); ++p)
    for (std::size_t q = p + 1; q < order.size(); ++q) {
      const double* a = xyz + 3 * order[p];
      const double* b = xyz + 3 * order[q];
      // Later atoms in the order are at least as far away in x, so none of them can be close to
      // this one.
      if (b[0] - a[0] >= closest) break;
      const double d = std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
      // Sorted order need not follow input order, so the message puts the smaller atom number
      // first.
      if (d < closest)
        mp_fatal("\n atoms %d and %d coincide (%.2e bohr apart)\n",
                 std::min(order[p], order[q]) + 1, std::max(order[p], order[q]) + 1, d);
    }
}

// One search runs per count, so occurrences are numbered from 1, and the rewind makes the result
// independent of earlier reads. When the group is missing, `out` is left as it was.
int mol_parse_group(mol_input& out, std::FILE* stream, std::string_view group, int occurrence) {
  std::rewind(stream);
  for (int k = 0; k < occurrence; ++k)
    if (grp_find(stream, group, true) != 0) return -1;
  input_scanner in = input_scanner::from_stream(stream);
  // The parser appends to the arrays, so results of an earlier call must be cleared first.
  out = mol_input{};
  molecule_parser(in, out, group).parse();
  return out.atoms();
}

// Opens and closes the stream around the overload below, which does the reading; the path doubles
// as the printed label.
pool_ptr<molecule> mol_read_molecule(std::string_view path, std::string_view group, int occurrence,
                                     bool print, bool point_nuclei) {
  std::FILE* stream = open_input(path);
  if (!stream) mp_fatal(" '%.*s': error!\n", static_cast<int>(path.size()), path.data());
  pool_ptr<molecule> mol = mol_read_molecule(stream, path, group, occurrence, print, point_nuclei);
  close_input(stream, path);
  return mol;
}

pool_ptr<molecule> mol_read_molecule(std::FILE* stream, std::string_view label,
                                     std::string_view group, int occurrence, bool print,
                                     bool point_nuclei) {
  if (print)
    std::printf("\n molecule input: '%.*s'\n", static_cast<int>(label.size()), label.data());
  mol_input in;
  // A parsed group has at least one atom, because finish stops the run otherwise; the index atoms
  // - 1 below relies on it.
  if (mol_parse_group(in, stream, group, occurrence) < 0) return nullptr;
  const int atoms = in.atoms();
  // Fragment numbers do not decrease along the atoms, so the last atom has the highest. A trailing
  // "/" without atoms adds no fragment, and the resizes drop its charge and multiplicity.
  const int fragments = in.fragment[atoms - 1] + 1;
  in.charge.resize(fragments + 1, 0);
  in.mult.resize(fragments + 1, 1);

  pool_ptr<molecule> holder(mol_alloc(atoms, fragments));
  molecule& mol = *holder;
  mol.radius = in.radius;
  std::copy(in.z.begin(), in.z.end(), mol.z);
  std::copy(in.xyz.begin(), in.xyz.end(), mol.xyz);
  std::copy(in.mass.begin(), in.mass.end(), mol.mass);
  std::copy(in.charge.begin(), in.charge.begin() + fragments + 1, mol.frag_charge);
  std::copy(in.mult.begin(), in.mult.begin() + fragments + 1, mol.frag_mult);
  std::copy(in.fragment.begin(), in.fragment.end(), mol.fragment);
  std::copy(in.set_index.begin(), in.set_index.end(), mol.set_index);
  std::copy(in.zmat.begin(), in.zmat.end(), mol.zmat);
  std::copy(in.connect.begin(), in.connect.end(), mol.connect);
  for (int i = 0; i < atoms; ++i) {
    std::memcpy(mol.set_name[i], in.set_name[i].data(), mol_name_size);
    std::memcpy(mol.type_name[i], in.type_name[i].data(), mol_name_size);
  }

  // Done in the input frame; centring and turning the structure later leaves the distances
  // unchanged.
  mol_fragment_neighbours(mol.xyz, mol.fragment, mol.frag_list, mol.frag_count, atoms, fragments,
                          mol.radius);
  mol.frag1_atoms = mol.frag_count[0];

  // Summed in 64 bits because the charge is an unchecked input integer; mol_electron_counts then
  // tests the range.
  std::int64_t electrons = -std::int64_t{mol.frag_charge[0]};
  for (int i = 0; i < atoms; ++i) electrons += mol.z[i];
  mol_electron_counts(electrons, mol.frag_mult[0], mol.na, mol.nb);
  if (print) std::printf(" %d atoms, %d electrons\n", atoms, mol.na + mol.nb);
  int sum_a = 0, sum_b = 0;
  for (int f = 0; f < fragments; ++f) {
    std::int64_t own = -std::int64_t{mol.frag_charge[f + 1]};
    for (int i = 0; i < atoms; ++i)
      if (mol.fragment[i] == f) own += mol.z[i];
    mol_electron_counts(own, mol.frag_mult[f + 1], mol.frag_na[f], mol.frag_nb[f], f);
    sum_a += mol.frag_na[f];
    sum_b += mol.frag_nb[f];
    if (print && fragments > 1)
      std::printf(" fragment %2d: %d atoms, %d electrons\n", f + 1, mol.frag_count[2 * f],
                  mol.frag_na[f] + mol.frag_nb[f]);
  }
  // Fragment alpha and beta counts must add up to the molecule's. Two fragments of 9 electrons
  // with multiplicity 2 give 10 and 8, which fits a header multiplicity of 3 but not 1.
  if (sum_a != mol.na || sum_b != mol.nb) mp_fatal(" charge/multiplicity???\n");

  const bool point = point_nuclei;
  mol.point = point ? 1 : 0;

  // The positions are overwritten in place, so everything below, the printout included, sees the
  // turned frame.
  if (mol_has_zmatrix(mol)) mol_principal_axes(mol.xyz, mol.xyz, nullptr, nullptr, nullptr, atoms);

  for (int i = 0; i < atoms; ++i) {
    mol.charge[i] = mol.z[i];
    if (point)
      mol.nuc_a[i] = mol.nuc_c[i] = 0.0;
    else
      atom_finite_nucleus(mol.nuc_a[i], mol.nuc_c[i], mol.z[i]);
  }

  if (print) {
    // Which frame the run works in: gradients, Hessians and printed
    // structures refer to it.
    if (mol_has_zmatrix(mol))
      std::printf("\n z-matrix input: the structure is centred and turned to its principal axes"
                  " (all atoms weigh 1); the run works in that frame\n");
    else
      std::printf("\n Cartesian input: the run works in the frame of the input (the structure"
                  " is neither centred nor turned)\n");
    if (mol_has_zmatrix(mol)) mol_write_group(mol, "<", true);
    mol_print_coordinates(mol.z, mol.xyz, atoms, true);
    std::printf(" atomic masses:\n");
    for (int i = 0; i < atoms; ++i) std::printf("  %3d %12.8lf\n", mol.z[i], mol.mass[i]);
    if (!point) {
      std::printf("\n Finite nucleus model:\n");
      for (int i = 0; i < atoms; ++i) {
        bool first = true;
        // Prints the model once per element, at its first atom, by looking for the same atomic
        // number among earlier atoms.
        for (int j = 0; j < i; ++j)
          if (mol.z[j] == mol.z[i]) first = false;
        if (first)
          std::printf(" atomic number %3d:  a = %12.6e, c = %12.6e\n", mol.z[i], mol.nuc_a[i],
                      mol.nuc_c[i]);
      }
    }
    std::fflush(stdout);
  }
  return holder;
}

// Reads the first, second, third group and so on until one is missing or 1000 have been read. The
// first molecule is kept whole; of the later ones just the positions survive, and their records
// are released at the end of each pass.
path_molecules setup_read_path_molecules(std::FILE* input, bool point_nuclei) {
  path_molecules path;
  for (; path.count < 1000; ++path.count) {
    std::printf(" Molecule:%03d\n", path.count);
    pool_ptr<molecule> mol =
        mol_read_molecule(input, "", "molecule", path.count + 1, true, point_nuclei);
    if (!mol) break;
    if (path.count == 0) {
      // The positions are copied before the molecule is moved into `first`, after which `mol` is
      // empty.
      path.positions.assign(mol->xyz, mol->xyz + 3 * mol->atoms);
      path.first = std::move(mol);
      continue;
    }
    const molecule& first = *path.first;
    if (mol->atoms != first.atoms) mp_fatal("\n N?\n");
    // Atoms are matched by index, so the same atoms in another order are refused too.
    for (int i = 0; i < first.atoms; ++i)
      if (mol->z[i] != first.z[i]) mp_fatal("\n atom # %d: %d %d\n", i + 1, first.z[i], mol->z[i]);
    path.positions.insert(path.positions.end(), mol->xyz, mol->xyz + 3 * mol->atoms);
  }
  if (path.count == 0) mp_fatal("\n molecule?\n");
  std::printf("\n %d structures.\n", path.count);
  return path;
}

} // namespace molvane
