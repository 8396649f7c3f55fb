/*
 * Turns an endpoint's address record into signed strings and back, and converts those strings to
 * bytes and the id to a DNS name. Signing and verifying build their message with the same helper,
 * so both depend on the exact spelling and order of the strings. Verification bounds the sizes
 * first, then reads the fields in their fixed order and checks the signature last; the parsed
 * record is handed out only when that succeeds. Expiry is a separate question, which the caller
 * asks with its own clock.
 */
#include "platform/p2p/discovery_record.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "platform/p2p/addr.hpp"
#include "platform/p2p/relay_proto.hpp"
#include "platform/runtime/codec.hpp"

namespace qf::p2p::discovery {
namespace {

constexpr std::string_view kDomain = "quillferry-discovery-1";
// The most a one-byte length can express, here and in DNS character-strings.
constexpr std::size_t kMaxString = 255;

// The length byte before each string fixes where it ends: without it "ab","c" and "a","bc" would
// give the same message. A string must not exceed 255 bytes, or the cast would wrap its length;
// verify_record checks this before it gets here.
std::vector<std::uint8_t> signed_message(const EndpointId& id, std::span<const std::string> strings) {
  std::vector<std::uint8_t> m(kDomain.begin(), kDomain.end());
  m.push_back(0);
  m.insert(m.end(), id.as_bytes().begin(), id.as_bytes().end());
  for (const auto& s : strings) {
    m.push_back(static_cast<std::uint8_t>(s.size()));
    m.insert(m.end(), s.begin(), s.end());
  }
  return m;
}

template <class T>
bool parse_decimal(std::string_view text, T& out) {
  // One form only: no sign, no leading zero (except "0" itself).
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  // from_chars stops at the first character that is not a digit, so the end pointer must be
  // compared too. A value too large for T sets ec: port "70000" does not fit 16 bits and fails.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Only the form socket_address_text writes is accepted, so a signed record has
// exactly one spelling.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint16_t p = 0;
  if (!parse_decimal(port, p) || p == 0) return std::nullopt;
  std::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  // An unspecified address names no host to dial, and a scope id has meaning only on the machine
  // that wrote it.
  if (ec || ip.is_unspecified() || (ip.is_v6() && ip.to_v6().scope_id() != 0)) return std::nullopt;
  asio::ip::udp::endpoint ep(ip, p);
  if (socket_address_text(ep) != text) return std::nullopt;
  return ep;
}

std::optional<std::array<std::uint8_t, Signature::kSize>> unhex_signature(std::string_view text) {
  std::array<std::uint8_t, Signature::kSize> out{};
  if (!qf::hex_decode(text, out)) return std::nullopt;
  return out;
}

}  // namespace

bool Record::expired_at(std::uint64_t now_us) const {
  // A timestamp four minutes ahead passes, one six minutes ahead counts as expired. This test
  // comes first because it also bounds the timestamp, so that a huge one cannot wrap the sum
  // below.
  if (timestamp_us > now_us + kMaxClockSkewUs) return true;
  // The product needs 64 bits: one day is 86,400,000,000 microseconds. The end itself is already
  // expired.
  return now_us >= timestamp_us + std::uint64_t{lifetime_s} * 1'000'000;
}

std::vector<std::string> sign_record(const Record& record, const EndpointSecretKey& key) {
  std::vector<std::string> strings;
  strings.push_back(fmt::format("t={}", record.timestamp_us));
  strings.push_back(fmt::format("l={}", record.lifetime_s));
  // The 2 is for "r=", so a URL of 253 bytes is the longest that fits. A longer one is left out
  // and the record is still signed, with its direct addresses only.
  if (record.relay_url && record.relay_url->size() + 2 <= kMaxString) strings.push_back("r=" + *record.relay_url);
  std::size_t n = 0;
  for (const auto& a : record.direct_addresses) {
    if (n++ == kMaxDirectAddresses) break;
    strings.push_back("a=" + socket_address_text(a));
  }
  // Signed before "s=" is appended: the signature covers just the strings present at this point,
  // which is the same set verify_record takes with first(last).
  const auto sig = key.sign(signed_message(record.id, strings));
  strings.push_back("s=" + qf::hex_encode(sig.as_bytes()));
  return strings;
}

Result<Record> verify_record(const EndpointId& id, std::span<const std::string> strings) {
  std::size_t total = 0;
  for (const auto& s : strings) {
    if (s.size() > kMaxString) return Error("record string longer than 255 bytes");
    total += 1 + s.size();
  }
  if (total > kMaxRecordBytes) return Error("record too large");
  // The smallest record is timestamp, lifetime and signature.
  if (strings.size() < 3) return Error("record incomplete");

  Record r{id, std::nullopt, {}, 0, 0};
  // Answers the text after "k=" when string i has that one-letter key. The view points into
  // `strings`, so whatever is kept must be copied.
  auto field = [&](std::size_t i, std::string_view key) -> std::optional<std::string_view> {
    std::string_view s = strings[i];
    if (s.size() < 2 || s.substr(0, 1) != key || s[1] != '=') return std::nullopt;
    return s.substr(2);
  };
  auto t = field(0, "t");
  if (!t || !parse_decimal(*t, r.timestamp_us)) return Error("record has no valid timestamp");
  auto l = field(1, "l");
  if (!l || !parse_decimal(*l, r.lifetime_s) || r.lifetime_s == 0 || r.lifetime_s > kMaxLifetimeSeconds)
    return Error("record has no valid lifetime");
  const std::size_t last = strings.size() - 1;
  std::size_t i = 2;
  // With three strings, index 2 is already the signature, so there is no relay to look for.
  if (i < last) {
    if (auto url = field(i, "r")) {
      if (!relay::parse_relay_url(*url).ok()) return Error("record names an invalid relay URL");
      r.relay_url = std::string(*url);
      ++i;
    }
  }
  // Everything between here and the signature must be an address. A second relay, or one placed
  // after an address, therefore ends in the error below.
  for (; i < last; ++i) {
    auto a = field(i, "a");
    if (!a) return Error("record has an unknown or misplaced field");
    if (r.direct_addresses.size() == kMaxDirectAddresses) return Error("record has too many addresses");
    auto ep = parse_socket_address(*a);
    if (!ep) return Error("record has an invalid address");
    r.direct_addresses.push_back(*ep);
  }
  auto s = field(last, "s");
  if (!s) return Error("record has no signature");
  auto sig = unhex_signature(*s);
  if (!sig) return Error("record has a malformed signature");
  // The message is rebuilt from the strings as received, with the id the caller asked for; a
  // record signed for another id fails here.
  if (!id.verify(signed_message(id, strings.first(last)), Signature(*sig)))
    return Error("record signature does not verify");
  return r;
}

std::vector<std::uint8_t> encode_strings(std::span<const std::string> strings) {
  std::vector<std::uint8_t> out;
  for (const auto& s : strings) {
    // Cutting at 255 keeps the length byte equal to the number of bytes written after it.
    const auto n = std::min(s.size(), kMaxString);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

Result<std::vector<std::string>> decode_strings(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxRecordBytes) return Error("record too large");
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t n = bytes[i++];
    // i is at most bytes.size() here, so the subtraction cannot wrap. A length of 5 with 3 bytes
    // left fails; a length of 0 gives an empty string.
    if (n > bytes.size() - i) return Error("record truncated");
    out.emplace_back(reinterpret_cast<const char*>(bytes.data() + i), n);
    i += n;
  }
  return out;
}

std::string id_label(const EndpointId& id) { return qf::base32_encode(id.as_bytes(), qf::Base32Letters::Lower); }

Result<EndpointId> parse_id_label(std::string_view label) {
  // 52 characters carry 260 bits; the decoder refuses non-zero last 4, so
  // each id has one spelling.
  if (label.size() != 52) return Error("not an endpoint id label");
  auto decoded = qf::base32_decode(label, qf::Base32Letters::Lower);
  // The size must be checked before the copy into the fixed array below.
  if (!decoded || decoded->size() != PublicKey::kSize) return Error("not an endpoint id label");
  std::array<std::uint8_t, PublicKey::kSize> bytes{};
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return PublicKey::from_bytes(bytes);
}

std::string record_name(const EndpointId& id, std::string_view origin) {
  while (origin.ends_with('.')) origin.remove_suffix(1);
  // Trailing dots are gone by now, so "example.org" and "example.org." give the same name.
  return fmt::format("{}.{}.{}", kRecordPrefix, id_label(id), origin);
}

std::uint64_t unix_now_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace qf::p2p::discovery
