#pragma once
// How many bytes a file or a folder tree holds. Reads the file system
// synchronously and may take long on large trees: callers run it on the pool
// for blocking work.

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace quillferry_core::core::outbound {

// A regular file's length, or the sum of the lengths of the regular files
// anywhere below a folder (saturating at 2^64 - 1). Links below a folder are
// not followed; a path that is itself a link is. The first unreadable folder
// ends the count with an error; no partial sum is answered.
CoreResult<std::uint64_t> path_size(const std::filesystem::path& path);

// `total + size`, held at 2^64 - 1: how file sizes are summed.
inline std::uint64_t add_size(std::uint64_t total, std::uint64_t size) {
  return size > UINT64_MAX - total ? UINT64_MAX : total + size;
}

}  // namespace quillferry_core::core::outbound
