#pragma once
// The files a share consists of and the name each bears in its collection.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/outbound/walk.hpp"

namespace quillferry_core::core::outbound {

// A file's length and last change as a walk saw them.
struct SeenStat {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

struct ShareEntry {
  std::string name;             // components below the share root, joined with "/"
  std::filesystem::path path;  // where the file lies
  // What the walk that found the file read of it, when it did: the import
  // then asks the system only when the file turns out to have changed.
  std::optional<SeenStat> seen;

  // The same file under the same name; what was seen of it is no part of that.
  friend bool operator==(const ShareEntry& a, const ShareEntry& b) { return a.name == b.name && a.path == b.path; }
};

// Puts entries in the collection's order: bytewise by name, a name that is
// a prefix of another first, entries of equal names in the order given.
void sort_entries_by_name(std::vector<ShareEntry>& entries);

// Every regular file at or below `canonical_path` (links resolved already),
// named relative to `share_root` (the path itself or one of its ancestors),
// in walk order. Never fails: what cannot be read or named is skipped with a
// warning, and a file that cannot be named is also told in `unnamed` (when
// given) as "<path>: <why>"; links and folders are skipped silently and links
// never entered.
std::vector<ShareEntry> collect_share_entries(const std::filesystem::path& canonical_path,
                                              const std::filesystem::path& share_root,
                                              std::vector<std::string>* unnamed = nullptr);

// What collect_share_entries answers, with the sum of the lengths of every
// regular file below `canonical_path` counted as path_size counts it, both
// from one walk. Nothing when any entry cannot be read: the caller then has
// path_size say why. With `run_shared` the folders are listed on its threads
// (see walk_tree); the answer is the same.
struct SizedEntries {
  std::vector<ShareEntry> entries;
  std::uint64_t size = 0;
  std::vector<std::string> unnamed;  // files that cannot be named, as collect_share_entries tells them
};
std::optional<SizedEntries> collect_sized_share_entries(const std::filesystem::path& canonical_path,
                                                        const std::filesystem::path& share_root,
                                                        const RunShared& run_shared = {});

// The collection name of a relative path: its components joined with "/".
// Fails for a component that is not UTF-8 ("invalid character in path"), that
// holds "/" or "\", or that is ".", ".." or (when `must_be_relative`) a root.
CoreResult<std::string> collection_name_from_path(const std::filesystem::path& relative,
                                                  bool must_be_relative);

}  // namespace quillferry_core::core::outbound
