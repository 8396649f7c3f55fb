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
#include <mutex>
#include <optional>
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

// Moves the file or folder `from` in the open folder `from_dir` into the
// open folder `to_dir` (on the same file system) under `name`, or under its
// first free collision name when that is taken; never replaces anything.
// Answers the name it got, or the system's error number.
qf::Result<std::string, int> move_no_replace(int from_dir, const std::string& from, int to_dir,
                                             const std::string& name);

// The folders at the top of one export. Every entry below a folder at the
// top of the collection is written into a hidden staging folder (under a part
// name) made for that top folder in the export folder. Once every file is in
// place, place() gives each staging folder the top folder's name, or its
// first free collision name when that is taken ("Project (1)"), by a rename
// that never replaces anything: a received folder arrives whole and never
// mixes with one already there, nor with one another receive places at the
// same moment. Staging folders not placed are removed when this goes.
// Thread-safe.
class TopFolders {
 public:
  TopFolders() = default;
  TopFolders(const TopFolders&) = delete;
  TopFolders& operator=(const TopFolders&) = delete;
  ~TopFolders();
  // The name of the staging folder of the top folder `top` inside the open
  // export folder `root` (the same folder at every call), made on first use.
  // The text stays valid while this lives.
  CoreResult<std::string_view> staging_for(const std::shared_ptr<qf::UniqueFd>& root, std::string_view top,
                                           const std::filesystem::path& shown_root);
  // Gives every staging folder its name, in the order they were made, and
  // syncs the export folder; `entry` names the receive in error texts.
  CoreResult<void> place(std::string_view entry);
  // The name the top folder `top` was given by place(); none before.
  std::optional<std::string> placed_name(std::string_view top) const;
  // The names given by place(), in the order the staging folders were made.
  std::vector<std::string> placed_names() const;

 private:
  struct Top {
    std::string name;
    std::string staging;
    std::string placed;
  };
  mutable std::mutex mu_;
  std::shared_ptr<qf::UniqueFd> root_;
  std::filesystem::path root_path_;
  std::vector<std::unique_ptr<Top>> tops_;
};

// The folders of one export opened so far: the export folder and the chain of
// folders below it of the last entry, reused by the next entries while their
// names still hold those very folders. Used by one thread at a time.
class ExportFolders {
 public:
  // With `tops`, every entry below a top folder goes into that folder's
  // staging folder instead (see TopFolders).
  explicit ExportFolders(std::filesystem::path root, std::shared_ptr<TopFolders> tops = nullptr);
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
  std::shared_ptr<TopFolders> tops_;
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
  // `parts` with its first component (of the first `count`, when at least
  // one) taken to its top folder's staging folder, when there are TopFolders.
  CoreResult<std::vector<std::string_view>> staged(const std::vector<std::string_view>& parts, std::size_t count);
  CoreResult<std::shared_ptr<qf::UniqueFd>> open_walk(const std::vector<std::string_view>& parts, std::size_t count,
                                                      std::filesystem::path& shown);
};

}  // namespace quillferry_core::core::inbound
