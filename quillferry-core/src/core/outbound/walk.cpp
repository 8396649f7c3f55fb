#include "core/outbound/walk.hpp"

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "core/text.hpp"

namespace quillferry_core::core::outbound {
namespace fs = std::filesystem;
namespace {

WalkError io_error(const fs::path& path, const std::error_code& ec) {
  return WalkError{"IO error for operation on " + path_text(path) + ": " + ec.message()};
}

WalkType type_of(fs::file_type t) {
  switch (t) {
    case fs::file_type::directory: return WalkType::Folder;
    case fs::file_type::regular: return WalkType::File;
    case fs::file_type::symlink: return WalkType::Link;
    default: return WalkType::Other;
  }
}

// The entry for `path` whose own type is `type`, or the error of reading
// its length.
WalkItem describe(const fs::path& path, WalkType type) {
  WalkEntry entry{path, type, 0};
  if (type == WalkType::File) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return io_error(path, ec);
    entry.size = size;
  }
  return entry;
}

// One folder's listing, read whole so its handle is closed before the walk
// goes below it. A failure part-way keeps what was read and reports it.
struct Listing {
  std::vector<WalkItem> items;
  std::size_t next = 0;
};

#if defined(_WIN32)
// The system's listing carries each entry's type and length, and the
// library keeps them in the directory entry: nothing is asked per file.
Listing list_folder(const fs::path& folder, bool /*with_sizes*/) {
  Listing listing;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    listing.items.emplace_back(io_error(folder, ec));
    return listing;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    WalkEntry entry{it->path(), type_of(status.type()), 0};
    if (!entry_ec && entry.type == WalkType::File) entry.size = it->file_size(entry_ec);
    if (entry_ec) {
      listing.items.emplace_back(io_error(it->path(), entry_ec));
      continue;
    }
    listing.items.emplace_back(std::move(entry));
  }
  if (ec) listing.items.emplace_back(io_error(folder, ec));
  return listing;
}
#else
// One pass over the folder's open handle: the listing gives each entry's
// type, and the only metadata read is one lstat of a regular file (or of
// an entry the listing does not type) relative to that handle, not by path.
Listing list_folder(const fs::path& folder, bool with_sizes) {
  Listing listing;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    listing.items.emplace_back(io_error(folder, std::error_code(errno, std::generic_category())));
    return listing;
  }
  const int fd = ::dirfd(dir);
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) listing.items.emplace_back(io_error(folder, std::error_code(errno, std::generic_category())));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    WalkEntry entry{folder / e->d_name, WalkType::Other, 0};
    switch (e->d_type) {
      case DT_DIR: entry.type = WalkType::Folder; break;
      case DT_LNK: entry.type = WalkType::Link; break;
      case DT_REG:
        if (!with_sizes) {
          entry.type = WalkType::File;
          break;
        }
        [[fallthrough]];
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          listing.items.emplace_back(io_error(entry.path, std::error_code(errno, std::generic_category())));
          continue;
        }
        entry.type = S_ISDIR(st.st_mode) ? WalkType::Folder
                     : S_ISLNK(st.st_mode) ? WalkType::Link
                     : S_ISREG(st.st_mode) ? WalkType::File
                                           : WalkType::Other;
        if (entry.type == WalkType::File) entry.size = static_cast<std::uint64_t>(st.st_size);
        break;
      }
      default: break;
    }
    listing.items.emplace_back(std::move(entry));
  }
  ::closedir(dir);
  return listing;
}
#endif

}  // namespace

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

void walk_tree(const fs::path& root, bool follow_root_link,
               const std::function<bool(const WalkItem&)>& visit, bool with_sizes) {
  std::error_code ec;
  const auto status = follow_root_link ? fs::status(root, ec) : fs::symlink_status(root, ec);
  if (ec) {
    visit(io_error(root, ec));
    return;
  }
  const auto root_item = describe(root, type_of(status.type()));
  if (!visit(root_item)) return;
  if (!std::holds_alternative<WalkEntry>(root_item) ||
      std::get<WalkEntry>(root_item).type != WalkType::Folder) {
    return;
  }
  // Depth first without recursion: a stack of listings, each holding no open
  // handle.
  std::vector<Listing> stack;
  stack.push_back(list_folder(root, with_sizes));
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.next == top.items.size()) {
      stack.pop_back();
      continue;
    }
    const WalkItem item = std::move(top.items[top.next++]);
    if (!visit(item)) return;
    if (const auto* e = std::get_if<WalkEntry>(&item); e && e->type == WalkType::Folder) {
      stack.push_back(list_folder(e->path, with_sizes));
    }
  }
}

}  // namespace quillferry_core::core::outbound
