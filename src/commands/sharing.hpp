#pragma once
// Starting and stopping the one share the application runs at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret_key.hpp"
#include "core/outbound/share.hpp"
#include "platform/runtime/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "src/app_state/app_state.hpp"

namespace quillferry_lib::commands {

inline constexpr std::string_view ALREADY_SHARING = "Already sharing a file. Please stop current share first.";

// Knobs that only tests change; the application always shares with the
// default relays and the full online wait.
struct ShareOptions {
  quillferry_core::core::RelayChoice relay{quillferry_core::core::RelayChoice::Default{}};
  quillferry_core::core::outbound::ShareSetupOptions setup{};
  // Addresses the share's endpoint binds instead of every interface (tests
  // and the transfer driver keep their traffic on loopback this way).
  std::optional<asio::ip::udp::endpoint> bind_v4;
  std::optional<asio::ip::udp::endpoint> bind_v6;
};

// Share options that bind the endpoint to 127.0.0.1 and ::1 only.
ShareOptions loopback_share_options(ShareOptions options = {});

// `path` when it is a packed copy this program made to be shared: a bundle
// folder or a folder archive by its name, lying directly in the temporary
// directory. Such a copy goes when its share ends.
std::optional<std::filesystem::path> own_packed_copy(const std::string& path);

// The name a share's preview shows for the last component of its path:
// "Multiple Files" for a bundle folder, the original name of a compressed
// folder archive (".quillferry-compressed-My_Photos_<millis>.tar.zst" shows
// "My Photos"), otherwise the name itself.
std::string share_display_name(std::string_view name);

// Turns `path` into a running share recorded in `state` and answers its
// ticket text, or the command's error text. At most one share exists: a call
// while another share runs or is being prepared is refused.
qf::runtime::Task<qf::Result<std::string>> prepare_share(std::string path, std::optional<std::string> device_name,
                                                         app_state::AppStateHandle state,
                                                         qf::shell::ApplicationHandlePtr app,
                                                         ShareOptions options = {});

// The command bodies.
qf::runtime::Task<qf::Result<std::string>> start_sharing(qf::shell::ApplicationHandlePtr app,
                                                         app_state::AppStateHandle state, std::string path,
                                                         std::optional<std::string> device_name,
                                                         ShareOptions options = {});
// Stops the running share, if any; always answers (JSON null). With `ticket`
// only a share of that ticket text is stopped: a window that still shows an
// older share must not end the one another window started since.
qf::runtime::Task<void> stop_sharing(app_state::AppStateHandle state,
                                     std::optional<std::string> ticket = std::nullopt);

}  // namespace quillferry_lib::commands
