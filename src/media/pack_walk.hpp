#pragma once
// What packing a folder and counting it share: the items of a folder in the
// order they are packed, and the progress event's payload.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/outbound/walk.hpp"
#include "platform/shell/app_handle.hpp"

namespace quillferry_lib::media::packing {

namespace fs = std::filesystem;

inline void emit_quietly(const qf::shell::ApplicationHandlePtr& handle, std::string_view event,
                         const nlohmann::json& payload) {
  if (handle) (void)handle->emit(event, payload);
}

// The items of a folder as they are packed: every folder and regular file
// below `root` (not `root` itself), depth first in the order the file system
// lists them, a folder before its content; links, special files and whatever
// cannot be read are left out. `visit` answers false to stop.
struct PackItem {
  bool is_dir = false;
  fs::path path;
  std::string relative;  // "/"-separated, below `root`
  std::uint64_t size = 0;
};

template <class Visit>
void walk_folder(const fs::path& root, Visit&& visit) {
  using namespace quillferry_core::core::outbound;
  bool at_root = true;
  walk_tree(root, true, [&](const WalkItem& item) {
    const auto* entry = std::get_if<WalkEntry>(&item);
    if (entry == nullptr) return true;
    if (std::exchange(at_root, false)) return true;
    if (entry->type != WalkType::Folder && entry->type != WalkType::File) return true;
    return visit(PackItem{entry->type == WalkType::Folder, entry->path,
                          entry->path.lexically_relative(root).generic_string(), entry->size});
  });
}

inline bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

inline std::string progress_payload(std::uint64_t processed, std::uint64_t total) {
  return fmt::format("{}:{}", processed, total);
}

}  // namespace quillferry_lib::media::packing
