// The generated application context: everything the shell is built from,
// decided when the program is built.

#include "src/app/app_context.hpp"

#include <algorithm>
#include <cmath>

#include "src/app/build_settings.hpp"
#include "src/desktop/windows.hpp"
#include "src/commands/permissions.hpp"

namespace quillferry_lib {
namespace {

// Pairs each directive with its source list. Only script-src differs between builds: it gains one
// https origin when a host is configured.
std::vector<std::pair<std::string, std::string>> content_security_policy() {
  std::string script_src = "'self' asset: http://asset.localhost";
  // Without a configured analytics host no outside script may run in the page.
  if (const std::string host = build_settings::kAnalyticsScriptHost; !host.empty()) {
    script_src += " https://" + host;
  }
  return {
      {"connect-src", "ipc: http://ipc.localhost http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:* https: http:"},
      {"default-src", "'self' customprotocol: asset: http://localhost:* http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:*"},
      {"font-src", "'self' asset: http://asset.localhost blob: data: https:"},
      {"img-src", "'self' asset: http://asset.localhost blob: data: https:"},
      {"script-src", script_src},
      {"style-src", "'unsafe-inline' 'self'"},
  };
}

// The product mark, drawn rather than stored: a rounded square in the accent
// gradient with a white arrow heading right (a file ferried across).
qf::shell::Icon window_icon() {
  constexpr int kSize = 48;
  constexpr int kSamples = 4;  // per axis, for smooth edges
  qf::shell::Icon icon;
  icon.width = kSize;
  icon.height = kSize;
  // Four bytes a pixel (red, green, blue, alpha), row by row from the top: 9216 bytes in all.
  icon.rgba.resize(kSize * kSize * 4);
  const auto in_rounded_square = [](double x, double y) {
    constexpr double kHalf = 22.0, kRadius = 10.0, kCentre = 24.0;
    // dx and dy measure how far the point lies outside the inner 24 by 24 core. Beside a straight
    // edge one of them is 0, so only the corners are rounded: (45, 24) gives 81 and is inside,
    // (45, 45) gives 81 + 81 = 162, more than 100, and is outside.
    const double dx = std::max(std::abs(x - kCentre) - (kHalf - kRadius), 0.0);
    const double dy = std::max(std::abs(y - kCentre) - (kHalf - kRadius), 0.0);
    return dx * dx + dy * dy <= kRadius * kRadius;
  };
  const auto in_arrow = [](double x, double y) {
    // The shaft runs to x = 28, two units into the head, so the two shapes overlap and leave no
    // seam.
    const bool shaft = x >= 12 && x <= 28 && y >= 21 && y <= 27;
    // Head: a triangle with its tip at (37, 24) and its base at x = 26.
    const bool head = x >= 26 && x <= 37 && std::abs(y - 24) <= (37 - x);
    return shaft || head;
  };
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      double cover = 0, white = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples sit at the centres of a 4 by 4 grid within the pixel, at offsets 0.125, 0.375,
          // 0.625 and 0.875.
          const double x = px + (sx + 0.5) / kSamples, y = py + (sy + 0.5) / kSamples;
          if (!in_rounded_square(x, y)) continue;
          cover += 1;
          if (in_arrow(x, y)) white += 1;
        }
      }
      // From here on both are shares of the 16 samples; white can't exceed cover, since the arrow
      // is tested only within the square.
      cover /= kSamples * kSamples;
      white /= kSamples * kSamples;
      // Blue (#3B82F6) at the top left to violet (#8B5CF6) at the bottom right.
      const double t = (px + py) / (2.0 * (kSize - 1));
      // t is 0 at pixel (0, 0) and 1 at (47, 47). Halfway, red is 99 and green 111; blue is the
      // same at both ends.
      const double r = 0x3B + t * (0x8B - 0x3B), g = 0x82 + t * (0x5C - 0x82), b = 0xF6;
      // White is taken relative to the covered part, because alpha already carries the coverage.
      // With 8 samples covered and 4 of them white, w is 0.5 and alpha 128. The test avoids
      // dividing by zero outside the square.
      const double w = cover > 0 ? white / cover : 0;
      std::uint8_t* p = &icon.rgba[(py * kSize + px) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(r + w * (255 - r)));
      p[1] = static_cast<std::uint8_t>(std::lround(g + w * (255 - g)));
      p[2] = static_cast<std::uint8_t>(std::lround(b + w * (255 - b)));
      p[3] = static_cast<std::uint8_t>(std::lround(cover * 255));
    }
  }
  return icon;
}

}  // namespace

// Combines fixed values, the build settings and the helpers above into one context. The asset
// table is taken by value and moved in, so a caller can hand over its own without a copy.
qf::shell::AppContext generate_app_context(qf::shell::EmbeddedAssetTable assets) {
  qf::shell::AppContext context;
  auto& config = context.config;
  config.product_name = "QuillFerry";
  config.version = "1.0.2";
  config.identifier = "com.quillferry.desktop";

  config.windows = configured_windows();
  config.csp = content_security_policy();
  config.capabilities = {"default", "quillferry:default", "quillferry:android"};
  config.freeze_prototype = false;

  config.dev_url = "http://localhost:1420/";
  config.frontend_dist = "../frontend/dist";
  config.package_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};

  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  // Set before the check, so the key holds an empty array when no endpoint is configured.
  updater["endpoints"] = nlohmann::ordered_json::array();
  if (const std::string endpoint = build_settings::kUpdaterEndpoint; !endpoint.empty()) {
    updater["endpoints"].push_back(endpoint);
  }
  updater["pubkey"] = build_settings::kUpdaterPubkey;
  config.plugins["updater"] = std::move(updater);

  context.package_info.name = "QuillFerry";
  // The same version as config.version, held as numbers; a version change has to touch both.
  context.package_info.version = {1, 0, 2};
  context.package_info.description = "Secure peer-to-peer file transfer with NAT traversal";
  context.package_info.crate_name = "quillferry";
  context.package_info.authors = "The QuillFerry developers";

  context.permissions = permission_table();
  context.assets = std::move(assets);
  context.default_window_icon = window_icon();
  return context;
}

}  // namespace quillferry_lib
