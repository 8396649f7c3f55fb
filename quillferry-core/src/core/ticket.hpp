#pragma once
// The transfer ticket: everything a receiver needs to fetch a share, as one
// line of text ("blob" + lower-case base32 of the byte layout below).
//
// Byte layout (varints are unsigned LEB128):
//   variant varint (0) | endpoint id (32 bytes) |
//   relay: 0x00, or 0x01 + URL length varint + URL (UTF-8) |
//   direct address count varint |
//   each address: 0x00 + 4 bytes + port varint, or 0x01 + 16 bytes + port varint |
//   format varint (0 raw blob, 1 hash sequence) | content hash (32 bytes)
// Bytes after the content hash are ignored.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/blobs/store.hpp"
#include "platform/p2p/addr.hpp"

namespace quillferry_core::core {

// A 32-byte BLAKE3 hash of content: the blob store's own hash, so hashes
// pass between tickets, collections and the store without conversion.
using ContentHash = qf::blobs::Hash;

// Raw = 0: a single blob; HashSeq = 1: a hash sequence (a collection of blobs).
using BlobFormat = qf::blobs::BlobFormat;

// Which of an endpoint's addresses a ticket carries.
enum class TicketAddressMode : std::uint8_t {
  None = 0,        // only the endpoint id
  All = 1,         // the relay URL and every direct address
  RelayOnly = 2,
  DirectOnly = 3,
};

// Removes, in place, the entries of `addr` that `mode` does not keep.
void apply_ticket_address_mode(qf::p2p::EndpointAddr& addr, TicketAddressMode mode);

// True when `addr` names neither a relay URL nor a direct address: only the
// endpoint id, which a receiver can reach only through address discovery.
inline bool address_is_empty(const qf::p2p::EndpointAddr& addr) {
  return addr.relay_urls.empty() && addr.direct_addresses.empty();
}

inline constexpr std::string_view kTicketPrefix = "blob";
// The three ways a ticket text can fail to decode.
inline constexpr std::string_view kTicketWrongPrefix = "wrong prefix, expected blob";
inline constexpr std::string_view kTicketBadEncoding =
    "invalid ticket encoding: expected base32 without padding";
inline constexpr std::string_view kTicketBadLayout = "invalid ticket data";

class TransferTicket {
 public:
  // Takes the id, the first relay URL and every direct address of `addr`; the
  // direct addresses are kept sorted (IPv4 first, then by address bytes, then
  // by port) without duplicates. IPv6 scope ids are not carried.
  TransferTicket(const qf::p2p::EndpointAddr& addr, const ContentHash& hash, BlobFormat format);

  // The endpoint to connect to: its id, at most one relay URL and the direct
  // addresses in ticket order.
  const qf::p2p::EndpointAddr& addr() const { return addr_; }
  const ContentHash& hash() const { return hash_; }
  BlobFormat format() const { return format_; }

  // The byte layout.
  std::vector<std::uint8_t> to_bytes() const;
  // "blob" + lower-case base32 of the layout. Cannot fail.
  std::string to_string() const;

  // Fails with exactly one of the three texts above; never a partial ticket.
  static CoreResult<TransferTicket> parse(std::string_view text);
  // Decodes the byte layout alone; fails with kTicketBadLayout.
  static CoreResult<TransferTicket> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const TransferTicket&, const TransferTicket&) = default;

 private:
  qf::p2p::EndpointAddr addr_;
  ContentHash hash_;
  BlobFormat format_;
};

}  // namespace quillferry_core::core
