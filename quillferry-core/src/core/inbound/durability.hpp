#pragma once
// Making exported files durable: a large file is synced on its own as it is
// written; small ones wait under their part names, are synced together by
// one sync of each file system they lie on, and only then get their names,
// which a second sync brings to the disk too.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/posix_file.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_core::core::inbound {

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

// Syncs the file system of the pending files and gives each its name. On a
// failure the files not yet named are removed.
CoreResult<void> place_pending(PendingFiles& pending);

// Adds the files of a later batch to those waiting before them.
void append_pending(PendingFiles& into, PendingFiles&& from);

// Whether the files waiting so far are synced and named now, while the next
// ones are written: `written` of them were written since the last such cut,
// into `folders` folders.
inline bool cut_pending(std::size_t written, std::size_t folders) {
  return written > 0 && (written >= kPendingFilesMax || folders >= kPendingFoldersMax);
}

// Removes the parts of `files` from `from` on: they will never be named.
void drop_parts(const std::vector<PendingFile>& files, std::size_t from);

// One open folder on each file system that the pending files lie on: a
// folder below the export folder may be a mount point of another.
CoreResult<std::vector<int>> one_folder_per_file_system(const PendingFiles& pending);

// One sync of each of `file_systems` (open folders), for the bytes of files
// written there; a failure is the export's of the entry `name`.
CoreResult<void> sync_data(const std::vector<int>& file_systems, const std::string& name);

// One sync of each file system that `folders` lie on; answers whether every
// one of them synced.
bool sync_file_systems_of(const std::vector<std::shared_ptr<qf::UniqueFd>>& folders);

// The files of `folder_of` (the folder of each, in the files' order) split by
// folder into at most `lanes` groups (at least one) of about the same count:
// the places of each group's files, in order. The files of one folder all go
// to one group, and no group is empty. Names are made in several folders at
// once, and within one folder in order, so that a taken name goes to the same
// collision name as when named one by one.
template <class Folder>
std::vector<std::vector<std::size_t>> lanes_by_folder(const std::vector<Folder>& folder_of, std::size_t lanes) {
  std::map<Folder, std::size_t> lane_of, count;
  for (const auto& f : folder_of) ++count[f];
  std::vector<std::vector<std::size_t>> out(lanes > 0 ? lanes : 1);
  std::vector<std::size_t> load(out.size(), 0);
  for (std::size_t i = 0; i < folder_of.size(); ++i) {
    auto [it, fresh] = lane_of.try_emplace(folder_of[i], 0);
    if (fresh) {
      std::size_t least = 0;
      for (std::size_t l = 1; l < load.size(); ++l) {
        if (load[l] < load[least]) least = l;
      }
      it->second = least;
      load[least] += count[folder_of[i]];
    }
    out[it->second].push_back(i);
  }
  std::erase_if(out, [](const auto& group) { return group.empty(); });
  return out;
}

// place_pending with the names made in several folders at once (when there
// are enough files for it and `lanes` is more than one). A failure names the
// first failing file in the pending order; files of other folders still get
// their names (they are synced and verified), and no part stays. When
// `early_sync` (a sync started before the last files were written) synced,
// the first `synced_head` files are on disk already: they get their names
// while the others are synced, and should one of them fail, none of the
// others is named.
qf::runtime::Task<CoreResult<void>> place_pending_in_lanes(std::shared_ptr<PendingFiles> pending, std::size_t lanes,
                                                           std::optional<qf::runtime::JoinHandle<bool>> early_sync,
                                                           std::size_t synced_head);

}  // namespace quillferry_core::core::inbound
