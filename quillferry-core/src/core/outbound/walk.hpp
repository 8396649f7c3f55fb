#pragma once
// A directory walk that reports what it cannot read instead of stopping, and
// keeps at most one folder open at a time (each listing is read whole before
// the walk goes deeper), however deep the tree.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace quillferry_core::core::outbound {

enum class WalkType { Folder, File, Link, Other };

struct WalkEntry {
  std::filesystem::path path;
  WalkType type;          // of the entry itself: links are not followed
  std::uint64_t size = 0;  // length of a regular file, else 0
  // When the listing read the file's metadata: its last change, in
  // nanoseconds since the epoch.
  std::optional<std::int64_t> mtime_ns;
};

// "IO error for operation on <path>: <system error text>".
struct WalkError {
  std::string text;
};

using WalkItem = std::variant<WalkEntry, WalkError>;

// Runs `loop` on several threads at once and returns once every run has
// returned; `loop` takes its work from a source the runs share.
using RunShared = std::function<void(const std::function<void()>& loop)>;

// Visits `root` itself and then everything below it, depth first, each
// folder's entries in the order of their names (bytewise), those that could
// not be read after them. Links below the root are reported, not
// entered; a root that is a link is followed when `follow_root_link` is set.
// A folder that cannot be listed gives one WalkError and nothing below it.
// `visit` answers false to end the walk; it may take the path out of the
// item of anything but a folder. Without `with_sizes` a file's size
// is left 0 where the listing already tells the entry's type, which spares a
// look-up per file.
// With `run_shared` every folder below the root is listed first, on its
// threads, and the walk then visits the listings in the very same order; all
// listings are held at once instead of one branch of them. `listed` is then
// told how many items they hold in all before the first below the root is
// visited.
void walk_tree(const std::filesystem::path& root, bool follow_root_link,
               const std::function<bool(WalkItem&)>& visit, bool with_sizes = true,
               const RunShared& run_shared = {}, const std::function<void(std::size_t)>& listed = {});

// A path as text for messages, with bytes that are not UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace quillferry_core::core::outbound
