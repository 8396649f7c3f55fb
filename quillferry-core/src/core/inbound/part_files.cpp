/*
 * Names, writes and clears away the temporary files of an export. write_part takes names from
 * part_name until the store accepts one, and each name carries the process id and the start time
 * that process_start reads from /proc. sweep_parts lists a folder, lets stale_parts pick the names
 * whose recorded start no longer matches a running process, and deletes those, handing folders to
 * remove_tree. Deletion is best effort: a removal that fails is not reported, and the entry stays.
 */
#include "core/inbound/part_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "core/posix_file.hpp"

namespace quillferry_core::core::inbound {

namespace fs = std::filesystem;

std::optional<std::uint64_t> process_start(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses itself.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // What follows the last parenthesis begins at field 3, so counting from 3 to 22 leaves the start
  // time in `field` when the loop ends.
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // The state is field 3 and the start time field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t start = 0;
  const auto r = std::from_chars(field.data(), field.data() + field.size(), start);
  if (r.ec != std::errc()) return std::nullopt;
  return start;
}

std::string disk_text(const std::string& text, qf::ErrorKind kind) {
  return kind == qf::ErrorKind::DiskFull ? "the disk is full: " + text : text;
}

CoreResult<std::string> write_part(qf::blobs::Store& store, qf::blobs::BlobReader& reader, int dir,
                                   const fs::path& shown, qf::blobs::ExportSync sync) {
  // Only a failure that sets `taken` leads to another round, under the next number; other failures
  // return at once, so a full disk does not loop.
  for (;;) {
    std::string part = part_name();
    bool taken = false;
    auto r = store.export_reader_at(reader, dir, part, shown, sync, &taken);
    if (r) return part;
    if (!taken) {
      const qf::ErrorKind kind = r.error().kind();
      return CoreError(kind, disk_text(r.error().message(), kind));
    }
  }
}

void remove_tree(int parent, const std::string& name) {
  // O_NOFOLLOW makes the open fail when `name` is a link, so a tree behind it is not touched.
  qf::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return;
  // From here the listing owns the descriptor and closedir closes it; without the release it would
  // be closed twice.
  fd.release();
  std::vector<std::string> folders;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    struct stat st {};
    // A link to a folder does not count as a folder here, so the link itself is unlinked and its
    // target stays.
    if (::fstatat(::dirfd(listing), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      folders.emplace_back(entry);
    } else {
      (void)::unlinkat(::dirfd(listing), e->d_name, 0);
    }
  }
  // Subfolders go before this folder's own removal, which succeeds only once it is empty.
  for (const auto& folder : folders) remove_tree(::dirfd(listing), folder);
  ::closedir(listing);
  (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

namespace {

// "<PART_PREFIX><pid>-<process start>-" of this process.
const std::string& own_part_prefix() {
  static const std::string self = [] {
    const pid_t pid = ::getpid();
    return fmt::format("{}{}-{}-", PART_PREFIX, pid, process_start(pid).value_or(0));
  }();
  return self;
}

}  // namespace

std::string part_name() {
  // The counter is atomic, so threads that ask at the same time get different numbers.
  static std::atomic<std::uint64_t> next{0};
  return fmt::format("{}{}", own_part_prefix(), next.fetch_add(1));
}

std::optional<PartNameFields> parse_part_name(std::string_view name) {
  if (!name.starts_with(PART_PREFIX)) return std::nullopt;
  // "<pid>-<start>-<n>"; anything else with the prefix is not ours.
  const std::string_view rest = name.substr(PART_PREFIX.size());
  PartNameFields f;
  const char* p = rest.data();
  const char* end = rest.data() + rest.size();
  auto number = [&](unsigned long long& out) {
    auto r = std::from_chars(p, end, out);
    if (r.ec != std::errc() || r.ptr == p) return false;
    p = r.ptr;
    return true;
  };
  // Each test against `end` comes before a dash is read, so a short name is not read past its end.
  // After the prefix, "812-4500-3" gives pid 812, start 4500 and n 3, while "812-4500" and
  // "812-4500-3x" give none.
  if (!number(f.pid) || p == end || *p++ != '-' || !number(f.start) || p == end || *p++ != '-' || !number(f.n) ||
      p != end) {
    return std::nullopt;
  }
  return f;
}

std::vector<std::string> stale_parts(const std::vector<std::string>& names, std::string_view own_prefix,
                                     const std::function<std::optional<std::uint64_t>(pid_t)>& start_of) {
  std::vector<std::string> stale;
  std::map<unsigned long long, std::optional<std::uint64_t>> starts;
  for (const auto& name : names) {
    if (name.starts_with(own_prefix)) continue;
    const auto fields = parse_part_name(name);
    if (!fields) continue;
    // The cast to pid_t below relies on this range; a name with an id outside it goes straight to
    // the stale list.
    if (fields->pid > 0 && fields->pid <= static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) {
      auto known = starts.find(fields->pid);
      // An answer of none is stored too, so an ended process with many parts is asked about once.
      if (known == starts.end()) known = starts.emplace(fields->pid, start_of(static_cast<pid_t>(fields->pid))).first;
      // If process 812 now runs with start 9000, a part marked 812-4500 is stale, because the id
      // was reused.
      if (known->second == std::optional<std::uint64_t>(fields->start)) continue;  // its process still runs
    }
    stale.push_back(name);
  }
  return stale;
}

void sweep_parts(int dir) {
  // Opening "." gives a descriptor with a read position of its own, which closedir may close while
  // the caller's `dir` stays open and unmoved.
  qf::UniqueFd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return;
  DIR* listing = ::fdopendir(own.get());
  if (listing == nullptr) return;
  own.release();
  std::vector<std::string> parts;
  // Files written ahead of an export may already wait here: this process's
  // own parts are known without asking the system about each one.
  const std::string& mine = own_part_prefix();
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name(e->d_name);
    if (name.starts_with(PART_PREFIX) && !name.starts_with(mine)) parts.emplace_back(name);
  }
  for (const auto& name : stale_parts(parts, mine, process_start)) {
    struct stat st {};
    // An entry that vanished since the listing is skipped. A link under a part name is neither
    // file nor folder here and stays.
    if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      (void)::unlinkat(::dirfd(listing), name.c_str(), 0);
    } else if (S_ISDIR(st.st_mode)) {
      remove_tree(::dirfd(listing), name);  // a staging folder
    }
  }
  ::closedir(listing);
}

}  // namespace quillferry_core::core::inbound
