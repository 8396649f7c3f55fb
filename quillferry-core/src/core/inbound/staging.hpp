#pragma once
// A staging folder: for a collection whose entries all lie below one top
// folder, the small files are written into that folder's staging folder (see
// TopFolders) under their own names while the download runs, and the rename
// of it then names them all.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/collection.hpp"
#include "core/error.hpp"
#include "core/inbound/export_folders.hpp"
#include "core/posix_file.hpp"

namespace quillferry_core::core::inbound {

struct WrittenAhead;

struct StagingFolder {
  std::shared_ptr<qf::UniqueFd> root;  // the export folder
  std::filesystem::path root_path;
  std::string name;  // its part name in the export folder
  std::string top;   // the name it gets there
  std::shared_ptr<qf::UniqueFd> fd;
};

// The one top folder that every entry of `entries` lies below, when their
// paths are all distinct and none lies where another entry's folder is:
// written into a folder of their own, none of them can then meet another.
std::optional<std::string> common_top_folder(const Collection& entries);

// The staging folder of `tops` for `entries` in the export folder `folder`,
// when they can be written into one under their own names.
std::shared_ptr<StagingFolder> make_staging(const Collection& entries, const std::filesystem::path& folder,
                                            const std::shared_ptr<TopFolders>& tops);

// The folders of one job inside a staging folder: made fresh by this
// receive and hidden, so the folder of the last entry is reused as long as
// the entries stay in it, without looking again.
class StagedFolders {
 public:
  explicit StagedFolders(std::shared_ptr<StagingFolder> staging) : staging_(std::move(staging)) {}
  // The open folder in the staging folder for the entry `parts` (whose
  // first is the top folder and last the file).
  CoreResult<std::shared_ptr<qf::UniqueFd>> parent(const std::vector<std::string_view>& parts);

 private:
  std::shared_ptr<StagingFolder> staging_;
  std::shared_ptr<qf::UniqueFd> last_;
  std::string last_below_;
};

// Whether every file of `ahead` is written into its staging folder, so that
// one rename of it can name them all.
bool staged_whole(const WrittenAhead& ahead, std::size_t entries);

// The sync that makes the files of a staging folder durable.
CoreResult<void> sync_staged(const WrittenAhead& ahead);

// Counts every file of `ahead` as named (the rename of their staging folder
// by TopFolders::place names them all), once the files are synced (by this,
// unless `synced` says they are); answers whether it did. When some entry was
// not written ahead, the files take part names in their folders instead, to
// be named one by one as the files written there later are.
CoreResult<bool> place_staged(WrittenAhead& ahead, bool whole, bool synced);

}  // namespace quillferry_core::core::inbound
