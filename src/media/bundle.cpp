/*
 * Gathers several chosen items into one freshly made temporary folder. The coroutine reserves the
 * folder with mkdir, then hands the copying to the blocking pool, where each path gets a free leaf
 * name and is copied as a file or, through copy_tree, as a folder. The bundle's device and inode
 * numbers travel down the recursion, so a source that contains the bundle does not copy it into
 * itself. The first error ends the job, and what was copied by then stays on disk.
 */
#include "src/media/bundle.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/runtime/runtime.hpp"
#include "core/outbound/walk.hpp"
#include "core/text.hpp"
#include "src/media/path_names.hpp"

namespace quillferry_lib::media {

namespace fs = std::filesystem;
using quillferry_core::core::lossy_utf8;

namespace {

// Identifies a folder by device and inode, since different path texts can lead to the same folder.
// `valid` stays false when stat failed, and then nothing matches.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid = false;
};

FolderId folder_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

bool same_folder(const fs::path& path, const FolderId& id) {
  if (!id.valid) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

qf::Error system_error(const std::error_code& ec) { return qf::Error(error_text(ec)); }

// `skip` is the folder being filled: when the source contains it (a folder
// that holds the temporary directory), it is not copied into itself.
qf::Result<void> copy_tree(const fs::path& source, const fs::path& destination,
                           const FolderId& skip) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return system_error(ec);
  fs::directory_iterator it(source, ec);
  if (ec) return system_error(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return system_error(ec);
    const fs::directory_entry& entry = *it;
    // Does not follow links, so a link to a folder is not descended into and cannot lead the
    // recursion in a circle.
    const fs::file_status st = entry.symlink_status(ec);
    if (ec) return system_error(ec);
    const fs::path target = destination / entry.path().filename();
    if (st.type() == fs::file_type::directory) {
      if (same_folder(entry.path(), skip)) continue;
      QF_TRY(copy_tree(entry.path(), target, skip));
    } else {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return system_error(ec);
    }
  }
  // A failed increment turns `it` into the end iterator, so the loop ends before its own check
  // runs; without this line a half-read folder would pass as complete.
  if (ec) return system_error(ec);
  return {};
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  // A dangling link takes the name too; following it would report the name as free.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

}  // namespace

std::string bundle_folder_name(std::uint64_t millis) {
  return std::string(BUNDLE_PREFIX) + std::to_string(millis);
}

fs::path reserve_bundle_folder() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  for (std::uint64_t millis = unix_millis_now();; ++millis) {
    fs::path bundle = dir / bundle_folder_name(millis);
    // mkdir tests and claims the name in one step. Only a taken name moves on to the next
    // millisecond; other errors would repeat for every name.
    if (::mkdir(bundle.c_str(), 0777) == 0 || errno != EEXIST) return bundle;
  }
}

qf::Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return system_error(ec);
  return copy_tree(source, destination, folder_id(destination));
}

qf::Result<std::string> copy_into_bundle(const fs::path& bundle,
                                         const std::vector<std::string>& paths) {
  std::error_code ec;
  fs::create_directories(bundle, ec);
  if (ec) return system_error(ec);
  const FolderId bundle_id = folder_id(bundle);

  for (const std::string& text : paths) {
    const fs::path path(text);
    // Follows links, unlike the walk in copy_tree: a chosen link to a folder is copied as that
    // folder.
    const fs::file_status st = fs::status(path, ec);
    if (ec) continue;  // missing or unreadable items are left out
    const auto name = last_component(path);
    if (!name) return qf::Error("invalid filename");

    const std::string leaf = lossy_utf8(*name);
    fs::path destination = bundle / leaf;
    for (std::uint64_t n = 1; exists_no_follow(destination); ++n) {
      destination = bundle / collision_name(leaf, n);
    }

    if (st.type() == fs::file_type::directory) {
      QF_TRY(copy_tree(path, destination, bundle_id));
    } else {
      fs::copy_file(path, destination, ec);
      if (ec) return system_error(ec);
    }
  }
  return quillferry_core::core::outbound::path_text(bundle);
}

qf::runtime::Task<qf::Result<std::string>> bundle_files_for_transfer(std::vector<std::string> paths) {
  const fs::path bundle = reserve_bundle_folder();
  // Named locals: g++ 12 destroys temporaries of a co_await expression twice.
  auto job = qf::runtime::spawn_blocking(
      [bundle, paths = std::move(paths)] { return copy_into_bundle(bundle, paths); });
  auto joined = co_await job.join();
  if (!joined) co_return qf::Error("bundle task error: " + joined.error().description);
  co_return *joined;
}

}  // namespace quillferry_lib::media
