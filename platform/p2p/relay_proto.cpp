/*
 * Encodes and decodes the relay's framed messages, its UDP probe packets and relay URLs. A frame
 * is one type byte, a four-byte big-endian payload length and the payload. encode() builds frames,
 * while FrameDecoder gathers received bytes, checks each header and hands complete payloads to
 * decode(). The authentication helpers make a challenge, sign it and verify the answer over one
 * shared byte layout. Malformed input comes back as an error or an empty optional, while encoding
 * an oversized datagram or an unfit reason throws.
 */
#include "platform/p2p/relay_proto.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <sodium.h>

namespace qf::p2p::relay {
namespace {

// Part of the signed bytes: signer and verifier must use the same text, or every authentication
// fails.
constexpr std::string_view kAuthDomain = "quillferry relay auth v1";
constexpr std::uint8_t kProbeRequestType = 1;
constexpr std::uint8_t kProbeResponseType = 2;

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// Writes into existing space, unlike its siblings that append: the caller provides four bytes.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Reads eight big-endian bytes without a bounds check; decode() checks the payload size first.
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
template <std::size_t N>
void put_bytes(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}
// Takes the first N bytes and ignores the rest. The span must hold at least N, which callers check
// beforehand.
template <std::size_t N>
std::array<std::uint8_t, N> get_array(std::span<const std::uint8_t> in) {
  std::array<std::uint8_t, N> a{};
  std::copy_n(in.begin(), N, a.begin());
  return a;
}

// A range test, so it relies on Challenge and Pong being the lowest and highest frame types. A
// type added outside them would be refused here before decode() reached its case.
bool known_type(std::uint8_t type) {
  return type >= static_cast<std::uint8_t>(FrameType::Challenge) &&
         type <= static_cast<std::uint8_t>(FrameType::Pong);
}

bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Reads a socket address that fills `in` exactly.
Result<asio::ip::udp::endpoint> parse_socket_address(std::span<const std::uint8_t> in) {
  // Guards the read of in[0] below.
  if (in.empty()) return Error("missing address family");
  // Family byte, address and port must add up to exactly 7 bytes for IPv4 or 19 for IPv6, so
  // trailing bytes are an error.
  if (in[0] == 4 && in.size() == 1 + 4 + 2) {
    asio::ip::address_v4 ip(get_array<4>(in.subspan(1)));
    // The port is big-endian: bytes 31 and 144 give 31 * 256 + 144 = 8080.
    return asio::ip::udp::endpoint(ip, static_cast<std::uint16_t>(in[5] << 8 | in[6]));
  }
  if (in[0] == 6 && in.size() == 1 + 16 + 2) {
    asio::ip::address_v6 ip(get_array<16>(in.subspan(1)));
    return asio::ip::udp::endpoint(ip, static_cast<std::uint16_t>(in[17] << 8 | in[18]));
  }
  return Error("bad socket address");
}

// The length counts the payload alone, without the header. FrameDecoder::next() adds the header
// size itself.
void put_header(std::vector<std::uint8_t>& out, FrameType type, std::size_t payload_size) {
  out.push_back(static_cast<std::uint8_t>(type));
  std::array<std::uint8_t, 4> length{};
  put_u32(length.data(), static_cast<std::uint32_t>(payload_size));
  out.insert(out.end(), length.begin(), length.end());
}

std::vector<std::uint8_t> frame(FrameType type, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderSize + payload.size());
  put_header(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Visitor with one overload per message type. `out` collects the payload and is never cleared, so
// an Encoder serves for one message; encode() makes a new one each time.
struct Encoder {
  std::vector<std::uint8_t> out;

  std::vector<std::uint8_t> operator()(const Challenge& m) {
    out.push_back(m.version);
    put_bytes(out, m.nonce);
    return frame(FrameType::Challenge, out);
  }
  std::vector<std::uint8_t> operator()(const ClientAuth& m) {
    put_bytes(out, m.id.as_bytes());
    put_bytes(out, m.signature.as_bytes());
    return frame(FrameType::ClientAuth, out);
  }
  std::vector<std::uint8_t> operator()(const AuthOk&) { return frame(FrameType::AuthOk, out); }
  std::vector<std::uint8_t> operator()(const AuthFailed& m) {
    // The same rule decode() applies on receipt, so a reason the other side would refuse is never
    // sent. Here it is the caller's error and throws.
    if (m.reason.size() > kMaxReasonSize || !printable_ascii(m.reason)) {
      throw std::invalid_argument("relay: reason must be short printable ASCII");
    }
    out.insert(out.end(), m.reason.begin(), m.reason.end());
    return frame(FrameType::AuthFailed, out);
  }
  std::vector<std::uint8_t> operator()(const ObservedAddr& m) {
    append_socket_address(out, m.addr);
    return frame(FrameType::ObservedAddr, out);
  }
  std::vector<std::uint8_t> operator()(const SendDatagram& m) {
    // Goes around `out`: the datagram is written straight into its frame, which saves a copy of
    // the payload.
    return encode_datagram(FrameType::SendDatagram, m.to, m.data);
  }
  std::vector<std::uint8_t> operator()(const RecvDatagram& m) {
    return encode_datagram(FrameType::RecvDatagram, m.from, m.data);
  }
  std::vector<std::uint8_t> operator()(const PeerGone& m) {
    put_bytes(out, m.id);
    return frame(FrameType::PeerGone, out);
  }
  std::vector<std::uint8_t> operator()(const Ping& m) {
    put_u64(out, m.nonce);
    return frame(FrameType::Ping, out);
  }
  std::vector<std::uint8_t> operator()(const Pong& m) {
    put_u64(out, m.nonce);
    return frame(FrameType::Pong, out);
  }
};

Error size_error(std::string_view what) { return Error(fmt::format("relay frame {}: wrong size", what)); }

}  // namespace

void append_socket_address(std::vector<std::uint8_t>& out, const asio::ip::udp::endpoint& addr) {
  auto ip = addr.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  if (ip.is_v4()) {
    out.push_back(4);
    put_bytes(out, ip.to_v4().to_bytes());
  } else {
    out.push_back(6);
    put_bytes(out, ip.to_v6().to_bytes());
  }
  put_u16(out, addr.port());
}

std::vector<std::uint8_t> encode(const Message& message) { return std::visit(Encoder{}, message); }

std::vector<std::uint8_t> encode_datagram(FrameType type, const RawId& id,
                                          std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderSize + id.size() + data.size());
  append_datagram(out, type, id, data);
  return out;
}

// Adds one whole frame behind whatever `out` already holds, so several frames can be gathered in
// one buffer. The size is checked before anything is written, so a refused datagram leaves `out`
// unchanged.
void append_datagram(std::vector<std::uint8_t>& out, FrameType type, const RawId& id,
                     std::span<const std::uint8_t> data) {
  if (data.size() > kMaxDatagramSize) throw std::invalid_argument("relay: datagram too large");
  std::array<std::uint8_t, kFrameHeaderSize> header{static_cast<std::uint8_t>(type)};
  // The payload is the 32-byte id and the data: 100 bytes of data give a length of 132, written 00
  // 00 00 84.
  put_u32(header.data() + 1, static_cast<std::uint32_t>(id.size() + data.size()));
  // Appended, not resized and then filled: every byte of the hot path is written once.
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), data.begin(), data.end());
}

void append_datagram(runtime::ByteBuffer& out, FrameType type, const RawId& id, std::span<const std::uint8_t> data) {
  if (data.size() > kMaxDatagramSize) throw std::invalid_argument("relay: datagram too large");
  // Its allocator leaves new bytes as they are, so growing first writes every
  // byte once too; inserting would construct the bytes one at a time.
  const std::size_t at = out.size();
  // Growing may move the storage, so the old size is kept as an offset and the pointer is taken
  // only afterwards. Every new byte must then be written below.
  out.resize(at + kFrameHeaderSize + id.size() + data.size());
  std::uint8_t* p = out.data() + at;
  p[0] = static_cast<std::uint8_t>(type);
  put_u32(p + 1, static_cast<std::uint32_t>(id.size() + data.size()));
  std::memcpy(p + kFrameHeaderSize, id.data(), id.size());
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(p + kFrameHeaderSize + id.size(), data.data(), data.size());
}

// Decodes one payload, already stripped of its header. Sizes must match exactly, so a frame with
// extra bytes is refused rather than cut short. Variable-length contents are copied, so the
// message stays valid when the caller's buffer changes.
Result<Message> decode(std::uint8_t type, std::span<const std::uint8_t> p) {
  if (!known_type(type)) return Error(fmt::format("unknown relay frame type {}", type));
  switch (static_cast<FrameType>(type)) {
    case FrameType::Challenge: {
      if (p.size() != 1 + kChallengeSize) return size_error("Challenge");
      // Only an equal version is accepted; there is no negotiation, and a Challenge of another
      // version ends in an error.
      if (p[0] != kProtocolVersion) {
        return Error(fmt::format("unsupported relay protocol version {}", p[0]));
      }
      return Message(Challenge{p[0], get_array<kChallengeSize>(p.subspan(1))});
    }
    case FrameType::ClientAuth: {
      if (p.size() != PublicKey::kSize + Signature::kSize) return size_error("ClientAuth");
      // Only the form of the key is dealt with here. Whether the signature matches is left to
      // verify_auth(), which needs the challenge as well.
      auto id = PublicKey::from_slice(p.first(PublicKey::kSize));
      if (!id.ok()) return std::move(id).error().context("relay auth: bad endpoint id");
      return Message(ClientAuth{*id, Signature(get_array<Signature::kSize>(p.subspan(PublicKey::kSize)))});
    }
    case FrameType::AuthOk:
      if (!p.empty()) return size_error("AuthOk");
      return Message(AuthOk{});
    case FrameType::AuthFailed: {
      std::string reason(p.begin(), p.end());
      if (reason.size() > kMaxReasonSize || !printable_ascii(reason)) {
        return Error("relay frame AuthFailed: reason is not short printable ASCII");
      }
      return Message(AuthFailed{std::move(reason)});
    }
    case FrameType::ObservedAddr: {
      auto addr = parse_socket_address(p);
      if (!addr.ok()) return std::move(addr).error().context("relay frame ObservedAddr");
      return Message(ObservedAddr{*addr});
    }
    case FrameType::SendDatagram:
    case FrameType::RecvDatagram: {
      // The lower bound comes first: with fewer than 32 bytes the unsigned subtraction would wrap
      // around. Exactly 32 bytes is a valid, empty datagram.
      if (p.size() < 32 || p.size() - 32 > kMaxDatagramSize) return size_error("datagram");
      RawId id = get_array<32>(p);
      std::vector<std::uint8_t> data(p.begin() + 32, p.end());
      if (type == static_cast<std::uint8_t>(FrameType::SendDatagram)) {
        return Message(SendDatagram{id, std::move(data)});
      }
      return Message(RecvDatagram{id, std::move(data)});
    }
    case FrameType::PeerGone:
      if (p.size() != 32) return size_error("PeerGone");
      return Message(PeerGone{get_array<32>(p)});
    case FrameType::Ping:
      if (p.size() != 8) return size_error("Ping");
      return Message(Ping{get_u64(p.data())});
    case FrameType::Pong:
      if (p.size() != 8) return size_error("Pong");
      return Message(Pong{get_u64(p.data())});
  }
  // Reached only if a type passes known_type() but has no case above.
  return Error("unknown relay frame type");
}

// Adds received bytes, which may hold part of a frame or several; next() then takes the frames
// out. After a failure input is ignored, since the start of the next frame can no longer be known.
void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (failed_) return;
  // Drop consumed bytes before growing, so the buffer stays near one frame.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
    // Waiting until half the buffer is consumed keeps the moves cheap: with 60 of 100 bytes
    // consumed, 40 are moved to drop 60.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Judges a header before its payload has arrived, so a frame that declares too much is refused
// without being buffered. `h` must point at a full header. A failure is kept in failed_ and ends
// the stream for good.
Result<std::size_t> FrameDecoder::check_header(const std::uint8_t* h) {
  // Each byte is widened before its shift; as a plain int, a high first byte shifted by 24 would
  // reach the sign bit.
  const std::size_t length = std::size_t{h[1]} << 24 | std::size_t{h[2]} << 16 | std::size_t{h[3]} << 8 | h[4];
  if (!known_type(h[0])) {
    failed_ = Error(fmt::format("unknown relay frame type {}", h[0]));
    return *failed_;
  }
  if (length > max_payload_) {
    failed_ = Error(fmt::format("relay frame of {} bytes exceeds the limit of {}", length, max_payload_));
    return *failed_;
  }
  return length;
}

// Drops consumed bytes whatever their share, where feed() waits for half. Memory is given back
// only when no unread bytes remain; a partial frame is moved to the front and kept.
void FrameDecoder::compact() {
  // A connection that once carried a large frame keeps no large buffer while idle.
  constexpr std::size_t kKeep = 16 * 1024;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    if (buffer_.capacity() > kKeep) buffer_.shrink_to_fit();
  } else if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
  }
  start_ = 0;
}

// Yields one message per call, an empty optional when more bytes are needed, or the lasting error.
// One feed() can complete several frames, so a caller repeats this until it comes back empty.
Result<std::optional<Message>> FrameDecoder::next() {
  if (failed_) return *failed_;
  const std::size_t available = buffer_.size() - start_;
  if (available < kFrameHeaderSize) return std::optional<Message>{};
  const std::uint8_t* h = buffer_.data() + start_;
  auto checked = check_header(h);
  if (!checked.ok()) return checked.error();
  const std::size_t length = *checked;
  // Nothing is consumed for a partial frame, so its header is simply checked again on the next
  // call.
  if (available < kFrameHeaderSize + length) return std::optional<Message>{};
  auto message = decode(h[0], std::span<const std::uint8_t>(h + kFrameHeaderSize, length));
  if (!message.ok()) {
    failed_ = message.error();
    return *failed_;
  }
  // Only the read position moves here; feed() or compact() removes the bytes later.
  start_ += kFrameHeaderSize + length;
  return std::optional<Message>(std::move(*message));
}

Challenge make_challenge() {
  // sodium_init() returns a negative value only on failure, and 1 when it was already initialized.
  // The static runs it once, even with several threads calling.
  static const bool ready = sodium_init() >= 0;
  // Without a working random source the nonce could be predictable, so the process stops instead.
  if (!ready) std::abort();
  Challenge c;
  randombytes_buf(c.nonce.data(), c.nonce.size());
  return c;
}

// The exact bytes that are signed: domain text, a zero byte, nonce, endpoint id. The domain keeps
// a signature made for this purpose from passing for another use of the same key, and the nonce
// ties it to one challenge. Both sides build it here, so any change to the layout breaks
// authentication with peers that still use the old one.
std::vector<std::uint8_t> auth_message(const std::array<std::uint8_t, kChallengeSize>& challenge,
                                       const EndpointId& id) {
  std::vector<std::uint8_t> m(kAuthDomain.begin(), kAuthDomain.end());
  m.push_back(0);
  put_bytes(m, challenge);
  put_bytes(m, id.as_bytes());
  return m;
}

ClientAuth answer_challenge(const Challenge& challenge, const EndpointSecretKey& key) {
  return ClientAuth{key.public_key(), key.sign(auth_message(challenge.nonce, key.public_key()))};
}

// Checks against the id the client itself sent. True means that the sender holds that id's secret
// key, not that the id is allowed to use the relay.
bool verify_auth(const Challenge& challenge, const ClientAuth& auth) {
  return auth.id.verify(auth_message(challenge.nonce, auth.id), auth.signature);
}

std::vector<std::uint8_t> encode_probe_request(const ProbeTxId& txid) {
  std::vector<std::uint8_t> out(kProbeMagic.begin(), kProbeMagic.end());
  out.push_back(kProbeRequestType);
  put_bytes(out, txid);
  // Zero padding brings the request to its fixed size; parse_probe_request() takes no other size
  // and does not look at the padding.
  out.resize(kProbeRequestSize, 0);
  return out;
}

std::optional<ProbeTxId> parse_probe_request(std::span<const std::uint8_t> d) {
  // The size test must stay first: it keeps the magic comparison and d[4] inside the packet.
  if (d.size() != kProbeRequestSize || !std::equal(kProbeMagic.begin(), kProbeMagic.end(), d.begin()) ||
      d[4] != kProbeRequestType) {
    return std::nullopt;
  }
  return get_array<kProbeTxIdSize>(d.subspan(5));
}

// Not padded, unlike the request: the length depends on whether the observed address is written as
// IPv4 or IPv6.
std::vector<std::uint8_t> encode_probe_response(const ProbeTxId& txid,
                                                const asio::ip::udp::endpoint& observed) {
  std::vector<std::uint8_t> out(kProbeMagic.begin(), kProbeMagic.end());
  out.push_back(kProbeResponseType);
  put_bytes(out, txid);
  append_socket_address(out, observed);
  return out;
}

std::optional<ProbeResponse> parse_probe_response(std::span<const std::uint8_t> d) {
  constexpr std::size_t head = 4 + 1 + kProbeTxIdSize;
  // At least one byte must follow the head; parse_socket_address() then demands that the address
  // fill the rest exactly.
  if (d.size() <= head || !std::equal(kProbeMagic.begin(), kProbeMagic.end(), d.begin()) ||
      d[4] != kProbeResponseType) {
    return std::nullopt;
  }
  auto addr = parse_socket_address(d.subspan(head));
  if (!addr.ok()) return std::nullopt;
  return ProbeResponse{get_array<kProbeTxIdSize>(d.subspan(5)), *addr};
}

Result<RelayUrl> parse_relay_url(std::string_view url) {
  const auto bad = [&url](std::string_view why) {
    return Error(fmt::format("invalid relay URL \"{}\": {}", url, why));
  };
  RelayUrl out;
  std::string_view rest;
  if (url.starts_with("https://")) {
    out.tls = true;
    out.port = 443;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    out.port = 80;
    rest = url.substr(7);
  } else {
    return bad("the scheme must be http or https");
  }
  // One trailing slash is tolerated; a second one is caught by the next check.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@ ") != std::string_view::npos) return bad("only host and port are allowed");
  std::string_view host = rest;
  std::string_view port;
  // An IPv6 address has colons of its own, so it needs brackets and its port is looked for only
  // behind the ']'. Unbracketed, "fe80::1" would split at its first colon and fail on the port
  // ":1".
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed '['");
    // For "[::1]" the ']' is at index 4, so three characters from index 1 give "::1".
    host = rest.substr(1, close - 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("unexpected text after the address");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
    // With an error code a bad address is reported through `ec` and does not throw.
    std::error_code ec;
    (void)asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return bad("not an IPv6 address");
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return bad("empty port");
  }
  if (host.empty()) return bad("missing host");
  if (!rest.starts_with('[')) {
    const bool name_ok = std::all_of(host.begin(), host.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
             c == '.';
    });
    if (!name_ok) return bad("bad host name");
  }
  if (!port.empty()) {
    unsigned value = 0;
    // from_chars stops at the first character that is not a digit, so "80x" parses as 80 and only
    // the end-pointer test refuses it. Numbers too large for `value` are reported in `ec`; 70000
    // fits but fails the range test.
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("bad port");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  return out;
}

}  // namespace qf::p2p::relay
