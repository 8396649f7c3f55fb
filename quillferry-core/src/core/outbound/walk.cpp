#include "core/outbound/walk.hpp"

#include <system_error>
#include <vector>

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

Listing list_folder(const fs::path& folder) {
  Listing listing;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    listing.items.emplace_back(io_error(folder, ec));
    return listing;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec) {
      listing.items.emplace_back(io_error(it->path(), type_ec));
      continue;
    }
    listing.items.push_back(describe(it->path(), type_of(status.type())));
  }
  if (ec) listing.items.emplace_back(io_error(folder, ec));
  return listing;
}

}  // namespace

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

void walk_tree(const fs::path& root, bool follow_root_link,
               const std::function<bool(const WalkItem&)>& visit) {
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
  stack.push_back(list_folder(root));
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.next == top.items.size()) {
      stack.pop_back();
      continue;
    }
    const WalkItem item = std::move(top.items[top.next++]);
    if (!visit(item)) return;
    if (const auto* e = std::get_if<WalkEntry>(&item); e && e->type == WalkType::Folder) {
      stack.push_back(list_folder(e->path));
    }
  }
}

}  // namespace quillferry_core::core::outbound
