/*
 * Answers page requests from the compressed assets and decides which window may call which
 * command. A request path is checked and decoded, turned into candidate keys, looked up in the
 * sorted asset table and decompressed; an HTML answer also gets a policy header built from the
 * configuration and that page's digests. The permission check is separate: it matches window
 * labels against grants and collects the scopes that apply. Neither path changes the context or
 * the table it is given.
 */
#include "platform/shell/context.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <brotli/decode.h>

#include "platform/shell/command.hpp"
#include "platform/shell/percent.hpp"

namespace qf::shell {
namespace {

// Counts the bytes of the still-encoded path, so the limit applies before any decoding work; a
// path of exactly 4096 bytes passes.
constexpr std::size_t kMaxRequestPath = 4096;

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> in) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  const std::uint8_t* next_in = in.data();
  std::size_t avail_in = in.size();
  // Starts as "needs more output" only to enter the loop. All input is given at once, so a result
  // asking for more input means a cut-off stream; it ends the loop and counts as a failure below.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    // avail_out is what the decoder left unused, so the difference is what this pass wrote. An
    // asset of 150000 bytes needs at least three passes through the 65536-byte chunk.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that stops early, or carries bytes after its end, is not an asset.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

// Compares whole segments, so "/a/../b" is caught while "/a..b" passes. Backslash separates too.
// It must run on the decoded path, or "%2e%2e" would slip past.
bool has_dot_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".txt", "text/plain"},
  }};
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // The dot must come after the last slash: in "/v1.2/readme" it belongs to a directory, so the
  // type falls back to application/octet-stream.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return std::string(type);
    }
  }
  return "application/octet-stream";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "*" matches any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  // star is the last "*" seen and mark the text position it has swallowed up to. On a mismatch the
  // star takes one more character and matching resumes after it. For "a*c" on "abcc", the star
  // first takes "b", then "bc", and the final "c" matches. Going back to the latest star alone is
  // enough, so no recursion is needed.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// One matching pattern is enough; a grant with no window patterns matches no window.
bool grant_matches(const PermissionGrant& grant, std::string_view label) {
  return std::any_of(grant.windows.begin(), grant.windows.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, label); });
}

}  // namespace

EmbeddedAssetTable::EmbeddedAssetTable(
    std::vector<EmbeddedAsset> assets, std::vector<CspDigest> global_digests,
    std::map<std::string, std::vector<CspDigest>, std::less<>> page_digests)
    : assets_(std::move(assets)),
      global_digests_(std::move(global_digests)),
      page_digests_(std::move(page_digests)) {
  // get() searches by bisection, so the order set here must use the same comparison as its lookup.
  // The entries hold views, so the bytes behind them must outlive the table.
  std::sort(assets_.begin(), assets_.end(),
            [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; });
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
  const auto it = std::lower_bound(
      assets_.begin(), assets_.end(), path,
      [](const EmbeddedAsset& a, std::string_view key) { return a.path < key; });
  if (it == assets_.end() || it->path != path) return std::nullopt;
  // Decompresses anew on each call. A stream that fails to decode looks the same as an absent
  // asset, so resolve_asset moves on to its next candidate.
  return brotli_decode(it->compressed);
}

std::vector<CspDigest> EmbeddedAssetTable::digests(std::string_view html_path) const {
  std::vector<CspDigest> out = global_digests_;
  if (const auto it = page_digests_.find(html_path); it != page_digests_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

// Keeps the configured order of directives, giving for example "default-src 'self'; script-src
// 'self' 'sha256-...'". If no script-src is configured, the digests appear nowhere.
std::string csp_header(const AppConfig& config, const std::vector<CspDigest>& digests) {
  std::string header;
  for (const auto& [directive, sources] : config.csp) {
    if (!header.empty()) header += "; ";
    header += directive;
    header += ' ';
    header += sources;
    // Hash sources go to script-src only: adding one to style-src would turn
    // off its 'unsafe-inline', which the interface's inline styles rely on.
    if (directive == "script-src") {
      for (const auto& digest : digests) {
        if (digest.kind == CspDigest::Kind::Script) {
          header += ' ';
          header += digest.source;
        }
      }
    }
  }
  return header;
}

AssetResponse resolve_asset(const AppContext& context, std::string_view request_path) {
  AssetResponse response;
  if (request_path.size() > kMaxRequestPath) {
    response.status = 400;
    response.body = "request path too long";
    return response;
  }
  auto decoded = percent_decode(request_path);
  // The checks come after decoding so that "%00" and encoded dots are seen as the characters they
  // stand for.
  if (!decoded || decoded->find('\0') != std::string::npos || has_dot_dot_segment(*decoded)) {
    response.status = 400;
    response.body = "bad request path";
    return response;
  }
  std::string path = std::move(*decoded);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // "/" has lost its only slash by now and is empty, so it becomes the start page.
  if (path.empty()) path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');

  // "/about/" is tried as "/about", "/about.html", "/about/index.html" and then "/index.html".
  // Because of the last one, an unknown path gets the start page with status 200; 404 is left for
  // when that page cannot be served either.
  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html",
                                              "/index.html"};
  for (const auto& candidate : candidates) {
    auto body = context.assets.get(candidate);
    if (!body) continue;
    response.path = candidate;
    response.body = std::move(*body);
    response.mime_type = mime_type_for(candidate);
    if (ends_with(candidate, ".html")) {
      // Uses the digests of the key that answered, not of the requested path, so a fallback to the
      // start page carries the start page's hashes.
      response.headers.emplace_back(
          "Content-Security-Policy",
          csp_header(context.config, context.assets.digests(candidate)));
    }
    return response;
  }
  response.status = 404;
  response.body = "not found";
  return response;
}

PermissionCheck check_permission(const PermissionTable& table, std::string_view window_label,
                                 std::string_view full_command) {
  PermissionCheck check;
  // Clears any scopes gathered so far, so a refusal never carries a scope.
  const auto refuse = [&] {
    check.allowed = false;
    check.scopes.clear();
    check.refusal = not_allowed_text(full_command);
    return check;
  };
  // Denials are tested first, so one matching denial wins over any number of allowing grants.
  if (const auto denied = table.denied.find(full_command); denied != table.denied.end()) {
    for (const auto& grant : denied->second) {
      if (grant_matches(grant, window_label)) return refuse();
    }
  }
  const auto allowed = table.allowed.find(full_command);
  if (allowed == table.allowed.end()) return refuse();
  // Does not stop at the first match: the scopes of all matching grants add up. A grant without a
  // scope id, or with an id not in the table, still allows the call but adds no scope.
  for (const auto& grant : allowed->second) {
    if (!grant_matches(grant, window_label)) continue;
    check.allowed = true;
    if (grant.scope_id) {
      if (const auto scope = table.command_scopes.find(*grant.scope_id);
          scope != table.command_scopes.end()) {
        check.scopes.push_back(scope->second);
      }
    }
  }
  if (!check.allowed) return refuse();
  // "plugin:<name>|<command>": the plugin's global scope applies too.
  constexpr std::string_view kPrefix = "plugin:";
  if (full_command.substr(0, kPrefix.size()) == kPrefix) {
    const auto bar = full_command.find('|');
    // For "plugin:store|get" the prefix is 7 long and the bar is at 12, so 5 characters are taken:
    // "store". Without a bar the length is huge and substr takes the rest.
    const auto plugin = full_command.substr(kPrefix.size(), bar - kPrefix.size());
    if (const auto global = table.global_scopes.find(plugin); global != table.global_scopes.end()) {
      check.scopes.push_back(global->second);
    }
  }
  return check;
}

}  // namespace qf::shell
