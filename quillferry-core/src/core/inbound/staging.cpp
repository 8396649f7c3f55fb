/*
 * Decides whether a collection can be gathered in one staging folder, opens that folder, and later
 * settles how its files get their names. When make_staging answers null, the writing jobs go
 * through ExportFolders and part names instead. Otherwise each job resolves folders through its
 * own StagedFolders, over the one StagingFolder they share. Once the writing is over, place_staged
 * either leaves the naming to a single folder rename or moves the files out one by one.
 */
#include "core/inbound/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "core/file_names.hpp"
#include "core/inbound/durability.hpp"
#include "core/inbound/export_folders.hpp"
#include "core/inbound/export_naming.hpp"
#include "core/inbound/part_files.hpp"
#include "core/inbound/write_ahead.hpp"
#include "core/text.hpp"

namespace quillferry_core::core::inbound {

namespace fs = std::filesystem;

std::optional<std::string> common_top_folder(const Collection& entries) {
  std::optional<std::string_view> top;
  std::set<std::string_view> files, folders;
  for (const auto& entry : entries) {
    const std::string_view name = strip_bundle_folder(entry.name);
    const std::size_t slash = name.find('/');
    // A name without a slash would lie in the export folder itself, out of reach of a rename of
    // one folder.
    if (slash == std::string_view::npos) return std::nullopt;
    if (top && *top != name.substr(0, slash)) return std::nullopt;
    top = name.substr(0, slash);
    if (!files.insert(name).second) return std::nullopt;
    for (std::size_t at = slash; at != std::string_view::npos; at = name.find('/', at + 1)) {
      folders.insert(name.substr(0, at));
    }
  }
  if (!top) return std::nullopt;
  // Checked only after the loop, since a file may come before or after the entry whose folder it
  // clashes with: "a/b" and "a/b/c" give folders "a" and "a/b", and the file "a/b" is found among
  // them.
  for (const auto f : files) {
    if (folders.contains(f)) return std::nullopt;
  }
  return std::string(*top);
}

std::shared_ptr<StagingFolder> make_staging(const Collection& entries, const fs::path& folder,
                                            const std::shared_ptr<TopFolders>& tops) {
  if (!folder.is_absolute()) return nullptr;
  auto top = common_top_folder(entries);
  if (!top) return nullptr;
  ExportFolders folders(folder);  // makes the export folder, and sweeps it
  auto root = folders.open_root();
  if (!root) return nullptr;
  auto name = tops->staging_for(*root, *top, folder);
  if (!name) return nullptr;
  auto staging = std::make_shared<StagingFolder>();
  staging->root = *root;
  staging->root_path = folder;
  staging->top = std::move(*top);
  staging->name = std::string(*name);
  // O_NOFOLLOW makes the open fail if a symbolic link stands under this name, instead of writing
  // through it.
  qf::UniqueFd fd(::openat((*root)->get(), staging->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  staging->fd = std::make_shared<qf::UniqueFd>(std::move(fd));
  return staging;
}

CoreResult<std::shared_ptr<qf::UniqueFd>> StagedFolders::parent(const std::vector<std::string_view>& parts) {
  std::string below;
  // The first part is skipped because the staging folder stands in for the top folder: a/b/c/f
  // gives "b/c", and a/f gives "".
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (i > 1) below.push_back('/');
    below.append(parts[i]);
  }
  // `last_` is tested too, as the initial empty `last_below_` already equals the path of a file
  // directly in the top folder.
  if (last_ && below == last_below_) return last_;
  std::shared_ptr<qf::UniqueFd> dir = staging_->fd;
  fs::path shown = staging_->root_path / staging_->name;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    shown /= parts[i];
    auto next = open_or_create_folder(dir->get(), std::string(parts[i]), shown);
    if (!next) return std::move(next).error();
    dir = std::make_shared<qf::UniqueFd>(std::move(*next));
  }
  last_ = dir;
  last_below_ = std::move(below);
  return dir;
}

bool staged_whole(const WrittenAhead& ahead, std::size_t entries) {
  // The emptiness test matters: a range of no entries counts as written, yet sync_staged reads the
  // first file.
  return ahead.staging && !ahead.files.empty() && all_written_ahead(&ahead, 0, entries);
}

CoreResult<void> sync_staged(const WrittenAhead& ahead) {
  return sync_data({ahead.staging->fd->get()}, ahead.files.front()->entry_name);
}

CoreResult<bool> place_staged(WrittenAhead& ahead, bool whole, bool synced) {
  const std::shared_ptr<StagingFolder> held = ahead.staging;
  const StagingFolder& staging = *held;
  if (whole && !ahead.files.empty()) {
    // A failed sync returns before the files are cleared, so `ahead` still removes them when it
    // goes.
    if (!synced) QF_TRY(sync_staged(ahead));
    // Every file is under its name in the staging folder: none of them may
    // go with `ahead`, and the staging folder's rename names them all.
    ahead.files.clear();
    ahead.staging.reset();
    return true;
  }
  ExportFolders folders(staging.root_path, ahead.tops);
  for (auto& f : ahead.files) {
    if (!f) continue;
    const std::vector<std::string_view> parts = split_components(strip_bundle_folder(f->entry_name));
    fs::path shown_dir;
    auto dir = folders.parent(parts, shown_dir);
    std::string part = part_name();
    // A file that cannot move is written again by the export, which then
    // says what is wrong.
    if (!dir || ::renameat2(f->dir->get(), f->part.c_str(), (*dir)->get(), part.c_str(), RENAME_NOREPLACE) != 0) {
      (void)::unlinkat(f->dir->get(), f->part.c_str(), 0);
      f.reset();
      continue;
    }
    f = PendingFile{*dir, std::move(part), f->leaf, f->entry_name, shown_dir / f->leaf, f->placed};
  }
  ahead.staging.reset();
  return false;
}

}  // namespace quillferry_core::core::inbound
