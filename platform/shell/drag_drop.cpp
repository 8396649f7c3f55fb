#include "platform/shell/drag_drop.hpp"

#include <cctype>

namespace qf::shell::drag_drop {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

std::optional<std::string> local_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  }
  uri.remove_prefix(kScheme.size());
  auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  auto path = uri.substr(slash);
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  return percent_decode(path);
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    auto end = uri_list.find('\n');
    auto line = uri_list.substr(0, end);
    uri_list = end == std::string_view::npos ? std::string_view{} : uri_list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = local_path(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

nlohmann::json payload(Phase phase, const std::vector<std::string>& paths, double x, double y) {
  static constexpr const char* kNames[] = {"enter", "over", "drop", "leave"};
  nlohmann::json out = {{"type", kNames[static_cast<int>(phase)]}};
  if (phase == Phase::Enter || phase == Phase::Drop) out["paths"] = paths;
  out["position"] = {{"x", x}, {"y", y}};
  return out;
}

}  // namespace qf::shell::drag_drop
