#pragma once
// The folders of an export, opened without following links: the export
// folder (the user's choice, followed) and the folders below it that the
// entries' names hold, created where missing, refused where a name holds a
// link or anything but a folder. Each folder is swept of leftover part files
// the first time an export meets it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/posix_file.hpp"

namespace quillferry_core::core::inbound {

// Opens the folder `name` inside `parent`, creating it when missing. A link
// is never followed and anything but a folder is refused.
CoreResult<qf::UniqueFd> open_or_create_folder(int parent, const std::string& name,
                                               const std::filesystem::path& shown);

// Opens `path` below `folder` by the names it holds now, refusing every link
// and anything outside `folder`; fails with ENOSYS where the system cannot.
int open_beneath(int folder, const std::string& path, std::uint64_t flags);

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

}  // namespace quillferry_core::core::inbound
