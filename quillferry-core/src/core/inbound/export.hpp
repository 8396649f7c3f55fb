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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/collection.hpp"
#include "core/error.hpp"
#include "core/inbound/events.hpp"
#include "core/inbound/receive_options.hpp"
#include "core/posix_file.hpp"
#include "platform/blobs/store.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_core::core::inbound {

// The prefix of the folder a sender gathers several items into; a receiver
// drops such a leading folder.
inline constexpr std::string_view BUNDLE_PREFIX = ".quillferry-bundle-";

// The prefix of the hidden names files are written under until they are
// complete: "<PART_PREFIX><pid>-<process start>-<n>". A receive into a folder
// removes those of processes that have ended.
inline constexpr std::string_view PART_PREFIX = ".quillferry-part-";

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

// Why no receiver can save the entry `name`: the message of the first of
// its components (after the bundle folder is dropped) that
// validate_path_component or the system's limit on a name refuses; none
// when every one passes.
std::optional<std::string> entry_name_refusal(std::string_view name);

// Every component of `name` (after the bundle folder is dropped) against
// validate_path_component and the system's limit on a name; fails with
// "error exporting <name>: <message>".
CoreResult<void> check_entry_name(std::string_view name);

// The folder a receive will export into, checked before anything is fetched:
// an absolute path, a folder (or missing, below a folder it can be made in),
// and writable. The errors say which of these fails.
CoreResult<void> check_export_folder(const std::filesystem::path& folder);

// A fresh part name for this process.
std::string part_name();
// Removes the part files (and staging folders) inside the open folder `dir`
// that processes which have ended left behind; those of running processes stay.
void sweep_parts(int dir);

// Gives the complete part file `part` inside the open folder `dir` the name
// `leaf`, or its first free collision name when `leaf` is taken; never
// replaces anything. Answers the name it got.
CoreResult<std::string> place_part(int dir, const std::string& part, const std::string& leaf);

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

// Small files written but not yet synced, each under its part name: they get
// their own names together, after one sync of the file system.
struct PendingFile {
  std::shared_ptr<qf::UniqueFd> dir;
  std::string part;
  std::string leaf;
  std::string entry_name;
  std::filesystem::path shown;
  // Where the path the file is finally given goes, for a file whose final
  // path someone asked for (see AfterExport).
  std::shared_ptr<std::filesystem::path> placed;
};
struct PendingFiles {
  std::vector<PendingFile> files;
  std::set<const qf::UniqueFd*> folders;  // the distinct folders held open by `files`
};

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
  CoreResult<std::shared_ptr<qf::UniqueFd>> open(const std::vector<std::string_view>& parts, std::size_t count,
                                                 std::filesystem::path& shown);
  // The open export folder, opened again when its path names another folder now.
  CoreResult<std::shared_ptr<qf::UniqueFd>> open_root();
  // The open folder that holds the entry named by `parts` (all of them but
  // the last), by one walk of its whole path below the export folder where
  // the system can, else folder by folder as open() does.
  CoreResult<std::shared_ptr<qf::UniqueFd>> parent(const std::vector<std::string_view>& parts,
                                                   std::filesystem::path& shown);
  // Starts a batch of entries: until the next call, the export folder and
  // the folder the last whole-path walk ended at are looked at once, when
  // first met, and then reused while the entries stay in them. Without a
  // batch, every call looks again.
  void start_batch();

 private:
  struct Level {
    std::string name;
    std::shared_ptr<qf::UniqueFd> fd;
    dev_t dev;
    ino_t ino;
  };
  std::filesystem::path root_;
  std::shared_ptr<qf::UniqueFd> root_fd_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  std::vector<Level> chain_;
  std::set<std::pair<dev_t, ino_t>> swept_;
  // The folder the last walk of a whole path ended at, kept while walks end
  // there, so that files waiting in it share one open folder.
  std::shared_ptr<qf::UniqueFd> walked_;
  dev_t walked_dev_ = 0;
  ino_t walked_ino_ = 0;
  bool walks_paths_ = true;
  // Within a batch: the export folder, and `walked_` as the folder of the
  // path `walked_below_`, were looked at in it.
  bool in_batch_ = false;
  bool root_checked_ = false;
  bool walked_checked_ = false;
  std::string walked_below_;

  // Removes leftover parts from `dir` the first time this export meets it.
  void sweep_once(int dir);
};

// Exports one entry below `folder` (blocking) and answers the file written.
// Every failure, a refused name too, is "error exporting <name>: <cause>".
// The file is synced and given its name before this returns, unless
// `pending` is given and the file is small: it then waits there, under its
// part name, for place_pending (and the answer is the name it asks for).
CoreResult<std::filesystem::path> export_entry(qf::blobs::Store& store, const std::filesystem::path& folder,
                                               const CollectionEntry& entry, PendingFiles* pending = nullptr);
// The same with the folders opened for earlier entries of the same export.
CoreResult<std::filesystem::path> export_entry(qf::blobs::Store& store, ExportFolders& folders,
                                               const CollectionEntry& entry, PendingFiles* pending = nullptr);

// Syncs the file system of the pending files and gives each its name. On a
// failure the files not yet named are removed.
CoreResult<void> place_pending(PendingFiles& pending);

// A hidden folder under a part name in the export folder, for a collection
// whose entries all lie below one top folder that the export folder does not
// hold yet: the small files are written into it under their own names, and
// one rename of it then names them all.
struct StagingFolder;

// Files written ahead of the export, under their part names, by entry
// index. Those still held here when it goes are removed: they were never
// named, so nothing of an unfinished receive shows in the export folder.
struct WrittenAhead {
  std::vector<std::optional<PendingFile>> files;
  // The folder the files were written into under their own names, if they
  // were (each file's `part` is then its own name in its folder there).
  std::shared_ptr<StagingFolder> staging;
  // The collection the files were written for, every name of it checked,
  // once the writing got that far: the export takes it as it is.
  std::shared_ptr<const Collection> entries;
  // A sync of the file systems the files lie on, started when the download
  // ended well so that their writing back overlaps the rest of the export.
  // It answers whether every file system synced.
  std::optional<qf::runtime::JoinHandle<bool>> early_sync;
  // How many entries, from the first on, had their files written before
  // `early_sync` started: once it has synced, they may get their names
  // while the files written after it are synced.
  std::size_t synced_early = 0;
  // The payload of "quill:receive-file-names", made while the last files
  // were written.
  std::optional<std::string> names_payload;
  WrittenAhead() = default;
  WrittenAhead(const WrittenAhead&) = delete;
  WrittenAhead& operator=(const WrittenAhead&) = delete;
  ~WrittenAhead();
};

// Writes the small files of a collection while its download still runs:
// each entry as soon as the store holds its content complete (every byte was
// verified on arrival), into its folder under a part name. It may start
// before the hash sequence itself has arrived (the sizes answer brings small
// files whole). Nothing is named here; the export names them with the rest
// once the download is over. Errors are left to the export, which meets the
// same entry again.
class WriteAhead {
 public:
  // Starts the writing jobs for the collection `hash` (its hash sequence
  // already complete in `store`) into `folder`.
  static std::unique_ptr<WriteAhead> start(std::shared_ptr<qf::blobs::Store> store, ContentHash hash,
                                           std::filesystem::path folder);
  // Stops the jobs; what they wrote and nobody took is removed.
  ~WriteAhead();
  WriteAhead(const WriteAhead&) = delete;
  WriteAhead& operator=(const WriteAhead&) = delete;
  // The download's running count of bytes: content may have completed.
  void progress(std::uint64_t offset);
  // The download is over. When it ended well every entry is complete, and
  // the jobs first write the rest of the small files; otherwise they stop
  // after the file each writes. The files written are handed over.
  qf::runtime::Task<std::shared_ptr<WrittenAhead>> finish(bool ended_well = false);

  struct Shared;

 private:
  WriteAhead() = default;
  std::shared_ptr<Shared> shared_;
  std::vector<qf::runtime::JoinHandle<void>> jobs_;
};

// Loads the collection of `hash`, announces its names (when there is one),
// exports every entry in order, runs `after` (when it has a `run`) and emits
// "quill:receive-completed". Answers the export folder. The first failure ends
// it; files already exported stay, and no completion event is sent. Entries in
// `ahead` are already written and only get their names.
qf::runtime::Task<CoreResult<std::filesystem::path>> export_collection(
    std::shared_ptr<qf::blobs::Store> store, ContentHash hash,
    std::optional<std::filesystem::path> output_folder, EventSinkPtr sink,
    std::shared_ptr<WrittenAhead> ahead = nullptr, AfterExport after = {});

}  // namespace quillferry_core::core::inbound
