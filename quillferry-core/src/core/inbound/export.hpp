#pragma once
// The export of a received collection out of the receive's blob store into
// the folder the user chose.
//
// The names come from another computer. Every component is checked before
// anything of its entry is written; folders on the way are opened without
// following links (an existing link inside the export folder is refused, not
// entered), so nothing is ever written outside the export folder; and every
// file is created exclusively under a name at which nothing exists, so no
// existing file is ever replaced.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/collection.hpp"
#include "core/error.hpp"
#include "core/inbound/events.hpp"
#include "core/posix_file.hpp"
#include "platform/blobs/store.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_core::core::inbound {

// The prefix of the folder a sender gathers several items into; a receiver
// drops such a leading folder.
inline constexpr std::string_view BUNDLE_PREFIX = ".quillferry-bundle-";

// The messages of the component checks, in the order they are tested.
inline constexpr std::string_view kEmptyComponent = "empty path component";
inline constexpr std::string_view kContainsSlash = "contains /";
inline constexpr std::string_view kContainsBackslash = "contains \\";
inline constexpr std::string_view kContainsColon = "contains colon";
inline constexpr std::string_view kCurrentDirectory = "current directory reference";
inline constexpr std::string_view kParentDirectory = "parent directory traversal";
inline constexpr std::string_view kContainsNull = "contains null byte";

// Fails with the message of the first check `component` does not pass.
CoreResult<void> validate_path_component(std::string_view component);

// `name` without a leading bundle folder ("<BUNDLE_PREFIX>.../a.txt" → "a.txt");
// only the first component is looked at, and a name without "/" is kept.
std::string_view strip_bundle_folder(std::string_view name);

// Reads the collection whose hash sequence is `hash` from the store (blocking).
// Fails with the store's error, the hash sequence's or the names' decoding
// error, or "names and links length mismatch".
CoreResult<Collection> load_collection(qf::blobs::Store& store, const ContentHash& hash);

// The payload of "quill:receive-file-names": the names as a compact JSON
// array, in collection order and unchanged; "[]" should writing it fail.
std::string file_names_payload(const Collection& collection);

// The user's Downloads folder, when one can be found.
std::optional<std::filesystem::path> downloads_folder();

// `output_folder` when given, else the Downloads folder, else the current directory.
std::filesystem::path choose_export_folder(const std::optional<std::filesystem::path>& output_folder);

// The folders of one export opened so far: the export folder and the chain of
// folders below it of the last entry, reused by the next entries while their
// names still hold those very folders. Used by one thread at a time.
class ExportFolders {
 public:
  explicit ExportFolders(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }
  // The open folder for the first `count` components of `parts` below the
  // export folder, created where missing; `shown` is set to its path. A
  // component that is a link or anything but a folder is refused.
  CoreResult<int> open(const std::vector<std::string_view>& parts, std::size_t count, std::filesystem::path& shown);
  // The open export folder, opened again when its path names another folder now.
  CoreResult<int> open_root();
  // Whether files may be created by whole paths below the export folder
  // (Store::export_reader_below); false once the system turned that down.
  bool walks_paths() const { return walks_paths_; }
  void stop_walking_paths() { walks_paths_ = false; }

 private:
  struct Level {
    std::string name;
    qf::UniqueFd fd;
    dev_t dev;
    ino_t ino;
  };
  std::filesystem::path root_;
  qf::UniqueFd root_fd_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  std::vector<Level> chain_;
  bool walks_paths_ = true;
};

// Exports one entry below `folder` (blocking) and answers the file written. A
// component check fails with its message alone; everything after fails with
// "error exporting <name>: <cause>". The file is synced before this returns,
// unless `unsynced` is given and the file is small: *unsynced is then set and
// the caller syncs it together with others (sync_file_system).
CoreResult<std::filesystem::path> export_entry(qf::blobs::Store& store, const std::filesystem::path& folder,
                                               const CollectionEntry& entry, bool* unsynced = nullptr);
// The same with the folders opened for earlier entries of the same export.
CoreResult<std::filesystem::path> export_entry(qf::blobs::Store& store, ExportFolders& folders,
                                               const CollectionEntry& entry, bool* unsynced = nullptr);

// Loads the collection of `hash`, announces its names (when there is one),
// exports every entry in order and emits "quill:receive-completed" after the
// last. Answers the export folder. The first failure ends it; files already
// exported stay, and no completion event is sent.
qf::runtime::Task<CoreResult<std::filesystem::path>> export_collection(
    std::shared_ptr<qf::blobs::Store> store, ContentHash hash,
    std::optional<std::filesystem::path> output_folder, EventSinkPtr sink);

}  // namespace quillferry_core::core::inbound
