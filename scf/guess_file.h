// The orbital save file: raw native numbers, no header beyond the count.
//
//   int32 N; N alpha energies; N*N alpha coefficients (vector k at k N);
//   N beta energies; N*N beta coefficients     -- 4 + 16 N + 16 N^2 bytes.
//
// The name "." prints the same data as a `vector` group on lines tagged
// "ce>" (the keys of the input group `ce`), five coefficients per line.
// Tests: tests/scf/test_guess.cpp.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace molvane {

// Empty when `file` may serve as the save file: it does not exist or is a
// regular file. Otherwise what it is ("a FIFO", "a symbolic link", "a
// device", "a directory", "a socket"), for the message that refuses it: a
// FIFO would block the run for ever, and writing replaces the name, so a
// device or link named there would be replaced by a regular file.
std::string guess_save_file_problem(std::string_view file);

// Node 0: reads the file, which must hold exactly N functions, into `ea`,
// `Ca`, `eb`, `Cb`, reordered by `guess_na` and `guess_nb` (new orbital i is
// the file's orbital order[i]). Returns 0, or 1 when the file is missing,
// unreadable, of another count or of the wrong size (nothing is written then).
// A name that is not a regular file stops the run with a message; the file
// is opened without blocking and checked before anything is read.
int guess_read_vectors(std::string_view file, int n);

// Node 0: the four-component save file of M spinors, int32 M; M energies; M^2 complex
// coefficients (spinor k at 2 k M doubles) -- exactly 4 + 8 M + 16 M^2 bytes -- into the records
// `vectors` and `energies`, reordered by `order_record` (new spinor i is the file's spinor
// order[i]). Returns 0, or 1 as guess_read_vectors (nothing is written then); the same rules
// for names that are not regular files.
int guess_read_spinors(std::string_view file, std::string_view vectors, std::string_view energies,
                       std::string_view order_record, int m);

// Node 0 (other nodes and an empty name do nothing): writes the orbitals of
// the four records. The file is written under a temporary name in the same
// directory with mode 0600 and renamed when complete; a failed write stops
// the run naming the file, and so does a name that is not a regular file
// (it is never replaced). Closed-shell callers pass the alpha records twice.
void guess_write_vectors(std::string_view file, std::string_view ca, std::string_view cb,
                         std::string_view ea, std::string_view eb, int n);

// Writes the file `name` through `write` (false on a failed write) under a
// temporary name in the same directory, mode 0600, renamed when complete. A
// name that is not a regular file (`what` names the file, `advice` where to
// name another) or a file that cannot be created, written or renamed stops
// the run with the file's name and the cause; no partial file is left.
void scf_write_file_whole(const std::string& name, const char* what, const char* advice,
                          const std::function<bool(std::FILE*)>& write);

// Node 0 (other nodes do nothing): writes the current orbitals to the file
// named by `scfsave` (nothing for an empty name); a closed shell saves its
// alpha orbitals twice; with four >= 2 the 2N spinors of `Ca` and `ea` in the
// spinor file that guess_read_spinors reads. Called after every evaluation.
void guess_save_orbitals();

} // namespace molvane
