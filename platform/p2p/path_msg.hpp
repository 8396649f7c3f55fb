#pragma once
// Messages of the path layer (internal): the probes that confirm a direct path
// and the candidate lists that let two peers open their NATs toward each other.
//
// Wire form (integers big-endian):
//   kPathMagic (7) | type (1) | sender endpoint id (32) | body | signature (64)
//   Ping:        txid (12)
//   Pong:        txid (12) | address
//   CallMeMaybe: count (1, at most kMaxCallMeMaybe) | count x address
//   address:     4 | IPv4 (4) | port (2)   or   6 | IPv6 (16) | port (2)
//
// The signature is the sender's Ed25519 signature over a context label, the
// recipient's endpoint id and every byte before the signature. Binding the
// recipient stops a message meant for one peer from being replayed to another.
//
// Why signatures rather than a MAC from an X25519 agreement of the two keys:
// verifying needs only the public key the table already holds, there is no
// derived secret to convert, cache and wipe, and path messages are a few per
// second per peer, so the cost of a verification does not matter. Messages
// naming a sender that is not a current peer are dropped before any
// verification is attempted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/p2p/keys.hpp"

namespace qf::p2p::detail {

using KeyBytes = std::array<std::uint8_t, 32>;
using TxId = std::array<std::uint8_t, 12>;

inline constexpr std::array<std::uint8_t, 7> kPathMagic = {0x00, 'Q', 'F', 'P', 'A', 'T', 'H'};
// The most candidate addresses one CallMeMaybe may carry.
inline constexpr std::size_t kMaxCallMeMaybe = 32;

struct PingMsg {
  TxId txid{};
  friend bool operator==(const PingMsg&, const PingMsg&) = default;
};
struct PongMsg {
  TxId txid{};
  // Where the answered ping came from, as the answerer saw it.
  asio::ip::udp::endpoint observed;
  friend bool operator==(const PongMsg&, const PongMsg&) = default;
};
struct CallMeMaybeMsg {
  std::vector<asio::ip::udp::endpoint> candidates;
  friend bool operator==(const CallMeMaybeMsg&, const CallMeMaybeMsg&) = default;
};
using PathBody = std::variant<PingMsg, PongMsg, CallMeMaybeMsg>;

struct PathMessage {
  KeyBytes sender{};
  PathBody body;
};

// The signed datagram `key`'s endpoint sends to `recipient`. A CallMeMaybe
// carries its first kMaxCallMeMaybe candidates.
std::vector<std::uint8_t> encode_path_message(const EndpointSecretKey& key, const KeyBytes& recipient,
                                              const PathBody& body);

// The sender a path message claims, read without any other check; nullopt
// when the datagram is too short to hold one.
std::optional<KeyBytes> path_message_sender(std::span<const std::uint8_t> datagram);

// The message, when `datagram` is well formed in every byte (no unknown type,
// no trailing bytes); the signature is not checked.
std::optional<PathMessage> parse_path_message(std::span<const std::uint8_t> datagram);
// True when `sender` signed `datagram` for `recipient` and it names `sender`.
bool verify_path_message(std::span<const std::uint8_t> datagram, const PublicKey& sender, const KeyBytes& recipient);
// Both: the message when it is well formed and signed by `sender` for `recipient`.
std::optional<PathMessage> open_path_message(std::span<const std::uint8_t> datagram, const PublicKey& sender,
                                             const KeyBytes& recipient);

}  // namespace qf::p2p::detail
