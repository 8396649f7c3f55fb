// The generated application context: the embedded web interface (through the
// build-time tool and the compiled-in table), the windows, the security
// policy, the updater settings and the window icon.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "platform/shell/context.hpp"
#include "src/app/app_context.hpp"
#include "tests/support/temp_folder.hpp"

using namespace qf::shell;

namespace {

// Compares the application context with fixed values and works out the script digests
// independently of the code that listed them. One test hashes the inline scripts of the embedded
// page and follows the digests through resolve_asset into the policy header; another runs the
// embedding tool on a small folder and reads the source it writes. The remaining tests pass an
// empty asset table, as the settings and the icon do not need one. sha256_source() writes a digest
// the way a Content-Security-Policy lists it, as quoted Base64, and the tests that use it call
// sodium_init() first.
std::string sha256_source(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The 32 bytes of a digest become 44 Base64 characters and a closing zero, 45 in all, so the
  // buffer is large enough.
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Returns a reference into the configuration, which must outlive it, or to a static empty string
// when the directive is absent. The static keeps that second reference valid after the return.
const std::string& csp_value(const AppConfig& config, const std::string& directive) {
  for (const auto& [name, value] : config.csp) {
    if (name == directive) return value;
  }
  static const std::string none;
  return none;
}

TEST(EmbeddedWebAssets, PageIsStoredCompressedWithTheDigestOfItsInlineScript) {
  // sodium_init() answers 1 when the library was already set up, as another test may have done, so
  // any result from 0 up is a success.
  ASSERT_GE(sodium_init(), 0);
  const AppContext context = quillferry_lib::generate_app_context(quillferry_lib::embedded_web_assets());
  const auto page = context.assets.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<title>QuillFerry</title>"), std::string::npos);
  EXPECT_NE(page->find("id=\"root\""), std::string::npos);

  // Every inline script of the page, hashed over its exact text, is listed.
  std::vector<std::string> expected;
  // The class [\s\S] also matches line breaks, which a dot would not, and the lazy repeat stops at
  // the nearest closing tag. Only a tag without attributes matches here.
  const std::regex inline_script("<script>([\\s\\S]*?)</script>");
  for (std::sregex_iterator it(page->begin(), page->end(), inline_script), end; it != end; ++it) {
    expected.push_back(sha256_source((*it)[1].str()));
  }
  // Keeps two empty lists from comparing equal and makes expected[0] valid further down.
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> listed;
  for (const auto& d : context.assets.digests("/index.html")) {
    EXPECT_EQ(d.kind, CspDigest::Kind::Script);
    listed.push_back(d.source);
  }
  EXPECT_EQ(listed, expected);

  // Served with the policy header carrying that digest after the configured sources.
  for (const char* route : {"/", "/dropzone", "/tray", "/settings/"}) {
    // Paths that belong to views of the interface are answered with the page itself and status
    // 200, with or without a closing slash.
    const AssetResponse response = resolve_asset(context, route);
    EXPECT_EQ(response.status, 200) << route;
    EXPECT_EQ(response.body, *page) << route;
    bool has_csp = false;
    for (const auto& [name, value] : response.headers) {
      if (name != "Content-Security-Policy") continue;
      has_csp = true;
      // A browser runs an inline script under this policy only if the hash of its exact text is
      // listed, so a digest missing here would leave the page without that script.
      EXPECT_NE(value.find("script-src 'self' asset: http://asset.localhost " + expected[0]),
                std::string::npos)
          << value;
    }
    EXPECT_TRUE(has_csp) << route;
  }
}

// The build tool over a folder of its own: keys, nested folders, and which
// script elements count as inline scripts.
TEST(EmbeddedWebAssets, ToolFindsInlineScriptsOnlyAndKeysEveryFile) {
  ASSERT_GE(sodium_init(), 0);
  qf::testing::TempFolder dir;
  // Each element stands for one rule. A tag in capitals and with attributes counts, one with src
  // does not, a > inside a quoted attribute does not end the tag, an empty script gives no digest,
  // and scripts is a different element.
  const std::string page =
      "<!doctype html><html><head>"
      "<SCRIPT type=\"module\">\n  const a = '>';\n</SCRIPT>"
      "<script type=\"module\" crossorigin src=\"/assets/app.js\"></script>"
      "<script data-x='a>b'>second()</script>"
      "<script></script>"
      "<scripts>not a script</scripts>"
      "</head><body><div id=\"root\"></div></body></html>";
  qf::testing::write_file(dir / "dist/index.html", page);
  // Script tags inside a JavaScript file must not add a digest; the expected list below names only
  // the page.
  qf::testing::write_file(dir / "dist/assets/app.js", "console.log('<script>x()</script>')");
  qf::testing::write_file(dir / "dist/docs/help.html", "<p>no scripts</p>");
  const auto out = dir / "gen/assets.cpp";
  // The tool takes the folder, the source to write and the depfile, in this order.
  const std::string command = std::string(QF_EMBED_TOOL) + " " + (dir / "dist").string() + " " +
                              out.string() + " " + out.string() + ".d";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string source = qf::testing::read_file(out);

  for (const char* key : {"\"/index.html\"", "\"/assets/app.js\"", "\"/docs/help.html\""}) {
    EXPECT_NE(source.find(key), std::string::npos) << key;
  }
  // Reads the digests back from lines of the form pages["key"].push_back({kind, "digest"}). If the
  // tool comes to write them differently, this pattern has to follow, or the list found will be
  // empty.
  const std::regex digest_line("pages\\[\"([^\"]+)\"\\]\\.push_back\\(\\{[^,]+, \"('sha256-[^']+')\"\\}\\)");
  std::vector<std::pair<std::string, std::string>> digests;
  for (std::sregex_iterator it(source.begin(), source.end(), digest_line), end; it != end; ++it) {
    digests.emplace_back((*it)[1].str(), (*it)[2].str());
  }
  // The hash covers the text between the tags with its line breaks and indentation, and the
  // digests stand in the order of the page.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"/index.html", sha256_source("\n  const a = '>';\n")},
      {"/index.html", sha256_source("second()")},
  };
  EXPECT_EQ(digests, expected);

  // The depfile names every file and folder, so any change regenerates the source.
  const std::string depfile = qf::testing::read_file(out.string() + ".d");
  // The blank after dist/assets makes that entry match the folder itself; without it the name
  // would already be found within dist/assets/app.js.
  for (const char* name : {"dist/index.html", "dist/assets/app.js", "dist/docs/help.html", "dist/assets "}) {
    EXPECT_NE(depfile.find(name), std::string::npos) << name;
  }
}

TEST(AppContext, IdentityWindowsPolicyAndUpdaterSettings) {
  const AppContext context = quillferry_lib::generate_app_context(EmbeddedAssetTable{});
  const AppConfig& config = context.config;
  EXPECT_EQ(config.product_name, "QuillFerry");
  EXPECT_EQ(config.version, "1.0.2");
  EXPECT_EQ(config.identifier, "com.quillferry.desktop");
  EXPECT_EQ(config.dev_url, "http://localhost:1420/");
  EXPECT_EQ(config.package_icons.size(), 5u);
  EXPECT_EQ(config.capabilities,
            (std::vector<std::string>{"default", "quillferry:default", "quillferry:android"}));

  ASSERT_EQ(config.windows.size(), 2u);
  const WindowSpec& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "QuillFerry");
  EXPECT_EQ(main.width, 1024);
  EXPECT_EQ(main.min_width, 760);
  EXPECT_EQ(main.min_height, 540);
  EXPECT_EQ(main.height, 680);
  EXPECT_TRUE(main.center && main.visible && main.decorations && main.transparent && main.create);
  EXPECT_FALSE(main.always_on_top || main.skip_taskbar);
  const WindowSpec& dropzone = config.windows[1];
  EXPECT_EQ(dropzone.label, "dropzone");
  EXPECT_EQ(dropzone.url, "/dropzone");
  EXPECT_EQ(dropzone.title, "Quill DropZone");
  EXPECT_EQ(dropzone.width, 80);
  EXPECT_EQ(dropzone.height, 80);
  EXPECT_FALSE(dropzone.center || dropzone.visible || dropzone.decorations);
  EXPECT_TRUE(dropzone.transparent && dropzone.always_on_top && dropzone.skip_taskbar &&
              dropzone.create && dropzone.drag_drop_enabled && dropzone.resizable);
  EXPECT_FALSE(dropzone.x.has_value() || dropzone.y.has_value());

  std::vector<std::string> directives;
  for (const auto& [name, value] : config.csp) directives.push_back(name);
  // The whole list is compared in its alphabetical order, so an added directive fails the test as
  // surely as a dropped one.
  EXPECT_EQ(directives, (std::vector<std::string>{"connect-src", "default-src", "font-src", "img-src",
                                                  "script-src", "style-src"}));
  // This build names no analytics host: no outside origin may supply scripts.
  EXPECT_EQ(csp_value(config, "script-src"), "'self' asset: http://asset.localhost");
  EXPECT_EQ(csp_value(config, "style-src"), "'unsafe-inline' 'self'");

  const auto& updater = config.plugins.at("updater");
  EXPECT_EQ(updater.begin().key(), "endpoints");
  EXPECT_TRUE(updater.at("endpoints").is_array());
  const std::string pubkey = updater.at("pubkey");
  EXPECT_EQ(pubkey.size(), 152u);

  EXPECT_EQ(context.package_info.name, "QuillFerry");
  // These parts repeat the version text 1.0.2 checked above, so a new version means changing both
  // places.
  EXPECT_EQ(context.package_info.version.major, 1);
  EXPECT_EQ(context.package_info.version.minor, 0);
  EXPECT_EQ(context.package_info.version.patch, 2);
  EXPECT_EQ(context.package_info.description, "Secure peer-to-peer file transfer with NAT traversal");
  EXPECT_EQ(context.package_info.crate_name, "quillferry");
  EXPECT_FALSE(context.permissions.allowed.empty());
}

TEST(AppContext, WindowIconIsA48PixelMarkWithTransparentCorners) {
  const AppContext context = quillferry_lib::generate_app_context(EmbeddedAssetTable{});
  ASSERT_TRUE(context.default_window_icon.has_value());
  const Icon& icon = *context.default_window_icon;
  EXPECT_EQ(icon.width, 48u);
  EXPECT_EQ(icon.height, 48u);
  // 48 by 48 pixels with four bytes each make 9216 bytes.
  ASSERT_EQ(icon.rgba.size(), 9216u);
  // Pixels lie row by row from the top left, with red first and alpha fourth. pixel(24, 4) begins
  // at byte (4 * 48 + 24) * 4 = 864, and its index 3 is the alpha value, where 0 is fully
  // transparent and 255 opaque.
  const auto pixel = [&](int x, int y) { return &icon.rgba[(y * 48 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);    // corner outside the rounded square
  EXPECT_EQ(pixel(24, 4)[3], 255);  // body
  EXPECT_EQ(pixel(16, 24)[0], 255);  // the white arrow
}

}  // namespace
