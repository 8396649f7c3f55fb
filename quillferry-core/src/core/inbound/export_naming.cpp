/*
 * Vets names and folders before an export writes, then gives finished part files their final
 * names. A name loses its bundle folder, is split at each "/", and every component is tested until
 * one is refused. The folder check walks up to the nearest existing path and tests that one,
 * creating nothing. Placing a part tries an exclusive rename, then a hard link, then a tested
 * plain rename, and moves on to a numbered name while the wanted one is taken.
 */
#include "core/inbound/export_naming.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/file_names.hpp"
#include "core/text.hpp"

namespace quillferry_core::core::inbound {

namespace fs = std::filesystem;

CoreResult<void> validate_path_component(std::string_view component) {
  std::string_view message;
  if (component.empty()) {
    message = kEmptyComponent;
  } else if (component.find('/') != std::string_view::npos) {
    message = kContainsSlash;
  } else if (component.find('\\') != std::string_view::npos) {
    message = kContainsBackslash;
  } else if (component.find(':') != std::string_view::npos) {
    message = kContainsColon;
  } else if (component == ".") {
    message = kCurrentDirectory;
  } else if (component == "..") {
    message = kParentDirectory;
  } else if (component.find('\0') != std::string_view::npos) {
    message = kContainsNull;
  } else {
    return {};
  }
  return CoreError(std::string(message));
}

// ".quillferry-bundle-x/a/b" gives "a/b", while ".quillferry-bundle-x" without a slash stays
// whole. The result is a view into the text behind `name`, so that text must outlive it.
std::string_view strip_bundle_folder(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return name;
  if (!name.substr(0, slash).starts_with(BUNDLE_PREFIX)) return name;
  return name.substr(slash + 1);
}

// "a//b" gives "a", "" and "b", and an empty name gives one empty component, so the component
// check gets to refuse both. The parts are views into the caller's text.
std::vector<std::string_view> split_components(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(name.substr(start));
      return parts;
    }
    parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
}

std::optional<std::string> entry_name_refusal(std::string_view name) {
  for (const auto part : split_components(strip_bundle_folder(name))) {
    auto checked = validate_path_component(part);
    // The length is counted in bytes and tested only once the other checks have passed, so their
    // messages win.
    if (checked && part.size() > kNameMax) checked = CoreError(errno_text(ENAMETOOLONG));
    if (!checked) return checked.error().message();
  }
  return std::nullopt;
}

CoreResult<void> check_entry_name(std::string_view name) {
  if (auto refused = entry_name_refusal(name)) return CoreError(fmt::format("error exporting {}: {}", name, *refused));
  return {};
}

CoreResult<void> check_export_folder(const fs::path& folder) {
  // Whatever the cause, the folder cannot take the files.
  constexpr auto kRefused = qf::ErrorKind::PermissionDenied;
  const std::string shown = lossy_utf8(folder.string());
  if (!folder.is_absolute()) return CoreError(kRefused, fmt::format("output folder {}: path is not absolute", shown));
  // A missing folder is made by the export: then the nearest folder above it
  // must take it.
  fs::path existing = folder;
  struct stat st {};
  // For "/home/u/new/sub" with only "/home/u" present, two rounds end at "/home/u". The root is
  // its own parent, which stops the walk there.
  while (::stat(existing.c_str(), &st) != 0) {
    // ENOTDIR: something on the way is not a folder; the walk up finds it.
    if ((errno != ENOENT && errno != ENOTDIR) || existing == existing.parent_path()) {
      return CoreError(kRefused, fmt::format("output folder {}: {}", shown, errno_text(errno)));
    }
    existing = existing.parent_path();
  }
  if (!S_ISDIR(st.st_mode)) {
    return CoreError(kRefused,
                     fmt::format("output folder {}: {} is not a folder", shown, lossy_utf8(existing.string())));
  }
  // Making an entry in a folder needs both write and search permission. AT_EACCESS tests the
  // effective user, the one later writes run as.
  if (::faccessat(AT_FDCWD, existing.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return CoreError(kRefused, fmt::format("output folder {}: cannot write to {}: {}", shown,
                                           lossy_utf8(existing.string()), errno_text(errno)));
  }
  return {};
}

// XDG_DOWNLOAD_DIR is taken without looking whether it exists, but a relative value is passed
// over. The fallback below HOME counts only when it is already a folder.
std::optional<fs::path> downloads_folder() {
  if (const char* xdg = std::getenv("XDG_DOWNLOAD_DIR"); xdg != nullptr && *xdg != '\0') {
    const fs::path p(xdg);
    if (p.is_absolute()) return p;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    const fs::path p = fs::path(home) / "Downloads";
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
  }
  return std::nullopt;
}

fs::path choose_export_folder(const std::optional<fs::path>& output_folder) {
  if (output_folder) return *output_folder;
  if (auto downloads = downloads_folder()) return *downloads;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // "." is relative, so check_export_folder refuses it.
  return ec ? fs::path(".") : cwd;
}

CoreResult<std::string> place_part(int dir, const std::string& part, const std::string& leaf) {
  std::string chosen = leaf;
  std::uint64_t n = 0;
  bool plain_rename = false;  // the file system takes neither a no-replace rename nor a link
  for (;;) {
    int err = 0;
    if (!plain_rename) {
      if (::renameat2(dir, part.c_str(), dir, chosen.c_str(), RENAME_NOREPLACE) == 0) return chosen;
      err = errno;
      // These errors mean the call or its flag is not supported here, so another way is tried.
      // EEXIST skips this block and goes straight to the next name.
      if (err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP) {
        // Where the file system refuses that rename, a link is just as
        // exclusive.
        if (::linkat(dir, part.c_str(), dir, chosen.c_str(), 0) == 0) {
          (void)::unlinkat(dir, part.c_str(), 0);
          return chosen;
        }
        err = errno;
        // Linux answers EPERM where a file system has no hard links. The flag stays set, so later
        // rounds go straight to the plain rename.
        if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS) plain_rename = true;
      }
    }
    if (plain_rename) {
      // Nothing exclusive is left: the name is tested first, as closely
      // before the rename as can be.
      struct stat st {};
      // A link counts as a taken name even when its target is missing, because it is not followed.
      if (::fstatat(dir, chosen.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        err = EEXIST;
      } else if (errno != ENOENT) {
        err = errno;
      } else if (::renameat(dir, part.c_str(), dir, chosen.c_str()) == 0) {
        return chosen;
      } else {
        err = errno;
      }
    }
    if (err != EEXIST) return CoreError(qf::errno_kind(err), errno_text(err));
    // Built from `leaf` rather than the last try, so "a.txt" leads to "a (1).txt" and then "a
    // (2).txt", not "a (1) (1).txt".
    chosen = collision_name(leaf, ++n);
  }
}

}  // namespace quillferry_core::core::inbound
