/*
 * Moves orbitals between the records and binary save files that hold a 4-byte count followed by
 * energies and vectors. A reader checks the kind, size and count of the file, loads all of it into
 * memory, reorders it and only then writes the records, so a rejected file leaves them unchanged.
 * A writer fills a temporary file and renames it to the final name once it is complete. For real
 * orbitals the name "." prints text instead of writing a file.
 */
#include "scf/guess_file.h"

#include "chem/records.h"
#include "linalg/ortho.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/spinor_vectors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The count takes 4 bytes, and each of the two spins has n energies and n^2 coefficients of 8
// bytes. For n = 2 this is 4 + 32 + 64 = 100.
i64 save_file_bytes(i64 n) {
  return 4 + 16 * n + 16 * n * n;
}

// The number after C is the 1-based position of the orbital's first coefficient in the whole
// array: the second orbital of n = 7 starts at 8. Its seven values fill one line of five and one
// of two, each opened by the tag.
void print_spin(std::string_view c_record, std::string_view e_record, char spin, int n) {
  mem_array<double> e(n);
  mem_array<double> c(static_cast<i64>(n) * n);
  dic_read(e_record, 0, e.data(), 8 * i64{n});
  dic_read(c_record, 0, c.data(), 8 * static_cast<i64>(n) * n);
  const char* tag = "ce>";
  for (int i = 0; i < n; ++i) {
    std::printf("%s e%c(%d)=%+22.15e C%c(%d)=", tag, spin, i + 1, e[i], spin,
                static_cast<int>(static_cast<i64>(i) * n + 1));
    const double* v = c.data() + static_cast<i64>(i) * n;
    for (int k = 0; k < n; ++k) {
      if (k % 5 == 0) std::printf("\n%s", tag);
      std::printf(" %+22.15e", v[k]);
    }
    std::printf("\n");
  }
}

// An empty string stands for a regular file, and callers test for that. The link case can only
// come from lstat, since fstat on an opened descriptor describes the target of the link.
const char* file_kind(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

[[noreturn]] void refuse_file(const std::string& name, const char* what, const char* kind,
                              const char* advice) {
  mp_fatal("\n the %s '%s' is %s, not a regular file: name another file in %s\n", what,
           name.c_str(), kind, advice);
}

[[noreturn]] void refuse_save_file(const std::string& name, const char* kind) {
  refuse_file(name, "orbital file", kind, "$control save=");
}

} // namespace

// Empty means no objection, which includes an empty name and a name that lstat fails on, such as a
// file yet to be created. lstat looks at a link itself, which is what a rename would replace.
std::string guess_save_file_problem(std::string_view file) {
  struct stat info {};
  if (file.empty() || lstat(std::string(file).c_str(), &info) != 0) return {};
  return file_kind(info.st_mode);
}

namespace {

// The save file `name` opened for reading without blocking (a FIFO would wait for a writer for
// ever) and checked before any byte is read: null when it is missing, unreadable, not of
// exactly `bytes` bytes or does not start with the count `count`; a name that is not a regular
// file stops the run.
std::FILE* open_save_file(const std::string& name, i64 bytes, std::int32_t count) {
  // The checks below use the descriptor and not the name, so the file examined is the file read.
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    close(fd);
    return nullptr;
  }
  if (const char* kind = file_kind(info.st_mode); *kind != '\0') {
    // Closed first because refuse_save_file does not return.
    close(fd);
    refuse_save_file(name, kind);
  }
  // From here the stream owns fd, so the later exits call fclose alone.
  std::FILE* f = fdopen(fd, "rb");
  if (!f) {
    close(fd);
    return nullptr;
  }
  std::int32_t stored = -1;
  if (info.st_size != bytes || std::fread(&stored, 4, 1, f) != 1 || stored != count) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

} // namespace

int guess_read_vectors(std::string_view file, int n) {
  if (file.empty() || n < 0) return 1;
  std::FILE* f = open_save_file(std::string(file), save_file_bytes(n), n);
  if (!f) return 1;
  int status = 1;
  {
    mem_array<int> order(n);
    mem_array<double> e(n);
    mem_array<double> c(static_cast<i64>(n) * n);
    // Both spins are read before any record is written.
    mem_array<double> eb(n);
    mem_array<double> cb(static_cast<i64>(n) * n);
    const i64 nn = static_cast<i64>(n) * n;
    if (std::fread(e.data(), 8, n, f) == static_cast<std::size_t>(n) &&
        std::fread(c.data(), 8, nn, f) == static_cast<std::size_t>(nn) &&
        std::fread(eb.data(), 8, n, f) == static_cast<std::size_t>(n) &&
        std::fread(cb.data(), 8, nn, f) == static_cast<std::size_t>(nn)) {
      for (int spin = 0; spin < 2; ++spin) {
        double* es = spin == 0 ? e.data() : eb.data();
        double* cs = spin == 0 ? c.data() : cb.data();
        // The order is read anew for each spin and applied to vectors and energies alike, so each
        // energy stays with its orbital. The energies are permuted as n vectors of length 1.
        dic_read(spin == 0 ? rec::guess_na.name : rec::guess_nb.name, 0, order.data(), 4 * i64{n});
        permute_vectors(cs, order.data(), n, n);
        permute_vectors(es, order.data(), 1, n);
        dic_write(spin == 0 ? rec::orbitals_ea.name : rec::orbitals_eb.name, 0, es, 8 * i64{n});
        dic_write(spin == 0 ? rec::orbitals_ca.name : rec::orbitals_cb.name, 0, cs, 8 * nn);
      }
      status = 0;
    }
  }
  std::fclose(f);
  return status;
}

// Here m counts spinors, so a basis of n functions passes 2 n. There is one set only: m = 2 needs
// 4 + 16 + 64 = 84 bytes. A nonzero result means that no record was written.
int guess_read_spinors(std::string_view file, std::string_view vectors, std::string_view energies,
                       std::string_view order_record, int m) {
  if (file.empty() || m < 0) return 1;
  const i64 mm = static_cast<i64>(m) * m;
  std::FILE* f = open_save_file(std::string(file), 4 + 8 * i64{m} + 16 * mm, m);
  if (!f) return 1;
  int status = 1;
  {
    mem_array<int> order(m);
    mem_array<double> e(m);
    mem_array<double> c(2 * mm); // spinor k: 2M doubles (M complex) at 2 k M
    if (std::fread(e.data(), 8, m, f) == static_cast<std::size_t>(m) &&
        std::fread(c.data(), 8, 2 * mm, f) == static_cast<std::size_t>(2 * mm)) {
      dic_read(order_record, 0, order.data(), 4 * i64{m});
      // A spinor moves as 2 m doubles, which keeps real and imaginary parts together.
      permute_vectors(c.data(), order.data(), 2 * m, m);
      permute_vectors(e.data(), order.data(), 1, m);
      dic_write(energies, 0, e.data(), 8 * i64{m});
      dic_write(vectors, 0, c.data(), 16 * mm);
      status = 0;
    }
  }
  std::fclose(f);
  return status;
}

void guess_write_vectors(std::string_view file, std::string_view ca, std::string_view cb,
                         std::string_view ea, std::string_view eb, int n) {
  if (!mp_master() || file.empty()) return;
  if (file == ".") {
    std::printf("%s$vector\n", "ce>");
    print_spin(ca, ea, 'a', n);
    print_spin(cb, eb, 'b', n);
    std::printf("%s$end\n", "ce>");
    std::fflush(stdout);
    return;
  }
  const std::string name(file);
  scf_write_file_whole(name, "orbital file", "$control save=", [&](std::FILE* f) {
    const std::int32_t count = n;
    bool ok = std::fwrite(&count, 4, 1, f) == 1;
    const i64 nn = static_cast<i64>(n) * n;
    mem_array<double> buffer(nn > n ? nn : n);
    // This order, energies before vectors and alpha before beta, is the one guess_read_vectors
    // relies on.
    const std::string_view records[4][2] = {{ea, "n"}, {ca, "nn"}, {eb, "n"}, {cb, "nn"}};
    for (const auto& r : records) {
      const i64 size = r[1] == "n" ? n : nn;
      if (!ok) break;
      dic_read(r[0], 0, buffer.data(), 8 * size);
      ok = std::fwrite(buffer.data(), 8, static_cast<std::size_t>(size), f) ==
           static_cast<std::size_t>(size);
    }
    return ok;
  });
}

// `write` fills the stream and returns false on failure. The old file stays in place until the new
// one is complete, and a failure removes the temporary file and stops the run.
void scf_write_file_whole(const std::string& name, const char* what, const char* advice,
                          const std::function<bool(std::FILE*)>& write) {
  // The rename below replaces whatever the name stands for: only a regular
  // file may be replaced.
  if (const std::string kind = guess_save_file_problem(name); !kind.empty())
    refuse_file(name, what, kind.c_str(), advice);
  // The temporary file lies in the directory of the target, since rename cannot cross file
  // systems. mkstemp replaces the six X in place.
  std::string temp = name + ".XXXXXX";
  const int fd = mkstemp(temp.data()); // mode 0600
  if (fd < 0)
    mp_fatal("\n cannot write the %s '%s': %s\n", what, name.c_str(), std::strerror(errno));
  std::FILE* f = fdopen(fd, "wb");
  bool ok = f != nullptr && fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  // Cleared so that a `write` that fails without setting errno is reported as EIO below and not
  // with a stale error.
  errno = 0;
  if (ok) ok = write(f);
  int err = errno;
  if (f) {
    // fclose flushes the buffer, so a full disk may show up only here. An earlier error is kept in
    // preference to this one.
    if (std::fclose(f) != 0 && ok) ok = false, err = errno;
  } else
    close(fd);
  if (ok && std::rename(temp.c_str(), name.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    std::remove(temp.c_str());
    mp_fatal("\n cannot write the %s '%s': %s\n", what, name.c_str(),
             std::strerror(err != 0 ? err : EIO));
  }
}

void guess_save_orbitals() {
  if (!mp_master()) return;
  char name[129] = {};
  dic_get_array(rec::scfsave, std::span<char>(name, 128));
  if (name[0] == '\0') return;
  // The four-component models keep one set of 2N complex spinors.
  if (dic_get(rec::four) >= 2)
    return dhf_write_spinor_vectors(name, rec::orbitals_ca.name, rec::orbitals_ea.name,
                                    2 * dic_get(rec::nbasis));
  // A closed shell passes the alpha records for both spins, so the file has the same two-spin
  // layout and the reader needs no special case.
  const bool closed = dic_get(rec::closed) != 0;
  guess_write_vectors(name, rec::orbitals_ca.name,
                      closed ? rec::orbitals_ca.name : rec::orbitals_cb.name, rec::orbitals_ea.name,
                      closed ? rec::orbitals_ea.name : rec::orbitals_eb.name, dic_get(rec::nbasis));
}

} // namespace molvane
