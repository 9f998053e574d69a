#include "runtime/dic.h"
#include "runtime/dic_view.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/startup.h"
#include "tests/test_support.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

constexpr std::int64_t gib = std::int64_t{1} << 30;

std::string make_temp_dir() {
  char pattern[] = "/tmp/molvane-dic-XXXXXX";
  const char* dir = mkdtemp(pattern);
  EXPECT_NE(dir, nullptr);
  return dir ? dir : "";
}

std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

// The permission bits of this process's open scratch files in `dir`
// (found through /proc, since their names are removed at creation).
std::vector<unsigned> open_scratch_modes(const std::string& dir) {
  std::vector<unsigned> modes;
  for (const std::string& fd : dir_entries("/proc/self/fd")) {
    const std::string link = "/proc/self/fd/" + fd;
    char target[512] = {};
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // A named scratch file shows its removed name, one that never had a name "#<inode>".
    const std::string to(target);
    if (n <= 0 || (to.rfind(dir + "/tmp", 0) != 0 && to.rfind(dir + "/#", 0) != 0)) continue;
    struct stat st {};
    if (stat(link.c_str(), &st) == 0) modes.push_back(st.st_mode & 07777);
  }
  return modes;
}

class MemoryStore : public ::testing::Test {
protected:
  void SetUp() override { dic_open("", -1); }
  void TearDown() override { dic_close(); }
};

TEST_F(MemoryStore, EmptyRecordsAndZeroByteReads) {
  dic_write("empty", 0, nullptr, 0);
  EXPECT_EQ(dic_exists("empty"), 1);
  EXPECT_EQ(dic_size("empty"), 0);
  dic_read("empty", 0, nullptr, 0);
  EXPECT_EQ(dic_exists("other"), 0);
}

TEST_F(MemoryStore, WriteCreatesAndReadReturnsTheBytes) {
  const double x[4] = {1, 2, 3, 4};
  dic_write("x", 0, x, sizeof x);
  double y[2] = {};
  dic_read("x", 16, y, sizeof y);
  EXPECT_EQ(y[0], 3);
  EXPECT_EQ(y[1], 4);
  // A write never changes the size.
  dic_write("x", 8, x, 8);
  EXPECT_EQ(dic_size("x"), 32);
}

TEST_F(MemoryStore, NegativeOffsetsContinueAtThePosition) {
  std::int64_t v[4] = {10, 11, 12, 13};
  dic_write("seq", 0, v, sizeof v);
  std::int64_t a = 0, b = 0;
  dic_read("seq", 0, nullptr, 0);
  dic_read("seq", -1, &a, 8);
  dic_read("seq", -7, &b, 8);
  EXPECT_EQ(a, 10);
  EXPECT_EQ(b, 11);
  dic_seek("seq", -1, 8); // moves on by 8
  dic_read("seq", -1, &a, 8);
  EXPECT_EQ(a, 13);
  dic_seek("seq", 0, 8); // to 0 + 8
  dic_read("seq", -1, &a, 8);
  EXPECT_EQ(a, 11);
}

TEST_F(MemoryStore, ViewsShowTheBytesInPlace) {
  const double x[4] = {1, 2, 3, 4};
  dic_write("x", 0, x, sizeof x);
  const auto* v = static_cast<const double*>(dic_view("x", 8, 16));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[0], 2);
  EXPECT_EQ(v[1], 3);
  // In place: a later write shows through; the position moves as after a read.
  const double y = 7;
  dic_write("x", 16, &y, 8);
  EXPECT_EQ(v[1], 7);
  const auto* next = static_cast<const double*>(dic_view("x", -1, 8));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(*next, 4);
  EXPECT_FATAL(dic_view("x", 24, 16), "\n0: read  x(24:40)\n");
  EXPECT_FATAL(dic_view("nothing", 0, 8), "\n0: read 'nothing'\n");
  // Views are counted as reads; none while views are off (tests of the copying forms).
  std::vector<char> big(8192, 1);
  dic_write("big", 0, big.data(), 8192);
  const std::int32_t read_kb = dic_usage().read_kb;
  EXPECT_NE(dic_view("big", 0, 8192), nullptr);
  EXPECT_EQ(dic_usage().read_kb, read_kb + 8);
  dic_views_off_for_tests(true);
  EXPECT_EQ(dic_view("big", 0, 8192), nullptr);
  dic_views_off_for_tests(false);
  EXPECT_EQ(dic_usage().read_kb, read_kb + 8);
}

TEST_F(MemoryStore, NamesAreSignificantToSixteenBytes) {
  const int one = 1;
  dic_write("abcdefghijklmnopXYZ", 0, &one, 4);
  EXPECT_EQ(dic_exists("abcdefghijklmnopQQ"), 1);
  EXPECT_EQ(dic_exists("abcdefghijklmno"), 0);
}

TEST_F(MemoryStore, MisuseMessages) {
  char buf[200] = {};
  dic_write("rec", 0, buf, 100);
  struct misuse_case {
    const char* what;
    void (*action)(char*);
    const char* message;
  };
  const misuse_case cases[] = {
      {"first write not at 0", [](char* b) { dic_write("new", 8, b, 8); }, "0: write 'new'?\n"},
      {"read past the end", [](char* b) { dic_read("rec", 95, b, 10); },
       "\n0: read  rec(95:105)\n"},
      {"write past the end", [](char* b) { dic_write("rec", 99, b, 2); },
       "\n0: write rec(99:101)?\n"},
      {"read a missing record", [](char* b) { dic_read("nothing", 0, b, 1); },
       "\n0: read 'nothing'\n"},
      {"alloc with another size", [](char*) { dic_alloc("rec", 64); },
       "\n0: size('rec')=64 (100)\n"},
      {"free a missing record", [](char*) { dic_free("nothing"); }, "\n0: free 'nothing' ?\n"},
      {"unknown operation", [](char* b) { dic("rec", 0, b, 0, 'q'); }, "0: op=113?\n"},
  };
  for (const misuse_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FATAL(c.action(buf), c.message);
  }
}

TEST_F(MemoryStore, OnlyTheLastRecordCanBeFreed) {
  dic_alloc("a", 1024);
  dic_alloc("b", 1024);
  dic_alloc("c", 1024);
  EXPECT_FATAL(dic_free("b"), "\n0: free 'b' ?\n 1                b\n 2                c\n");
  dic_free("c");
  dic_free("b");
  // The freed space is the next free address: d takes the place of b and c.
  dic_alloc("d", 2048);
  EXPECT_EQ(dic_usage().high_water_kb, 3);
  dic_alloc("e", 1024);
  EXPECT_EQ(dic_usage().high_water_kb, 4);
}

TEST_F(MemoryStore, AllocOfAnExistingRecordChecksItsSize) {
  dic_alloc("r", 24);
  dic_alloc("r", 24);
  EXPECT_EQ(dic_size("r"), 24);
}

TEST(StoreLimits, RecordCountLimit) {
  dic_open("", 0);
  char name[16];
  for (int i = 0; i < 4095; ++i) {
    std::snprintf(name, sizeof name, "r%d", i);
    dic_alloc(name, 0);
  }
  dic_alloc("r17", 0); // an existing record with its own size
  EXPECT_FATAL(dic_alloc("one more", 0), "\n0: max dic?\n");
  EXPECT_FATAL(dic_write("one more", 0, nullptr, 0), "\n max dic?");
  dic_close();
}

TEST(StoreLimits, ZeroMegabyteStoreRefusesData) {
  dic_open("", 0);
  const char byte = 1;
  EXPECT_FATAL(dic_write("x", 0, &byte, 1), "\n0: out of disk space (x), 0MB\n");
  EXPECT_FATAL(dic_alloc("y", 2048), "\n0: out of disk space (y), 2KB\n");
  dic_close();
}

TEST(StoreLimits, TooManyScratchFiles) {
  EXPECT_FATAL(dic_open("/tmp", 512), "\n0: too many tmp files (512)\n");
}

TEST(StoreUsage, CountersSurviveClose) {
  dic_open("", -1);
  std::vector<char> data(8192, 1);
  dic_write("d", 0, data.data(), 8192);
  dic_read("d", 0, data.data(), 4096);
  dic_close();
  const dic_usage_counts u = dic_usage();
  EXPECT_EQ(u.high_water_kb, 8);
  EXPECT_EQ(u.written_kb, 8);
  EXPECT_EQ(u.read_kb, 4);
}

TEST(FileStore, ScratchFilesArePrivateAndGoneAfterClose) {
  const std::string dir = make_temp_dir();
  dic_open(dir, 2);
  // The first file at once, the second when a record reaches it.
  EXPECT_EQ(open_scratch_modes(dir).size(), 1u);
  dic_alloc("reach", gib + 1);
  const std::vector<unsigned> modes = open_scratch_modes(dir);
  ASSERT_EQ(modes.size(), 2u);
  for (unsigned m : modes) EXPECT_EQ(m, 0600u);
  EXPECT_TRUE(dir_entries(dir).empty());
  dic_close();
  EXPECT_TRUE(open_scratch_modes(dir).empty());
  rmdir(dir.c_str());
}

TEST(FileStore, RecordsOnFilesHaveNoViews) {
  const std::string dir = make_temp_dir();
  dic_open(dir, 1);
  const double x[2] = {1, 2};
  dic_write("x", 0, x, sizeof x);
  EXPECT_EQ(dic_view("x", 0, 16), nullptr);
  dic_close();
  rmdir(dir.c_str());
}

// A prefetch, across a file boundary too, leaves the bytes and the record's position as they
// were; bytes outside the record stop the run as a read of them would.
TEST(FileStore, PrefetchChangesNothingVisible) {
  const std::string dir = make_temp_dir();
  dic_open(dir, 2);
  dic_alloc("pad", gib - 8);
  const double x[3] = {1, 2, 3};
  dic_write("x", 0, x, sizeof x); // its last two values in the second file
  double v = 0;
  dic_read("x", 0, &v, 8);
  dic_prefetch("x", 0, 24);
  dic_read("x", -1, &v, 8);
  EXPECT_EQ(v, 2);
  EXPECT_FATAL(dic_prefetch("x", 16, 16), "\n0: read  x(16:32)\n");
  EXPECT_FATAL(dic_prefetch("nothing", 0, 8), "\n0: read 'nothing'\n");
  dic_close();
  rmdir(dir.c_str());
}

TEST(FileStore, FilesOpenOnlyAsRecordsReachThem) {
  const std::string dir = make_temp_dir();
  dic_open(dir, 400);
  EXPECT_EQ(open_scratch_modes(dir).size(), 1u);
  dic_alloc("a", 3 * gib - 8);
  EXPECT_EQ(open_scratch_modes(dir).size(), 3u);
  std::int64_t v = 7;
  dic_write("b", 0, &v, 8); // ends exactly at 3 GiB: no fourth file
  EXPECT_EQ(open_scratch_modes(dir).size(), 3u);
  dic_close();
  rmdir(dir.c_str());
}

// A write beyond the file-size limit of the process (ulimit -f) fails with
// EFBIG once the signal is ignored, as the start-up does, and the store
// names the record and the file.
TEST(FileStore, FileSizeLimitIsOutOfDiskSpace) {
  const std::string dir = make_temp_dir();
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  dic_open(dir, 1);
  const rlimit small{1 << 16, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::vector<char> data(1 << 17, 'x');
  EXPECT_FATAL(dic_write("big", 0, data.data(), static_cast<std::int64_t>(data.size())),
               ": out of disk space (big): writing 65536 bytes at 65536 of the scratch file " +
                   dir + "/tmp");
  EXPECT_NE(mp_last_fatal_message().find("failed: File too large"), std::string::npos);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  dic_close();
  rmdir(dir.c_str());
}

// Short writes wait in the store's cache until their block goes back to the file, which another
// record's transfer may cause: a write-back that fails names the record whose bytes it wrote.
TEST(FileStore, FailedWriteBackNamesTheCachedRecord) {
  const std::int64_t block = 1 << 16, blocks = 64; // of the cache
  const struct {
    const char* transfer;
    std::int64_t address; // of the transferred record
    std::int64_t size;
  } cases[] = {
      {"a short read of a block in the same slot", (16 + blocks) * block, 8},
      {"a long read over the cached block", 16 * block + 8, 1 << 14},
  };
  const std::string dir = make_temp_dir();
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transfer);
    dic_open(dir, 1);
    dic_alloc("pad", 16 * block);
    const std::int64_t value = 7;
    dic_write("cached", 0, &value, 8); // at the start of block 16, kept in the cache
    if (c.address > 16 * block + 8) dic_alloc("gap", c.address - 16 * block - 8);
    dic_alloc("other", c.size);
    const rlimit small{static_cast<rlim_t>(block), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<char> buffer(static_cast<std::size_t>(c.size));
    EXPECT_FATAL(dic_read("other", 0, buffer.data(), c.size),
                 "\n0: out of disk space (cached): writing 8 bytes at " +
                     std::to_string(16 * block) + " of the scratch file " + dir + "/tmp");
    setrlimit(RLIMIT_FSIZE, &old);
    dic_close();
  }
  std::signal(SIGXFSZ, previous);
  rmdir(dir.c_str());
}

TEST(StoreLimits, CapacityMessageSaysWhatToSet) {
  dic_open("", -1);
  EXPECT_FATAL(dic_alloc("y", 3 * gib),
               "\n0: out of disk space (y), 3145728KB\n the scratch store of a node holds 1 MB "
               "in memory ($system disk=-1): set $system disk=3 (GB) or more\n");
  dic_close();
}

// Collective: node 0 names the node that needs most, once.
TEST(StoreLimits, RoomCheckBeforeALargeRecord) {
  dic_open("", -2);
  dic_alloc("before", 1 << 20);
  dic_check_room("fits", 1 << 19, "the data", "$x y=1");
  const std::int64_t need = mp_node() == mp_nodes() - 1 ? gib + gib / 2 : 0;
  EXPECT_FATAL(dic_check_room("VNNNN", need, "the stored data", "$x y=1"),
               "\n out of disk space: the stored data (record VNNNN) need 1.50 GB of scratch "
               "store on node " +
                   std::to_string(mp_nodes() - 1) +
                   ", with the records before them, and the store of a node holds 2 MB in "
                   "memory ($system disk=-2): set $system disk=2 (GB) or more, or $x y=1\n");
  dic_close();
}

TEST(StoreLimits, DefaultLimitIsAShareOfTheFreeSpace) {
  const std::string dir = make_temp_dir();
  struct statvfs fs {};
  ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
  const double free_gib = static_cast<double>(fs.f_bavail) * fs.f_frsize / gib;
  const std::int64_t files = dic_files_for_free_space(dir, 2);
  EXPECT_GE(files, 1);
  EXPECT_LE(files, 511);
  if (free_gib > 20 && free_gib < 1000) {
    EXPECT_NEAR(files, 0.4 * free_gib, 2.0);
  }
  EXPECT_EQ(dic_files_for_free_space("/nonexistent-directory", 1), 1);
  rmdir(dir.c_str());
}

TEST(FileStore, RecordAcrossTheGigabyteBoundary) {
  const std::string dir = make_temp_dir();
  dic_open(dir, 2);
  // Nothing is written to the padding, so the file stays sparse.
  dic_alloc("pad", gib - 8);
  const std::int64_t out[2] = {0x0102030405060708, -42};
  dic_write("cross", 0, out, sizeof out);
  std::int64_t in[2] = {};
  dic_read("cross", 0, in, sizeof in);
  EXPECT_EQ(in[0], out[0]);
  EXPECT_EQ(in[1], out[1]);
  dic_read("cross", 8, in, 8);
  EXPECT_EQ(in[0], -42);
  dic_close();
  rmdir(dir.c_str());
}

// Short transfers go through the store's block cache and long ones to the files: any mixture,
// over more blocks than the cache holds and across the boundary of two files, reads back what
// was written, as a plain array does.
TEST(FileStore, ShortAndLongTransfersReadBackWhatWasWritten) {
  const std::string dir = make_temp_dir();
  dic_open(dir, 2);
  dic_alloc("pad", gib - (3 << 20));
  constexpr std::int64_t size = 6 << 20; // from 3 MB before the boundary to 3 MB after it
  std::vector<unsigned char> shadow(size, 0), buffer(size);
  dic_write("data", 0, shadow.data(), size);
  std::mt19937_64 random(104);
  for (int step = 0; step < 4000; ++step) {
    const std::int64_t length = step % 5 == 0 ? 1 + static_cast<std::int64_t>(random() % 40000)
                                              : 1 + static_cast<std::int64_t>(random() % 600);
    const std::int64_t offset = static_cast<std::int64_t>(random() % (size - length));
    if (random() % 2 == 0) {
      for (std::int64_t k = 0; k < length; ++k)
        shadow[offset + k] = static_cast<unsigned char>(random());
      dic_write("data", offset, shadow.data() + offset, length);
    } else {
      dic_read("data", offset, buffer.data(), length);
      ASSERT_EQ(std::memcmp(buffer.data(), shadow.data() + offset, length), 0)
          << "step " << step << ": " << length << " bytes at " << offset;
    }
  }
  // All of it in one long read, and in short ones.
  dic_read("data", 0, buffer.data(), size);
  EXPECT_EQ(buffer, shadow);
  for (std::int64_t offset = 0; offset < size; offset += 4000) {
    const std::int64_t length = std::min<std::int64_t>(4000, size - offset);
    dic_read("data", offset, buffer.data() + offset, length);
  }
  EXPECT_EQ(buffer, shadow);
  // A long read of bytes that only a short write, still in the cache, put past the end of the
  // file.
  const std::vector<unsigned char> tail(100, 7);
  dic_alloc("tail", 1 << 20);
  dic_write("tail", (1 << 20) - 100, tail.data(), 100);
  dic_read("tail", 0, buffer.data(), 1 << 20);
  EXPECT_EQ(
      std::vector<unsigned char>(buffer.begin() + (1 << 20) - 100, buffer.begin() + (1 << 20)),
      tail);
  dic_close();
  rmdir(dir.c_str());
}

TEST(FileStore, PathListGivesOneDirectoryPerNode) {
  const std::string a = make_temp_dir(), b = make_temp_dir();
  dic_open(a + ":" + b, 1);
  EXPECT_EQ(open_scratch_modes(a).size(), 1u);
  EXPECT_EQ(open_scratch_modes(b).size(), 0u);
  dic_close();
  rmdir(a.c_str());
  rmdir(b.c_str());
}

TEST(FileStore, ExistingFilesAreNeverTruncated) {
  const std::string dir = make_temp_dir();
  const std::string planted = dir + "/tmp" + std::to_string(getpid()) + ".0";
  std::ofstream(planted) << "precious";
  EXPECT_FATAL(dic_open(dir, 1), "opening file " + planted);
  std::ifstream in(planted);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "precious");
  unlink(planted.c_str());
  rmdir(dir.c_str());
}

TEST(FileStore, OverlongScratchPathIsRefused) {
  const std::string dir = "/tmp/" + std::string(130, 'd');
  EXPECT_FATAL(dic_open(dir, 1), "scratch directory name too long");
}

// A node that ends by a signal or by the fatal stop leaves no scratch data.
TEST(FileStore, NothingOutlivesASignalOrAFatalStop) {
  for (const bool by_signal : {true, false}) {
    const std::string dir = make_temp_dir();
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      install_signals();
      mp_set_stop_hook([] { _exit(3); });
      dic_open(dir, 1);
      const char data[4] = {1, 2, 3, 4};
      dic_write("x", 0, data, 4);
      if (by_signal) raise(SIGTERM);
      mp_fatal("stop\n");
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), by_signal ? 1 : 3);
    EXPECT_TRUE(dir_entries(dir).empty());
    rmdir(dir.c_str());
  }
}

} // namespace
} // namespace molvane
