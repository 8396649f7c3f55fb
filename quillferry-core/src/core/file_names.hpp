#pragma once
// Naming helpers shared by everything that writes files under a folder the
// user chose: the "name (n).ext" form used when a name is already taken, and
// the text of a system error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace quillferry_core::core
