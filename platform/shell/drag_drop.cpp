/*
 * Turns the text of a drag into local file paths and builds the JSON that the page receives. The
 * list is split into lines, and each line either yields one decoded path or is skipped, so one bad
 * entry does not spoil the others.
 */
#include "platform/shell/drag_drop.hpp"

#include <cctype>

#include "platform/shell/percent.hpp"

namespace qf::shell::drag_drop {

namespace {

std::optional<std::string> local_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    // The scheme is compared without regard to case, while the host check below accepts
    // "localhost" in lower case only.
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  }
  uri.remove_prefix(kScheme.size());
  auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  auto path = uri.substr(slash);
  // The query and fragment are cut before decoding, so an encoded "#" stays in the name:
  // "/a%23b#c" gives "/a#b".
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  auto decoded = percent_decode(path);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    auto end = uri_list.find('\n');
    auto line = uri_list.substr(0, end);
    // A last line without a newline empties the view and so ends the loop.
    uri_list = end == std::string_view::npos ? std::string_view{} : uri_list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = local_path(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

nlohmann::json payload(Phase phase, const std::vector<std::string>& paths, double x, double y) {
  // Indexed by the value of Phase, so the names must keep the order of the enum.
  static constexpr const char* kNames[] = {"enter", "over", "drop", "leave"};
  nlohmann::json out = {{"type", kNames[static_cast<int>(phase)]}};
  if (phase == Phase::Enter || phase == Phase::Drop) out["paths"] = paths;
  out["position"] = {{"x", x}, {"y", y}};
  return out;
}

}  // namespace qf::shell::drag_drop
