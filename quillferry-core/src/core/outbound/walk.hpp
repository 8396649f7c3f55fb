#pragma once
// A directory walk that reports what it cannot read instead of stopping, and
// keeps at most one folder open at a time (each listing is read whole before
// the walk goes deeper), however deep the tree.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

namespace quillferry_core::core::outbound {

enum class WalkType { Folder, File, Link, Other };

struct WalkEntry {
  std::filesystem::path path;
  WalkType type;          // of the entry itself: links are not followed
  std::uint64_t size = 0;  // length of a regular file, else 0
};

// "IO error for operation on <path>: <system error text>".
struct WalkError {
  std::string text;
};

using WalkItem = std::variant<WalkEntry, WalkError>;

// Visits `root` itself and then everything below it, depth first, in the
// order the system lists each folder. Links below the root are reported, not
// entered; a root that is a link is followed when `follow_root_link` is set.
// A folder that cannot be listed gives one WalkError and nothing below it.
// `visit` answers false to end the walk. Without `with_sizes` a file's size
// is left 0 where the listing already tells the entry's type, which spares a
// look-up per file.
void walk_tree(const std::filesystem::path& root, bool follow_root_link,
               const std::function<bool(const WalkItem&)>& visit, bool with_sizes = true);

// A path as text for messages, with bytes that are not UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace quillferry_core::core::outbound
