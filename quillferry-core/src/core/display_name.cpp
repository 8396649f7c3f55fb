/*
 * Derives the name shown for a share from its stored file names. Prefixes mark generated bundles
 * and packed folders, whose names are translated back; other names are shown unchanged.
 * collection_shape applies this to a single file or to the folder that all names share.
 */
#include "core/display_name.hpp"

#include <algorithm>

namespace quillferry_core::core {
namespace {

constexpr std::string_view kBundlePrefix = ".quillferry-bundle-";
constexpr std::string_view kCompressedPrefix = ".quillferry-compressed-";
constexpr std::string_view kCompressedSuffix = ".tar.zst";

}  // namespace

bool is_packed_folder_name(std::string_view name) {
  if (name.size() < kCompressedPrefix.size() + kCompressedSuffix.size() || !name.starts_with(kCompressedPrefix) ||
      !name.ends_with(kCompressedSuffix)) {
    return false;
  }
  std::string_view middle = name.substr(kCompressedPrefix.size());
  middle.remove_suffix(kCompressedSuffix.size());
  return middle.rfind('_') != std::string_view::npos;
}

// For example ".quillferry-compressed-My_Trip_17.tar.zst" has the middle "My_Trip_17"; cutting at
// the last underscore and replacing the others gives "My Trip". Underscores from the folder's own
// name become spaces too.
std::string share_display_name(std::string_view name) {
  if (name.starts_with(kBundlePrefix)) return std::string(MULTIPLE_FILES_NAME);
  if (is_packed_folder_name(name)) {
    std::string_view middle = name.substr(kCompressedPrefix.size());
    middle.remove_suffix(kCompressedSuffix.size());
    const auto last = middle.rfind('_');
    std::string shown(middle.substr(0, last));
    std::replace(shown.begin(), shown.end(), '_', ' ');
    return shown;
  }
  return std::string(name);
}

CollectionShape collection_shape(std::span<const std::string> names) {
  if (names.empty()) return {};
  const std::string_view first(names.front());
  const auto slash = first.find('/');
  if (slash == std::string_view::npos) {
    if (names.size() == 1) {
      const bool packed = is_packed_folder_name(first);
      return {share_display_name(first), packed, packed};
    }
    return {std::string(MULTIPLE_FILES_NAME), true};
  }
  // Keeping the slash stops "docs/" from matching "docs-old/a.txt", and makes a later name without
  // a folder fail the test.
  const std::string_view folder = first.substr(0, slash + 1);  // with its "/"
  const bool one_folder = std::all_of(names.begin(), names.end(),
                                      [folder](const std::string& name) { return name.starts_with(folder); });
  if (!one_folder) return {std::string(MULTIPLE_FILES_NAME), true};
  return {share_display_name(folder.substr(0, slash)), true};
}

}  // namespace quillferry_core::core
