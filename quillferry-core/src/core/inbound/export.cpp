#include "core/inbound/export.hpp"

#include <dirent.h>
#include <fcntl.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_names.hpp"
#include "core/posix_file.hpp"
#include "core/text.hpp"
#include "platform/blobs/work_pool.hpp"

namespace quillferry_core::core::inbound {
namespace {

namespace fs = std::filesystem;

// Entries exported by one job of the blocking pool: few crossings to it for
// many small files, while a dropped receive still stops before the next file.
constexpr std::size_t kExportBatch = 256;
// A file this large is synced on its own as it is exported: its bytes are most
// of the cost anyway, and one sync of the whole file system would also wait for
// everything else written there. Smaller files are synced together at the end.
constexpr std::uint64_t kSyncAloneMin = 1 << 20;
// Small files wait for their sync and their names in batches of about this
// many, in about this many folders at most (each held open meanwhile; a job
// of kExportBatch entries may add that many more before the batch is cut).
// A sync of the file system also waits for whatever else was written there,
// so there are few of them.
constexpr std::size_t kPendingFilesMax = 8192;
constexpr std::size_t kPendingFoldersMax = 128;

// Jobs that export at once: file creation scales over a few folders at a
// time, and the machine has other work than this.
std::size_t export_lanes() {
  constexpr std::size_t kMostLanes = 4;
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / 2, 1, kMostLanes);
}

// Adds the files of a later batch to those waiting before them.
void append_pending(PendingFiles& into, PendingFiles&& from) {
  if (into.files.empty()) {
    into = std::move(from);
    return;
  }
  into.files.insert(into.files.end(), std::make_move_iterator(from.files.begin()),
                    std::make_move_iterator(from.files.end()));
  into.folders.insert(from.folders.begin(), from.folders.end());
  from = {};
}

// Set when the task that owns it goes (dropped or done): the running export
// job then starts no further file.
struct StopOnDrop {
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  StopOnDrop() = default;
  StopOnDrop(const StopOnDrop&) = delete;
  StopOnDrop& operator=(const StopOnDrop&) = delete;
  ~StopOnDrop() { stopped->store(true); }
};

std::vector<std::string_view> split_components(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(name.substr(start));
      return parts;
    }
    parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
}

// Opens the folder `name` inside `parent`, creating it when missing. A link
// is never followed and anything but a folder is refused.
CoreResult<qf::UniqueFd> open_or_create_folder(int parent, const std::string& name, const fs::path& shown) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return CoreError(fmt::format("{}: {}", lossy_utf8(shown.string()), errno_text(errno)));
    }
    fd = ::openat(parent, name.c_str(), kFlags);
  }
  if (fd < 0) {
    return CoreError(fmt::format("{} is not a folder inside the export folder: {}", lossy_utf8(shown.string()),
                                 errno_text(errno)));
  }
  return qf::UniqueFd(fd);
}

// When a process started, in clock ticks since boot: with its id, it names
// one process for good, where the id alone is soon reused.
std::optional<std::uint64_t> process_start(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses itself.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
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

#if defined(__linux__) && defined(SYS_openat2)
// Opens `path` below `folder` by the names it holds now, refusing every link
// and anything outside `folder`.
int open_beneath(int folder, const std::string& path, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how));
}
#else
int open_beneath(int, const std::string&, std::uint64_t) {
  errno = ENOSYS;
  return -1;
}
#endif

// A system error's text, saying first that the disk is full when that is the cause.
std::string disk_text(const std::string& text, int err) {
  return err == ENOSPC || err == EDQUOT ? "the disk is full: " + text : text;
}

// The one step that puts an entry's bytes into its folder: a new file under a
// part name, synced unless `sync` leaves that to the caller. Answers the part
// name; nothing of a failed attempt stays. (`shown` names the file in errors.)
CoreResult<std::string> write_part(qf::blobs::Store& store, qf::blobs::BlobReader& reader, int dir,
                                   const fs::path& shown, qf::blobs::ExportSync sync) {
  for (;;) {
    std::string part = part_name();
    bool taken = false;
    auto r = store.export_reader_at(reader, dir, part, shown, sync, &taken);
    if (r) return part;
    if (!taken) {
      const std::string& m = r.error().message();
      const bool full = m.find(std::strerror(ENOSPC)) != std::string::npos || m.find(std::strerror(EDQUOT)) != std::string::npos;
      return CoreError(full ? disk_text(m, ENOSPC) : m);
    }
  }
}

}  // namespace

CoreResult<void> validate_path_component(std::string_view component) {
  std::string_view message;
  if (component.empty()) {
    message = kEmptyComponent;
  } else if (component.find('/') != std::string_view::npos) {
    message = kContainsSlash;
  } else if (component.find('\\') != std::string_view::npos) {
    message = kContainsBackslash;
  } else if (component.find(':') != std::string_view::npos) {
    message = kContainsColon;
  } else if (component == ".") {
    message = kCurrentDirectory;
  } else if (component == "..") {
    message = kParentDirectory;
  } else if (component.find('\0') != std::string_view::npos) {
    message = kContainsNull;
  } else {
    return {};
  }
  return CoreError(std::string(message));
}

std::string_view strip_bundle_folder(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return name;
  if (!name.substr(0, slash).starts_with(BUNDLE_PREFIX)) return name;
  return name.substr(slash + 1);
}

CoreResult<Collection> load_collection(qf::blobs::Store& store, const ContentHash& hash) {
  auto seq_bytes = store.get_bytes(hash);
  if (!seq_bytes) return std::move(seq_bytes).error();
  auto hashes = decode_hash_seq(*seq_bytes);
  if (!hashes) return std::move(hashes).error();
  auto names_bytes = store.get_bytes(hashes->front());
  if (!names_bytes) return std::move(names_bytes).error();
  auto names = decode_collection_names(*names_bytes);
  if (!names) return std::move(names).error();
  return pair_collection(std::move(*names), *hashes);
}

std::string file_names_payload(const Collection& collection) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& entry : collection) names.push_back(entry.name);
  try {
    return names.dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

std::optional<fs::path> downloads_folder() {
  if (const char* xdg = std::getenv("XDG_DOWNLOAD_DIR"); xdg != nullptr && *xdg != '\0') {
    const fs::path p(xdg);
    if (p.is_absolute()) return p;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    const fs::path p = fs::path(home) / "Downloads";
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
  }
  return std::nullopt;
}

fs::path choose_export_folder(const std::optional<fs::path>& output_folder) {
  if (output_folder) return *output_folder;
  if (auto downloads = downloads_folder()) return *downloads;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

ExportFolders::ExportFolders(fs::path root) : root_(std::move(root)) {}

void ExportFolders::sweep_once(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return;
  if (swept_.insert({st.st_dev, st.st_ino}).second) sweep_parts(dir);
}

CoreResult<std::shared_ptr<qf::UniqueFd>> ExportFolders::open_root() {
  // The export folder itself is the user's choice: a link there is theirs to
  // make and is followed. It is opened again (and created) when what its path
  // names is no longer the folder opened before.
  if (root_checked_ && root_fd_) return root_fd_;
  struct stat st {};
  if (!root_fd_ || ::stat(root_.c_str(), &st) != 0 || st.st_dev != root_dev_ || st.st_ino != root_ino_) {
    walked_checked_ = false;
    chain_.clear();
    root_fd_.reset();
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) return CoreError(fmt::format("{}: {}", lossy_utf8(root_.string()), errno_text(ec.value())));
    qf::UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      return CoreError(fmt::format("{}: {}", lossy_utf8(root_.string()), errno_text(errno)));
    }
    root_fd_ = std::make_shared<qf::UniqueFd>(std::move(fd));
    root_dev_ = st.st_dev;
    root_ino_ = st.st_ino;
    sweep_once(root_fd_->get());
  }
  root_checked_ = in_batch_;
  return root_fd_;
}

void ExportFolders::start_batch() {
  in_batch_ = true;
  root_checked_ = false;
  walked_checked_ = false;
}

CoreResult<std::shared_ptr<qf::UniqueFd>> ExportFolders::open(const std::vector<std::string_view>& parts,
                                                              std::size_t count, fs::path& shown) {
  auto root = open_root();
  if (!root) return root;
  struct stat st {};
  // Below it, nothing from the names is followed. A folder opened for an
  // earlier entry is reused only while its name still holds that very folder
  // (not a link, not a replacement); from the first one that does not, the
  // folders are opened afresh.
  shown = root_;
  std::shared_ptr<qf::UniqueFd> dir = *root;
  std::size_t kept = 0;
  for (; kept < count && kept < chain_.size(); ++kept) {
    const Level& level = chain_[kept];
    if (level.name != parts[kept]) break;
    if (::fstatat(dir->get(), level.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != level.dev || st.st_ino != level.ino) {
      break;
    }
    shown /= level.name;
    dir = level.fd;
  }
  chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(kept), chain_.end());
  for (std::size_t i = kept; i < count; ++i) {
    std::string part(parts[i]);
    shown /= part;
    auto next = open_or_create_folder(dir->get(), part, shown);
    if (!next) return std::move(next).error();
    if (::fstat(next->get(), &st) != 0) {
      return CoreError(fmt::format("{}: {}", lossy_utf8(shown.string()), errno_text(errno)));
    }
    chain_.push_back(Level{std::move(part), std::make_shared<qf::UniqueFd>(std::move(*next)), st.st_dev, st.st_ino});
    dir = chain_.back().fd;
    sweep_once(dir->get());
  }
  return dir;
}

CoreResult<std::shared_ptr<qf::UniqueFd>> ExportFolders::parent(const std::vector<std::string_view>& parts,
                                                                fs::path& shown) {
  if (parts.size() > 1 && walks_paths_) {
    auto root = open_root();
    if (!root) return root;
    std::string below;
    shown = root_;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i > 0) below.push_back('/');
      below.append(parts[i]);
      shown /= parts[i];
    }
    // Looked at once in this batch already.
    if (walked_checked_ && walked_ && below == walked_below_) return walked_;
    // Walked by the names it holds now and through no link, in one step.
    // Where that walk fails (a folder still to be made, a link on the way),
    // open() makes the folders or says what is wrong.
    qf::UniqueFd fd(open_beneath(root->get()->get(), below, O_RDONLY | O_DIRECTORY));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0) {
      if (!walked_ || st.st_dev != walked_dev_ || st.st_ino != walked_ino_) {
        sweep_once(fd.get());
        walked_ = std::make_shared<qf::UniqueFd>(std::move(fd));
        walked_dev_ = st.st_dev;
        walked_ino_ = st.st_ino;
      }
      walked_checked_ = in_batch_;
      walked_below_ = std::move(below);
      return walked_;
    }
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG) walks_paths_ = false;
  }
  return open(parts, parts.size() - 1, shown);
}

std::optional<std::string> entry_name_refusal(std::string_view name) {
  for (const auto part : split_components(strip_bundle_folder(name))) {
    auto checked = validate_path_component(part);
    if (checked && part.size() > kNameMax) checked = CoreError(errno_text(ENAMETOOLONG));
    if (!checked) return checked.error().message();
  }
  return std::nullopt;
}

CoreResult<void> check_entry_name(std::string_view name) {
  if (auto refused = entry_name_refusal(name)) return CoreError(fmt::format("error exporting {}: {}", name, *refused));
  return {};
}

CoreResult<void> check_export_folder(const fs::path& folder) {
  const std::string shown = lossy_utf8(folder.string());
  if (!folder.is_absolute()) return CoreError(fmt::format("output folder {}: path is not absolute", shown));
  // A missing folder is made by the export: then the nearest folder above it
  // must take it.
  fs::path existing = folder;
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0) {
    // ENOTDIR: something on the way is not a folder; the walk up finds it.
    if ((errno != ENOENT && errno != ENOTDIR) || existing == existing.parent_path()) {
      return CoreError(fmt::format("output folder {}: {}", shown, errno_text(errno)));
    }
    existing = existing.parent_path();
  }
  if (!S_ISDIR(st.st_mode)) {
    return CoreError(fmt::format("output folder {}: {} is not a folder", shown, lossy_utf8(existing.string())));
  }
  if (::faccessat(AT_FDCWD, existing.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return CoreError(fmt::format("output folder {}: cannot write to {}: {}", shown, lossy_utf8(existing.string()),
                                 errno_text(errno)));
  }
  return {};
}

namespace {

// Removes the folder `name` inside `parent` with all it holds; links inside
// are removed, never followed.
void remove_tree(int parent, const std::string& name) {
  qf::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return;
  fd.release();
  std::vector<std::string> folders;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      folders.emplace_back(entry);
    } else {
      (void)::unlinkat(::dirfd(listing), e->d_name, 0);
    }
  }
  for (const auto& folder : folders) remove_tree(::dirfd(listing), folder);
  ::closedir(listing);
  (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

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
  static std::atomic<std::uint64_t> next{0};
  return fmt::format("{}{}", own_part_prefix(), next.fetch_add(1));
}

void sweep_parts(int dir) {
  qf::UniqueFd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return;
  DIR* listing = ::fdopendir(own.get());
  if (listing == nullptr) return;
  own.release();
  std::vector<std::string> stale;
  // Files written ahead of an export may already wait here: this process's
  // own parts are known without asking the system about each one.
  const std::string& mine = own_part_prefix();
  std::map<unsigned long long, std::optional<std::uint64_t>> starts;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name(e->d_name);
    if (!name.starts_with(PART_PREFIX) || name.starts_with(mine)) continue;
    // "<pid>-<start>-<n>"; anything else with the prefix is not ours.
    const std::string_view rest = name.substr(PART_PREFIX.size());
    unsigned long long pid = 0, start = 0, n = 0;
    const char* p = rest.data();
    const char* end = rest.data() + rest.size();
    auto number = [&](unsigned long long& out) {
      auto r = std::from_chars(p, end, out);
      if (r.ec != std::errc() || r.ptr == p) return false;
      p = r.ptr;
      return true;
    };
    if (!number(pid) || p == end || *p++ != '-' || !number(start) || p == end || *p++ != '-' || !number(n) ||
        p != end) {
      continue;
    }
    if (pid > 0 && pid <= static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) {
      auto known = starts.find(pid);
      if (known == starts.end()) known = starts.emplace(pid, process_start(static_cast<pid_t>(pid))).first;
      if (known->second == std::optional<std::uint64_t>(start)) continue;  // its process still runs
    }
    stale.emplace_back(name);
  }
  for (const auto& name : stale) {
    struct stat st {};
    if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      (void)::unlinkat(::dirfd(listing), name.c_str(), 0);
    } else if (S_ISDIR(st.st_mode)) {
      remove_tree(::dirfd(listing), name);  // a staging folder
    }
  }
  ::closedir(listing);
}

CoreResult<std::string> place_part(int dir, const std::string& part, const std::string& leaf) {
  std::string chosen = leaf;
  std::uint64_t n = 0;
  bool plain_rename = false;  // the file system takes neither a no-replace rename nor a link
  for (;;) {
    int err = 0;
    if (!plain_rename) {
      if (::renameat2(dir, part.c_str(), dir, chosen.c_str(), RENAME_NOREPLACE) == 0) return chosen;
      err = errno;
      if (err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP) {
        // Where the file system refuses that rename, a link is just as
        // exclusive.
        if (::linkat(dir, part.c_str(), dir, chosen.c_str(), 0) == 0) {
          (void)::unlinkat(dir, part.c_str(), 0);
          return chosen;
        }
        err = errno;
        if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS) plain_rename = true;
      }
    }
    if (plain_rename) {
      // Nothing exclusive is left: the name is tested first, as closely
      // before the rename as can be.
      struct stat st {};
      if (::fstatat(dir, chosen.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        err = EEXIST;
      } else if (errno != ENOENT) {
        err = errno;
      } else if (::renameat(dir, part.c_str(), dir, chosen.c_str()) == 0) {
        return chosen;
      } else {
        err = errno;
      }
    }
    if (err != EEXIST) return CoreError(errno_text(err));
    chosen = collision_name(leaf, ++n);
  }
}

namespace {

// One open folder on each file system that the pending files lie on: a
// folder below the export folder may be a mount point of another.
CoreResult<std::vector<int>> one_folder_per_file_system(const PendingFiles& pending) {
  std::vector<int> out;
  std::set<dev_t> seen;
  for (const qf::UniqueFd* dir : pending.folders) {
    struct stat st {};
    if (::fstat(dir->get(), &st) != 0) return CoreError(errno_text(errno));
    if (seen.insert(st.st_dev).second) out.push_back(dir->get());
  }
  return out;
}

}  // namespace

namespace {

// Removes the parts of `files` from `from` on: they will never be named.
void drop_parts(const std::vector<PendingFile>& files, std::size_t from) {
  for (std::size_t i = from; i < files.size(); ++i) (void)::unlinkat(files[i].dir->get(), files[i].part.c_str(), 0);
}

// One sync of each of `file_systems` (open folders), for the bytes of files
// written there; a failure is the export's of the entry `name`.
CoreResult<void> sync_data(const std::vector<int>& file_systems, const std::string& name) {
  for (const int dir : file_systems) {
    if (::syncfs(dir) != 0) {
      const int err = errno;
      return CoreError(fmt::format("error exporting {}: {}", name, disk_text(errno_text(err), err)));
    }
  }
  return {};
}

// The first step of naming: the pending files' bytes on disk, by one sync of
// each file system they lie on. On a failure every part is removed.
CoreResult<std::vector<int>> sync_pending(PendingFiles& pending) {
  auto file_systems = one_folder_per_file_system(pending);
  if (!file_systems) {
    const std::string name = pending.files.front().entry_name;
    drop_parts(pending.files, 0);
    pending = {};
    return CoreError(fmt::format("error exporting {}: {}", name, file_systems.error().message()));
  }
  if (auto synced = sync_data(*file_systems, pending.files.front().entry_name); !synced) {
    drop_parts(pending.files, 0);
    pending = {};
    return std::move(synced).error();
  }
  return file_systems;
}

// Names `files` in their order; from the first that fails on, the parts are
// removed. Answers the index of that one with its error.
std::optional<std::pair<std::size_t, CoreError>> name_parts(const std::vector<PendingFile>& files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PendingFile& f = files[i];
    auto placed = place_part(f.dir->get(), f.part, f.leaf);
    if (!placed) {
      CoreError e(fmt::format("error exporting {}: {}: {}", f.entry_name, lossy_utf8(f.shown.string()),
                              placed.error().message()));
      drop_parts(files, i);
      return std::pair{i, std::move(e)};
    }
    if (f.placed) *f.placed = f.shown.parent_path() / *placed;
  }
  return std::nullopt;
}

// The last step: the names too are on disk before the files count as
// exported. A second sync of each file system, rather than a sync of each
// folder: every folder sync flushes the disk's cache on its own (100 folders
// took 0.23-0.52 s here, against 0.01-0.02 s for one sync of the file
// system), while the data synced just before leaves that sync little to write.
CoreResult<void> sync_names(const std::vector<int>& file_systems, const std::string& last_name) {
  for (const int dir : file_systems) {
    if (::syncfs(dir) != 0) {
      const int err = errno;
      return CoreError(fmt::format("error exporting {}: {}", last_name, errno_text(err)));
    }
  }
  return {};
}

}  // namespace

CoreResult<void> place_pending(PendingFiles& pending) {
  if (pending.files.empty()) return {};
  auto file_systems = sync_pending(pending);
  if (!file_systems) return std::move(file_systems).error();
  if (auto failed = name_parts(pending.files)) {
    pending = {};
    return std::move(failed->second);
  }
  // The folders stay open until their names are synced.
  auto named = sync_names(*file_systems, pending.files.back().entry_name);
  pending = {};
  return named;
}

namespace {

// The pending files split by folder into at most `lanes` groups of about
// the same count, each keeping the files' order: names are made in several
// folders at once, and within one folder in order, so that a taken name
// goes to the same collision name as when named one by one.
// Each group also keeps the files' places in `files`.
struct NamingGroup {
  std::vector<PendingFile> files;
  std::vector<std::size_t> places;
};
std::vector<NamingGroup> split_by_folder(std::vector<PendingFile>&& files, std::size_t lanes) {
  std::map<const qf::UniqueFd*, std::size_t> lane_of, count;
  for (const auto& f : files) ++count[f.dir.get()];
  std::vector<NamingGroup> out(std::max<std::size_t>(1, lanes));
  std::vector<std::size_t> load(out.size(), 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const qf::UniqueFd* dir = files[i].dir.get();
    auto [it, fresh] = lane_of.try_emplace(dir, 0);
    if (fresh) {
      it->second = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
      load[it->second] += count[dir];
    }
    out[it->second].files.push_back(std::move(files[i]));
    out[it->second].places.push_back(i);
  }
  std::erase_if(out, [](const auto& group) { return group.files.empty(); });
  return out;
}

}  // namespace

// g++ 12 at -O2 inlines asio's coroutine frame allocation and then flags its
// matching sized delete as mismatched (a known false positive of that
// compiler); the frames are allocated and freed by asio's own operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Files being named in several folders at once, each group keeping its
// files' places in the pending order (from `offset` on).
struct Naming {
  std::shared_ptr<std::vector<NamingGroup>> groups;
  std::size_t offset = 0;
  std::vector<qf::runtime::JoinHandle<std::optional<std::pair<std::size_t, CoreError>>>> jobs;
};

Naming start_naming(std::vector<PendingFile>&& files, std::size_t offset, std::size_t lanes) {
  Naming n;
  n.groups = std::make_shared<std::vector<NamingGroup>>(split_by_folder(std::move(files), lanes));
  n.offset = offset;
  for (std::size_t g = 0; g < n.groups->size(); ++g) {
    n.jobs.push_back(qf::runtime::spawn_blocking([groups = n.groups, g] { return name_parts((*groups)[g].files); }));
  }
  return n;
}

// The first failure of a naming in the pending order, and whether a job was lost.
struct NamingOutcome {
  std::optional<CoreError> failure;
  std::size_t failed_at = 0;
  bool lost = false;
};

qf::runtime::Task<void> join_names(Naming& n, NamingOutcome& outcome) {
  for (std::size_t g = 0; g < n.jobs.size(); ++g) {
    auto joining = n.jobs[g].join();
    auto done = co_await std::move(joining);
    if (!done) {
      outcome.lost = true;
      continue;
    }
    if (!*done) continue;
    const std::size_t place = n.offset + (*n.groups)[g].places[(*done)->first];
    if (!outcome.failure || place < outcome.failed_at) {
      outcome.failure = std::move((*done)->second);
      outcome.failed_at = place;
    }
  }
}

}  // namespace

// place_pending with the names made in several folders at once. A failure
// names the first failing file in the pending order; files of other folders
// still get their names (they are synced and verified), and no part stays.
// When `early_sync` (a sync started before the last files were written)
// synced, the first `synced_head` files are on disk already: they get their
// names while the others are synced, and should one of them fail, none of
// the others is named.
static qf::runtime::Task<CoreResult<void>> place_pending_in_lanes(
    std::shared_ptr<PendingFiles> pending, std::size_t lanes, std::optional<qf::runtime::JoinHandle<bool>> early_sync,
    std::size_t synced_head) {
  constexpr std::size_t kNameInLanesMin = 512;  // fewer are named faster by one job
  const bool in_lanes = pending->files.size() >= kNameInLanesMin && lanes >= 2;
  std::optional<CoreResult<std::vector<int>>> file_systems;
  if (in_lanes) {
    file_systems.emplace(one_folder_per_file_system(*pending));
    if (!*file_systems) file_systems.reset();  // met again by place_pending, which says so
  }
  if (!file_systems) {
    if (early_sync) {
      auto joining = early_sync->join();
      (void)co_await std::move(joining);
    }
    auto placing = qf::runtime::spawn_blocking([pending] { return place_pending(*pending); });
    auto placed = co_await placing.join();
    if (!placed) co_return CoreError("background task failed");
    co_return std::move(*placed);
  }
  // Every file is written: one sync now brings all of them to the disk,
  // the files synced early with it, which it finds already written or on
  // their way.
  // The job holds the folders open itself: a dropped export frees the files.
  std::vector<std::shared_ptr<qf::UniqueFd>> held;
  for (const auto& f : pending->files) {
    if (held.empty() || held.back() != f.dir) held.push_back(f.dir);
  }
  auto syncing = qf::runtime::spawn_blocking(
      [systems = **file_systems, held = std::move(held), first = pending->files.front().entry_name] {
        return sync_data(systems, first);
      });
  bool early_synced = false;
  if (early_sync) {
    auto joining = early_sync->join();
    auto synced = co_await std::move(joining);
    early_synced = synced && *synced;
  }
  NamingOutcome outcome;
  const std::string last = pending->files.back().entry_name;
  // The folders stay open until the names are synced.
  std::vector<std::shared_ptr<std::vector<NamingGroup>>> named_groups;
  synced_head = early_synced ? std::min(synced_head, pending->files.size()) : 0;
  std::optional<Naming> head;
  if (synced_head > 0) {
    auto files = pending->files.begin();
    std::vector<PendingFile> first(std::make_move_iterator(files),
                                   std::make_move_iterator(files + static_cast<std::ptrdiff_t>(synced_head)));
    pending->files.erase(files, files + static_cast<std::ptrdiff_t>(synced_head));
    head.emplace(start_naming(std::move(first), 0, lanes));
  }
  auto joining_sync = syncing.join();
  auto synced = co_await std::move(joining_sync);
  if (head) {
    auto joining = join_names(*head, outcome);
    co_await std::move(joining);
    named_groups.push_back(head->groups);
  }
  if (!synced) {
    outcome.lost = true;
  } else if (!*synced && !outcome.failure) {
    outcome.failure = std::move(*synced).error();
  }
  if (!pending->files.empty()) {
    if (outcome.failure || outcome.lost) {
      // They were not synced, or a file before them failed: never named.
      drop_parts(pending->files, 0);
    } else {
      Naming rest = start_naming(std::move(pending->files), synced_head, lanes);
      auto joining = join_names(rest, outcome);
      co_await std::move(joining);
      named_groups.push_back(rest.groups);
    }
  }
  auto naming = qf::runtime::spawn_blocking(
      [systems = **file_systems, last, named_groups, pending] { return sync_names(systems, last); });
  auto named = co_await naming.join();
  pending->files.clear();
  pending->folders.clear();
  if (outcome.failure) co_return std::move(*outcome.failure);
  if (outcome.lost) co_return CoreError("background task failed");
  if (!named) co_return CoreError("background task failed");
  co_return std::move(*named);
}
#pragma GCC diagnostic pop

CoreResult<fs::path> export_entry(qf::blobs::Store& store, ExportFolders& folders, const CollectionEntry& entry,
                                  PendingFiles* pending) {
  const fs::path& folder = folders.root();
  QF_TRY(check_entry_name(entry.name));
  const std::vector<std::string_view> parts = split_components(strip_bundle_folder(entry.name));
  auto fail = [&](const std::string& cause) {
    return CoreError(fmt::format("error exporting {}: {}", entry.name, cause));
  };

  auto reader = store.open_reader(entry.hash);
  if (!folder.is_absolute() || !reader) {
    // The store refuses a relative target (nothing is then created relative
    // to wherever the process runs) and content it does not hold completely,
    // before it touches the disk; its error says why.
    fs::path target = folder;
    for (const auto part : parts) target /= part;
    if (auto r = store.export_blob(entry.hash, target, qf::blobs::ExportMode::Copy); !r) {
      return fail(r.error().message());
    }
    return target;
  }

  fs::path shown_dir;
  auto dir = folders.parent(parts, shown_dir);
  if (!dir) return fail(dir.error().message());
  const std::string leaf(parts.back());
  const fs::path shown = shown_dir / leaf;

  const bool later = pending != nullptr && reader->size() < kSyncAloneMin;
  auto part = write_part(store, *reader, (*dir)->get(), shown,
                         later ? qf::blobs::ExportSync::Caller : qf::blobs::ExportSync::File);
  if (!part) return fail(part.error().message());
  if (later) {
    pending->folders.insert(dir->get());
    pending->files.push_back(PendingFile{*dir, std::move(*part), leaf, entry.name, shown, nullptr});
    return shown;
  }
  auto placed = place_part((*dir)->get(), *part, leaf);
  if (!placed) {
    (void)::unlinkat((*dir)->get(), part->c_str(), 0);
    return fail(fmt::format("{}: {}", lossy_utf8(shown.string()), placed.error().message()));
  }
  // The name too is on disk before the file counts as exported.
  if (::fsync((*dir)->get()) != 0) return fail(fmt::format("{}: {}", lossy_utf8(shown_dir.string()), errno_text(errno)));
  return shown_dir / *placed;
}

CoreResult<fs::path> export_entry(qf::blobs::Store& store, const fs::path& folder, const CollectionEntry& entry,
                                  PendingFiles* pending) {
  ExportFolders folders(folder);
  return export_entry(store, folders, entry, pending);
}

// g++ 12 at -O2 inlines asio's coroutine frame allocation and then flags its
// matching sized delete as mismatched (a known false positive of that
// compiler); the frames are allocated and freed by asio's own operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Whether every entry from `begin` to `end` was written ahead.
bool all_written_ahead(const WrittenAhead* ahead, std::size_t begin, std::size_t end) {
  if (ahead == nullptr || end > ahead->files.size()) return false;
  for (std::size_t i = begin; i < end; ++i) {
    if (!ahead->files[i]) return false;
  }
  return true;
}

// Moves the file written ahead for entry `i` to the files waiting for their names.
void take_written_ahead(WrittenAhead& ahead, std::size_t i, PendingFiles& into) {
  into.folders.insert(ahead.files[i]->dir.get());
  into.files.push_back(std::move(*ahead.files[i]));
  ahead.files[i].reset();
}

// The distinct folders that the files written ahead lie in.
std::vector<std::shared_ptr<qf::UniqueFd>> folders_of(const WrittenAhead& ahead) {
  std::vector<std::shared_ptr<qf::UniqueFd>> out;
  std::set<const qf::UniqueFd*> seen;
  for (const auto& f : ahead.files) {
    if (f && seen.insert(f->dir.get()).second) out.push_back(f->dir);
  }
  return out;
}

// One sync of each file system that `folders` lie on; answers whether every
// one of them synced.
bool sync_file_systems_of(const std::vector<std::shared_ptr<qf::UniqueFd>>& folders) {
  std::set<dev_t> seen;
  bool synced = true;
  for (const auto& dir : folders) {
    struct stat st {};
    if (::fstat(dir->get(), &st) != 0) {
      synced = false;
    } else if (seen.insert(st.st_dev).second && ::syncfs(dir->get()) != 0) {
      synced = false;
    }
  }
  return synced;
}

}  // namespace

// The files of an export written and waiting for their sync and names; a job
// that finds the export dropped names them too, as nothing else will.
struct WaitingFiles {
  std::mutex mu;
  PendingFiles files;
};

// The outcome of the batch of names being made, if one is.
qf::runtime::Task<CoreResult<void>> join_naming(std::optional<qf::runtime::JoinHandle<CoreResult<void>>>& naming) {
  if (!naming) co_return CoreResult<void>{};
  auto joining = naming->join();
  auto named = co_await std::move(joining);
  naming.reset();
  if (!named) co_return CoreError("background task failed");
  co_return std::move(*named);
}

// After a failure: the files written so far keep what they are owed.
qf::runtime::Task<void> name_after_failure(std::optional<qf::runtime::JoinHandle<CoreResult<void>>>& naming,
                                           std::shared_ptr<WaitingFiles> waiting) {
  auto joining = join_naming(naming);
  (void)co_await std::move(joining);
  auto placing = qf::runtime::spawn_blocking([waiting] {
    std::lock_guard lock(waiting->mu);
    (void)place_pending(waiting->files);
  });
  (void)co_await placing.join();
}

struct StagingFolder {
  std::shared_ptr<qf::UniqueFd> root;  // the export folder
  fs::path root_path;
  std::string name;  // its part name in the export folder
  std::string top;   // the name it gets there
  std::shared_ptr<qf::UniqueFd> fd;
};

WrittenAhead::~WrittenAhead() {
  for (const auto& f : files) {
    if (f) (void)::unlinkat(f->dir->get(), f->part.c_str(), 0);
  }
  if (staging) remove_tree(staging->root->get(), staging->name);
}

namespace {

// The one top folder that every entry of `entries` lies below, when their
// paths are all distinct and none lies where another entry's folder is:
// written into a folder of their own, none of them can then meet another.
std::optional<std::string> common_top_folder(const Collection& entries) {
  std::optional<std::string_view> top;
  std::set<std::string_view> files, folders;
  for (const auto& entry : entries) {
    const std::string_view name = strip_bundle_folder(entry.name);
    const std::size_t slash = name.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    if (top && *top != name.substr(0, slash)) return std::nullopt;
    top = name.substr(0, slash);
    if (!files.insert(name).second) return std::nullopt;
    for (std::size_t at = slash; at != std::string_view::npos; at = name.find('/', at + 1)) {
      folders.insert(name.substr(0, at));
    }
  }
  if (!top) return std::nullopt;
  for (const auto f : files) {
    if (folders.contains(f)) return std::nullopt;
  }
  return std::string(*top);
}

// A staging folder for `entries` in the export folder `folder`, when they
// can go into one: the export folder holds nothing under their top folder's
// name yet.
std::shared_ptr<StagingFolder> make_staging(const Collection& entries, const fs::path& folder) {
  if (!folder.is_absolute()) return nullptr;
  auto top = common_top_folder(entries);
  if (!top) return nullptr;
  ExportFolders folders(folder);  // makes the export folder, and sweeps it
  auto root = folders.open_root();
  if (!root) return nullptr;
  struct stat st {};
  if (::fstatat((*root)->get(), top->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return nullptr;
  auto staging = std::make_shared<StagingFolder>();
  staging->root = *root;
  staging->root_path = folder;
  staging->top = std::move(*top);
  staging->name = part_name();
  if (::mkdirat((*root)->get(), staging->name.c_str(), 0777) != 0) return nullptr;
  qf::UniqueFd fd(::openat((*root)->get(), staging->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    (void)::unlinkat((*root)->get(), staging->name.c_str(), AT_REMOVEDIR);
    return nullptr;
  }
  staging->fd = std::make_shared<qf::UniqueFd>(std::move(fd));
  return staging;
}

// The folders of one job inside a staging folder: made fresh by this
// receive and hidden, so the folder of the last entry is reused as long as
// the entries stay in it, without looking again.
class StagedFolders {
 public:
  explicit StagedFolders(std::shared_ptr<StagingFolder> staging) : staging_(std::move(staging)) {}
  // The open folder in the staging folder for the entry `parts` (whose
  // first is the top folder and last the file).
  CoreResult<std::shared_ptr<qf::UniqueFd>> parent(const std::vector<std::string_view>& parts) {
    std::string below;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
      if (i > 1) below.push_back('/');
      below.append(parts[i]);
    }
    if (last_ && below == last_below_) return last_;
    std::shared_ptr<qf::UniqueFd> dir = staging_->fd;
    fs::path shown = staging_->root_path / staging_->name;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
      shown /= parts[i];
      auto next = open_or_create_folder(dir->get(), std::string(parts[i]), shown);
      if (!next) return std::move(next).error();
      dir = std::make_shared<qf::UniqueFd>(std::move(*next));
    }
    last_ = dir;
    last_below_ = std::move(below);
    return dir;
  }

 private:
  std::shared_ptr<StagingFolder> staging_;
  std::shared_ptr<qf::UniqueFd> last_;
  std::string last_below_;
};

// Whether every file of `ahead` is written into its staging folder, so that
// one rename of it can name them all.
bool staged_whole(const WrittenAhead& ahead, std::size_t entries) {
  return ahead.staging && !ahead.files.empty() && all_written_ahead(&ahead, 0, entries);
}

// The sync that makes the files of a staging folder durable.
CoreResult<void> sync_staged(const WrittenAhead& ahead) {
  return sync_data({ahead.staging->fd->get()}, ahead.files.front()->entry_name);
}

// Names every file of `ahead` at once by one rename of its staging folder,
// once the files are synced (by this, unless `synced` says they are);
// answers whether it did. When the folder's name was taken meanwhile, or
// some entry was not written ahead, the files move to their own folders
// under part names instead, to be named one by one as files written there
// are, and the staging folder goes.
CoreResult<bool> place_staged(WrittenAhead& ahead, bool whole, bool synced) {
  const std::shared_ptr<StagingFolder> held = ahead.staging;
  const StagingFolder& staging = *held;
  const int root = staging.root->get();
  if (whole && !ahead.files.empty()) {
    if (!synced) QF_TRY(sync_staged(ahead));
    if (::renameat2(root, staging.name.c_str(), root, staging.top.c_str(), RENAME_NOREPLACE) == 0) {
      const std::string last = ahead.files.back()->entry_name;
      // Every file is under its name now: none of them may go with `ahead`.
      ahead.files.clear();
      ahead.staging.reset();
      // The name too is on disk before the files count as exported.
      if (::fsync(root) != 0) {
        return CoreError(fmt::format("error exporting {}: {}: {}", last, lossy_utf8(staging.root_path.string()),
                                     errno_text(errno)));
      }
      return true;
    }
  }
  ExportFolders folders(staging.root_path);
  for (auto& f : ahead.files) {
    if (!f) continue;
    const std::vector<std::string_view> parts = split_components(strip_bundle_folder(f->entry_name));
    fs::path shown_dir;
    auto dir = folders.parent(parts, shown_dir);
    std::string part = part_name();
    // A file that cannot move is written again by the export, which then
    // says what is wrong.
    if (!dir || ::renameat2(f->dir->get(), f->part.c_str(), (*dir)->get(), part.c_str(), RENAME_NOREPLACE) != 0) {
      (void)::unlinkat(f->dir->get(), f->part.c_str(), 0);
      f.reset();
      continue;
    }
    f = PendingFile{*dir, std::move(part), f->leaf, f->entry_name, shown_dir / f->leaf, f->placed};
  }
  remove_tree(root, staging.name);
  ahead.staging.reset();
  return false;
}

}  // namespace

struct WriteAhead::Shared {
  std::shared_ptr<qf::blobs::Store> store;
  ContentHash hash;
  fs::path folder;
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t offset = 0;  // the download's running count
  std::uint64_t told = 0;    // the count the waiting jobs were last woken at
  bool over = false;         // the download ended, or nobody waits for the files any more
  // The download ended well: every entry is complete, and the jobs write
  // what is left of theirs before they end rather than stop at once.
  bool draining = false;
  std::shared_ptr<WrittenAhead> written = std::make_shared<WrittenAhead>();
  // The collection, once its names have arrived; set by its first job.
  std::shared_ptr<const Collection> entries;
  bool entries_failed = false;
  std::mutex loading;  // held by the job that loads `entries`
  // The first entry of the next batch a job takes: batches go to whichever
  // job is free, so jobs added for the drain share what is left.
  std::atomic<std::size_t> next_batch{0};
};

namespace {

// How far the download moves on between two looks at the store by a job
// waiting for its next entry: a look takes the store's lock, which the
// download needs for every blob.
constexpr std::uint64_t kLookEvery = 64 << 10;
// A job waiting for content looks again at least this often: while the
// sizes answer brings small files whole, no progress tells it more.
constexpr auto kLookAtLeastEvery = std::chrono::milliseconds(10);

// Waits until the store holds `h` complete and answers its size; none once
// the download is over without it (or stopped, complete or not).
std::optional<std::uint64_t> wait_complete(WriteAhead::Shared& sh, const ContentHash& h) {
  for (;;) {
    std::uint64_t seen = 0;
    bool draining = false;
    {
      std::lock_guard lock(sh.mu);
      if (sh.over) return std::nullopt;
      seen = sh.offset;
      draining = sh.draining;
    }
    const auto status = sh.store->entry_status(h);
    if (status.state == qf::blobs::EntryState::Complete) return status.size;
    if (draining) return std::nullopt;  // nothing more arrives
    std::unique_lock lock(sh.mu);
    sh.changed.wait_for(lock, kLookAtLeastEvery,
                        [&] { return sh.over || sh.draining || sh.offset >= seen + kLookEvery; });
  }
}

// The collection of the download, once its names blob has arrived; loaded
// by the first job that asks, which the others wait for.
std::shared_ptr<const Collection> ahead_entries(WriteAhead::Shared& sh) {
  std::lock_guard once(sh.loading);
  {
    std::lock_guard lock(sh.mu);
    if (sh.entries || sh.entries_failed) return sh.entries;
  }
  std::shared_ptr<const Collection> entries;
  // The jobs may start before the hash sequence has arrived.
  CoreResult<std::vector<ContentHash>> hashes = CoreError("no hash sequence");
  if (wait_complete(sh, sh.hash)) {
    if (auto seq = sh.store->get_bytes(sh.hash)) hashes = decode_hash_seq(*seq);
  }
  if (hashes && !hashes->empty() && wait_complete(sh, hashes->front())) {
    auto loaded = load_collection(*sh.store, sh.hash);
    bool names_ok = loaded.ok();
    // A name that cannot be written stops the export before any file is:
    // nothing is written ahead of it either.
    for (std::size_t i = 0; names_ok && i < loaded->size(); ++i) names_ok = check_entry_name((*loaded)[i].name).ok();
    if (names_ok) entries = std::make_shared<const Collection>(std::move(*loaded));
  }
  auto staging = entries ? make_staging(*entries, sh.folder) : nullptr;
  std::lock_guard lock(sh.mu);
  sh.written->staging = std::move(staging);
  sh.entries = entries;
  sh.entries_failed = !entries;
  return entries;
}

// One job: batches of kExportBatch consecutive entries, taken in order
// while any are left. A small entry is written under a part name once its
// content is complete; the job ends at the first entry it cannot write (the
// export meets it again and says why) or once the download is over.
void write_ahead_lane(const std::shared_ptr<WriteAhead::Shared>& sh) {
  const auto entries = ahead_entries(*sh);
  if (!entries) return;
  // Each written file's names stay in the table until the files are placed:
  // a few MiB of this thread's heap, grown in a few steps, not a page a time.
  qf::blobs::grow_thread_heap();
  {
    // The table of written files is sized once the collection is known,
    // before any file.
    std::lock_guard lock(sh->mu);
    if (sh->written->files.size() != entries->size()) sh->written->files.resize(entries->size());
  }
  std::shared_ptr<StagingFolder> staging;
  {
    std::lock_guard lock(sh->mu);
    staging = sh->written->staging;
  }
  ExportFolders folders(sh->folder);
  if (!folders.root().is_absolute()) return;
  std::optional<StagedFolders> staged;
  if (staging) staged.emplace(staging);
  for (;;) {
    const std::size_t first = sh->next_batch.fetch_add(kExportBatch);
    if (first >= entries->size()) return;
    folders.start_batch();
    for (std::size_t i = first; i < std::min(entries->size(), first + kExportBatch); ++i) {
      const CollectionEntry& entry = (*entries)[i];
      // Most entries are complete by the time they are met: one look at the
      // index then both tells so and opens them.
      auto reader = sh->store->open_reader(entry.hash);
      if (!reader) {
        const auto size = wait_complete(*sh, entry.hash);
        if (!size) return;
        if (*size >= kSyncAloneMin) continue;
        reader = sh->store->open_reader(entry.hash);
        if (!reader) return;
      }
      if (reader->size() >= kSyncAloneMin) continue;  // moved into place by the export
      const std::vector<std::string_view> parts = split_components(strip_bundle_folder(entry.name));
      const std::string leaf(parts.back());
      fs::path shown = sh->folder;
      for (const auto part : parts) shown /= part;
      CoreResult<std::shared_ptr<qf::UniqueFd>> dir = CoreError("");
      CoreResult<std::string> part = CoreError("");
      if (staged) {
        // Under its own name, which no other entry has in the staging folder.
        dir = staged->parent(parts);
        if (!dir) return;
        bool taken = false;
        if (!sh->store->export_reader_at(*reader, (*dir)->get(), leaf, shown, qf::blobs::ExportSync::Caller, &taken)) {
          return;
        }
        part = leaf;
      } else {
        fs::path shown_dir;
        dir = folders.parent(parts, shown_dir);
        if (!dir) return;
        part = write_part(*sh->store, *reader, (*dir)->get(), shown, qf::blobs::ExportSync::Caller);
        if (!part) return;
      }
      std::lock_guard lock(sh->mu);
      sh->written->files[i] = PendingFile{*dir, std::move(*part), leaf, entry.name, shown, nullptr};
    }
  }
}

}  // namespace

std::unique_ptr<WriteAhead> WriteAhead::start(std::shared_ptr<qf::blobs::Store> store, ContentHash hash,
                                              fs::path folder) {
  std::unique_ptr<WriteAhead> ahead(new WriteAhead());
  auto sh = std::make_shared<Shared>();
  sh->store = std::move(store);
  sh->hash = hash;
  sh->folder = std::move(folder);
  ahead->shared_ = sh;
  // Fewer jobs than the export's: they run beside the receive's own decoding
  // of the sizes answer, which they would otherwise slow down (with four,
  // the sizes took up to half as long again here). The rest join them once
  // the download is over.
  const std::size_t lanes = std::max<std::size_t>(1, export_lanes() / 2);
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    ahead->jobs_.push_back(qf::runtime::spawn_blocking([sh] { write_ahead_lane(sh); }));
  }
  return ahead;
}

WriteAhead::~WriteAhead() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->over = true;
  shared_->changed.notify_all();
}

void WriteAhead::progress(std::uint64_t offset) {
  std::lock_guard lock(shared_->mu);
  shared_->offset = offset;
  if (offset >= shared_->told + kLookEvery) {
    shared_->told = offset;
    shared_->changed.notify_all();
  }
}

qf::runtime::Task<std::shared_ptr<WrittenAhead>> WriteAhead::finish(bool ended_well) {
  std::vector<std::shared_ptr<qf::UniqueFd>> written_in;
  std::size_t synced_early = 0;
  std::shared_ptr<const Collection> entries;
  {
    std::lock_guard lock(shared_->mu);
    if (ended_well) {
      shared_->draining = true;
      written_in = folders_of(*shared_->written);
      const auto& files = shared_->written->files;
      while (synced_early < files.size() && files[synced_early]) ++synced_early;
      entries = shared_->entries;
    } else {
      shared_->over = true;
    }
    shared_->changed.notify_all();
  }
  // What is written so far starts on its way to the disk while the rest is written.
  std::optional<qf::runtime::JoinHandle<bool>> early_sync;
  if (!written_in.empty()) {
    early_sync = qf::runtime::spawn_blocking([folders = std::move(written_in)] { return sync_file_systems_of(folders); });
  }
  // So is the names' announcement, which the export makes first.
  std::optional<qf::runtime::JoinHandle<std::string>> payload;
  if (entries && !entries->empty()) {
    payload = qf::runtime::spawn_blocking([entries] { return file_names_payload(*entries); });
  }
  if (ended_well) {
    // Nothing is decoded any more: as many jobs as the export's write what is left.
    for (std::size_t lane = jobs_.size(); lane < export_lanes(); ++lane) {
      jobs_.push_back(qf::runtime::spawn_blocking([sh = shared_] { write_ahead_lane(sh); }));
    }
  }
  // A receive cancelled meanwhile still waits for every job: none of them
  // may hold the store once the receive has answered.
  std::exception_ptr unwinding;
  std::size_t joined = 0;
  try {
    for (; joined < jobs_.size(); ++joined) {
      auto joining = jobs_[joined].join();
      (void)co_await std::move(joining);
    }
  } catch (...) {
    unwinding = std::current_exception();
  }
  std::optional<std::string> names_payload;
  if (!unwinding && payload) {
    try {
      auto making = payload->join();
      auto made = co_await std::move(making);
      if (made) names_payload = std::move(*made);
    } catch (...) {
      unwinding = std::current_exception();
    }
  }
  if (unwinding) {
    co_await qf::runtime::ignore_cancellation();
    for (; joined < jobs_.size(); ++joined) {
      auto joining = jobs_[joined].join();
      (void)co_await std::move(joining);
    }
    jobs_.clear();
    std::rethrow_exception(unwinding);
  }
  jobs_.clear();
  std::shared_ptr<WrittenAhead> written;
  {
    std::lock_guard lock(shared_->mu);
    written = std::exchange(shared_->written, std::make_shared<WrittenAhead>());
    written->entries = shared_->entries;
    written->early_sync = std::move(early_sync);
    written->synced_early = written->early_sync ? synced_early : 0;
    // Made from the collection the export takes as it is.
    if (written->entries == entries) written->names_payload = std::move(names_payload);
  }
  co_return written;
}

namespace {

// Where the final paths of the files that an AfterExport wants go, by entry index.
using PlacedSlots = std::map<std::size_t, std::shared_ptr<fs::path>>;

PlacedSlots wanted_slots(const Collection& entries, const AfterExport& after) {
  PlacedSlots out;
  if (!after.run || !after.wants) return out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view name = strip_bundle_folder(entries[i].name);
    if (name.find('/') == std::string_view::npos && after.wants(name)) out.emplace(i, std::make_shared<fs::path>());
  }
  return out;
}

// The file of entry `i`, the last of `files`, reports its final path when it is wanted.
void attach_slot(const PlacedSlots& slots, std::size_t i, PendingFiles& files) {
  if (auto it = slots.find(i); it != slots.end() && !files.files.empty()) files.files.back().placed = it->second;
}

qf::runtime::Task<CoreResult<void>> run_after_export(AfterExport after, fs::path folder,
                                                     std::shared_ptr<const PlacedSlots> slots) {
  if (!after.run) co_return CoreResult<void>{};
  std::vector<fs::path> wanted;
  for (const auto& [index, path] : *slots) {
    if (!path->empty()) wanted.push_back(*path);
  }
  auto job = qf::runtime::spawn_blocking(
      [run = std::move(after.run), folder = std::move(folder), wanted = std::move(wanted)] { return run(folder, wanted); });
  auto joined = co_await job.join();
  if (!joined) co_return CoreError("background task failed");
  co_return std::move(*joined);
}

}  // namespace

qf::runtime::Task<CoreResult<fs::path>> export_collection(std::shared_ptr<qf::blobs::Store> store,
                                                         ContentHash hash, std::optional<fs::path> output_folder,
                                                         EventSinkPtr sink, std::shared_ptr<WrittenAhead> ahead,
                                                         AfterExport after) {
  // The files written ahead are on their way to the disk, or start now,
  // while the names are announced and the rest is written: the sync before
  // the naming then finds little left to wait for. (That sync alone makes
  // them durable; this one only starts early, and its outcome does not count.)
  std::optional<qf::runtime::JoinHandle<bool>> early_sync;
  std::size_t synced_early = 0;
  if (ahead) {
    early_sync = std::exchange(ahead->early_sync, std::nullopt);
    synced_early = early_sync ? ahead->synced_early : 0;
    if (!early_sync) {
      std::vector<std::shared_ptr<qf::UniqueFd>> folders = folders_of(*ahead);
      if (!folders.empty()) {
        early_sync = qf::runtime::spawn_blocking([folders] { return sync_file_systems_of(folders); });
      }
    }
  }
  // The blocking jobs own copies of what they use: when this task is dropped
  // a running job finishes on its own. The writing ahead may have loaded
  // the collection already, and checked its names.
  std::shared_ptr<const Collection> entries = ahead ? ahead->entries : nullptr;
  const bool names_checked = entries != nullptr;
  if (!entries) {
    auto load = qf::runtime::spawn_blocking([store, hash] { return load_collection(*store, hash); });
    auto loaded = co_await load.join();
    if (!loaded) co_return CoreError("background task failed");
    if (!*loaded) co_return std::move(*loaded).error();
    entries = std::make_shared<const Collection>(std::move(**loaded));
  }
  const auto slots = std::make_shared<const PlacedSlots>(wanted_slots(*entries, after));

  // Files all written into a staging folder start their last sync before
  // the names are announced: nothing is named by it, and it is most of
  // what is left.
  std::optional<qf::runtime::JoinHandle<CoreResult<void>>> staged_sync;
  if (ahead && ahead->entries == entries && staged_whole(*ahead, entries->size())) {
    staged_sync = qf::runtime::spawn_blocking([ahead] { return sync_staged(*ahead); });
  }

  if (!entries->empty()) {
    const bool made = ahead && ahead->names_payload;
    emit_receive_file_names(sink, made ? std::move(*ahead->names_payload) : file_names_payload(*entries));
  }

  // A name that cannot be written stops the receive before any file is.
  if (!names_checked) {
    for (const auto& entry : *entries) QF_CO_TRY(check_entry_name(entry.name));
  }

  // Files written into a staging folder get their names by one rename of
  // it, or else move to their folders to be named as the others are.
  if (ahead && ahead->staging && ahead->entries == entries) {
    const bool whole = all_written_ahead(ahead.get(), 0, entries->size());
    // A sync that failed is made again by the placing, which fails as a
    // sync there would have.
    bool synced = false;
    if (staged_sync) {
      auto joining = staged_sync->join();
      auto outcome = co_await std::move(joining);
      synced = outcome && *outcome;
    }
    auto placing =
        qf::runtime::spawn_blocking([ahead, whole, synced] { return place_staged(*ahead, whole, synced); });
    auto placed = co_await placing.join();
    if (early_sync) {
      auto joining = early_sync->join();
      (void)co_await std::move(joining);
      early_sync.reset();
    }
    if (!placed) co_return CoreError("background task failed");
    if (!*placed) co_return std::move(*placed).error();
    if (**placed) {
      auto finishing = run_after_export(std::move(after), choose_export_folder(output_folder), slots);
      if (auto finished = co_await std::move(finishing); !finished) co_return std::move(finished).error();
      emit_receive_event(sink, kReceiveCompleted);
      co_return choose_export_folder(output_folder);
    }
  }

  // A few jobs at once, each a batch of consecutive entries with folders of
  // its own: creating files is most of the cost of many small ones, and the
  // file system creates them in several folders at once. The files wait for
  // their sync and names in entry order; the first failure (in entry order)
  // ends the export, after the files already written have their names.
  const fs::path folder = choose_export_folder(output_folder);
  const StopOnDrop stop;
  const std::size_t lanes = export_lanes();
  std::vector<std::shared_ptr<ExportFolders>> lane_folders;
  for (std::size_t i = 0; i < lanes; ++i) lane_folders.push_back(std::make_shared<ExportFolders>(folder));
  auto waiting = std::make_shared<WaitingFiles>();
  PendingFiles& pending = waiting->files;
  std::optional<qf::runtime::JoinHandle<CoreResult<void>>> naming;
  struct Batch {
    CoreResult<void> outcome;
    PendingFiles pending;
    std::size_t written_here = 0;  // files of `pending` not written ahead
  };
  // Files written ahead are all synced and named at the end, together: cutting
  // them into batches would only add syncs, as none of them is still to write.
  std::size_t written_since_cut = 0;
  bool cut = false;
  for (std::size_t first = 0; first < entries->size(); first += kExportBatch * lanes) {
    const std::size_t round_end = std::min(entries->size(), first + kExportBatch * lanes);
    if (all_written_ahead(ahead.get(), first, round_end)) {
      // Nothing left to write in these: they join the files waiting for
      // their names here, with no job to wait for.
      std::lock_guard lock(waiting->mu);
      if (first == 0) pending.files.reserve(entries->size());
      for (std::size_t i = first; i < round_end; ++i) {
        take_written_ahead(*ahead, i, pending);
        attach_slot(*slots, i, pending);
      }
      continue;
    }
    std::vector<qf::runtime::JoinHandle<Batch>> jobs;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      const std::size_t begin = first + lane * kExportBatch;
      if (begin >= entries->size()) break;
      const std::size_t end = std::min(entries->size(), begin + kExportBatch);
      jobs.push_back(qf::runtime::spawn_blocking(
          [store, folders = lane_folders[lane], entries, begin, end, waiting, ahead, slots, stopped = stop.stopped] {
            Batch batch;
            folders->start_batch();
            for (std::size_t i = begin; i < end && !stopped->load(); ++i) {
              if (all_written_ahead(ahead.get(), i, i + 1)) {
                take_written_ahead(*ahead, i, batch.pending);
                attach_slot(*slots, i, batch.pending);
                continue;
              }
              const std::size_t waiting_before = batch.pending.files.size();
              auto exported = export_entry(*store, *folders, (*entries)[i], &batch.pending);
              if (!exported) {
                batch.outcome = std::move(exported).error();
                break;
              }
              if (batch.pending.files.size() > waiting_before) {
                attach_slot(*slots, i, batch.pending);
              } else if (auto it = slots->find(i); it != slots->end()) {
                *it->second = *exported;
              }
              ++batch.written_here;
            }
            // Nobody waits for this batch any more: its files and those
            // before it get their names here.
            if (stopped->load()) {
              std::lock_guard lock(waiting->mu);
              append_pending(waiting->files, std::move(batch.pending));
              (void)place_pending(waiting->files);
            }
            return batch;
          }));
    }
    std::optional<CoreError> failure;
    bool lost = false;
    for (auto& job : jobs) {
      auto joining = job.join();
      auto done = co_await std::move(joining);
      if (!done) {
        lost = true;
        continue;
      }
      std::lock_guard lock(waiting->mu);
      written_since_cut += done->written_here;
      append_pending(pending, std::move(done->pending));
      if (!done->outcome && !failure) failure = std::move(done->outcome).error();
    }
    if (lost && !failure) failure = CoreError("background task failed");
    if (failure) {
      auto naming_rest = name_after_failure(naming, waiting);
      co_await std::move(naming_rest);
      co_return std::move(*failure);
    }
    if (written_since_cut > 0 &&
        (written_since_cut >= kPendingFilesMax || pending.folders.size() >= kPendingFoldersMax)) {
      written_since_cut = 0;
      // The files waiting so far are synced and named while the next ones are
      // written; one such batch at a time.
      auto joining = join_naming(naming);
      auto named = co_await std::move(joining);
      if (!named) {
        auto naming_rest = name_after_failure(naming, waiting);
        co_await std::move(naming_rest);
        co_return std::move(named).error();
      }
      auto batch = std::make_shared<PendingFiles>(std::exchange(pending, {}));
      naming = qf::runtime::spawn_blocking([batch] { return place_pending(*batch); });
      cut = true;
    }
  }
  auto joining = join_naming(naming);
  if (auto named = co_await std::move(joining); !named) {
    auto naming_rest = name_after_failure(naming, waiting);
    co_await std::move(naming_rest);
    co_return std::move(named).error();
  }
  // The files of the first entries, when the early sync covered them, may
  // get their names first, in the entries' order.
  std::size_t synced_head = 0;
  if (!cut) {
    const std::size_t most = std::min(synced_early, pending.files.size());
    while (synced_head < most && pending.files[synced_head].entry_name == (*entries)[synced_head].name) ++synced_head;
  }
  // Completion is reported only once every exported file is on disk under its name.
  auto last = std::make_shared<PendingFiles>(std::move(pending));
  auto finishing = place_pending_in_lanes(last, lanes, std::move(early_sync), synced_head);
  if (auto finished = co_await std::move(finishing); !finished) co_return std::move(finished).error();
  auto running = run_after_export(std::move(after), folder, slots);
  if (auto ran = co_await std::move(running); !ran) co_return std::move(ran).error();
  emit_receive_event(sink, kReceiveCompleted);
  co_return folder;
}
#pragma GCC diagnostic pop

}  // namespace quillferry_core::core::inbound
