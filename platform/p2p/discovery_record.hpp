#pragma once
// The signed address record an endpoint publishes so that peers who know only
// its id can find it.
//
// A record is a short list of text strings, the character-strings of one DNS
// TXT record, so that any resolver can fetch it and `dig` shows it readably:
//
//   "t=<microseconds since the Unix epoch>"  when it was made
//   "l=<seconds>"                            how long it may be used from then
//   "r=<relay URL>"                          the home relay (optional, once)
//   "a=<ip:port>"                            a direct address (0 to 16 times)
//   "s=<128 hex digits>"                     Ed25519 signature, always last
//
// The signature covers a fixed domain string, the endpoint id and every
// string before it with its length, so a record verifies only for the id it
// was made for, and nothing in it can be reordered, dropped or added.
// Decoding is strict (one canonical form, bounded sizes): what a DNS server
// or a publisher hands us is untrusted until it verifies.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/p2p/keys.hpp"
#include "platform/runtime/result.hpp"

namespace qf::p2p::discovery {

// Bounds of a record: its strings with their length bytes, and its parts.
inline constexpr std::size_t kMaxRecordBytes = 1024;
inline constexpr std::size_t kMaxDirectAddresses = 16;
inline constexpr std::uint32_t kMaxLifetimeSeconds = 24 * 3600;

struct Record {
  EndpointId id;
  std::optional<std::string> relay_url;
  std::vector<asio::ip::udp::endpoint> direct_addresses;
  std::uint64_t timestamp_us = 0;
  std::uint32_t lifetime_s = 0;

  // True once `now_us` is past the end of the lifetime (or before the
  // timestamp by more than the clock skew peers are allowed).
  bool expired_at(std::uint64_t now_us) const;

  friend bool operator==(const Record&, const Record&) = default;
};

// How far ahead of our clock a record's timestamp may be.
inline constexpr std::uint64_t kMaxClockSkewUs = 5ull * 60 * 1'000'000;

// The record's strings, signed with `key` (whose public key must be record.id).
// Addresses beyond kMaxDirectAddresses are left out.
std::vector<std::string> sign_record(const Record& record, const EndpointSecretKey& key);

// Parses the strings and checks the signature against `id`. Fails, with the
// reason, for anything that is not a well-formed record signed by `id`.
// Does not look at the clock: see Record::expired_at.
Result<Record> verify_record(const EndpointId& id, std::span<const std::string> strings);

// The strings as one byte sequence (each with a one-byte length before it),
// as a publisher sends them; and back. The decoder enforces kMaxRecordBytes.
std::vector<std::uint8_t> encode_strings(std::span<const std::string> strings);
Result<std::vector<std::string>> decode_strings(std::span<const std::uint8_t> bytes);

// The DNS label of an id: its 32 bytes in lower-case RFC 4648 base32 without
// padding (52 characters; hex would not fit a 63-byte label).
std::string id_label(const EndpointId& id);
Result<EndpointId> parse_id_label(std::string_view label);

// Where a record lives under a DNS origin: "_quillferry.<label>.<origin>".
inline constexpr std::string_view kRecordPrefix = "_quillferry";
std::string record_name(const EndpointId& id, std::string_view origin);

// Wall-clock microseconds since the Unix epoch.
std::uint64_t unix_now_us();

}  // namespace qf::p2p::discovery
