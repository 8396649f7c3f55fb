/*
 * Reads an endpoint's key out of an environment variable's text and turns a relay choice into a
 * relay mode. A null or ill-formed UTF-8 value leads to a generated key; other text goes to the
 * decoder, and its failure is handed back rather than replaced by a generated key. The relay
 * mapping shares no state with the key path.
 */
#include "core/secret_key.hpp"

#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "platform/runtime/codec.hpp"

namespace quillferry_core::core {
namespace {

CoreResult<std::array<std::uint8_t, 32>> decode_secret(std::string_view text) {
  std::array<std::uint8_t, 32> key{};
  // 64 base32 characters would hold 40 bytes, so length alone tells hex from base32.
  if (text.size() == 64) {
    if (!qf::hex_decode(text, key)) {
      key.fill(0);
      return CoreError("invalid hex character");
    }
    return key;
  }
  std::string upper(text);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto bytes = qf::base32_decode(upper, qf::Base32Letters::Upper);
  std::fill(upper.begin(), upper.end(), '\0');
  if (!bytes) return std::move(bytes).error();
  if (bytes->size() != key.size()) {
    const auto n = bytes->size();
    std::fill(bytes->begin(), bytes->end(), 0);
    return CoreError("expected 32 bytes, got " + std::to_string(n));
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  std::fill(bytes->begin(), bytes->end(), 0);
  return key;
}

}  // namespace

CoreResult<qf::p2p::EndpointSecretKey> secret_key_from_value(const char* value_or_null) {
  // An empty value counts as valid UTF-8, so it goes on to the decoder and ends in an error, not
  // in a generated key.
  if (value_or_null == nullptr || !is_valid_utf8(value_or_null)) {
    return qf::p2p::EndpointSecretKey::generate();
  }
  auto seed = decode_secret(value_or_null);
  if (!seed) return std::move(seed).error().context("invalid secret");
  auto key = qf::p2p::EndpointSecretKey::from_bytes(*seed);
  seed->fill(0);
  return key;
}

CoreResult<qf::p2p::EndpointSecretKey> load_or_generate_secret_key() {
  return secret_key_from_value(std::getenv(kSecretKeyVariable));
}

qf::p2p::RelayMode endpoint_option_or_default(const RelayChoice& choice) {
  if (std::holds_alternative<RelayChoice::Disabled>(choice.value)) return qf::p2p::RelayMode::disabled();
  if (const auto* custom = std::get_if<RelayChoice::Custom>(&choice.value)) {
    return qf::p2p::RelayMode::custom({{{custom->url, kCustomRelayQuicPort}}});
  }
  return qf::p2p::RelayMode::default_relays();
}

}  // namespace quillferry_core::core
