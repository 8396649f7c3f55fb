#include "core/file_names.hpp"

#include <cstring>
#include <vector>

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

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return errno_text(ec.value());
  }
  return ec.message();
}

std::optional<std::string> last_component(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + start, end - start);
    // "." is dropped everywhere but at the very start, where it stands for
    // the current folder and has no name.
    if (!part.empty() && (part != "." || (start == 0 && parts.empty()))) parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  const std::string_view last = parts.back();
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

}  // namespace quillferry_core::core
