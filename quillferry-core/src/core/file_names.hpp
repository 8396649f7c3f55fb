#pragma once
// Naming helpers shared by everything that writes files under a folder the
// user chose or shares one: the "name (n).ext" form used when a name is
// already taken, a path's last component, and the text of a system error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quillferry_core::core {

// The longest name a folder entry may have, in bytes.
inline constexpr std::size_t kNameMax = 255;

// The n-th alternative for a taken name: the stem, " (n)" and the last
// extension ("report.pdf" → "report (1).pdf", "archive.tar.gz" →
// "archive.tar (1).gz", ".env" → ".env (1)", "Photos" → "Photos (1)"). A stem
// too long for the counter is shortened (never inside a UTF-8 character) so
// that the whole stays within kNameMax bytes.
std::string collision_name(std::string_view name, std::uint64_t n);

// A system error number as its text: "No such file or directory (os error 2)".
std::string errno_text(int err);
// A system error as its text, the way the commands report it: errno_text for
// an operating-system error, the category's own message otherwise.
std::string error_text(const std::error_code& ec);

// The last normal component of a path, ignoring trailing separators and "."
// components ("a/b/" and "a/b/." give "b"). None for a root, for an empty
// path, and for a path that ends in "." alone or "..".
std::optional<std::string> last_component(const std::filesystem::path& path);

}  // namespace quillferry_core::core
