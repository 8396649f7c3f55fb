#pragma once
#include <string>
#include <string_view>

namespace quillferry_core {

inline constexpr std::string_view kAppVersion = "1.0.2";

// The application version as a new text.
std::string app_version_text();

}  // namespace quillferry_core
