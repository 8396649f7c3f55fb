/*
 * Measures a path from one status query: a regular file by its own length, a folder by adding up
 * what a tree walk hands to a callback.
 */
#include "core/outbound/path_size.hpp"

#include <system_error>

#include "core/outbound/walk.hpp"

namespace quillferry_core::core::outbound {
namespace fs = std::filesystem;

CoreResult<std::uint64_t> path_size(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!ec && fs::is_regular_file(status)) {
    const auto size = fs::file_size(path, ec);
    if (ec) return CoreError("Failed to read metadata for " + path_text(path) + ": " + ec.message());
    return static_cast<std::uint64_t>(size);
  }
  // A missing path ends here too, with the same message as a socket or device.
  if (ec || !fs::is_directory(status)) {
    return CoreError("Path is neither a file nor a directory: " + path_text(path));
  }

  std::uint64_t total = 0;
  std::optional<std::string> failure;
  walk_tree(path, true, [&](const WalkItem& item) {
    if (const auto* err = std::get_if<WalkError>(&item)) {
      // The callback's bool only steers the walk, so the error text leaves through this variable.
      failure = err->text;
      return false;
    }
    const auto& entry = std::get<WalkEntry>(item);
    if (entry.type == WalkType::Folder || entry.type == WalkType::Link) return true;
    // With total at 2^64 - 10, a 20-byte file gives 2^64 - 1 instead of wrapping to 10.
    total = add_size(total, entry.size);
    return true;
  });
  if (failure) return CoreError("Failed to traverse " + path_text(path) + ": " + *failure);
  return total;
}

}  // namespace quillferry_core::core::outbound
