#pragma once
// The fixed description of the program that the shell is built from: its
// identity, windows, content security policy, embedded web assets, icon,
// permission table and plugin settings. Everything here is decided at build
// time; nothing is read from disk or the environment.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/window.hpp"

namespace qf::shell {

// A CSP hash source, "'sha256-<base64>'", for an inline script or style.
struct CspDigest {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string source;
  friend bool operator==(const CspDigest&, const CspDigest&) = default;
};

// One stored asset: its path key ("/index.html") and its brotli stream.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> compressed;
};

// The web interface stored inside the program, compressed.
class EmbeddedAssetTable {
 public:
  EmbeddedAssetTable() = default;
  EmbeddedAssetTable(std::vector<EmbeddedAsset> assets, std::vector<CspDigest> global_digests,
                     std::map<std::string, std::vector<CspDigest>, std::less<>> page_digests);

  // The decompressed bytes of the asset at exactly `path`, or none (absent,
  // or a stream that does not decode).
  std::optional<std::string> get(std::string_view path) const;
  const std::vector<EmbeddedAsset>& assets() const { return assets_; }
  // The global digests followed by the page's own.
  std::vector<CspDigest> digests(std::string_view html_path) const;

 private:
  std::vector<EmbeddedAsset> assets_;  // sorted by path
  std::vector<CspDigest> global_digests_;
  std::map<std::string, std::vector<CspDigest>, std::less<>> page_digests_;
};

// The answer to one request of a window's page address.
struct AssetResponse {
  int status = 200;  // 200, 400 (bad path) or 404
  std::string path;  // the asset key that answered
  std::string mime_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The permission table: which window may call which plugin command, with the
// scopes each grant carries.
struct PermissionGrant {
  std::vector<std::string> windows;  // label patterns ("*" matches any run of characters)
  std::optional<int> scope_id;
};

struct PermissionScope {
  nlohmann::json allow = nlohmann::json::array();
  nlohmann::json deny = nlohmann::json::array();
};

struct PermissionTable {
  // Full command name ("plugin:store|get") to its grants.
  std::map<std::string, std::vector<PermissionGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<PermissionGrant>, std::less<>> denied;
  std::map<int, PermissionScope> command_scopes;
  std::map<std::string, PermissionScope, std::less<>> global_scopes;  // by plugin
};

// The outcome of the check for one call: allowed with the scopes that apply,
// or refused with the refusal text.
struct PermissionCheck {
  bool allowed = false;
  std::string refusal;                  // "Command <full> not allowed by ACL"
  std::vector<PermissionScope> scopes;  // command scopes, then the plugin's global scope
};

PermissionCheck check_permission(const PermissionTable& table, std::string_view window_label,
                                 std::string_view full_command);

struct AppPackageInfo {
  std::string name;
  struct Version {
    int major = 0, minor = 0, patch = 0;
  } version;
  std::string description;
  std::string crate_name;
  std::string authors;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::string dev_url;
  std::vector<std::string> package_icons;
  std::vector<WindowSpec> windows;
  // Directive to sources, in insertion order.
  std::vector<std::pair<std::string, std::string>> csp;
  std::vector<std::string> capabilities;
  bool freeze_prototype = false;
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();  // "updater": {endpoints, pubkey}
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4
};

struct AppContext {
  AppConfig config;
  EmbeddedAssetTable assets;
  std::optional<Icon> default_window_icon;
  AppPackageInfo package_info;
  PermissionTable permissions;
};

// The content security policy text of `config` with `digests` appended to
// script-src (and style digests to style-src).
std::string csp_header(const AppConfig& config, const std::vector<CspDigest>& digests);

// Answers a request of the application's origin for `request_path` (the URI
// path, still percent-encoded): trailing "/" removed, decoded, then looked up
// as the path, path + ".html", path + "/index.html", finally "/index.html".
// HTML answers carry the Content-Security-Policy header. A path with "..",
// a NUL byte, bad percent-encoding or more than 4096 bytes is answered 400.
AssetResponse resolve_asset(const AppContext& context, std::string_view request_path);

}  // namespace qf::shell
