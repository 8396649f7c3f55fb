// Requests of a window's page address against the embedded assets, the
// security policy header, and the permission check of plugin commands.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/command.hpp"
#include "platform/shell/context.hpp"

using namespace qf::shell;

namespace {

std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes into the encoder as the room available and comes back as the number of bytes written,
  // which the resize below relies on.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// Holds an AppContext together with the strings and bytes its asset table points into. Build it in
// place, as the tests do: the table of a copy would still refer to the original's members.
struct Fixture {
  // The table refers to its paths and bytes, as it does to static data in
  // the program.
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> storage;
  AppContext context;

  Fixture() {
    const std::vector<std::pair<std::string, std::string>> files{
        {"/index.html", "<html><script>mark()</script></html>"},
        {"/assets/index-1.js", "console.log(1)"},
        {"/assets/logo.PNG", "png"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/about.html", "<p>about</p>"},
        {"/broken.js", ""},
    };
    // Both vectors need their full capacity before the loop. A push_back that reallocated would
    // move the strings, and the entries already in assets would refer to freed memory.
    paths.reserve(files.size());
    storage.reserve(files.size());
    std::vector<EmbeddedAsset> assets;
    for (const auto& [path, text] : files) {
      storage.push_back(brotli(text));
      // The bytes are swapped before the entry is added below, so that the entry refers to the
      // broken stream with its own length.
      if (path == "/broken.js") storage.back() = {0x1b, 0x03, 0x00};  // truncated stream
      paths.push_back(path);
      assets.push_back({paths.back(), storage.back()});
    }
    context.config.csp = {{"default-src", "'self'"},
                          {"script-src", "'self' asset:"},
                          {"style-src", "'unsafe-inline' 'self'"}};
    // The first digest list applies to every page, the second is keyed by asset path. The style
    // digest is there to show that it stays out of the header: a browser ignores 'unsafe-inline'
    // in a directive that also has a hash.
    context.assets = EmbeddedAssetTable(
        std::move(assets), {{CspDigest::Kind::Script, "'sha256-global='"}},
        {{"/index.html",
          {{CspDigest::Kind::Script, "'sha256-page='"}, {CspDigest::Kind::Style, "'sha256-style='"}}}});
  }
};

// Takes the first header whose name matches exactly. A missing header gives an empty string, the
// same as one with an empty value.
std::string header(const AssetResponse& r, const std::string& name) {
  for (const auto& [key, value] : r.headers) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace

TEST(ShellAssets, RequestsResolveToAnAssetOrThePage) {
  Fixture f;
  struct Case {
    std::string request, asset, mime;
  };
  // Besides the exact path, a request can match with ".html" added ("/about") or as a directory
  // with an index.html ("/docs/"). What matches nothing gets /index.html with status 200, even a
  // missing .js. Escapes are decoded before the lookup, so %2D finds the "-", and the type of
  // logo.PNG shows that the extension is read without regard to case.
  const std::vector<Case> cases{
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/dropzone", "/index.html", "text/html"},
      {"/settings/", "/index.html", "text/html"},
      {"/tray", "/index.html", "text/html"},
      {"/assets/index-1.js", "/assets/index-1.js", "text/javascript"},
      {"/assets/logo.PNG", "/assets/logo.PNG", "image/png"},
      {"/about", "/about.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/index%2D1.js", "/assets/index-1.js", "text/javascript"},
      {"/assets/missing.js", "/index.html", "text/html"},
      {"/broken.js", "/index.html", "text/html"},  // undecodable asset: the page answers
  };
  for (const auto& c : cases) {
    const auto r = resolve_asset(f.context, c.request);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.path, c.asset) << c.request;
    EXPECT_EQ(r.mime_type, c.mime) << c.request;
  }
  // The body is the decompressed text, not the stored brotli bytes.
  EXPECT_EQ(resolve_asset(f.context, "/assets/index-1.js").body, "console.log(1)");
}

TEST(ShellAssets, HostilePathsAreRefusedWithoutLookup) {
  Fixture f;
  // The checks must see the decoded path: "/%2e%2e/index.html" becomes "/../index.html", and %5c
  // becomes a backslash, which separates segments like a slash. The NUL case passes its length of
  // 13, since the string would otherwise end at "/index.html" and be a valid request.
  for (const std::string& request : std::vector<std::string>
       {"/..", "/../index.html", "/assets/../index.html", "/%2e%2e/index.html", "/a/..%5cb",
        "/..\\x", std::string("/index.html\0x", 13), "/x%00y", "/%zz", "/%2", "/%",
        "/" + std::string(5000, 'a')}) {
    const auto r = resolve_asset(f.context, request);
    // A refusal must be told apart from an unknown name, which would get the page with status 200.
    EXPECT_EQ(r.status, 400) << request;
    EXPECT_TRUE(r.headers.empty()) << request;
  }
  // Names that only contain dots are not parent references.
  EXPECT_EQ(resolve_asset(f.context, "/a..b").status, 200);
}

TEST(ShellAssets, OnlyHtmlCarriesThePolicyWithScriptDigestsAppended) {
  Fixture f;
  // No asset has this name, so /index.html answers. Its own digest appears in the header, which
  // shows that digests are looked up by the resolved path and not by the request.
  const auto page = resolve_asset(f.context, "/settings");
  EXPECT_EQ(header(page, "Content-Security-Policy"),
            "default-src 'self'; script-src 'self' asset: 'sha256-global=' 'sha256-page='; "
            "style-src 'unsafe-inline' 'self'");
  // A page without digests of its own still gets the global ones.
  EXPECT_EQ(header(resolve_asset(f.context, "/docs"), "Content-Security-Policy"),
            "default-src 'self'; script-src 'self' asset: 'sha256-global='; "
            "style-src 'unsafe-inline' 'self'");
  EXPECT_EQ(header(resolve_asset(f.context, "/assets/index-1.js"), "Content-Security-Policy"), "");
}

// The fallback page is itself looked up in the table, so with an empty table there is nothing left
// to answer with.
TEST(ShellAssets, WithoutAPageEverythingIsNotFound) {
  AppContext empty;
  EXPECT_EQ(resolve_asset(empty, "/").status, 404);
  EXPECT_EQ(resolve_asset(empty, "/x.js").status, 404);
}

TEST(ShellPermissions, GrantsMatchWindowsCommandsAndScopes) {
  // A grant lists window patterns and an optional number that leads to an entry in command_scopes.
  // Global scopes are keyed by plugin name instead and need no number.
  PermissionTable table;
  table.allowed["plugin:window|set_size"] = {{{"dropzone", "main", "tray-popup"}, std::nullopt}};
  table.allowed["plugin:http|fetch"] = {{{"main"}, 1}, {{"ma*"}, 1}};
  table.allowed["plugin:opener|open_url"] = {{{"*"}, std::nullopt}};
  table.denied["plugin:opener|open_url"] = {{{"dropzone"}, std::nullopt}};
  table.command_scopes[1] = {nlohmann::json::array({{{"url", "https://*/**"}}}), {}};
  table.global_scopes["opener"] = {nlohmann::json::array({{{"url", "mailto:*"}}}), {}};

  struct Case {
    std::string window, command;
    bool allowed;
    std::size_t scopes;
  };
  // Scopes add up per matching grant: "main" fits both "main" and "ma*" and gets scope 1 twice,
  // "mango" fits only "ma*" and gets it once. The tray-popup grant has no number, so its one scope
  // is the global one of opener. For dropzone the denial outweighs the "*" grant and leaves no
  // scopes at all.
  const std::vector<Case> cases{
      {"dropzone", "plugin:window|set_size", true, 0},
      {"elsewhere", "plugin:window|set_size", false, 0},
      {"main", "plugin:window|set_sizes", false, 0},
      {"main", "plugin:window|SET_SIZE", false, 0},
      {"main", "plugin:native-utils|get_safe_download_dir", false, 0},
      {"main", "plugin:http|fetch", true, 2},
      {"mango", "plugin:http|fetch", true, 1},
      {"tray-popup", "plugin:opener|open_url", true, 1},
      {"dropzone", "plugin:opener|open_url", false, 0},
  };
  for (const auto& c : cases) {
    const auto check = check_permission(table, c.window, c.command);
    EXPECT_EQ(check.allowed, c.allowed) << c.window << " " << c.command;
    EXPECT_EQ(check.scopes.size(), c.scopes) << c.window << " " << c.command;
    // A denied command and one that was never granted give the same text; an allowed one leaves it
    // empty.
    EXPECT_EQ(check.refusal, c.allowed ? "" : "Command " + c.command + " not allowed by ACL");
  }
}
