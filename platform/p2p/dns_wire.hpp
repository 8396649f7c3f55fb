#pragma once
// The few DNS messages address discovery needs, as plain functions over bytes:
// reading the TXT records of one name out of a resolver's answer, and writing
// a dynamic update (RFC 2136) signed with TSIG (RFC 8945, HMAC-SHA256) that
// replaces the TXT records of one name.
//
// Answers come from the network and are untrusted: names are decompressed
// with a bound on pointers and length, every count and length is checked
// against the message, and only records owned by the asked name count.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/result.hpp"

namespace qf::p2p::dns {

inline constexpr std::uint16_t kTypeTxt = 16;

// The character-strings of each TXT record (class IN) in the answer section
// that `name` owns (compared without regard to ASCII case), at most
// `max_records` of them; CNAMEs are not followed. An answer that is not a
// response, is truncated, or reports an error other than "no such name"
// fails; "no such name" gives no records.
Result<std::vector<std::vector<std::string>>> parse_txt_answer(std::span<const std::uint8_t> message,
                                                               std::string_view name, std::size_t max_records);

// A name in wire form; fails for an empty label, a label over 63 bytes or a
// name over 255 bytes. A trailing dot is allowed.
Result<std::vector<std::uint8_t>> encode_name(std::string_view name);

struct TsigKey {
  std::string name;                  // e.g. "quillferry-discovery"
  std::vector<std::uint8_t> secret;  // HMAC-SHA256 key
};

// "hmac-sha256:NAME:BASE64" (the form DNS tools take for -y; the algorithm
// part may be left out). Only HMAC-SHA256 is supported.
Result<TsigKey> parse_tsig_key(std::string_view text);

// An update of `zone` that deletes every TXT record of `name` and adds one
// holding `strings` with `ttl`, signed with `key` at `unix_time` seconds.
Result<std::vector<std::uint8_t>> build_txt_update(std::uint16_t id, std::string_view zone, std::string_view name,
                                                   const std::vector<std::string>& strings, std::uint32_t ttl,
                                                   const TsigKey& key, std::uint64_t unix_time);

// Success when `message` is the response to update `id` with no error; else
// the response code's name ("REFUSED", "NOTAUTH", ...).
Result<void> check_update_response(std::span<const std::uint8_t> message, std::uint16_t id);

}  // namespace qf::p2p::dns
