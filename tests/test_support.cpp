/*
 * Supports the unit tests by turning fatal stops into C++ exceptions, giving a test a fresh store,
 * capturing output, and building or reading test data and text files. Once the hook is installed,
 * a fatal stop is counted and thrown as fatal_stop, which a test may catch through
 * expect_collective_stop. Several helpers read or write the store on node 0 only and then
 * broadcast, so all nodes must call them in the same order. cross_run carries results from a
 * one-node run to a later run on more nodes through a file.
 */
#include "tests/test_support.h"

#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "tests/stop_count.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace molvane::testing {
namespace {
int stops_taken = 0;
void throw_fatal() {
  // Counted before the throw, so that a stop the test itself catches still shows when the test
  // main compares the counts at the start and end of a test.
  ++stops_taken;
  throw fatal_stop{mp_last_fatal_message()};
}
} // namespace

int fatal_stops_taken() {
  return stops_taken;
}

void install_fatal_hook() {
  mp_set_stop_hook(throw_fatal);
}

void store_test::SetUp() {
  dic_open("", -256);
}
void store_test::TearDown() {
  dic_close();
}

void reset_store() {
  dic_close();
  dic_open("", -256);
}

// Replaces file descriptor 1, not just the stream object, by a temporary file while the body runs,
// then reads that file back from its start.
std::string capture_stdout(const std::function<void()>& body) {
  // Text still buffered from before must go to the real output now, or it would land in the
  // captured text.
  std::fflush(stdout);
  std::FILE* sink = std::tmpfile();
  const int saved = dup(1);
  dup2(fileno(sink), 1);
  try {
    body();
  } catch (...) {
    // On an exception the captured text is dropped, but descriptor 1 is restored before
    // rethrowing, so a fatal_stop from the body reaches the caller with output working again.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(sink);
    throw;
  }
  // Flushed while descriptor 1 still points at the sink; after the dup2 the buffered tail would go
  // to the real output and be missing from the result.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text;
  std::rewind(sink);
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, sink)) > 0) text.append(chunk, n);
  std::fclose(sink);
  return text;
}

// The body runs on every node, so message operations inside it stay matched; only node 0 redirects
// its output, and the others return an empty string.
std::string node0_output(const std::function<void()>& body) {
  if (mp_master()) return capture_stdout(body);
  body();
  return {};
}

std::vector<double> read_doubles(std::string_view name) {
  return read_doubles(name, static_cast<std::size_t>(dic_size(name) / 8));
}

std::vector<double> read_doubles(std::string_view name, std::size_t count) {
  std::vector<double> v(count);
  dic_read(name, 0, v.data(), static_cast<std::int64_t>(8 * count));
  return v;
}

double read_double(std::string_view name) {
  double x = 0.0;
  dic_read(name, 0, &x, 8);
  return x;
}

// Collective: node 0 alone reads the store, and the broadcast fills the vectors of the other
// nodes, so count must agree on all of them.
std::vector<double> shared_doubles(std::string_view name, std::size_t count) {
  std::vector<double> v(count);
  if (mp_master()) dic_read(name, 0, v.data(), static_cast<std::int64_t>(8 * count));
  mp_bcast(v.data(), static_cast<std::int64_t>(count));
  return v;
}

int shared_int(std::string_view name) {
  std::int32_t v = 0;
  if (mp_master()) dic_read(name, 0, &v, 4);
  // The store holds four bytes, while the broadcast takes an int, hence the copy.
  int n = v;
  mp_bcast(&n, 1);
  return n;
}

void master_write(std::string_view name, const std::vector<double>& values) {
  if (mp_master()) write_doubles(name, values);
}

void master_put_int(std::string_view name, int value) {
  const std::int32_t v = value;
  if (mp_master()) dic_write(name, 0, &v, 4);
}

// The generator is seeded afresh in each call, so equal arguments give equal values, on different
// nodes too.
std::vector<double> random_values(std::size_t count, unsigned seed, double lo, double hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(count);
  for (double& x : v) x = u(gen);
  return v;
}

std::vector<double> random_packed(int n, unsigned seed, double scale) {
  return random_values(static_cast<std::size_t>(n) * (n + 1) / 2, seed, -scale, scale);
}

double dot_product(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

double max_abs(const std::vector<double>& a) {
  double x = 0.0;
  for (double v : a) x = std::max(x, std::fabs(v));
  return x;
}

// packed_slot is given the larger index first, so (1,3) and (3,1) read the same stored element.
double packed_element(const std::vector<double>& p, int i, int j) {
  return p[packed_slot(std::max(i, j), std::min(i, j))];
}

double packed_bilinear(const std::vector<double>& F, const double* u, const double* v, int n) {
  double x = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) x += u[i] * packed_element(F, i, j) * v[j];
  return x;
}

// c holds one vector of n coefficients after another. The first count vectors are summed with
// weight one, and off-diagonal elements are stored once, not doubled.
std::vector<double> packed_density(const std::vector<double>& c, int n, int count) {
  std::vector<double> d(packed_size(n), 0.0);
  for (int k = 0; k < count; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) d[packed_slot(i, j)] += c[k * n + i] * c[k * n + j];
  return d;
}

void write_doubles(std::string_view name, const std::vector<double>& values) {
  dic_write(name, 0, values.data(), static_cast<std::int64_t>(8 * values.size()));
}

double max_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

temp_file::temp_file(const std::string& text) {
  const char* dir = std::getenv("TMPDIR");
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/molvane_testXXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("temp_file: cannot create " + name);
  // mkstemp has replaced the X characters in name by now, so this is the path of the file really
  // created.
  path_ = name;
  std::FILE* f = fdopen(fd, "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

temp_file::~temp_file() {
  if (stream_) std::fclose(stream_);
  std::remove(path_.c_str());
}

// Opened on first use; later calls return the same stream at its current position. The object owns
// it and closes it in the destructor, so callers must not.
std::FILE* temp_file::stream() {
  if (!stream_) stream_ = std::fopen(path_.c_str(), "r");
  return stream_;
}

std::string basis_library_file(const std::string& name) {
  const char* dir = std::getenv("MOLVANE_DATA");
  return std::string(dir ? dir : MOLVANE_SOURCE_DATA) + "/basis/" + name;
}

std::string four_column_basis_text(const std::string& text, bool small) {
  std::istringstream in(text);
  std::ostringstream out;
  std::string line;
  bool in_basis = false;
  while (std::getline(in, line)) {
    out << line << '\n';
    std::istringstream words(line);
    std::string first, second, more;
    words >> first >> second >> more;
    if (first.starts_with("$")) in_basis = first == "$basis";
    // An element line "Z shells", then per shell "l primitives ..." and its primitives.
    if (!in_basis || second.empty() || !more.empty() || first.find('.') != std::string::npos)
      continue;
    const int shells = std::stoi(second);
    for (int s = 0; s < shells && std::getline(in, line); ++s) {
      out << line << '\n';
      int l = 0, n = 0;
      std::istringstream(line) >> l >> n;
      for (int i = 0; i < n && std::getline(in, line); ++i) {
        std::string e, c;
        std::istringstream(line) >> e >> c;
        const std::string pair = c + ' ' + (small ? c : std::string("0.0"));
        out << "   " << e << ' ' << pair;
        if (l > 0) out << ' ' << pair;
        out << '\n';
      }
    }
  }
  return out.str();
}

// Each node must stop by itself, but the message is compared on node 0 only. Exceptions of other
// types pass through.
void expect_collective_stop(const std::function<void()>& body, const std::string& text) {
  bool stopped = false;
  try {
    body();
  } catch (const fatal_stop& stop) {
    stopped = true;
    if (mp_master()) {
      EXPECT_NE(stop.message.find(text), std::string::npos) << "message: " << stop.message;
    }
  }
  EXPECT_TRUE(stopped) << "expected a fatal stop with: " << text;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

reference_table read_reference_table(const std::string& path, const std::string& molecule) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  reference_table t;
  std::string line, word;
  bool mine = false;
  std::vector<double>* current = nullptr;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    f >> word;
    if (word == "molecule") {
      f >> word;
      mine = word == molecule;
      current = nullptr;
    } else if (!mine) {
      continue;
    } else if (word == "atoms") {
      int atoms = 0;
      f >> atoms;
      for (int a = 0; a < atoms && std::getline(in, line); ++a) {
        std::istringstream g(line);
        int z = 0;
        double x = 0, y = 0, w = 0;
        g >> z >> x >> y >> w;
        t.z.push_back(z);
        t.xyz.insert(t.xyz.end(), {x, y, w});
      }
      current = nullptr;
    } else if (word == "nbf") {
      f >> t.n;
      current = nullptr;
    } else if (word == "matrix") {
      f >> word;
      current = &t.arrays[word];
    } else if (std::isalpha(static_cast<unsigned char>(word[0]))) {
      double v = 0;
      // A number on the same line makes the word a scalar; a word without one opens an array
      // filled from the lines that follow.
      if (f >> v) {
        t.scalars[word] = v;
        current = nullptr;
      } else {
        current = &t.arrays[word];
      }
    } else if (current) {
      // The line is parsed again from its start because word has already taken its first number.
      std::istringstream g(line);
      double v = 0;
      while (g >> v) current->push_back(v);
    }
  }
  EXPECT_FALSE(t.z.empty()) << molecule << " in " << path;
  return t;
}

// Only node 0 becomes active, and only if the variable is set: alone it will write the file, with
// more nodes it loads the reference.
cross_run::cross_run(const std::string& name) {
  const char* dir = std::getenv("MOLVANE_XC_REFERENCE");
  if (!dir || !mp_master()) return;
  active_ = true;
  path_ = std::string(dir) + "/" + name + ".txt";
  writing_ = mp_nodes() == 1;
  if (writing_) return;
  std::ifstream in(path_);
  EXPECT_TRUE(in.good()) << "no results of the one-process run in " << path_;
  std::string key;
  std::size_t count;
  while (in >> key >> count) {
    std::vector<double>& v = reference_[key];
    v.resize(count);
    for (double& x : v) {
      std::string text;
      in >> text;
      // strtod also accepts the "nan" and "inf" that printf can write, where stream extraction
      // into a double would fail.
      x = std::strtod(text.c_str(), nullptr);
    }
  }
}

void cross_run::check(const std::string& key, const std::vector<double>& values, double tolerance) {
  if (!active_) return;
  if (writing_) {
    written_[key] = values;
    return;
  }
  const auto it = reference_.find(key);
  ASSERT_NE(it, reference_.end()) << key << " missing from " << path_;
  const std::vector<double>& ref = it->second;
  ASSERT_EQ(ref.size(), values.size()) << key;
  // The tolerance is relative to the largest reference value but absolute below one: with a
  // largest value of 250, 1e-10 allows 2.5e-8.
  double scale = 1.0;
  for (double r : ref) scale = std::max(scale, std::fabs(r));
  for (std::size_t i = 0; i < ref.size(); ++i)
    ASSERT_NEAR(values[i], ref[i], tolerance * scale) << key << "[" << i << "]";
}

// Collective: the other nodes are never active and learn the answer from node 0.
bool cross_run::comparing() const {
  int flag = active_ && !writing_ ? 1 : 0;
  mp_bcast(&flag, 1);
  return flag != 0;
}

cross_run::~cross_run() {
  if (!active_ || !writing_) return;
  std::ofstream out(path_);
  char text[40];
  for (const auto& [key, values] : written_) {
    out << key << ' ' << values.size() << '\n';
    for (double v : values) {
      // Seventeen significant digits bring a finite double back exactly when read.
      std::snprintf(text, sizeof text, "%.17g", v);
      out << text << '\n';
    }
  }
}

} // namespace molvane::testing
