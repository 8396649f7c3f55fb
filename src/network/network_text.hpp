#pragma once
// Texts that other devices choose (device names, file names, clipboard
// texts) reach the screen. Control characters and the invisible marks that
// reorder text (bidi overrides, isolates and marks) are taken out of them
// first, so that a name cannot hide, reorder or fake what is shown around it.

#include <string>
#include <string_view>

namespace quillferry_lib::network {

// A one-line text: every control character (C0, DEL, C1) and every bidi
// control removed. Bytes that are not UTF-8 become U+FFFD.
std::string neutralize_name(std::string_view utf8);
// A text of several lines: as neutralize_name, but line feeds and tabs stay
// (a CR LF pair becomes a line feed).
std::string neutralize_text(std::string_view utf8);

}  // namespace quillferry_lib::network
