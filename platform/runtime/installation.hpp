#pragma once
// Where the running program lives: its own file, and the installed prefix it
// runs from, when it runs installed (`cmake --install`, the Debian package)
// rather than from its build tree.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/runtime/result.hpp"

namespace qf {

// The running program's file. Once that file has been replaced while the
// program runs (an update, a package upgrade), the kernel names the old one
// "<path> (deleted)"; the path then holds the new program, which is the one
// meant, and is the answer.
Result<std::filesystem::path> running_program();
// The same for the text of the /proc/self/exe link.
std::filesystem::path program_from_link(const std::string& link);

// A prefix laid out like /usr: the program in its bin folder, and in its
// data folder the desktop entry "<identifier>.desktop" and the icon theme.
struct Installation {
  std::filesystem::path data_dir;  // <prefix>/share
  std::filesystem::path icon_dir() const { return data_dir / "icons"; }
};

// The installation `program` belongs to: the data folder at the installed
// layout's place relative to the program's folder, when it holds the desktop
// entry of `identifier`. Nothing for a program in a build tree.
std::optional<Installation> installation_of(const std::filesystem::path& program, std::string_view identifier);
std::optional<Installation> current_installation(std::string_view identifier);

}  // namespace qf
