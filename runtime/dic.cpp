#include "runtime/dic.h"
#include "runtime/dic_view.h"

#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace molvane {
namespace {

constexpr int max_records = 4095;
constexpr int max_files = 511;
constexpr int recent_size = 8;
constexpr std::int64_t gib = std::int64_t{1} << 30;
constexpr std::size_t file_name_size = 128;

// Short transfers of a file store go through a cache of blocks, so that the many small reads
// and writes of rows and scalars cost no system call each; a block goes back to its file when
// another takes its slot, and only the bytes written to it. Transfers of `cache_direct` bytes
// and more go to the files: a read after the cached blocks it overlaps went back to the file, a
// write updating their copies. A block lies within one file.
constexpr std::int64_t cache_block = std::int64_t{1} << 16;
constexpr int cache_slots = 64;
constexpr std::int64_t cache_direct = std::int64_t{1} << 13;

using stored_name = std::array<char, 16>;

struct cache_slot {
  std::int64_t block = -1;      // the block held (address / cache_block), -1: none
  std::int64_t dirty_begin = 0; // bytes [dirty_begin, dirty_end) of it not yet in the file
  std::int64_t dirty_end = 0;
  stored_name writer{}; // the record whose write began the unwritten bytes
};

stored_name make_key(std::string_view name) {
  stored_name key{};
  std::memcpy(key.data(), name.data(), std::min(name.size(), key.size()));
  return key;
}

// The name as printed: at most 16 characters.
std::string key_text(const stored_name& key) {
  return std::string(key.data(), strnlen(key.data(), key.size()));
}

struct store_state {
  bool open = false;
  bool memory_mode = false;
  int count = 0;
  stored_name names[max_records + 1];
  std::int64_t start[max_records + 2] = {};
  std::int64_t position[max_records + 1] = {};
  int recent[recent_size] = {};
  std::int64_t capacity = 0, stripe = gib;
  std::int64_t high_water = 0, written = 0, read = 0;
  char* block = nullptr;
  int file_count = 0; // files opened so far: a file is opened when a record first reaches it
  int fd[max_files] = {};
  char file_name[max_files][file_name_size] = {};
  char directory[file_name_size] = {};
  cache_slot slots[cache_slots];
  char* cache = nullptr; // cache_slots blocks, allocated at the first short transfer
};
store_state store;

// Closes the scratch files. Their names were removed when they were
// created, so closing releases their space; async-signal-safe, for the fatal
// stop and the signal handler.
void remove_scratch_files() {
  for (int j = 0; j < store.file_count; ++j) {
    if (store.fd[j] >= 0) close(store.fd[j]);
    store.fd[j] = -1;
  }
  store.file_count = 0;
}

int lookup(const stored_name& key) {
  for (int p = 0; p < recent_size; ++p) {
    const int k = store.recent[p];
    if (k < store.count && store.names[k] == key) {
      std::memmove(store.recent + 1, store.recent, sizeof(int) * static_cast<std::size_t>(p));
      store.recent[0] = k;
      return k;
    }
  }
  for (int k = 0; k < store.count; ++k) {
    if (store.names[k] == key) {
      std::memmove(store.recent + 1, store.recent, sizeof(int) * (recent_size - 1));
      store.recent[0] = k;
      return k;
    }
  }
  return -1;
}

// The limit as the input sets it, e.g. "1 GB ($system disk=1)".
std::string capacity_text() {
  char text[96];
  if (store.memory_mode)
    std::snprintf(text, sizeof text, "%lld MB in memory ($system disk=-%lld)",
                  static_cast<long long>(store.capacity >> 20),
                  static_cast<long long>(store.capacity >> 20));
  else
    std::snprintf(text, sizeof text, "%lld GB ($system disk=%lld)",
                  static_cast<long long>(store.capacity / gib),
                  static_cast<long long>(store.capacity / gib));
  return text;
}

// What to set for a store that reaches address `end`.
std::string advice_text(std::int64_t end) {
  const std::int64_t files = (end + gib - 1) / gib;
  if (files > max_files)
    return "more than the " + std::to_string(max_files) + " GB a node can have";
  return "set $system disk=" + std::to_string(files) + " (GB) or more";
}

// Opens scratch file j of the node's directory, so that its space returns to the file system
// however the process ends (a node killed by the launcher after another node's fatal stop runs no
// cleanup of its own): where the file system allows it, a file that never has a name in the
// directory, else one created exclusively, never through a symbolic link, and its name removed
// at once (a node killed between the two leaves the file behind). Either way a file that already
// has the name stops the run, never truncated, and the name stands in the messages.
void open_file(int j) {
  char name[file_name_size];
  const int n = std::snprintf(name, sizeof name, "%s/tmp%d.%d", store.directory,
                              static_cast<int>(getpid()), j);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof name)
    mp_fatal("\n%d: scratch directory name too long: %s\n", mp_node(), store.directory);
  struct stat existing {};
  if (lstat(name, &existing) == 0) mp_fatal("\n%d: opening file %s\n", mp_node(), name);
  int fd = open(store.directory, O_RDWR | O_TMPFILE | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) mp_fatal("\n%d: opening file %s\n", mp_node(), name);
    unlink(name);
  }
  std::memcpy(store.file_name[j], name, sizeof name);
  store.fd[j] = fd;
  store.file_count = j + 1;
}

// The files that addresses below `end` lie in.
void open_files_through(std::int64_t end) {
  const std::int64_t needed = std::min<std::int64_t>((end + store.stripe - 1) / store.stripe,
                                                     store.capacity / store.stripe);
  while (store.file_count < needed) open_file(store.file_count);
}

// Creates a record of `size` bytes at the next free address.
int create(const stored_name& key, std::int64_t size, bool by_alloc) {
  if (store.count >= max_records) {
    if (by_alloc) mp_fatal("\n%d: max dic?\n", mp_node());
    mp_fatal("\n max dic?\n");
  }
  const int k = store.count;
  const std::int64_t end = store.start[k] + size;
  if (end > store.capacity) {
    const std::string limit = capacity_text() + ": " + advice_text(end);
    if (by_alloc)
      mp_fatal("\n%d: out of disk space (%s), %lldKB\n the scratch store of a node holds %s\n",
               mp_node(), key_text(key).c_str(), static_cast<long long>(end >> 10), limit.c_str());
    mp_fatal("\n%d: out of disk space (%s), %lldMB\n the scratch store of a node holds %s\n",
             mp_node(), key_text(key).c_str(), static_cast<long long>(end >> 20), limit.c_str());
  }
  if (!store.memory_mode) open_files_through(end);
  store.names[k] = key;
  store.start[k + 1] = end;
  store.position[k] = 0;
  store.count = k + 1;
  store.high_water = std::max(store.high_water, end);
  return k;
}

// Moves `size` bytes between the buffer and the files at store address `address`. A read of a
// whole cache block (`to_end_of_file`) may end at the end of its file: the rest is zero, as the
// unwritten parts of a file read. A failure names the record `key`.
void file_transfer(std::int64_t address, char* buffer, std::int64_t size, bool writing,
                   const stored_name& key, bool to_end_of_file = false) {
  while (size > 0) {
    const int f = static_cast<int>(address / store.stripe);
    const std::int64_t place = address % store.stripe;
    const std::int64_t chunk = std::min(size, store.stripe - place);
    std::int64_t done = 0;
    while (done < chunk) {
      const auto want = static_cast<std::size_t>(chunk - done);
      const ssize_t n = writing ? pwrite(store.fd[f], buffer + done, want, place + done)
                                : pread(store.fd[f], buffer + done, want, place + done);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 && to_end_of_file && !writing) {
        std::memset(buffer + done, 0, want);
        break;
      }
      // A full file system, a quota or the file-size limit of the process
      // (its signal is ignored, so the write fails with EFBIG).
      if (writing && n < 0 && (errno == ENOSPC || errno == EFBIG || errno == EDQUOT))
        mp_fatal("\n%d: out of disk space (%s): writing %lld bytes at %lld of the scratch file "
                 "%s failed: %s\n",
                 mp_node(), key_text(key).c_str(), static_cast<long long>(chunk - done),
                 static_cast<long long>(place + done), store.file_name[f], std::strerror(errno));
      if (n <= 0)
        mp_fatal("\n%d: %s file %s (%s): fd=%d buf=%p siz=%lld lpos=%lld\n", mp_node(),
                 writing ? "write" : "read", store.file_name[f], key_text(key).c_str(), store.fd[f],
                 static_cast<void*>(buffer + done), static_cast<long long>(chunk - done),
                 static_cast<long long>(place + done));
      done += n;
    }
    address += chunk;
    buffer += chunk;
    size -= chunk;
  }
}

char* slot_data(int s) {
  return store.cache + static_cast<std::ptrdiff_t>(s) * cache_block;
}

// Writes the unwritten bytes of cache slot s to its file; a failure names the record whose bytes
// begin them, not the transfer that needed the slot.
void cache_write_back(int s) {
  cache_slot& slot = store.slots[s];
  if (slot.dirty_end > slot.dirty_begin)
    file_transfer(slot.block * cache_block + slot.dirty_begin, slot_data(s) + slot.dirty_begin,
                  slot.dirty_end - slot.dirty_begin, true, slot.writer);
  slot.dirty_begin = slot.dirty_end = 0;
}

void cache_drop() {
  for (cache_slot& slot : store.slots) slot = cache_slot{};
}

// The cached copy of block b, read from its file when not held.
char* cache_fetch(std::int64_t b, const stored_name& key) {
  if (!store.cache) {
    store.cache =
        static_cast<char*>(std::malloc(static_cast<std::size_t>(cache_slots * cache_block)));
    if (!store.cache)
      mp_fatal("%d: malloc(%lld) failed\n", mp_node(),
               static_cast<long long>(cache_slots * cache_block));
    cache_drop();
  }
  const int s = static_cast<int>(b % cache_slots);
  cache_slot& slot = store.slots[s];
  if (slot.block != b) {
    if (slot.block >= 0) cache_write_back(s);
    slot.block = -1;
    file_transfer(b * cache_block, slot_data(s), cache_block, false, key, true);
    slot.block = b;
  }
  return slot_data(s);
}

// Moves `size` bytes between the buffer and store address `address`.
void transfer(std::int64_t address, char* buffer, std::int64_t size, bool writing,
              const stored_name& key) {
  if (size <= 0) return;
  (writing ? store.written : store.read) += size;
  if (store.memory_mode) {
    if (writing)
      std::memcpy(store.block + address, buffer, static_cast<std::size_t>(size));
    else
      std::memcpy(buffer, store.block + address, static_cast<std::size_t>(size));
    return;
  }
  if (size >= cache_direct) {
    // The cached blocks it overlaps: those with bytes not yet in the file written back before a
    // read, updated by a write.
    const std::int64_t end = address + size;
    for (std::int64_t b = address / cache_block; store.cache && b * cache_block < end; ++b) {
      const int s = static_cast<int>(b % cache_slots);
      if (store.slots[s].block != b) continue;
      if (!writing) {
        cache_write_back(s);
        continue;
      }
      const std::int64_t from = std::max(address, b * cache_block);
      const std::int64_t to = std::min(end, (b + 1) * cache_block);
      std::memcpy(slot_data(s) + (from - b * cache_block), buffer + (from - address),
                  static_cast<std::size_t>(to - from));
    }
    file_transfer(address, buffer, size, writing, key);
    return;
  }
  while (size > 0) {
    const std::int64_t b = address / cache_block;
    const std::int64_t offset = address - b * cache_block;
    const std::int64_t chunk = std::min(size, cache_block - offset);
    char* cached = cache_fetch(b, key) + offset;
    if (writing) {
      std::memcpy(cached, buffer, static_cast<std::size_t>(chunk));
      cache_slot& slot = store.slots[b % cache_slots];
      if (slot.dirty_end <= slot.dirty_begin || offset < slot.dirty_begin) slot.writer = key;
      if (slot.dirty_end <= slot.dirty_begin) {
        slot.dirty_begin = offset;
        slot.dirty_end = offset + chunk;
      } else {
        slot.dirty_begin = std::min(slot.dirty_begin, offset);
        slot.dirty_end = std::max(slot.dirty_end, offset + chunk);
      }
    } else {
      std::memcpy(buffer, cached, static_cast<std::size_t>(chunk));
    }
    address += chunk;
    buffer += chunk;
    size -= chunk;
  }
}

} // namespace

namespace {

bool views_off = false;

// The store address of `size` bytes read at `offset` of the record (the record's position moved
// past them); a missing record or bytes outside it stop the run.
// The store address of `size` bytes at `offset` of record k; bytes outside the record stop the run.
std::int64_t checked_address(const stored_name& key, int k, std::int64_t offset,
                             std::int64_t size) {
  const std::int64_t record_size = store.start[k + 1] - store.start[k];
  if (offset < 0 || size < 0 || offset + size > record_size)
    mp_fatal("\n%d: read  %s(%lld:%lld)\n", mp_node(), key_text(key).c_str(),
             static_cast<long long>(offset), static_cast<long long>(offset + size));
  return store.start[k] + offset;
}

int read_record(const stored_name& key) {
  const int k = lookup(key);
  if (k < 0) mp_fatal("\n%d: read '%s'\n", mp_node(), key_text(key).c_str());
  return k;
}

std::int64_t read_address(const stored_name& key, std::int64_t offset, std::int64_t size) {
  const int k = read_record(key);
  if (offset < 0) offset = store.position[k];
  store.position[k] = offset + size;
  return checked_address(key, k, offset, size);
}

} // namespace

void dic_read(std::string_view name, std::int64_t offset, void* buffer, std::int64_t size) {
  const stored_name key = make_key(name);
  transfer(read_address(key, offset, size), static_cast<char*>(buffer), size, false, key);
}

void dic_prefetch(std::string_view name, std::int64_t offset, std::int64_t size) {
  const stored_name key = make_key(name);
  const std::int64_t start = checked_address(key, read_record(key), offset, size);
  if (store.memory_mode) return;
  for (std::int64_t address = start; size > 0;) {
    const int f = static_cast<int>(address / store.stripe);
    const std::int64_t place = address % store.stripe;
    const std::int64_t piece = std::min(size, store.stripe - place);
    posix_fadvise(store.fd[f], place, piece, POSIX_FADV_WILLNEED);
    address += piece;
    size -= piece;
  }
}

const void* dic_view(std::string_view name, std::int64_t offset, std::int64_t size) {
  if (!store.memory_mode || views_off) return nullptr;
  const std::int64_t address = read_address(make_key(name), offset, size);
  store.read += size;
  return store.block + address;
}

void dic_views_off_for_tests(bool off) {
  views_off = off;
}

void dic_write(std::string_view name, std::int64_t offset, const void* buffer, std::int64_t size) {
  const stored_name key = make_key(name);
  int k = lookup(key);
  if (k < 0) {
    if (offset != 0) mp_fatal("%d: write '%s'?\n", mp_node(), key_text(key).c_str());
    if (size < 0)
      mp_fatal("\n%d: write %s(%lld:%lld)?\n", mp_node(), key_text(key).c_str(), 0LL,
               static_cast<long long>(size));
    k = create(key, size, false);
  }
  if (offset < 0) offset = store.position[k];
  store.position[k] = offset + size;
  const std::int64_t record_size = store.start[k + 1] - store.start[k];
  if (size < 0 || offset + size > record_size)
    mp_fatal("\n%d: write %s(%lld:%lld)?\n", mp_node(), key_text(key).c_str(),
             static_cast<long long>(offset), static_cast<long long>(offset + size));
  transfer(store.start[k] + offset, const_cast<char*>(static_cast<const char*>(buffer)), size, true,
           key);
}

void dic_alloc(std::string_view name, std::int64_t size) {
  const stored_name key = make_key(name);
  const int k = lookup(key);
  if (k >= 0) {
    const std::int64_t existing = store.start[k + 1] - store.start[k];
    if (existing != size)
      mp_fatal("\n%d: size('%s')=%lld (%lld)\n", mp_node(), key_text(key).c_str(),
               static_cast<long long>(size), static_cast<long long>(existing));
    return;
  }
  if (size < 0)
    mp_fatal("\n%d: size('%s')=%lld (%lld)\n", mp_node(), key_text(key).c_str(),
             static_cast<long long>(size), 0LL);
  create(key, size, true);
}

void dic_free(std::string_view name) {
  const stored_name key = make_key(name);
  const int k = lookup(key);
  if (k < 0) mp_fatal("\n%d: free '%s' ?\n", mp_node(), key_text(key).c_str());
  if (k != store.count - 1) {
    char line[64];
    std::snprintf(line, sizeof line, "\n%d: free '%s' ?\n", mp_node(), key_text(key).c_str());
    std::string text = line;
    for (int j = k; j < store.count; ++j) {
      std::snprintf(line, sizeof line, " %d %16s\n", j, key_text(store.names[j]).c_str());
      text += line;
    }
    mp_fatal("%s", text.c_str());
  }
  store.count = k;
}

void dic_seek(std::string_view name, std::int64_t offset, std::int64_t size) {
  const stored_name key = make_key(name);
  const int k = lookup(key);
  if (k < 0) mp_fatal("\n%d: seek '%s' ?\n", mp_node(), key_text(key).c_str());
  store.position[k] = offset >= 0 ? offset + size : store.position[k] + size;
}

int dic_exists(std::string_view name) {
  return lookup(make_key(name)) >= 0 ? 1 : 0;
}

std::int64_t dic_size(std::string_view name) {
  const stored_name key = make_key(name);
  const int k = lookup(key);
  if (k < 0) mp_fatal("\n%d: read '%s'\n", mp_node(), key_text(key).c_str());
  return store.start[k + 1] - store.start[k];
}

void dic_copy(std::string_view destination, std::string_view source,
              std::int64_t destination_offset, std::int64_t source_offset, std::int64_t size) {
  mem_array<char> buffer(size);
  dic_read(source, source_offset, buffer.data(), size);
  dic_write(destination, destination_offset, buffer.data(), size);
}

void dic_open(std::string_view path_list, std::int64_t files) {
  if (files > max_files)
    mp_fatal("\n%d: too many tmp files (%lld)\n", mp_node(), static_cast<long long>(files));
  if (store.open) dic_close();
  store.count = 0;
  store.start[0] = 0;
  std::fill(std::begin(store.recent), std::end(store.recent), 0);
  store.high_water = store.written = store.read = 0;

  if (files <= 0) {
    store.memory_mode = true;
    store.capacity = store.stripe = -files << 20;
    store.block = static_cast<char*>(std::malloc(static_cast<std::size_t>(store.capacity)));
    if (!store.block && store.capacity > 0)
      mp_fatal("%d: malloc(%lld) failed\n", mp_node(), static_cast<long long>(store.capacity));
    store.open = true;
    return;
  }

  const std::string directory = dic_node_directory(path_list);
  if (directory.size() >= sizeof store.directory)
    mp_fatal("\n%d: scratch directory name too long: %s\n", mp_node(), directory.c_str());
  std::memcpy(store.directory, directory.c_str(), directory.size() + 1);

  store.memory_mode = false;
  store.stripe = gib;
  store.capacity = files * gib;
  store.file_count = 0;
  mp_add_abort_cleanup(remove_scratch_files);
  // The first file at once, so that an unusable directory stops the run
  // before any work; the others when the records reach them.
  open_file(0);
  store.open = true;
}

std::string dic_node_directory(std::string_view path_list) {
  // A ':'-separated list gives one directory per node.
  std::string_view directory = path_list;
  if (path_list.find(':') != std::string_view::npos) {
    for (int k = 0; k < mp_node(); ++k) {
      const auto colon = directory.find(':');
      if (colon == std::string_view::npos) mp_fatal("%d: path?\n", mp_node());
      directory.remove_prefix(colon + 1);
    }
    directory = directory.substr(0, directory.find(':'));
  }
  // An empty directory would put the files in the root directory.
  if (directory.empty()) mp_fatal("%d: path?\n", mp_node());
  return std::string(directory);
}

std::int64_t dic_files_for_free_space(std::string_view directory, int sharing) {
  struct statvfs fs {};
  if (statvfs(std::string(directory).c_str(), &fs) != 0) return 1;
  const double free_bytes = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
  const double share = dic_free_space_share * free_bytes / std::max(sharing, 1);
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(share / gib), 1, max_files);
}

void dic_check_room(std::string_view record, std::int64_t bytes, std::string_view what,
                    std::string_view advice) {
  // Every node's end address and limit, summed onto node 0 slot by slot.
  const int nodes = mp_nodes();
  std::vector<std::int64_t> table(2 * static_cast<std::size_t>(nodes), 0);
  table[2 * mp_node()] = store.start[store.count] + std::max<std::int64_t>(bytes, 0);
  table[2 * mp_node() + 1] = store.capacity;
  mp(table.data(), static_cast<std::int64_t>(table.size()), mp_int64, 0, '+');
  std::string message;
  if (mp_master()) {
    int worst = -1;
    for (int k = 0; k < nodes; ++k)
      if (table[2 * k] > table[2 * k + 1] && (worst < 0 || table[2 * k] > table[2 * worst]))
        worst = k;
    if (worst >= 0) {
      const std::int64_t end = table[2 * worst];
      char text[512];
      std::snprintf(text, sizeof text,
                    "\n out of disk space: %.*s (record %.*s) need %.2f GB of scratch store on "
                    "node %d, with the records before them, and the store of a node holds %s: "
                    "%s%s%.*s\n",
                    static_cast<int>(what.size()), what.data(), static_cast<int>(record.size()),
                    record.data(), static_cast<double>(end) / gib, worst, capacity_text().c_str(),
                    advice_text(end).c_str(), advice.empty() ? "" : ", or ",
                    static_cast<int>(advice.size()), advice.data());
      message = text;
    }
  }
  int stop = message.empty() ? 0 : 1;
  mp(&stop, 1, mp_int, 0, 'b');
  if (stop) mp_fatal_collective(message);
}

void dic_close() {
  if (!store.open) return;
  if (store.memory_mode) {
    std::free(store.block);
    store.block = nullptr;
  } else {
    remove_scratch_files();
    std::free(store.cache);
    store.cache = nullptr;
    cache_drop();
  }
  store.count = 0;
  store.capacity = 0;
  store.open = false;
}

dic_usage_counts dic_usage() {
  return {static_cast<std::int32_t>(store.high_water >> 10),
          static_cast<std::int32_t>(store.written >> 10),
          static_cast<std::int32_t>(store.read >> 10)};
}

void dic_usage_report() {
  dic_usage_counts usage = dic_usage();
  if (!mp_master()) {
    mp(&usage, 3, mp_int, 0, 's');
    return;
  }
  for (int k = 0; k < mp_nodes(); ++k) {
    if (k > 0) mp(&usage, 3, mp_int, k, 'r');
    std::printf("  Disk  used = %8d KB,  %12d KB written, %12d KB read\n", usage.high_water_kb,
                usage.written_kb, usage.read_kb);
  }
  std::fflush(stdout);
}

std::int64_t dic(std::string_view name, std::int64_t offset, void* buffer, std::int64_t size,
                 char op) {
  switch (op) {
  case 'r':
    dic_read(name, offset, buffer, size);
    return 0;
  case 'w':
    dic_write(name, offset, buffer, size);
    return 0;
  case 'a':
    dic_alloc(name, size);
    return 0;
  case 'f':
    dic_free(name);
    return 0;
  case 's':
    dic_seek(name, offset, size);
    return 0;
  case 'i':
    return dic_exists(name);
  case 'c':
    dic_close();
    return 0;
  default:
    mp_fatal("%d: op=%d?\n", mp_node(), op);
  }
}

void dic_record_count_check(std::string_view name, std::int64_t count, std::int64_t given) {
  if (count != 0 && given != count)
    mp_fatal("\n%d: record '%.*s' holds %lld elements, not %lld\n", mp_node(),
             static_cast<int>(name.size()), name.data(), static_cast<long long>(count),
             static_cast<long long>(given));
}

void dic_write_fields(std::string_view name, std::int64_t offset,
                      std::span<const dic_field> fields) {
  for (const dic_field& f : fields) {
    dic_write(name, offset, f.data, f.bytes);
    offset = -1;
  }
}

void dic_read_fields(std::string_view name, std::int64_t offset, std::span<const dic_field> fields,
                     bool broadcast) {
  if (mp_master())
    for (const dic_field& f : fields) {
      dic_read(name, offset, f.data, f.bytes);
      offset = -1;
    }
  if (!broadcast || mp_nodes() == 1) return;
  // One message for all fields: every broadcast waits for the slowest node.
  std::int64_t total = 0;
  for (const dic_field& f : fields) total += f.bytes;
  std::vector<unsigned char> joined(static_cast<std::size_t>(total));
  std::int64_t at = 0;
  for (const dic_field& f : fields) {
    if (mp_master() && f.bytes > 0) std::memcpy(joined.data() + at, f.data, f.bytes);
    at += f.bytes;
  }
  mp(joined.data(), total, mp_byte, 0, 'b');
  if (mp_master()) return;
  at = 0;
  for (const dic_field& f : fields) {
    if (f.bytes > 0) std::memcpy(f.data, joined.data() + at, f.bytes);
    at += f.bytes;
  }
}

} // namespace molvane
