#pragma once
// The shell's service plugins that need no display: the key-value store,
// operating-system facts, well-known folders, the process and the updater.
// Register each with Builder::plugin.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/shell/command.hpp"

namespace qf::shell {

// "store": JSON key-value files kept in `dir`, one per file name.
PluginPtr make_store_plugin(std::filesystem::path dir);

// "os": platform, os_type, family, arch, version, locale, exe_extension.
PluginPtr make_os_plugin();

// "path": resolve_directory for "download", "home", "appData", "temp";
// "appData" is the per-user data folder of `identifier`.
PluginPtr make_path_plugin(std::string identifier);

// "process": restart (the program starts again with the same arguments) and
// exit {code}.
PluginPtr make_process_plugin();

// "updater": check and download_and_install against the feed and key in
// `settings` ({"endpoints": [...], "pubkey": "..."}); `current_version` is
// the running program's version.
PluginPtr make_updater_plugin(nlohmann::json settings, std::string current_version);

// The user's Downloads folder, as "path" resolves "download": XDG_DOWNLOAD_DIR
// of the user-dirs file, else ~/Downloads.
std::filesystem::path downloads_folder();

// The per-user data folder of the application: $XDG_DATA_HOME (or
// ~/.local/share) followed by `identifier`. The store keeps its files there.
std::filesystem::path app_data_dir(std::string_view identifier);

}  // namespace qf::shell
