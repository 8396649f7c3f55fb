#include "core/file_names.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quillferry_core::core {

namespace {

// Cuts `text` to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // Back off continuation bytes (10xxxxxx) to the start of their character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string collision_name(std::string_view name, std::uint64_t n) {
  const std::string counter = fmt::format(" ({})", n);
  const std::size_t dot = name.rfind('.');
  std::string_view stem = name;
  std::string_view extension;
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  // The counter must fit the system's limit on a name: the stem gives way
  // first; the extension only when even an empty stem is too long.
  if (stem.size() + counter.size() + extension.size() > kNameMax) {
    const std::size_t room = kNameMax - counter.size();
    extension = utf8_prefix(extension, room);
    stem = utf8_prefix(stem, room - extension.size());
  }
  return fmt::format("{}{}{}", stem, counter, extension);
}

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace quillferry_core::core
