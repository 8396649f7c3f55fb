/*
 * Builds the plugin's permission table as JSON. Each grantable command yields an allow and a deny
 * permission, and the default set refers to the allow ones by identifier. The ordered JSON type
 * keeps keys in insertion order, so the output is stable.
 */
#include <array>
#include <string>

#include "plugins/native-utils/src/lib/plugin.hpp"

namespace quillferry_native_utils {

nlohmann::ordered_json permission_manifest() {
  // Only these seven commands can be granted at all; the other eleven have no
  // permission.
  static constexpr std::array<const char*, 7> kGrantable = {
      "select_download_folder", "select_send_document",  "select_send_folder",    "request_audio_permission",
      "start_shake_detection",  "stop_shake_detection", "get_safe_download_dir"};
  nlohmann::ordered_json permissions = nlohmann::ordered_json::array();
  nlohmann::ordered_json defaults = nlohmann::ordered_json::array();
  for (const char* command : kGrantable) {
    std::string dashed = command;
    for (char& c : dashed) {
      if (c == '_') c = '-';
    }
    // Only the identifier is dashed; the command keeps its underscores. For example
    // "allow-get-safe-download-dir" allows "get_safe_download_dir".
    permissions.push_back({{"identifier", "allow-" + dashed},
                           {"commands", {{"allow", {command}}, {"deny", nlohmann::ordered_json::array()}}}});
    permissions.push_back({{"identifier", "deny-" + dashed},
                           {"commands", {{"allow", nlohmann::ordered_json::array()}, {"deny", {command}}}}});
    defaults.push_back("allow-" + dashed);
  }
  return {{"plugin", std::string(PLUGIN_NAME)},
          {"permissions", permissions},
          {"default", {{"identifier", "default"}, {"description", ""}, {"permissions", defaults}}}};
}

}  // namespace quillferry_native_utils
