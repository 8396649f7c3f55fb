#pragma once
// The pieces of the updater that tests reach directly: minisign signatures,
// the release manifest and version order.
//
// Release manifest (the feed's "latest.json"):
//   {
//     "version": "1.0.3",                 semantic version, a leading "v" allowed
//     "notes": "What changed",            optional
//     "pub_date": "2026-12-01T10:00:00Z", optional
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://.../quillferry",  the new executable
//         "signature": "..."                base64 of its minisign signature file
//       }
//     }
//   }

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/result.hpp"

namespace qf::shell::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The configured key: base64 of the two-line minisign public key file, or the
// key line itself ("Ed" + key id + Ed25519 key, base64).
Result<PublicKey> parse_public_key(std::string_view text);

// Checks `signature` (the minisign signature file, or base64 of it) over the
// file at `path`: the algorithm, the key id, the signature over the file
// (prehashed with BLAKE2b-512 for "ED") and the global signature over the
// signature and the trusted comment.
Result<void> verify_file(const PublicKey& key, const std::filesystem::path& path, std::string_view signature);

struct Version {
  int major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};
std::optional<Version> parse_version(std::string_view text);
// Semantic-version precedence: <0, 0 or >0.
int compare(const Version& a, const Version& b);

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};
// The release for `target` ("linux-x86_64") from the feed's answer.
Result<Release> parse_manifest(std::string_view body, std::string_view target);

// The manifest's platform key of this program ("linux-x86_64").
std::string current_target();

}  // namespace qf::shell::updater
