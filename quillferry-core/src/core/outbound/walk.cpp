#include "core/outbound/walk.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "core/text.hpp"
#include "platform/blobs/uring.hpp"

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
// What an lstat of an entry says of it.
void take_metadata(WalkEntry& entry, mode_t mode, std::uint64_t size, std::int64_t mtime_s, std::int64_t mtime_ns) {
  entry.type = S_ISDIR(mode) ? WalkType::Folder
               : S_ISLNK(mode) ? WalkType::Link
               : S_ISREG(mode) ? WalkType::File
                               : WalkType::Other;
  if (entry.type == WalkType::File) {
    entry.size = size;
    entry.mtime_ns = mtime_s * 1'000'000'000 + mtime_ns;
  }
}

// One pass over the folder's open handle: the listing gives each entry's
// type, and the only metadata read is one lstat of a regular file (or of
// an entry the listing does not type) relative to that handle, not by path.
// Those are read all at once after the listing, through a ring where the
// system gives one: a system call per folder rather than per file.
Listing list_folder(const fs::path& folder, bool with_sizes) {
  Listing listing;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    listing.items.emplace_back(io_error(folder, std::error_code(errno, std::generic_category())));
    return listing;
  }
  const int fd = ::dirfd(dir);
  // The items whose metadata is still to be read.
  std::vector<std::size_t> to_stat;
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
      case DT_UNKNOWN: to_stat.push_back(listing.items.size()); break;
      default: break;
    }
    listing.items.emplace_back(std::move(entry));
  }
  // The entries' names, the last part of their paths (which stay put now).
  const auto name_of = [&](std::size_t item) {
    const auto& path = std::get<WalkEntry>(listing.items[item]).path.native();
    return path.c_str() + path.rfind('/') + 1;
  };
  const auto failed = [&](std::size_t item, int error) {
    listing.items[item] = io_error(std::get<WalkEntry>(listing.items[item]).path,
                                   std::error_code(error, std::generic_category()));
  };
  const auto stat_plainly = [&](std::size_t item) {
    struct stat st {};
    if (::fstatat(fd, name_of(item), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(item, errno);
    take_metadata(std::get<WalkEntry>(listing.items[item]), st.st_mode, static_cast<std::uint64_t>(st.st_size),
                  st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  std::vector<struct statx> stats(to_stat.size() > 1 ? to_stat.size() : 0);
  std::vector<qf::blobs::NameStat> names(stats.size());
  for (std::size_t k = 0; k < names.size(); ++k) names[k] = {name_of(to_stat[k]), &stats[k], 0};
  if (!names.empty() && qf::blobs::stat_names(fd, names)) {
    constexpr unsigned kNeeded = STATX_TYPE | STATX_SIZE | STATX_MTIME;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const auto& st = stats[k];
      if (names[k].result < 0) {
        failed(to_stat[k], -names[k].result);
      } else if ((st.stx_mask & kNeeded) != kNeeded) {
        stat_plainly(to_stat[k]);  // a file system that leaves a part out
      } else {
        take_metadata(std::get<WalkEntry>(listing.items[to_stat[k]]), st.stx_mode, st.stx_size, st.stx_mtime.tv_sec,
                      st.stx_mtime.tv_nsec);
      }
    }
  } else {
    for (const std::size_t item : to_stat) stat_plainly(item);
  }
  ::closedir(dir);
  return listing;
}
#endif

// The entries of a listing in the order of their names, what could not be
// read after them. A walk over such listings visits a tree in the order of
// its paths whenever no name holds a character that sorts before the
// separator, which spares a sort of the whole tree's paths afterwards.
void sort_by_name(Listing& listing) {
  std::stable_sort(listing.items.begin(), listing.items.end(), [](const WalkItem& a, const WalkItem& b) {
    const auto* ea = std::get_if<WalkEntry>(&a);
    const auto* eb = std::get_if<WalkEntry>(&b);
    if (!ea || !eb) return ea != nullptr && eb == nullptr;
    return ea->path.native() < eb->path.native();
  });
}

// A folder's listing and, in the order the listing names them, the listings
// of the folders in it.
struct ListedFolder {
  Listing listing;
  std::vector<std::unique_ptr<ListedFolder>> below;
};

// Lists `root` and every folder below it into `top`, a folder per turn of
// `run_shared`'s runs; answers how many items the listings hold. A run waits
// while others still list folders that may hold more.
std::size_t list_tree(ListedFolder& top, const fs::path& root, bool with_sizes, const RunShared& run_shared) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<ListedFolder*, const fs::path*>> waiting{{&top, &root}};
  std::size_t listing_now = 0;
  std::size_t items = 0;
  // What a run threw (out of memory): the others stop, and the walk's caller
  // gets it as from the walk without threads.
  std::exception_ptr thrown;
  run_shared([&] {
    std::vector<std::pair<ListedFolder*, const fs::path*>> found;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !waiting.empty() || listing_now == 0 || thrown; });
      if (waiting.empty() || thrown) return;
      const auto [node, folder] = waiting.back();
      waiting.pop_back();
      ++listing_now;
      lock.unlock();
      try {
        node->listing = list_folder(*folder, with_sizes);
        sort_by_name(node->listing);
        found.clear();
        // The paths live in the listing, which nothing changes from here on.
        for (const auto& item : node->listing.items) {
          if (const auto* e = std::get_if<WalkEntry>(&item); e && e->type == WalkType::Folder) {
            node->below.push_back(std::make_unique<ListedFolder>());
            found.emplace_back(node->below.back().get(), &e->path);
          }
        }
      } catch (...) {
        lock.lock();
        --listing_now;
        thrown = std::current_exception();
        cv.notify_all();
        return;
      }
      lock.lock();
      --listing_now;
      items += node->listing.items.size();
      waiting.insert(waiting.end(), found.begin(), found.end());
      if (!found.empty() || listing_now == 0) cv.notify_all();
    }
  });
  if (thrown) std::rethrow_exception(thrown);
  return items;
}

// The walk below the root over listings made ahead; each folder's listing
// goes once the walk has left it.
void visit_listed(std::unique_ptr<ListedFolder> top, const std::function<bool(WalkItem&)>& visit) {
  struct Frame {
    std::unique_ptr<ListedFolder> folder;
    std::size_t next_below = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({std::move(top)});
  while (!stack.empty()) {
    auto& frame = stack.back();
    auto& listing = frame.folder->listing;
    if (listing.next == listing.items.size()) {
      stack.pop_back();
      continue;
    }
    WalkItem item = std::move(listing.items[listing.next++]);
    if (!visit(item)) return;
    if (const auto* e = std::get_if<WalkEntry>(&item); e && e->type == WalkType::Folder) {
      auto below = std::move(frame.folder->below[frame.next_below++]);
      stack.push_back({std::move(below)});  // `frame` is not used after this
    }
  }
}

}  // namespace

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

void walk_tree(const fs::path& root, bool follow_root_link,
               const std::function<bool(WalkItem&)>& visit, bool with_sizes, const RunShared& run_shared,
               const std::function<void(std::size_t)>& listed) {
  std::error_code ec;
  const auto status = follow_root_link ? fs::status(root, ec) : fs::symlink_status(root, ec);
  if (ec) {
    WalkItem failed = io_error(root, ec);
    visit(failed);
    return;
  }
  auto root_item = describe(root, type_of(status.type()));
  if (!visit(root_item)) return;
  if (!std::holds_alternative<WalkEntry>(root_item) ||
      std::get<WalkEntry>(root_item).type != WalkType::Folder) {
    return;
  }
  if (run_shared) {
    auto top = std::make_unique<ListedFolder>();
    const std::size_t items = list_tree(*top, root, with_sizes, run_shared);
    if (listed) listed(items);
    visit_listed(std::move(top), visit);
    return;
  }
  // Depth first without recursion: a stack of listings, each holding no open
  // handle.
  std::vector<Listing> stack;
  stack.push_back(list_folder(root, with_sizes));
  sort_by_name(stack.back());
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.next == top.items.size()) {
      stack.pop_back();
      continue;
    }
    WalkItem item = std::move(top.items[top.next++]);
    if (!visit(item)) return;
    if (const auto* e = std::get_if<WalkEntry>(&item); e && e->type == WalkType::Folder) {
      stack.push_back(list_folder(e->path, with_sizes));
      sort_by_name(stack.back());
    }
  }
}

}  // namespace quillferry_core::core::outbound
