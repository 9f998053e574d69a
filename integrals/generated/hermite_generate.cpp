// Writes the straight-line Hermite kernels: contraction, gather and packed dot, orders 0..22.
//
// Usage: hermite_generate OUTDIR RANGE...  (each RANGE is "L" or "first-last")
//
// For every range it writes hermite_contract_<range>.cpp, hermite_gather_<range>.cpp and
// hermite_dot_<range>.cpp holding the members of those orders, and then hermite_tables.cpp with
// the three tables, hermite_cube_fixed.cpp with the Hermite auxiliary cube of orders 1..8 as
// straight-line code, and hermite_gather_multi.cpp, a variant of the gather family with four
// partial sums that only the benchmarks link. The ranges must cover 0..22 once; splitting the
// families lets a parallel build compile them side by side.
//
// Every member is one body of constant offsets in packed order (packed_order.h, the order the
// component tables use), with no loop, table or branch:
//   gather L:   s = c[0]*R[key_0]; s += c[1]*R[key_1]; ... return s;
//   dot L:      s = a[0]*b[0]; s += a[1]*b[1]; ... return s;
//   contract L: o[0] += g(R + key_0, c); o[1] += g(R + key_1, c); ...
// Files are rewritten only when their text changes, so that relinking the generator does not
// recompile the kernels.
#include "integrals/kernels/packed_order.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using molvane::packed_count;
constexpr int hermite_cube_fixed_orders = 8;
using molvane::packed_max_order;

struct order_range {
  int first, last;
  std::string name() const {
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "_" + std::to_string(last);
  }
};

// Cube keys of all components in packed order.
std::vector<int> packed_keys() {
  std::vector<int> keys;
  for (int l = 0; l <= packed_max_order; ++l)
    molvane::packed_order_visit(
        l, [&](int t, int u, int v) { keys.push_back(molvane::cube_key(t, u, v)); });
  return keys;
}

void write_if_changed(const std::string& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == text) return;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::fprintf(stderr, "hermite_generate: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

const char* const file_head = "// Written by hermite_generate; do not edit.\n"
                              "#include \"integrals/generated/hermite_kernels.h\"\n\n"
                              "namespace molvane {\n\n";
const char* const file_tail = "\n} // namespace molvane\n";

std::string gather_member(const std::vector<int>& keys, int L) {
  std::ostringstream s;
  s << "double hermite_gather_L" << L << "(const double* R, const double* c) {\n";
  if (L == 0) {
    s << "  return c[0] * R[0];\n}\n";
    return s.str();
  }
  s << "  double s = c[0] * R[0];\n";
  for (int k = 1; k < packed_count(L); ++k) s << "  s += c[" << k << "] * R[" << keys[k] << "];\n";
  s << "  return s;\n}\n";
  return s.str();
}

std::string dot_member(int L) {
  std::ostringstream s;
  s << "double hermite_dot_L" << L << "(const double* a, const double* b) {\n";
  if (L == 0) {
    s << "  return a[0] * b[0];\n}\n";
    return s.str();
  }
  s << "  double s = a[0] * b[0];\n";
  for (int k = 1; k < packed_count(L); ++k) s << "  s += a[" << k << "] * b[" << k << "];\n";
  s << "  return s;\n}\n";
  return s.str();
}

std::string contract_member(const std::vector<int>& keys, int L) {
  std::ostringstream s;
  s << "void hermite_contract_L" << L
    << "(double* o, const double* R, const double* c, hermite_gather_fn g) {\n";
  for (int k = 0; k < packed_count(L); ++k) {
    s << "  o[" << k << "] += g(R";
    if (keys[k] != 0) s << " + " << keys[k];
    s << ", c);\n";
  }
  s << "}\n";
  return s.str();
}

// Four partial sums, term k into sum k mod 4, joined as (s0 + s1) + (s2 + s3).
std::string gather_multi_member(const std::vector<int>& keys, int L) {
  std::ostringstream s;
  const int n = packed_count(L);
  s << "double hermite_gather_multi_L" << L << "(const double* R, const double* c) {\n";
  for (int j = 0; j < 4; ++j) {
    s << "  double s" << j << " = ";
    if (j < n)
      s << "c[" << j << "] * R[" << keys[j] << "];\n";
    else
      s << "0.0;\n";
  }
  for (int k = 4; k < n; ++k) s << "  s" << k % 4 << " += c[" << k << "] * R[" << keys[k] << "];\n";
  s << "  return (s0 + s1) + (s2 + s3);\n}\n";
  return s.str();
}

std::string declarations(const char* family, const char* signature) {
  std::ostringstream s;
  for (int L = 0; L <= packed_max_order; ++L) {
    std::string sig = signature;
    sig.replace(sig.find('@'), 1, std::string(family) + "_L" + std::to_string(L));
    s << sig << ";\n";
  }
  return s.str();
}

std::string table(const char* type, const char* name, const char* family) {
  std::ostringstream s;
  const int slots = packed_max_order + 2;
  s << "extern const " << type << " " << name << "[" << slots << "];\n";
  s << "const " << type << " " << name << "[" << slots << "] = {\n";
  for (int L = 0; L <= packed_max_order; ++L) s << "    " << family << "_L" << L << ",\n";
  s << "    nullptr};\n";
  return s.str();
}

// R^(0)_tuv for t + u + v <= L from the seeds R^(n)_000 = boys[n], intermediate orders in local
// variables r<n>_<t>_<u>_<v>, by the rule of hermite_r_cube: lower t first, then u, then v;
// X a + (t-1) b with the second term left out for t = 1 and written as X a + b for t = 2, which
// is bit for bit what the loop of hermite_r_cube_recur computes.
std::string cube_member(int L) {
  std::ostringstream s;
  s << "void hermite_r_cube_L" << L << "(const double* pq, const double* boys, double* R) {\n";
  s << "  const double X = pq[0], Y = pq[1], Z = pq[2];\n";
  auto name = [](int n, int t, int u, int v) {
    std::ostringstream r;
    r << 'r' << n << '_' << t << '_' << u << '_' << v;
    return r.str();
  };
  s << "  const double " << name(L, 0, 0, 0) << " = boys[" << L << "];\n";
  for (int n = L - 1; n >= 0; --n) {
    const int k = L - n;
    for (int v = 0; v <= k; ++v)
      for (int u = 0; u + v <= k; ++u)
        for (int t = 0; t + u + v <= k; ++t) {
          std::string expr;
          auto step = [&](const char* axis, int i, const std::string& one, const std::string& two) {
            expr = std::string(axis) + " * " + one;
            if (i == 2)
              expr += " + " + two;
            else if (i > 2)
              expr += " + " + std::to_string(i - 1) + ".0 * " + two;
          };
          if (t > 0)
            step("X", t, name(n + 1, t - 1, u, v), t > 1 ? name(n + 1, t - 2, u, v) : "");
          else if (u > 0)
            step("Y", u, name(n + 1, 0, u - 1, v), u > 1 ? name(n + 1, 0, u - 2, v) : "");
          else if (v > 0)
            step("Z", v, name(n + 1, 0, 0, v - 1), v > 1 ? name(n + 1, 0, 0, v - 2) : "");
          else
            expr = "boys[" + std::to_string(n) + "]";
          if (n == 0)
            s << "  R[" << molvane::cube_key(t, u, v) << "] = " << expr << ";\n";
          else
            s << "  const double " << name(n, t, u, v) << " = " << expr << ";\n";
        }
  }
  s << "}\n";
  return s.str();
}

bool parse_range(const char* text, order_range& r) {
  char dash = 0;
  const int n = std::sscanf(text, "%d%c%d", &r.first, &dash, &r.last);
  if (n == 1)
    r.last = r.first;
  else if (n != 3 || dash != '-')
    return false;
  return 0 <= r.first && r.first <= r.last && r.last <= packed_max_order;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hermite_generate OUTDIR RANGE...\n");
    return 1;
  }
  const std::string dir = argv[1];
  std::vector<order_range> ranges;
  std::vector<int> covered(packed_max_order + 1, 0);
  for (int i = 2; i < argc; ++i) {
    order_range r{};
    if (!parse_range(argv[i], r)) {
      std::fprintf(stderr, "hermite_generate: bad range %s\n", argv[i]);
      return 1;
    }
    for (int L = r.first; L <= r.last; ++L) ++covered[L];
    ranges.push_back(r);
  }
  for (int L = 0; L <= packed_max_order; ++L)
    if (covered[L] != 1) {
      std::fprintf(stderr, "hermite_generate: order %d covered %d times\n", L, covered[L]);
      return 1;
    }

  const std::vector<int> keys = packed_keys();
  for (const order_range& r : ranges) {
    std::string gather = file_head, dot = file_head, contract = file_head;
    for (int L = r.first; L <= r.last; ++L) {
      gather += gather_member(keys, L) + "\n";
      dot += dot_member(L) + "\n";
      contract += contract_member(keys, L) + "\n";
    }
    write_if_changed(dir + "/hermite_gather_" + r.name() + ".cpp", gather + file_tail);
    write_if_changed(dir + "/hermite_dot_" + r.name() + ".cpp", dot + file_tail);
    write_if_changed(dir + "/hermite_contract_" + r.name() + ".cpp", contract + file_tail);
  }

  std::string tables = file_head;
  tables += declarations("hermite_contract", "void @(double*, const double*, const double*, "
                                             "hermite_gather_fn)");
  tables += declarations("hermite_gather", "double @(const double*, const double*)");
  tables += declarations("hermite_dot", "double @(const double*, const double*)");
  tables += "\n" + table("hermite_contract_fn", "hermite_contract_table", "hermite_contract");
  tables += table("hermite_gather_fn", "hermite_gather_table", "hermite_gather");
  tables += table("hermite_dot_fn", "hermite_dot_table", "hermite_dot");
  write_if_changed(dir + "/hermite_tables.cpp", tables + file_tail);

  std::string cube = file_head;
  for (int L = 1; L <= hermite_cube_fixed_orders; ++L) cube += cube_member(L) + "\n";
  cube += "extern const hermite_cube_fn hermite_r_cube_fixed_table[" +
          std::to_string(hermite_cube_fixed_orders + 1) + "];\n";
  cube += "const hermite_cube_fn hermite_r_cube_fixed_table[" +
          std::to_string(hermite_cube_fixed_orders + 1) + "] = {\n    nullptr,\n";
  for (int L = 1; L <= hermite_cube_fixed_orders; ++L)
    cube += "    hermite_r_cube_L" + std::to_string(L) + ",\n";
  cube += "};\n";
  write_if_changed(dir + "/hermite_cube_fixed.cpp", cube + file_tail);

  std::string multi = file_head;
  for (int L = 0; L <= packed_max_order; ++L) multi += gather_multi_member(keys, L) + "\n";
  multi += table("hermite_gather_fn", "hermite_gather_multi_table", "hermite_gather_multi");
  write_if_changed(dir + "/hermite_gather_multi.cpp", multi + file_tail);
  return 0;
}
