// The permissions of every plugin, the application's capability records and
// the table the shell checks each plugin call against.
//
// What the windows are given is kept to what the web interface calls: no
// child processes (shell) and no HTTP client of the shell (the interface
// fetches through the webview itself), nothing of native-utils or
// clipboard-manager, and of process only the restart that follows an
// installed update (the updater replaces the program without ending it).

#include "src/commands/permissions.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace quillferry_lib {
namespace {

using nlohmann::json;

// One plugin's permissions: each command has "allow-<command>" (hyphens for
// underscores); "default" is the plugin's default set; `extra` are further
// named sets or scoped permissions.
struct Manifest {
  // Kept with underscores, as they appear in the keys of the finished table; only permission
  // identifiers use hyphens.
  std::vector<std::string> commands;
  std::vector<std::string> default_set;  // permission identifiers of this plugin or qualified
  // Named permissions beyond allow-<command>: identifier to commands and global scope.
  struct Named {
    // May stay empty: such a permission grants no command and only adds to the plugin's scope.
    std::vector<std::string> commands;
    json global_allow = json::array();
  };
  // Searched before the allow-<command> forms, so an entry here would hide a generated identifier
  // of the same name.
  std::map<std::string, Named> named;
};

// Turns "toggle_maximize" into "toggle-maximize". Both the default sets and the matching in
// resolve go through it, so the two sides cannot drift apart.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Keeps the order: {"open_url", "open_path"} gives {"allow-open-url", "allow-open-path"}.
std::vector<std::string> allow_all(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back("allow-" + hyphenated(c));
  return out;
}

// `defaults` holds command names, not identifiers, and each must also be in `commands`; otherwise
// resolving the plugin's default set throws, as its identifier matches nothing.
Manifest plain(std::vector<std::string> commands, std::vector<std::string> defaults) {
  Manifest m;
  m.commands = std::move(commands);
  m.default_set = allow_all(defaults);
  return m;
}

// Built once, on the first call, and constant afterwards, so references into it stay valid while
// resolve calls itself.
const std::map<std::string, Manifest, std::less<>>& manifests() {
  static const auto table = [] {
    std::map<std::string, Manifest, std::less<>> m;
    const std::vector<std::string> app = {"bundle_type", "identifier", "name", "register_listener",
                                          "remove_listener", "supports_multiple_windows", "version",
                                          "shell_version"};
    m["core:app"] = plain(app, app);
    const std::vector<std::string> event = {"emit", "emit_to", "listen", "unlisten"};
    m["core:event"] = plain(event, event);
    const std::vector<std::string> image = {"from_bytes", "from_path", "new", "rgba", "size"};
    m["core:image"] = plain(image, image);
    const std::vector<std::string> menu = {
        "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"};
    m["core:menu"] = plain(menu, menu);
    const std::vector<std::string> path = {"basename", "dirname", "extname", "is_absolute",
                                           "join", "normalize", "resolve", "resolve_directory"};
    m["core:path"] = plain(path, path);
    m["core:resources"] = plain({"close"}, {"close"});
    const std::vector<std::string> tray = {
        "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
    m["core:tray"] = plain(tray, tray);
    // set_webview_zoom is known but not in the default set; a capability that wants it has to name
    // core:webview:allow-set-webview-zoom.
    m["core:webview"] = plain(
        {"get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position",
         "webview_size"},
        {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    // This list is the window plugin's whole default set. A command added here is granted wherever
    // core:default is.
    const std::vector<std::string> window_queries = {
        "activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};
    std::vector<std::string> window_commands = window_queries;
    // These commands are known but not part of the default. Being listed only makes their
    // identifiers resolvable: the capabilities below name allow-close, for example, but not
    // allow-show or allow-hide, so those two stay ungranted.
    for (const char* c : {"close", "minimize", "set_focus", "set_position", "set_resizable",
                          "set_size", "set_theme", "start_dragging", "show", "hide",
                          "unminimize", "toggle_maximize"}) {
      window_commands.push_back(c);
    }
    m["core:window"] = plain(window_commands, window_queries);
    // "core" has no commands of its own. Its default set names the default sets of nine other
    // manifests, which is why the entries are qualified.
    m["core"].default_set = {"core:app:default",   "core:event:default",     "core:image:default",
                             "core:menu:default",  "core:path:default",      "core:resources:default",
                             "core:tray:default",  "core:webview:default",   "core:window:default"};

    // With no defaults, "clipboard-manager:default" would resolve without an error and grant
    // nothing.
    m["clipboard-manager"] = plain({"read_text", "write_text"}, {});
    m["dialog"] = plain({"message", "open", "save"}, {"message", "open", "save"});
    const std::vector<std::string> http = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                                           "fetch_cancel_body"};
    m["http"] = plain(http, http);
    m["native-utils"] = plain({"select_download_folder", "select_send_document", "select_send_folder",
                               "request_audio_permission", "start_shake_detection",
                               "stop_shake_detection", "get_safe_download_dir"},
                              {"select_download_folder", "select_send_document", "select_send_folder",
                               "request_audio_permission", "start_shake_detection",
                               "stop_shake_detection", "get_safe_download_dir"});
    const std::vector<std::string> notification = {
        "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission", "show"};
    m["notification"] = plain(notification, notification);
    // open_path is left out of the default set and has to be named to be granted.
    m["opener"] = plain({"open_url", "reveal_item_in_dir", "open_path"}, {"open_url", "reveal_item_in_dir"});
    // The doubled braces make each entry an object, {"url": "mailto:*"}; with a single pair it
    // would become the array ["url", "mailto:*"].
    m["opener"].named["allow-default-urls"].global_allow =
        json::array({{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}});
    // Added by hand since it is no command and plain knows only commands. It has to follow the
    // assignment of the whole manifest above, which would drop it. Without it, opener:default
    // would grant the commands but bring no URL scope.
    m["opener"].default_set.push_back("allow-default-urls");
    // hostname is the one command kept out of the default set.
    m["os"] = plain({"arch", "exe_extension", "family", "locale", "os_type", "platform", "version",
                     "hostname"},
                    {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"});
    // The default set would include exit, so the capability names process:allow-restart alone and
    // not process:default.
    m["process"] = plain({"exit", "restart"}, {"exit", "restart"});
    m["shell"] = plain({"execute", "kill", "open", "spawn", "stdin_write"}, {"open"});
    const std::vector<std::string> store = {"clear", "delete", "entries", "get", "get_store", "has",
                                            "keys", "length", "load", "reload", "reset", "save",
                                            "set", "values"};
    m["store"] = plain(store, store);
    const std::vector<std::string> updater = {"check", "download", "download_and_install", "install"};
    m["updater"] = plain(updater, updater);
    return m;
  }();
  return table;
}

// The plugin name in full command names: the built-in plugins drop "core:".
std::string plugin_name(std::string_view key) {
  // "core:window" becomes "window", while "dialog" stays as it is; 5 is the length of "core:".
  return std::string(key.starts_with("core:") ? key.substr(5) : key);
}

// Splits "<plugin key>:<identifier>"; plugin keys themselves may hold one colon ("core:window").
std::pair<std::string, std::string> split_reference(std::string_view reference) {
  // Searching from the end keeps a colon inside the key: "core:window:allow-close" splits into
  // "core:window" and "allow-close", and "core:default" into "core" and "default".
  const auto last = reference.rfind(':');
  if (last == std::string_view::npos) throw std::logic_error("bad permission reference");
  return {std::string(reference.substr(0, last)), std::string(reference.substr(last + 1))};
}

// One permission after all default sets have been opened up: either a single command with no
// scope, or a named permission with its commands and scope.
struct Resolved {
  std::string plugin_key;
  std::vector<std::string> commands;
  json global_allow = json::array();
};

// Appends what the reference stands for to `out`, following default sets recursively.
// "opener:default" gives three entries: allow-open-url, allow-reveal-item-in-dir and
// allow-default-urls. Repeats are kept, and default sets must not refer to each other in a circle,
// since nothing here would stop the recursion.
void resolve(std::string_view reference, std::vector<Resolved>& out) {
  const auto [key, id] = split_reference(reference);
  const auto it = manifests().find(key);
  // References are written in this program, so an unknown one is a programming error. The
  // exception leaves resolve_permission_table too, so a misspelling yields no table at all instead
  // of one that silently lacks a grant.
  if (it == manifests().end()) throw std::logic_error("unknown plugin key " + key);
  const Manifest& manifest = it->second;
  if (id == "default") {
    for (const auto& entry : manifest.default_set) {
      // Default sets of "core" name other manifests' permissions.
      resolve(entry.find(':') == std::string::npos ? key + ":" + entry : entry, out);
    }
    return;
  }
  if (const auto named = manifest.named.find(id); named != manifest.named.end()) {
    out.push_back({key, named->second.commands, named->second.global_allow});
    return;
  }
  // Each command is hyphenated and compared, rather than the identifier being turned back, so the
  // entry carries the command in its original spelling.
  for (const auto& command : manifest.commands) {
    if (id == "allow-" + hyphenated(command)) {
      out.push_back({key, {command}, json::array()});
      return;
    }
  }
  throw std::logic_error("unknown permission " + std::string(reference));
}

}  // namespace

// The first two records apply together on the desktop platforms, and their grants add up. Platform
// names are matched exactly, so "macOS" must be spelled here as in permission_table.
const std::vector<Capability>& capabilities() {
  static const std::vector<Capability> records = {
      {"default",
       {"dropzone", "main", "tray-popup"},
       {"linux", "macOS", "windows"},
       {"core:default", "core:window:allow-close", "core:window:allow-minimize",
        "core:window:allow-set-focus", "core:window:allow-set-position",
        "core:window:allow-set-resizable", "core:window:allow-set-size",
        "core:window:allow-set-theme", "core:window:allow-start-dragging",
        "core:webview:allow-set-webview-zoom", "opener:default"}},
      {"quillferry:default",
       {"dropzone", "main", "tray-popup"},
       {"linux", "macOS", "windows"},
       {"dialog:default", "notification:default", "opener:default", "os:default", "store:default",
        "updater:default", "process:allow-restart"}},
      {"quillferry:android", {"main"}, {"android"}, {"core:default", "store:default"}},
  };
  return records;
}

// Adds up the records that list the platform. A platform that no record lists, such as "macos" in
// lower case, gives an empty table and not an error.
qf::shell::PermissionTable resolve_permission_table(std::string_view platform) {
  qf::shell::PermissionTable table;
  for (const auto& capability : capabilities()) {
    if (std::find(capability.platforms.begin(), capability.platforms.end(), platform) ==
        capability.platforms.end()) {
      continue;
    }
    std::vector<Resolved> resolved;
    for (const auto& reference : capability.permissions) resolve(reference, resolved);
    for (const auto& permission : resolved) {
      const std::string plugin = plugin_name(permission.plugin_key);
      for (const auto& command : permission.commands) {
        qf::shell::PermissionGrant grant;
        grant.windows = capability.windows;
        // "core:window:allow-close" ends up under "plugin:window|close", with the windows of its
        // record. Grants are appended and never replaced, so a command granted by two records
        // keeps both, each with its own windows.
        table.allowed["plugin:" + plugin + "|" + command].push_back(std::move(grant));
      }
      // The scope belongs to the plugin as a whole: unlike a grant, it does not carry the record's
      // windows. The test keeps plugins without a scope from getting an empty entry. On Linux both
      // records name opener:default, so its four patterns are added twice, making eight entries.
      if (!permission.global_allow.empty()) {
        auto& scope = table.global_scopes[plugin];
        for (const auto& entry : permission.global_allow) scope.allow.push_back(entry);
      }
    }
  }
  return table;
}

// The platform is fixed when the program is built; any target that is neither Windows nor Apple
// takes the "linux" records.
qf::shell::PermissionTable permission_table() {
#if defined(_WIN32)
  return resolve_permission_table("windows");
#elif defined(__APPLE__)
  return resolve_permission_table("macOS");
#else
  return resolve_permission_table("linux");
#endif
}

}  // namespace quillferry_lib
