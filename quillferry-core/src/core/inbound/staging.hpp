#pragma once
// A staging folder: for a collection whose entries all lie below one top
// folder that the export folder does not hold yet, the small files are
// written into a hidden folder under a part name, under their own names, and
// one rename of it then names them all.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/collection.hpp"
#include "core/error.hpp"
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

// A staging folder for `entries` in the export folder `folder`, when they
// can go into one: the export folder holds nothing under their top folder's
// name yet.
std::shared_ptr<StagingFolder> make_staging(const Collection& entries, const std::filesystem::path& folder);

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

// Names every file of `ahead` at once by one rename of its staging folder,
// once the files are synced (by this, unless `synced` says they are);
// answers whether it did. When the folder's name was taken meanwhile, or
// some entry was not written ahead, the files move to their own folders
// under part names instead, to be named one by one as files written there
// are, and the staging folder goes.
CoreResult<bool> place_staged(WrittenAhead& ahead, bool whole, bool synced);

}  // namespace quillferry_core::core::inbound
