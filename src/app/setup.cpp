#include "src/app/setup.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/inbound/receive.hpp"
#include "core/outbound/start_share.hpp"
#include "core/text.hpp"
#include "core/work_folder.hpp"
#include "platform/blobs/folder_claim.hpp"
#include "platform/blobs/store.hpp"
#include "platform/log/log.hpp"
#include "src/commands/sharing.hpp"
#include "src/desktop/windows.hpp"
#include "src/desktop/tray_menu.hpp"

namespace quillferry_lib {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quillferry_lib";

bool is_leftover_name(std::string_view name) {
  return name.starts_with(quillferry_core::core::outbound::SEND_DIR_PREFIX) ||
         name.starts_with(quillferry_core::core::inbound::RECV_DIR_PREFIX);
}

void sweep_entry(const fs::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return;
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return;
  std::error_code ec;
  if (S_ISLNK(own.st_mode)) {
    // Only the link goes; what it points to stays.
    fs::remove(path, ec);
  } else {
    auto claim = qf::blobs::claim_for_removal(path);
    if (!claim) return;  // a running copy's store
    fs::remove_all(path, ec);
  }
  if (ec) QF_WARN(kTarget, "Failed to clean up orphaned directory " + path.string() + ": " + ec.message());
}

// ---- receive stores ----

namespace inbound = quillferry_core::core::inbound;
using FileTime = fs::file_time_type;

// A receive's store kept for a later receive, with its slot held until the
// sweep of its place is over.
struct KeptDownload {
  inbound::StoreSlot slot;
  FileTime recorded_at;
};

// When the store in `dir` last recorded progress: the newest change of its
// index or of the index's log. None without an index.
std::optional<FileTime> last_recorded(const fs::path& dir) {
  std::optional<FileTime> newest;
  for (const char* name : {"blobs.db", "blobs.db-wal"}) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(dir / name, ec))) {
      if (!newest) return std::nullopt;  // no index
      continue;
    }
    const FileTime t = fs::last_write_time(dir / name, ec);
    if (!ec && (!newest || t > *newest)) newest = t;
  }
  return newest;
}

enum class Holding { Resumable, Complete, Empty, Broken };
struct Judged {
  Holding holding;
  std::uint64_t held = 0;  // bytes of the files verified
};

// What the store in `dir` holds of the collection `hash`. Resumable: file
// data beyond what a new receive fetches first anyway (the last group of
// every file, which proves its size), short of all of it.
Judged judge_store(const fs::path& dir, const quillferry_core::core::ContentHash& hash) {
  qf::blobs::StoreOptions options;
  options.hash_threads = 1;
  auto loaded = qf::blobs::Store::load(dir, options);
  if (!loaded) return {Holding::Broken};
  qf::blobs::Store& store = **loaded;
  auto info = store.local_info({hash, qf::blobs::BlobFormat::HashSeq});
  if (!info) return {Holding::Broken};
  if (info->complete) return {Holding::Complete};
  if (!info->children) return {Holding::Empty};
  auto reader = store.open_reader(hash);
  if (!reader) return {Holding::Broken};
  std::uint64_t held = 0;
  std::uint64_t proofs = 0;
  // The first child names the files; its bytes are not a file's.
  for (std::uint64_t i = 1; i < *info->children; ++i) {
    std::uint8_t child[32];
    if (!reader->read_unverified(i * 32, child)) return {Holding::Broken};
    const qf::blobs::EntryStatus status = store.entry_status(qf::blobs::Hash::from_bytes(child));
    if (status.state == qf::blobs::EntryState::Missing) continue;
    held += std::min(status.size, status.verified.count() * qf::blobs::kGroupSize);
    proofs += std::min(status.size, qf::blobs::kGroupSize);
  }
  (void)store.shutdown();
  return {held > proofs ? Holding::Resumable : Holding::Empty, held};
}

void remove_store(const fs::path& dir) {
  auto claim = qf::blobs::claim_for_removal(dir);
  if (!claim) return;  // a store is open on it after all
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) QF_WARN(kTarget, "Failed to clean up orphaned directory " + dir.string() + ": " + ec.message());
}

// The receive store folder `dir` (of the collection `hash`), unless a receive
// holds it: kept in `kept` when a later receive can resume from it, removed
// otherwise.
void sweep_receive_store(const fs::path& dir, const quillferry_core::core::ContentHash& hash,
                         const LeftoverPolicy& policy, std::vector<KeptDownload>& kept) {
  auto held = inbound::StoreSlot::hold(dir);
  if (!held) {
    QF_WARN(kTarget, "Failed to clean up orphaned directory " + dir.string() + ": " + held.error().message());
    return;
  }
  if (!*held) return;  // a running receive's store
  inbound::StoreSlot slot = std::move(**held);
  const auto recorded_at = last_recorded(dir);
  if (!recorded_at || FileTime::clock::now() - *recorded_at > policy.max_age) {
    remove_store(dir);
    return;
  }
  const Judged judged = judge_store(dir, hash);
  // Opening the store copied its log into the index: the age stays that of
  // the last recorded progress.
  std::error_code ec;
  fs::last_write_time(dir / "blobs.db", *recorded_at, ec);
  if (judged.holding != Holding::Resumable) {
    remove_store(dir);
    return;
  }
  QF_INFO(kTarget, "Keeping the partial download in " + dir.string() + " for a later receive to resume",
          qf::log::kv("verified_bytes", judged.held));
  kept.push_back({std::move(slot), *recorded_at});
}

// Whether the file system of `place` has less room left than `policy` keeps free.
bool short_of_space(const fs::path& place, const LeftoverPolicy& policy) {
  struct statvfs info {};
  if (::statvfs(place.c_str(), &info) != 0) return false;
  const long double size = static_cast<long double>(info.f_blocks) * info.f_frsize;
  const long double free = static_cast<long double>(info.f_bavail) * info.f_frsize;
  return free < static_cast<long double>(policy.min_free_bytes) || free < size * policy.min_free_share;
}

// The receive store folder named by the lock file `path`, when the name is one.
std::optional<fs::path> locked_store(const fs::path& path) {
  const std::string name = path.filename().string();
  constexpr std::string_view kLock = ".lock";
  if (!name.ends_with(kLock)) return std::nullopt;
  const std::string folder = name.substr(0, name.size() - kLock.size());
  if (!inbound::receive_store_hash(folder)) return std::nullopt;
  return path.parent_path() / folder;
}

// A lock file whose folder is gone, unless a receive holds it.
void sweep_lock_file(const fs::path& lock, const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) return;  // goes with its folder
  if (!fs::is_regular_file(fs::symlink_status(lock, ec))) return;
  auto held = inbound::StoreSlot::hold(dir);  // released at once, which removes the file
  if (!held) QF_WARN(kTarget, "Failed to clean up stale lock " + lock.string() + ": " + held.error().message());
}

void sweep_place(const fs::path& place, const LeftoverPolicy& policy) {
  std::error_code ec;
  fs::directory_iterator it(place, ec);
  if (ec) return;
  std::vector<KeptDownload> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (!quillferry_core::core::is_valid_utf8(name) || !is_leftover_name(name)) continue;
    if (auto dir = locked_store(path)) {
      sweep_lock_file(path, *dir);
      continue;
    }
    struct stat own {};
    const auto hash = inbound::receive_store_hash(name);
    if (hash && ::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) {
      sweep_receive_store(path, *hash, policy, kept);
    } else {
      sweep_entry(path);
    }
  }
  std::sort(kept.begin(), kept.end(),
            [](const KeptDownload& a, const KeptDownload& b) { return a.recorded_at < b.recorded_at; });
  for (auto& download : kept) {
    if (!short_of_space(place, policy)) break;
    QF_INFO(kTarget,
            "Removing the partial download in " + download.slot.dir().string() + ": the disk is short of space");
    remove_store(download.slot.dir());
  }
}

// Leftovers of earlier versions in a place where stores used to live.
void sweep_former_place(const fs::path& place) {
  std::error_code ec;
  fs::directory_iterator it(place, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (!quillferry_core::core::is_valid_utf8(name) || !is_leftover_name(name)) continue;
    struct stat own {};
    // Only what is this user's own, and never through a link.
    if (::lstat(path.c_str(), &own) != 0 || own.st_uid != ::geteuid() || S_ISLNK(own.st_mode)) continue;
    if (auto dir = locked_store(path)) {
      sweep_lock_file(path, *dir);
    } else if (S_ISDIR(own.st_mode)) {
      sweep_entry(path);
    }
  }
}

}  // namespace

void sweep_former_places(const std::vector<fs::path>& places) {
  for (const fs::path& place : places) sweep_former_place(place);
}

qf::shell::TraySpec tray_spec(const qf::shell::ApplicationHandlePtr& app) {
  qf::shell::TraySpec spec;
  spec.tooltip = "QuillFerry";
  spec.icon = app->default_window_icon();
  spec.items = {{"open", "Open QuillFerry"}, {"update", "Check for Updates..."}, {"quit", "Quit QuillFerry"}};
  spec.on_menu = tray_menu::handle_tray_menu_event;
  return spec;
}

std::vector<fs::path> former_sweep_places() {
  std::vector<fs::path> places;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) places.push_back(std::move(cwd));
  fs::path temp = fs::temp_directory_path(ec);
  if (!ec) places.push_back(std::move(temp));
  return places;
}

std::vector<fs::path> sweep_places() {
  auto folder = quillferry_core::core::work_folder();
  if (!folder) return {};
  return {std::move(*folder)};
}

void sweep_orphaned_temp_dirs(const std::vector<fs::path>& places, const LeftoverPolicy& policy) {
  for (const fs::path& place : places) sweep_place(place, policy);
}

qf::Result<void> setup_app_with(const qf::shell::ApplicationHandlePtr& app, const SetupServices& services) {
  sweep_former_places(services.former_sweep_places);
  sweep_orphaned_temp_dirs(services.sweep_places);
  QF_DEBUG(kTarget, "File drop support enabled via dragDropEnabled config");

  auto port = services.start_local_server(app);
  if (!port) return std::move(port).error();
  QF_INFO(kTarget, "Local HTTP server started on port " + std::to_string(*port));

  // Without the pop-up window the tray still works; toggle_tray_popup makes it
  // when it finds none.
  (void)app->create_window(tray_popup_window_spec());

  return services.install_tray(app, tray_spec(app));
}

}  // namespace quillferry_lib
