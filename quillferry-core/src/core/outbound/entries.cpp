#include "core/outbound/entries.hpp"
#include "core/outbound/path_size.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/outbound/walk.hpp"
#include "core/text.hpp"
#include "platform/log/log.hpp"

namespace quillferry_core::core::outbound {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLogTarget = "quillferry_core::core::outbound";

// Components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// `path` with `root` removed from its front, component by component.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& root) {
  const auto p = components(path);
  const auto r = components(root);
  if (r.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return std::nullopt;
  }
  fs::path rest;
  for (std::size_t i = r.size(); i < p.size(); ++i) rest /= p[i];
  return rest;
}

#if !defined(_WIN32)
// The name of `path` below `root` when it needs no more than cutting off the
// root: every component plain (not "." or "..", no backslash, valid UTF-8),
// one separator between them. The walk makes such paths for nearly every
// file, and parsing them into components costs more than the rest of the
// entry. Anything else answers nothing and takes the general path.
std::optional<std::string> plain_name(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return std::nullopt;
  std::string_view rel = path.substr(root.size());
  if (!root.ends_with('/')) {
    if (!rel.starts_with('/')) return std::nullopt;
    rel.remove_prefix(1);
  }
  if (rel.empty()) return std::nullopt;
  for (std::size_t start = 0;;) {
    const std::size_t end = rel.find('/', start);
    const std::string_view c = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (c.empty() || c == "." || c == ".." || c.find('\\') != std::string_view::npos) return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!is_valid_utf8(rel)) return std::nullopt;
  return std::string(rel);
}
#endif

}  // namespace

CoreResult<std::string> collection_name_from_path(const fs::path& relative, bool must_be_relative) {
  std::string front;
  std::vector<std::string> parts;
  for (const auto& component : relative) {
    const auto& text = component.native();
    if (text.empty()) continue;  // a trailing separator
    if (component.has_root_directory() && !component.has_filename()) {
      if (must_be_relative) return CoreError("invalid path component RootDir");
      front += "/";
      continue;
    }
    if (text == ".") return CoreError("invalid path component CurDir");
    if (text == "..") return CoreError("invalid path component ParentDir");
    if (!is_valid_utf8(text)) return CoreError("invalid character in path");
    if (text.find_first_of("/\\") != std::string::npos) {
      return CoreError("invalid path component " + quoted_debug(text));
    }
    parts.push_back(text);
  }
  std::string name = front;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) name += "/";
    name += parts[i];
  }
  return name;
}

namespace {

// Adds the entry of the regular file `path` unless it cannot be named below
// `share_root` (which is said in a warning).
void add_entry(std::vector<ShareEntry>& entries, fs::path&& path, const fs::path& share_root,
               std::vector<std::string>* unnamed, std::optional<SeenStat> seen = std::nullopt) {
#if !defined(_WIN32)
  if (auto plain = plain_name(path.native(), share_root.native())) {
    entries.push_back({std::move(*plain), std::move(path), seen});
    return;
  }
#endif
  const auto relative = strip_prefix(path, share_root);
  if (!relative) {
    QF_WARN(kLogTarget, "skipping " + path_text(path) + ": prefix not found");
    return;
  }
  auto name = collection_name_from_path(*relative, true);
  if (!name) {
    QF_WARN(kLogTarget, "skipping " + escape_peer_text(path_text(path)) + ": " + name.error().message());
    if (unnamed) unnamed->push_back(escape_peer_text(path_text(*relative)) + ": " + name.error().message());
    return;
  }
  entries.push_back({std::move(*name), std::move(path), seen});
}

}  // namespace

void sort_entries_by_name(std::vector<ShareEntry>& entries) {
  const auto by_name = [](const ShareEntry& a, const ShareEntry& b) { return a.name < b.name; };
  // A walk over sorted listings mostly finds them in order already.
  if (!std::is_sorted(entries.begin(), entries.end(), by_name)) std::stable_sort(entries.begin(), entries.end(), by_name);
}

std::vector<ShareEntry> collect_share_entries(const fs::path& canonical_path, const fs::path& share_root,
                                              std::vector<std::string>* unnamed) {
  std::vector<ShareEntry> entries;
  walk_tree(canonical_path, true, [&](WalkItem& item) {
    if (const auto* err = std::get_if<WalkError>(&item)) {
      QF_WARN(kLogTarget, "skipping inaccessible entry: " + err->text);
      return true;
    }
    auto& entry = std::get<WalkEntry>(item);
    if (entry.type == WalkType::File) add_entry(entries, std::move(entry.path), share_root, unnamed);
    return true;
  }, /*with_sizes=*/false);  // the import reads each file's size itself
  return entries;
}

std::optional<SizedEntries> collect_sized_share_entries(const fs::path& canonical_path,
                                                        const fs::path& share_root, const RunShared& run_shared) {
  SizedEntries out;
  bool failed = false;
  walk_tree(canonical_path, true, [&](WalkItem& item) {
    if (std::holds_alternative<WalkError>(item)) {
      failed = true;
      return false;
    }
    auto& entry = std::get<WalkEntry>(item);
    if (entry.type == WalkType::Folder || entry.type == WalkType::Link) return true;
    out.size = add_size(out.size, entry.size);
    if (entry.type == WalkType::File) {
      std::optional<SeenStat> seen;
      if (entry.mtime_ns) seen = SeenStat{entry.size, *entry.mtime_ns};
      add_entry(out.entries, std::move(entry.path), share_root, &out.unnamed, seen);
    }
    return true;
  }, /*with_sizes=*/true, run_shared, [&out](std::size_t items) { out.entries.reserve(items); });
  if (failed) return std::nullopt;
  return out;
}

}  // namespace quillferry_core::core::outbound
