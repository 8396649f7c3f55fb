#pragma once
// Turning bytes from outside (file names, a child's error output) into text.

#include <string>
#include <string_view>

namespace quillferry_lib::capabilities::preview {

// Decodes UTF-8, replacing every invalid sequence by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace quillferry_lib::capabilities::preview
