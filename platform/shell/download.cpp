/*
 * Tells whether a download address is the page's own and builds the saved and failed payloads.
 */
#include "platform/shell/download.hpp"

namespace qf::shell::download {

bool is_page_download(std::string_view uri) {
  return uri.starts_with("data:") || uri.starts_with("blob:quill://app/");
}

nlohmann::json saved_payload(std::string_view name, std::string_view path) {
  return {{"name", std::string(name)}, {"path", std::string(path)}};
}

nlohmann::json failed_payload(std::string_view name, std::string_view error) {
  return {{"name", std::string(name)}, {"error", std::string(error)}};
}

}  // namespace qf::shell::download
