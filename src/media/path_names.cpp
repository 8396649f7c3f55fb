#include "src/media/path_names.hpp"

#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quillferry_lib::media {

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

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return errno_text(ec.value());
  }
  return ec.message();
}

}  // namespace quillferry_lib::media
