/*
 * Finds the installed data folder by resolving /proc/self/exe to the program's path and then
 * testing for the desktop entry at a fixed place relative to that path's folder.
 */
#include "platform/runtime/installation.hpp"

#include <string>
#include <system_error>

namespace qf {

namespace fs = std::filesystem;

#ifndef QF_INSTALL_BIN_TO_DATA
#define QF_INSTALL_BIN_TO_DATA "../share"
#endif

fs::path program_from_link(const std::string& link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted)) {
    const fs::path replaced = link.substr(0, link.size() - kDeleted.size());
    std::error_code ec;
    // The suffix goes only when a regular file stands at the shorter path; otherwise the link text
    // is returned unchanged.
    if (fs::is_regular_file(replaced, ec)) return replaced;
  }
  return link;
}

Result<fs::path> running_program() {
  std::error_code ec;
  const fs::path link = fs::read_symlink("/proc/self/exe", ec);
  if (ec || link.empty()) return Error("Cannot find the running program: " + ec.message());
  return program_from_link(link.string());
}

std::optional<Installation> installation_of(const fs::path& program, std::string_view identifier) {
  if (identifier.empty() || !program.is_absolute()) return std::nullopt;
  // With the default, /usr/bin/app gives /usr/bin/../share, folded to /usr/share as text alone,
  // without following symlinks.
  const fs::path data = (program.parent_path() / QF_INSTALL_BIN_TO_DATA).lexically_normal();
  std::error_code ec;
  if (!fs::is_regular_file(data / "applications" / (std::string(identifier) + ".desktop"), ec)) {
    return std::nullopt;
  }
  return Installation{data};
}

std::optional<Installation> current_installation(std::string_view identifier) {
  auto program = running_program();
  if (!program) return std::nullopt;
  return installation_of(*program, identifier);
}

}  // namespace qf
