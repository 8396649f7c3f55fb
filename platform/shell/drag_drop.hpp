#pragma once
// Files dragged onto a window, as its page receives them: the window event
// "quill://drag-drop". Pure functions, no GTK.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qf::shell::drag_drop {

inline constexpr std::string_view kEventName = "quill://drag-drop";

enum class Phase { Enter, Over, Drop, Leave };

// The local paths of a text/uri-list: "file:" URIs of this machine only
// (no host, or "localhost"), percent-decoded; comments, other schemes, remote
// hosts and paths that decode to a NUL byte are left out.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// The event's payload; `paths` go only with enter and drop.
nlohmann::json payload(Phase phase, const std::vector<std::string>& paths, double x, double y);

}  // namespace qf::shell::drag_drop
