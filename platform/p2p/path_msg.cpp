/*
 * Turns path messages into signed datagrams and back. Encoding writes header and body, then signs
 * them together with the recipient's id, which is never sent. Decoding is split so that callers
 * can stop early: reading the claimed sender is cheapest, parsing checks the whole layout, and
 * verifying costs a signature check. Parsing alone proves nothing about who sent the message. Both
 * directions build the signed bytes with one helper, so they cannot drift apart.
 */
#include "platform/p2p/path_msg.hpp"

#include <algorithm>
#include <string_view>

namespace qf::p2p::detail {
namespace {

constexpr std::string_view kContext = "quillferry path message v1";
// Magic, type and sender id: 7 + 1 + 32 = 40 bytes, so with the 64-byte signature no datagram
// under 104 bytes is accepted.
constexpr std::size_t kHeader = kPathMagic.size() + 1 + 32;
constexpr std::size_t kSignature = Signature::kSize;

enum : std::uint8_t { kPing = 1, kPong = 2, kCallMeMaybe = 3 };

// Takes 7 bytes for IPv4 and 19 for IPv6. The port goes high byte first: 4433 (0x1151) is written
// as 0x11, 0x51. Reader::address must mirror any change here.
void put_address(std::vector<std::uint8_t>& out, const asio::ip::udp::endpoint& a) {
  auto ip = a.address();
  if (ip.is_v4()) {
    out.push_back(4);
    auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(6);
    auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port() & 0xff));
}

// Reads from a span that only ever shrinks; every read checks what is left.
struct Reader {
  std::span<const std::uint8_t> rest;

  // All or nothing: when too little is left, it fails without consuming or writing a byte.
  bool take(std::span<std::uint8_t> out) {
    if (rest.size() < out.size()) return false;
    std::copy_n(rest.begin(), out.size(), out.begin());
    rest = rest.subspan(out.size());
    return true;
  }
  std::optional<std::uint8_t> byte() {
    std::uint8_t b = 0;
    if (!take({&b, 1})) return std::nullopt;
    return b;
  }
  std::optional<asio::ip::udp::endpoint> address() {
    auto family = byte();
    if (!family) return std::nullopt;
    asio::ip::address ip;
    if (*family == 4) {
      asio::ip::address_v4::bytes_type b;
      if (!take(b)) return std::nullopt;
      ip = asio::ip::address_v4(b);
    } else if (*family == 6) {
      asio::ip::address_v6::bytes_type b;
      if (!take(b)) return std::nullopt;
      ip = asio::ip::address_v6(b);
    } else {
      return std::nullopt;
    }
    std::array<std::uint8_t, 2> port{};
    if (!take(port)) return std::nullopt;
    return asio::ip::udp::endpoint(ip, static_cast<std::uint16_t>((port[0] << 8) | port[1]));
  }
};

// The label and the recipient id have fixed lengths, so the joined bytes can be split in only one
// way. Changing the label or the order makes peers reject each other's signatures.
std::vector<std::uint8_t> signed_bytes(const KeyBytes& recipient, std::span<const std::uint8_t> unsigned_part) {
  std::vector<std::uint8_t> m(kContext.begin(), kContext.end());
  m.insert(m.end(), recipient.begin(), recipient.end());
  m.insert(m.end(), unsigned_part.begin(), unsigned_part.end());
  return m;
}

}  // namespace

std::vector<std::uint8_t> encode_path_message(const EndpointSecretKey& key, const KeyBytes& recipient,
                                              const PathBody& body) {
  std::vector<std::uint8_t> out(kPathMagic.begin(), kPathMagic.end());
  // Placeholder for the type at offset 7, overwritten by whichever branch below writes the body.
  out.push_back(0);
  const auto& id = key.public_key().as_bytes();
  out.insert(out.end(), id.begin(), id.end());
  if (const auto* ping = std::get_if<PingMsg>(&body)) {
    out[kPathMagic.size()] = kPing;
    out.insert(out.end(), ping->txid.begin(), ping->txid.end());
  } else if (const auto* pong = std::get_if<PongMsg>(&body)) {
    out[kPathMagic.size()] = kPong;
    out.insert(out.end(), pong->txid.begin(), pong->txid.end());
    put_address(out, pong->observed);
  } else {
    const auto& list = std::get<CallMeMaybeMsg>(body).candidates;
    // The clamp keeps the count within its single byte and within what the parser accepts. A full
    // list of 32 IPv6 addresses gives 40 + 1 + 32 * 19 + 64 = 713 bytes.
    const std::size_t n = std::min(list.size(), kMaxCallMeMaybe);
    out[kPathMagic.size()] = kCallMeMaybe;
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) put_address(out, list[i]);
  }
  // Signs before anything is appended, so the signature covers exactly the bytes in front of it.
  auto sig = key.sign(signed_bytes(recipient, out));
  out.insert(out.end(), sig.as_bytes().begin(), sig.as_bytes().end());
  return out;
}

std::optional<KeyBytes> path_message_sender(std::span<const std::uint8_t> datagram) {
  // This length check also keeps the fixed offsets and the size subtraction in the functions below
  // within bounds.
  if (datagram.size() < kHeader + kSignature) return std::nullopt;
  if (!std::equal(kPathMagic.begin(), kPathMagic.end(), datagram.begin())) return std::nullopt;
  KeyBytes id;
  std::copy_n(datagram.begin() + kPathMagic.size() + 1, id.size(), id.begin());
  return id;
}

std::optional<PathMessage> parse_path_message(std::span<const std::uint8_t> datagram) {
  auto claimed = path_message_sender(datagram);
  if (!claimed) return std::nullopt;
  auto unsigned_part = datagram.first(datagram.size() - kSignature);
  // The reader sees the body alone, so a truncated body cannot borrow bytes from the signature.
  Reader r{unsigned_part.subspan(kHeader)};
  PathMessage msg;
  msg.sender = *claimed;
  switch (datagram[kPathMagic.size()]) {
    case kPing: {
      PingMsg ping;
      if (!r.take(ping.txid)) return std::nullopt;
      msg.body = ping;
      break;
    }
    case kPong: {
      PongMsg pong;
      if (!r.take(pong.txid)) return std::nullopt;
      auto a = r.address();
      if (!a) return std::nullopt;
      pong.observed = *a;
      msg.body = pong;
      break;
    }
    case kCallMeMaybe: {
      auto n = r.byte();
      // A count above the limit rejects the whole message instead of being cut down as the encoder
      // does.
      if (!n || *n > kMaxCallMeMaybe) return std::nullopt;
      CallMeMaybeMsg cmm;
      for (std::uint8_t i = 0; i < *n; ++i) {
        auto a = r.address();
        if (!a) return std::nullopt;
        cmm.candidates.push_back(*a);
      }
      msg.body = std::move(cmm);
      break;
    }
    default:
      return std::nullopt;
  }
  // Leftover bytes mean a malformed message: a ping must be exactly 40 + 12 + 64 = 116 bytes long.
  if (!r.rest.empty()) return std::nullopt;
  return msg;
}

bool verify_path_message(std::span<const std::uint8_t> datagram, const PublicKey& sender, const KeyBytes& recipient) {
  auto claimed = path_message_sender(datagram);
  // The id in the header must match the key used for checking, so a valid signature cannot be
  // credited to another sender.
  if (!claimed || *claimed != sender.as_bytes()) return false;
  auto sig = Signature::from_slice(datagram.last(kSignature));
  return sig && sender.verify(signed_bytes(recipient, datagram.first(datagram.size() - kSignature)), *sig);
}

std::optional<PathMessage> open_path_message(std::span<const std::uint8_t> datagram, const PublicKey& sender,
                                             const KeyBytes& recipient) {
  // Layout is checked first, so malformed datagrams never cost a signature verification.
  auto msg = parse_path_message(datagram);
  if (!msg || !verify_path_message(datagram, sender, recipient)) return std::nullopt;
  return msg;
}

}  // namespace qf::p2p::detail
