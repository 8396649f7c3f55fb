#pragma once
// The application's own plugin "native-utils": the phone facilities of the
// interface (pickers, share sheet, clipboard, foreground service, push token,
// permissions, shake detection, handed-over documents). On the desktop every
// command answers a fixed result or "Command not supported in this platform",
// except the lookup of the Downloads folder.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell/app_handle.hpp"
#include "platform/shell/command.hpp"

namespace quillferry_native_utils {

inline constexpr std::string_view PLUGIN_NAME = "native-utils";
inline constexpr std::string_view NOT_SUPPORTED = "Command not supported in this platform";

// The plugin's state: the application handle, kept as managed state (the
// first one managed stays). The handle owns its managed state, so this side
// holds it weakly: a strong one would keep the application alive forever.
struct NativeUtils {
  std::weak_ptr<qf::shell::ApplicationHandle> app;
};

qf::shell::PluginPtr make_plugin();

// The user's Downloads folder, else the current directory, else "".
std::string safe_download_dir();

// Which permissions exist and which the default set holds (the permission
// table is built from these).
nlohmann::ordered_json permission_manifest();

}  // namespace quillferry_native_utils
