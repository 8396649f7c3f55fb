#pragma once
// A share from one call: the shared path is scanned, the endpoint and the
// store come up meanwhile in a fresh folder in the work folder (work_folder.hpp),
// the preview record is made, and the setup imports the content and starts
// serving it. What only the application knows of a path (its thumbnail, its
// MIME type, the name a preview shows) comes from a describer it passes in.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/outbound/events.hpp"
#include "core/outbound/share.hpp"
#include "core/outbound/watcher.hpp"
#include "core/secret_key.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_core::core::outbound {

// The start of a share's store folder name in the work folder; a
// folder left by a share that never ended is found by it at the next start.
inline constexpr std::string_view SEND_DIR_PREFIX = ".quillferry-send-";

// SEND_DIR_PREFIX followed by 32 lower-case hex digits of fresh random bytes.
std::string random_send_dir_name();

// Whether `path`, taken relative to `cwd`, names `cwd` itself (compared
// component by component, so "." and "dir/" match).
bool names_working_directory(const std::filesystem::path& cwd, const std::filesystem::path& path);

// What the application tells of a shared path for its preview record. Every
// member is set; they are called once per share, `thumbnail` on the pool for
// blocking work.
struct ShareDescriber {
  // The name the preview shows for the path.
  std::function<std::string(const std::filesystem::path&)> display_name;
  // A picture of a single image or video; none when none can be made.
  std::function<std::optional<std::string>(const std::filesystem::path&)> thumbnail;
  // The path's MIME type.
  std::function<std::string(const std::filesystem::path&)> mime_type;
  // For a folder the application packed into one file to share it: the size
  // of what it unpacks into. Such a path is described as that folder.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> packed_content_size;
};

struct ShareRequest {
  std::optional<std::string> device_name;
  RelayChoice relay{RelayChoice::Default{}};
  // Addresses the endpoint binds instead of every interface.
  std::optional<asio::ip::udp::endpoint> bind_v4;
  std::optional<asio::ip::udp::endpoint> bind_v6;
  ShareSetupOptions setup{};
  // Where the share's events go; none drops them.
  EventSinkPtr sink;
  // The clock of the share's progress; the steady clock when empty.
  SteadyNow now;
  ShareDescriber describer;
};

// Fails with "Path does not exist: <path>" when nothing is found at `path`.
CoreResult<void> check_share_path(const std::string& path);

// Shares `path` as asked. The error's message is the text the user sees: the
// scan's own error, or one that starts with "Failed to start sharing: " for
// anything after it (a console interrupt during the setup answers
// "Failed to start sharing: Operation cancelled"). A failed scan removes the
// store folder; a failed setup leaves it on disk for the next start's sweep.
qf::runtime::Task<CoreResult<ShareHandle>> start_share(std::filesystem::path path, ShareRequest request);

}  // namespace quillferry_core::core::outbound
