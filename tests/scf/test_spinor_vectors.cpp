// The spinor writer: the "ce>" group, the raw file (its exact size and content, mode 0600),
// the empty target, and the stops on a file that cannot be written or is not a regular file,
// which leave nothing behind.
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/spinor_vectors.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Fixture for the spinor writer. Each test calls prepare() to store known energies and
// coefficients as "se" and "sc", has the writer read them by name, then checks the printed text,
// the file bytes or the stop message. File targets lie in dir_, a scratch directory that exists
// only for the length of one test.
class SpinorVectors : public store_test {
protected:
  void SetUp() override {
    store_test::SetUp();
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. The process id and node number give each
    // process its own directory, so the entry counts and existence checks below see only what that
    // process wrote.
    dir_ = fs::path(tmp && *tmp ? tmp : "/tmp") /
           ("molvane-spinor-" + std::to_string(getpid()) + "-" + std::to_string(mp_node()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    store_test::TearDown();
  }
  // n spinors of length n: energy k = k - 0.5, coefficient (k, q) = (k + q/8, -q).
  void prepare(int n) {
    std::vector<double> e(n), c(2 * n * n);
    for (int k = 0; k < n; ++k) {
      e[k] = k - 0.5;
      // Real and imaginary parts alternate, spinor after spinor: for n = 6, k = 1, q = 2 the pair
      // at c[16], c[17] is (1.25, -2). As q is an int, -q at q = 0 converts to +0.0, which the
      // printed "+0.000..." relies on.
      for (int q = 0; q < n; ++q) c[2 * (k * n + q)] = k + q / 8.0, c[2 * (k * n + q) + 1] = -q;
    }
    master_write("se", e);
    master_write("sc", c);
  }
  fs::path dir_;
};

TEST_F(SpinorVectors, PrintedGroup) {
  prepare(6);
  const std::string out = node0_output([] { dhf_write_spinor_vectors(".", "sc", "se", 6); });
  if (!mp_master()) return;
  std::vector<std::string> lines;
  for (std::size_t p = 0, q; (q = out.find('\n', p)) != std::string::npos; p = q + 1)
    lines.push_back(out.substr(p, q - p));
  // Six coefficients at five pairs a line need two lines, plus the energy line: three per spinor,
  // between "$vector" and "$end".
  ASSERT_EQ(lines.size(), 2u + 6 * 3);
  EXPECT_EQ(lines[0], "ce>$vector");
  EXPECT_EQ(lines[1], "ce> e(1)=-5.000000000000000e-01 C(1)=");
  EXPECT_EQ(lines[2], "ce> +0.000000000000000e+00 +0.000000000000000e+00"
                      " +1.250000000000000e-01 -1.000000000000000e+00"
                      " +2.500000000000000e-01 -2.000000000000000e+00"
                      " +3.750000000000000e-01 -3.000000000000000e+00"
                      " +5.000000000000000e-01 -4.000000000000000e+00");
  EXPECT_EQ(lines[3], "ce> +6.250000000000000e-01 -5.000000000000000e+00");
  // C(7) is the 1-based position of the spinor's first complex coefficient: 1 * 6 + 1.
  EXPECT_EQ(lines[4], "ce> e(2)=+5.000000000000000e-01 C(7)=");
  EXPECT_EQ(lines.back(), "ce>$end");
}

TEST_F(SpinorVectors, FileAndEmptyTarget) {
  const int n = 3;
  prepare(n);
  const std::string file = (dir_ / "spinors").string();
  dhf_write_spinor_vectors(file, "sc", "se", n);
  const std::string out = node0_output([] { dhf_write_spinor_vectors("", "sc", "se", 3); });
  if (!mp_master()) {
    EXPECT_FALSE(fs::exists(file)) << "only node 0 writes";
    return;
  }
  EXPECT_EQ(out, "");
  // A 4-byte count, n energies and n * n complex coefficients without padding: 4 + 24 + 144 = 172
  // bytes for n = 3.
  ASSERT_EQ(fs::file_size(file), 4u + 8 * n + 16 * n * n);
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::FILE* f = std::fopen(file.c_str(), "rb");
  std::int32_t count = 0;
  std::vector<double> values(n + 2 * n * n);
  ASSERT_EQ(std::fread(&count, 4, 1, f), 1u);
  ASSERT_EQ(std::fread(values.data(), 8, values.size(), f), values.size());
  std::fclose(f);
  EXPECT_EQ(count, n);
  std::vector<double> expected = read_doubles("se", n), c = read_doubles("sc", 2 * n * n);
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(values, expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1)
      << "no temporary file is left";
}

TEST_F(SpinorVectors, UnwritableTargetStops) {
  prepare(2);
  if (!mp_master()) return;
  const std::string missing = (dir_ / "no-such-directory" / "spinors").string();
  EXPECT_FATAL(dhf_write_spinor_vectors(missing, "sc", "se", 2),
               "cannot write the spinor file '" + missing + "': No such file or directory");
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FATAL(dhf_write_spinor_vectors(fifo, "sc", "se", 2),
               "the spinor file '" + fifo + "' is a FIFO, not a regular file");
  // The count also shows that the missing parent directory was not created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1)
      << "nothing but the FIFO";
}

} // namespace
} // namespace molvane
