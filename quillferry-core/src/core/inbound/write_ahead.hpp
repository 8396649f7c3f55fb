#pragma once
// Writing the small files of a collection while its download still runs, so
// that little is left to write once it is over; the export then only names
// them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/collection.hpp"
#include "core/inbound/durability.hpp"
#include "core/inbound/export_folders.hpp"
#include "core/posix_file.hpp"
#include "platform/blobs/store.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_core::core::inbound {

// Entries exported by one job of the blocking pool: few crossings to it for
// many small files, while a dropped receive still stops before the next file.
constexpr std::size_t kExportBatch = 256;

// Jobs that export at once: file creation scales over a few folders at a
// time, and the machine has other work than this.
std::size_t export_lanes();

// The staging folder of the one top folder that every entry of a collection
// lies below (see TopFolders): the small files are written into it under
// their own names, and the rename of it then names them all.
struct StagingFolder;

// Files written ahead of the export, under their part names, by entry
// index. Those still held here when it goes are removed: they were never
// named, so nothing of an unfinished receive shows in the export folder.
struct WrittenAhead {
  std::vector<std::optional<PendingFile>> files;
  // The folder the files were written into under their own names, if they
  // were (each file's `part` is then its own name in its folder there).
  std::shared_ptr<StagingFolder> staging;
  // The top folders of the export, with their staging folders.
  std::shared_ptr<TopFolders> tops;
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
  // The job that starts the writing back of the files while the download runs.
  std::optional<qf::runtime::JoinHandle<void>> syncing_;
};

// Whether every entry from `begin` to `end` was written ahead.
bool all_written_ahead(const WrittenAhead* ahead, std::size_t begin, std::size_t end);

// Moves the file written ahead for entry `i` to the files waiting for their names.
void take_written_ahead(WrittenAhead& ahead, std::size_t i, PendingFiles& into);

// The distinct folders that the files written ahead lie in.
std::vector<std::shared_ptr<qf::UniqueFd>> folders_of(const WrittenAhead& ahead);

}  // namespace quillferry_core::core::inbound
