#include "core/inbound/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_names.hpp"
#include "core/posix_file.hpp"
#include "core/text.hpp"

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
// After this many small files, the file system is synced in the background
// while the export goes on, so that the sync at the end finds less to write.
constexpr std::size_t kEarlySyncFiles = 2048;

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

CoreResult<int> ExportFolders::open_root() {
  // The export folder itself is the user's choice: a link there is theirs to
  // make and is followed. It is opened again (and created) when what its path
  // names is no longer the folder opened before.
  struct stat st {};
  if (!root_fd_.valid() || ::stat(root_.c_str(), &st) != 0 || st.st_dev != root_dev_ || st.st_ino != root_ino_) {
    chain_.clear();
    root_fd_.reset();
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) return CoreError(fmt::format("{}: {}", lossy_utf8(root_.string()), errno_text(ec.value())));
    qf::UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      return CoreError(fmt::format("{}: {}", lossy_utf8(root_.string()), errno_text(errno)));
    }
    root_fd_ = std::move(fd);
    root_dev_ = st.st_dev;
    root_ino_ = st.st_ino;
  }
  return root_fd_.get();
}

CoreResult<int> ExportFolders::open(const std::vector<std::string_view>& parts, std::size_t count, fs::path& shown) {
  auto root = open_root();
  if (!root) return root;
  struct stat st {};
  // Below it, nothing from the names is followed. A folder opened for an
  // earlier entry is reused only while its name still holds that very folder
  // (not a link, not a replacement); from the first one that does not, the
  // folders are opened afresh.
  shown = root_;
  int dir = *root;
  std::size_t kept = 0;
  for (; kept < count && kept < chain_.size(); ++kept) {
    const Level& level = chain_[kept];
    if (level.name != parts[kept]) break;
    if (::fstatat(dir, level.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != level.dev || st.st_ino != level.ino) {
      break;
    }
    shown /= level.name;
    dir = level.fd.get();
  }
  chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(kept), chain_.end());
  for (std::size_t i = kept; i < count; ++i) {
    std::string part(parts[i]);
    shown /= part;
    auto next = open_or_create_folder(dir, part, shown);
    if (!next) return std::move(next).error();
    if (::fstat(next->get(), &st) != 0) {
      return CoreError(fmt::format("{}: {}", lossy_utf8(shown.string()), errno_text(errno)));
    }
    chain_.push_back(Level{std::move(part), std::move(*next), st.st_dev, st.st_ino});
    dir = chain_.back().fd.get();
  }
  return dir;
}

CoreResult<fs::path> export_entry(qf::blobs::Store& store, ExportFolders& folders, const CollectionEntry& entry,
                                  bool* unsynced) {
  const fs::path& folder = folders.root();
  const std::vector<std::string_view> parts = split_components(strip_bundle_folder(entry.name));
  for (const auto part : parts) QF_TRY(validate_path_component(part));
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

  // A name at which anything exists (a dangling link too) is never replaced:
  // the next free one is taken.
  const bool sync_later = unsynced != nullptr && reader->size() < kSyncAloneMin;
  const auto sync = sync_later ? qf::blobs::ExportSync::Caller : qf::blobs::ExportSync::File;
  const std::string leaf(parts.back());
  std::string chosen = leaf;
  std::uint64_t n = 0;

  // Where the system can, the file is created by its whole path below the
  // export folder, walked by the names it holds now and through no link, in
  // one step. Where that path cannot be walked (a folder still to be made, a
  // link on it), the folders are opened one at a time below.
  if (parts.size() > 1 && folders.walks_paths()) {
    auto root = folders.open_root();
    if (!root) return fail(root.error().message());
    std::string below;
    fs::path shown = folder;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      below.append(parts[i]).push_back('/');
      shown /= parts[i];
    }
    for (;;) {
      bool taken = false;
      int unwalked = 0;
      auto r = store.export_reader_below(*reader, *root, below + chosen, shown / chosen, sync, &taken, &unwalked);
      if (!r) {
        if (!taken) return fail(r.error().message());
        chosen = collision_name(leaf, ++n);
        continue;
      }
      if (*r) {
        if (sync_later) *unsynced = true;
        return shown / chosen;
      }
      if (unwalked == ENOSYS || unwalked == EPERM || unwalked == EINVAL || unwalked == E2BIG) {
        folders.stop_walking_paths();
      }
      break;
    }
  }

  fs::path shown;
  auto dir = folders.open(parts, parts.size() - 1, shown);
  if (!dir) return fail(dir.error().message());

  // The store creates the file exclusively inside the folder already opened,
  // so a folder swapped for a link after the checks above cannot redirect it.
  for (;;) {
    bool taken = false;
    auto r = store.export_reader_at(*reader, *dir, chosen, shown / chosen, sync, &taken);
    if (r) break;
    if (!taken) return fail(r.error().message());
    chosen = collision_name(leaf, ++n);
  }
  if (sync_later) *unsynced = true;
  return shown / chosen;
}

CoreResult<fs::path> export_entry(qf::blobs::Store& store, const fs::path& folder, const CollectionEntry& entry,
                                  bool* unsynced) {
  ExportFolders folders(folder);
  return export_entry(store, folders, entry, unsynced);
}

qf::runtime::Task<CoreResult<fs::path>> export_collection(std::shared_ptr<qf::blobs::Store> store,
                                                         ContentHash hash, std::optional<fs::path> output_folder,
                                                         EventSinkPtr sink) {
  // The blocking jobs own copies of what they use: when this task is dropped
  // a running job finishes on its own.
  auto load = qf::runtime::spawn_blocking([store, hash] { return load_collection(*store, hash); });
  auto loaded = co_await load.join();
  if (!loaded) co_return CoreError("background task failed");
  if (!*loaded) co_return std::move(*loaded).error();
  auto entries = std::make_shared<const Collection>(std::move(**loaded));

  if (!entries->empty()) emit_receive_file_names(sink, file_names_payload(*entries));

  // One at a time and in order, a batch per job; the first failure ends the export.
  const fs::path folder = choose_export_folder(output_folder);
  const StopOnDrop stop;
  std::size_t unsynced = 0;  // small files left to the file system sync
  std::size_t since_early_sync = 0;
  std::optional<qf::runtime::JoinHandle<int>> early_sync;
  // The jobs run one after another and share the folders they opened.
  auto folders = std::make_shared<ExportFolders>(folder);
  for (std::size_t first = 0; first < entries->size(); first += kExportBatch) {
    const std::size_t end = std::min(entries->size(), first + kExportBatch);
    auto job = qf::runtime::spawn_blocking([store, folders, entries, first, end, stopped = stop.stopped] {
      std::size_t left = 0;
      for (std::size_t i = first; i < end && !stopped->load(); ++i) {
        bool this_left = false;
        auto exported = export_entry(*store, *folders, (*entries)[i], &this_left);
        if (!exported) return CoreResult<std::size_t>(std::move(exported).error());
        left += this_left ? 1 : 0;
      }
      return CoreResult<std::size_t>(left);
    });
    auto exported = co_await job.join();
    if (!exported) co_return CoreError("background task failed");
    if (!*exported) co_return std::move(*exported).error();
    unsynced += **exported;
    since_early_sync += **exported;
    if (since_early_sync >= kEarlySyncFiles && (!early_sync || early_sync->is_finished())) {
      early_sync = qf::runtime::spawn_blocking([folder] { return sync_file_system(folder); });
      since_early_sync = 0;
    }
  }
  if (early_sync) {
    // Its outcome does not matter: the sync below covers everything.
    auto joining = early_sync->join();
    auto joined = co_await std::move(joining);
    (void)joined;
  }
  if (unsynced > 0) {
    // Completion is reported only once every exported file is on disk.
    auto syncing = qf::runtime::spawn_blocking([folder] { return sync_file_system(folder); });
    auto synced = co_await syncing.join();
    if (!synced) co_return CoreError("background task failed");
    if (*synced != 0) co_return CoreError(fmt::format("{}: {}", lossy_utf8(folder.string()), errno_text(*synced)));
  }
  emit_receive_event(sink, kReceiveCompleted);
  co_return folder;
}

}  // namespace quillferry_core::core::inbound
