#pragma once
// The secret key of each new endpoint, and the relay setting that goes with
// it into the endpoint's configuration.

#include <string>
#include <variant>

#include "core/error.hpp"
#include "platform/p2p/keys.hpp"
#include "platform/p2p/relay_map.hpp"

namespace quillferry_core::core {

// Pins one identity for every endpoint of the process when set: 64 lower-case
// hex digits, or 52 base32 characters (either case).
inline constexpr const char* kSecretKeyVariable = "QUILLFERRY_SECRET_KEY";

// The QUIC port given to a custom relay.
inline constexpr std::uint16_t kCustomRelayQuicPort = 7842;

// The variable's key, read afresh on every call; a fresh random key when the
// variable is unset or not valid UTF-8. Fails with "invalid secret" (the
// decoding failure as its cause) for any other unusable value.
CoreResult<qf::p2p::EndpointSecretKey> load_or_generate_secret_key();
// The same for a given value of the variable (nullptr: unset).
CoreResult<qf::p2p::EndpointSecretKey> secret_key_from_value(const char* value_or_null);

struct RelayChoice {
  struct Disabled {};
  struct Default {};
  struct Custom {
    std::string url;
  };
  std::variant<Disabled, Default, Custom> value = Default{};
};

// Disabled and Default pass through; Custom becomes a relay map holding just
// that relay, with QUIC port 7842.
qf::p2p::RelayMode endpoint_option_or_default(const RelayChoice& choice);

}  // namespace quillferry_core::core
