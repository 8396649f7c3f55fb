#pragma once
// The files a share consists of and the name each bears in its collection.

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quillferry_core::core::outbound {

struct ShareEntry {
  std::string name;             // components below the share root, joined with "/"
  std::filesystem::path path;  // where the file lies

  friend bool operator==(const ShareEntry&, const ShareEntry&) = default;
};

// Every regular file at or below `canonical_path` (links resolved already),
// named relative to `share_root` (the path itself or one of its ancestors),
// in walk order. Never fails: what cannot be read or named is skipped with a
// warning; links and folders are skipped silently and links never entered.
std::vector<ShareEntry> collect_share_entries(const std::filesystem::path& canonical_path,
                                              const std::filesystem::path& share_root);

// The collection name of a relative path: its components joined with "/".
// Fails for a component that is not UTF-8 ("invalid character in path"), that
// holds "/" or "\", or that is ".", ".." or (when `must_be_relative`) a root.
CoreResult<std::string> collection_name_from_path(const std::filesystem::path& relative,
                                                  bool must_be_relative);

}  // namespace quillferry_core::core::outbound
