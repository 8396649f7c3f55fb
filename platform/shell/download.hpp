#pragma once
// Downloads a page starts (a link with a download name, such as the saved QR
// image): only what the page made itself may be saved, that is its data
// addresses and the blob addresses of the application's own origin. What
// became of a download is told to the window that started it.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qf::shell::download {

// {"name": the name the page suggested, "path": the file written}.
inline constexpr std::string_view kSavedEvent = "quill://download-saved";
// {"name": the name the page suggested, "error": why nothing was saved}.
inline constexpr std::string_view kFailedEvent = "quill://download-failed";

// Whether a download of `uri` comes from the page itself: a "data:" address,
// or a "blob:" address of the application's origin.
bool is_page_download(std::string_view uri);

nlohmann::json saved_payload(std::string_view name, std::string_view path);
nlohmann::json failed_payload(std::string_view name, std::string_view error);

}  // namespace qf::shell::download
