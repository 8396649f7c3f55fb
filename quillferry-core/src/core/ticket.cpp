/*
 * Converts a transfer ticket between its text form, its byte layout and an object holding an
 * endpoint address, a content hash and a format. Text is the prefix followed by base32 of the
 * bytes; parsing strips the prefix, decodes, and reads the fields in the order in which they were
 * written. Both freshly made and parsed tickets pass through the one constructor, which keeps a
 * single relay and puts the direct addresses in canonical order, so writing can rely on both.
 * Parsing stops at the first field that does not fit and reports one shared layout error.
 */
#include "core/ticket.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <tuple>

#include "core/text.hpp"
#include "core/varint.hpp"
#include "platform/runtime/codec.hpp"

namespace quillferry_core::core {
namespace {

using asio::ip::udp;

// Ticket order of direct addresses: IPv4 before IPv6, then address bytes,
// then port. Scope ids are not part of the ticket and so not of the order.
auto address_key(const udp::endpoint& e) {
  // An IPv4 address fills four bytes and leaves twelve zero; the family number at the front of the
  // key keeps it from equalling an IPv6 address with the same bytes.
  std::array<std::uint8_t, 16> bytes{};
  const auto a = e.address();
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  } else {
    bytes = a.to_v6().to_bytes();
  }
  return std::make_tuple(a.is_v4() ? 0 : 1, bytes, e.port());
}

void canonicalise(std::vector<udp::endpoint>& addrs) {
  // Scope ids are cleared because the byte layout has no place for them; otherwise a ticket would
  // hold addresses that differ from those read back from its own bytes.
  for (auto& e : addrs) {
    if (e.address().is_v6()) {
      auto v6 = e.address().to_v6();
      v6.scope_id(0);
      e.address(v6);
    }
  }
  std::sort(addrs.begin(), addrs.end(),
            [](const auto& a, const auto& b) { return address_key(a) < address_key(b); });
  // Removes neighbouring duplicates only, so the sort by the same key has to come first.
  addrs.erase(std::unique(addrs.begin(), addrs.end(),
                          [](const auto& a, const auto& b) { return address_key(a) == address_key(b); }),
              addrs.end());
}

// Reads the layout; every method answers nullopt / false once the bytes do
// not fit, and the caller turns that into the one layout failure.
class Reader {
 public:
  // Holds a view and copies nothing: the bytes must outlive the reader and the spans it hands out.
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  std::optional<std::uint8_t> byte() {
    if (rest_.empty()) return std::nullopt;
    auto b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }

  std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) {
    // The comparison is made on the 64-bit value before the casts, so a huge length from the input
    // is refused instead of being cut down to a small one.
    if (n > rest_.size()) return std::nullopt;
    auto out = rest_.first(static_cast<std::size_t>(n));
    rest_ = rest_.subspan(static_cast<std::size_t>(n));
    return out;
  }

  // A varint of an unsigned type of `bits` bits.
  std::optional<std::uint64_t> varint(unsigned bits) { return take_varint(rest_, bits); }

 private:
  std::span<const std::uint8_t> rest_;
};

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// An absolute URL: a scheme, ":", and no blanks or control characters; the
// schemes with an authority need a host and a numeric port below 65536.
bool parses_as_url(std::string_view url) {
  if (!is_valid_utf8(url)) return false;
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  const auto colon = url.find(':');
  // Also refuses an empty scheme, which makes the look at scheme[0] below valid.
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto scheme = url.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return false;
  if (!std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) return false;
  std::string lower(scheme);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool needs_host = lower == "http" || lower == "https" || lower == "ws" || lower == "wss" ||
                          lower == "ftp";
  // Other schemes are accepted whatever follows the colon, even nothing.
  if (!needs_host) return true;
  auto rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information up to the last "@". In "u:p@h" the search for a port would otherwise
  // take "p@h" as the port.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // Bracketed hosts go first because an IPv6 address has colons of its own: "[::1]:443" splits
  // into host "[::1]" and port "443".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty() || host == "[]") return false;
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (!port.empty() && std::stoul(std::string(port)) > 65535) return false;
  return true;
}

}  // namespace

// Changes the address in place and only takes parts away; the endpoint id stays in every mode, so
// None still leaves an address that names the endpoint.
void apply_ticket_address_mode(qf::p2p::EndpointAddr& addr, TicketAddressMode mode) {
  switch (mode) {
    case TicketAddressMode::None:
      addr.relay_urls.clear();
      addr.direct_addresses.clear();
      break;
    case TicketAddressMode::All:
      break;
    case TicketAddressMode::RelayOnly:
      addr.direct_addresses.clear();
      break;
    case TicketAddressMode::DirectOnly:
      addr.relay_urls.clear();
      break;
  }
}

// Relay URLs after the first are dropped here, since the layout has room for one. Parsed tickets
// come through here too, so unsorted or repeated addresses in the input end up sorted and unique.
TransferTicket::TransferTicket(const qf::p2p::EndpointAddr& addr, const ContentHash& hash,
                               BlobFormat format)
    : addr_{addr.id, {}, addr.direct_addresses}, hash_(hash), format_(format) {
  if (!addr.relay_urls.empty()) addr_.relay_urls.push_back(addr.relay_urls.front());
  canonicalise(addr_.direct_addresses);
}

// The order of fields and the tag values (0 for no relay or IPv4, 1 for a relay or IPv6) must stay
// in step with from_bytes. As addresses are already canonical, the order in which the caller
// listed them does not affect the result.
std::vector<std::uint8_t> TransferTicket::to_bytes() const {
  std::vector<std::uint8_t> out;
  put_varint(out, 0);
  const auto& id = addr_.id.as_bytes();
  out.insert(out.end(), id.begin(), id.end());
  if (addr_.relay_urls.empty()) {
    out.push_back(0);
  } else {
    const auto& url = addr_.relay_urls.front();
    out.push_back(1);
    put_varint(out, url.size());
    out.insert(out.end(), url.begin(), url.end());
  }
  put_varint(out, addr_.direct_addresses.size());
  for (const auto& e : addr_.direct_addresses) {
    const auto a = e.address();
    if (a.is_v4()) {
      out.push_back(0);
      const auto b = a.to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(1);
      const auto b = a.to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    put_varint(out, e.port());
  }
  put_varint(out, static_cast<std::uint8_t>(format_));
  out.insert(out.end(), hash_.bytes.begin(), hash_.bytes.end());
  return out;
}

std::string TransferTicket::to_string() const {
  return std::string(kTicketPrefix) + qf::base32_encode(to_bytes(), qf::Base32Letters::Lower);
}

CoreResult<TransferTicket> TransferTicket::parse(std::string_view text) {
  // The prefix must match exactly, including case, while the base32 part after it may be in either
  // case.
  if (text.substr(0, kTicketPrefix.size()) != kTicketPrefix) {
    return CoreError(qf::ErrorKind::InvalidTicket, std::string(kTicketWrongPrefix));
  }
  std::string rest(text.substr(kTicketPrefix.size()));
  for (auto& c : rest) {
    // to_string writes lower-case letters and the decoder is asked for upper-case ones, so letters
    // are raised first.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto bytes = qf::base32_decode(rest, qf::Base32Letters::Upper);
  if (!bytes) return CoreError(qf::ErrorKind::InvalidTicket, std::string(kTicketBadEncoding));
  return from_bytes(*bytes);
}

// Each read moves the reader forward, so the steps cannot be reordered. Every failure returns the
// same error, whichever field was at fault.
CoreResult<TransferTicket> TransferTicket::from_bytes(std::span<const std::uint8_t> bytes) {
  const CoreError layout{qf::ErrorKind::InvalidTicket, std::string(kTicketBadLayout)};
  Reader r(bytes);
  auto variant = r.varint(32);
  if (!variant || *variant != 0) return layout;

  auto id_bytes = r.take(32);
  if (!id_bytes) return layout;
  auto id = qf::p2p::PublicKey::from_slice(*id_bytes);
  if (!id) return layout;
  qf::p2p::EndpointAddr addr{*id, {}, {}};

  auto relay_tag = r.byte();
  if (!relay_tag || *relay_tag > 1) return layout;
  if (*relay_tag == 1) {
    auto len = r.varint(64);
    if (!len) return layout;
    // A length larger than the bytes left fails here, before a string of that size is made.
    auto url = r.take(*len);
    if (!url) return layout;
    std::string text(url->begin(), url->end());
    if (!parses_as_url(text)) return layout;
    addr.relay_urls.push_back(std::move(text));
  }

  auto count = r.varint(64);
  if (!count) return layout;
  // Each address takes at least 6 bytes, so the count is checked against the
  // bytes as they are read; nothing is reserved up front.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto tag = r.byte();
    if (!tag || *tag > 1) return layout;
    asio::ip::address address;
    if (*tag == 0) {
      auto b = r.take(4);
      if (!b) return layout;
      asio::ip::address_v4::bytes_type a{};
      std::copy(b->begin(), b->end(), a.begin());
      address = asio::ip::address_v4(a);
    } else {
      auto b = r.take(16);
      if (!b) return layout;
      asio::ip::address_v6::bytes_type a{};
      std::copy(b->begin(), b->end(), a.begin());
      address = asio::ip::address_v6(a);
    }
    auto port = r.varint(16);
    if (!port) return layout;
    addr.direct_addresses.emplace_back(address, static_cast<std::uint16_t>(*port));
  }

  auto format = r.varint(32);
  // Checked before the cast at the end, so no value other than 0 or 1 becomes a BlobFormat.
  if (!format || *format > 1) return layout;
  auto hash_bytes = r.take(32);
  if (!hash_bytes) return layout;
  ContentHash hash;
  std::copy(hash_bytes->begin(), hash_bytes->end(), hash.bytes.begin());
  return TransferTicket(addr, hash, static_cast<BlobFormat>(*format));
}

}  // namespace quillferry_core::core
