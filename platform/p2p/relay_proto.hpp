#pragma once
// The relay protocol as plain code over bytes: frames on the client's TCP (or
// TLS) stream, the handshake by which a client proves its endpoint id, and the
// UDP address-discovery probe. No sockets here; the server and the client own
// those and feed bytes through.
//
// Stream frames: [type: u8][payload length: u32 big-endian][payload]. A reader
// checks the type and the length against its limit before it allocates.
//
//   server -> client  Challenge     version u8, 32 random bytes
//   client -> server  ClientAuth    endpoint id (32), Ed25519 signature (64) of
//                                   auth_message(challenge, id)
//   server -> client  AuthOk        empty
//   server -> client  AuthFailed    reason, printable ASCII, at most 200 bytes
//   server -> client  ObservedAddr  the client's source address as the server sees it
//   client -> server  SendDatagram  destination id (32), datagram
//   server -> client  RecvDatagram  source id (32), datagram
//   server -> client  PeerGone      id (32): the destination is not connected
//   either way        Ping / Pong   8-byte nonce; a Ping is answered by a Pong
//
// Socket address: family u8 (4 or 6), the address (4 or 16 bytes), port u16
// big-endian.
//
// Ids inside datagram frames are raw bytes: the server only routes by them and
// never needs the curve check that EndpointId construction performs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/p2p/keys.hpp"
#include "platform/runtime/buffer.hpp"
#include "platform/runtime/result.hpp"

namespace qf::p2p::relay {

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kMaxDatagramSize = 65535;
inline constexpr std::size_t kMaxReasonSize = 200;
// The largest payload any frame of this protocol needs.
inline constexpr std::size_t kMaxFramePayload = 32 + kMaxDatagramSize;
// The largest datagram our endpoints send through a relay: a QUIC packet on a
// path that runs through one. A relay must take frames of this size.
inline constexpr std::size_t kRelayedPacketSize = 32768;
inline constexpr std::size_t kMinFramePayload = 32 + kRelayedPacketSize;
static_assert(kMinFramePayload == 32800, "the relay's usage text names this size");
static_assert(kRelayedPacketSize <= kMaxDatagramSize);
// The UDP port of the address-discovery service.
inline constexpr std::uint16_t kDefaultProbePort = 7842;

using RawId = std::array<std::uint8_t, PublicKey::kSize>;
struct RawIdHash {
  std::size_t operator()(const RawId& id) const noexcept {
    // Ids are public keys, uniformly distributed: their first bytes hash well.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | id[i];
    return h;
  }
};

enum class FrameType : std::uint8_t {
  Challenge = 1,
  ClientAuth = 2,
  AuthOk = 3,
  AuthFailed = 4,
  ObservedAddr = 5,
  SendDatagram = 6,
  RecvDatagram = 7,
  PeerGone = 8,
  Ping = 9,
  Pong = 10,
};

struct Challenge {
  std::uint8_t version = kProtocolVersion;
  std::array<std::uint8_t, kChallengeSize> nonce{};
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct ClientAuth {
  EndpointId id;
  Signature signature;
  friend bool operator==(const ClientAuth&, const ClientAuth&) = default;
};
struct AuthOk {
  friend bool operator==(const AuthOk&, const AuthOk&) = default;
};
struct AuthFailed {
  std::string reason;
  friend bool operator==(const AuthFailed&, const AuthFailed&) = default;
};
struct ObservedAddr {
  asio::ip::udp::endpoint addr;
  friend bool operator==(const ObservedAddr&, const ObservedAddr&) = default;
};
struct SendDatagram {
  RawId to{};
  std::vector<std::uint8_t> data;
  friend bool operator==(const SendDatagram&, const SendDatagram&) = default;
};
struct RecvDatagram {
  RawId from{};
  std::vector<std::uint8_t> data;
  friend bool operator==(const RecvDatagram&, const RecvDatagram&) = default;
};
struct PeerGone {
  RawId id{};
  friend bool operator==(const PeerGone&, const PeerGone&) = default;
};
struct Ping {
  std::uint64_t nonce = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  std::uint64_t nonce = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};

using Message = std::variant<Challenge, ClientAuth, AuthOk, AuthFailed, ObservedAddr, SendDatagram,
                             RecvDatagram, PeerGone, Ping, Pong>;

// The whole frame (header and payload) of a message. Datagrams larger than
// kMaxDatagramSize and reasons that do not decode are programming errors
// (std::invalid_argument).
std::vector<std::uint8_t> encode(const Message& message);

// The frame of a datagram, built without an intermediate message.
std::vector<std::uint8_t> encode_datagram(FrameType type, const RawId& id,
                                          std::span<const std::uint8_t> data);

// Appends the frame of a datagram to `out` (see encode_datagram).
void append_datagram(std::vector<std::uint8_t>& out, FrameType type, const RawId& id,
                     std::span<const std::uint8_t> data);
void append_datagram(runtime::ByteBuffer& out, FrameType type, const RawId& id, std::span<const std::uint8_t> data);

// Decodes one frame's payload. Fails on an unknown type, a wrong size, an id
// that is not a valid key (ClientAuth), a reason with bytes outside printable
// ASCII, or an unknown address family.
Result<Message> decode(std::uint8_t type, std::span<const std::uint8_t> payload);

// Collects stream bytes and cuts them into messages. The header is checked
// (known type, length within `max_payload`) as soon as its 5 bytes are there,
// so a hostile length never causes an allocation.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_payload = kMaxFramePayload) : max_payload_(max_payload) {}

  void feed(std::span<const std::uint8_t> bytes);
  // The next whole message, nullopt while more bytes are needed, or an error
  // once the stream is malformed (the stream cannot be resynchronised then;
  // every later call gives the same error).
  Result<std::optional<Message>> next();
  // Bytes received but not yet cut into messages.
  std::size_t buffered() const { return buffer_.size() - start_; }

  // The hot path: hands every whole frame of the buffered bytes followed by
  // `bytes` to `on_frame(type, payload)` undecoded (the header checked as
  // next() checks it), and keeps only an unfinished last frame. Frames that
  // lie wholly in `bytes` are not copied. Stops at the first error, a
  // malformed header's or one `on_frame` answers.
  template <class OnFrame>
  Result<void> consume(std::span<const std::uint8_t> bytes, OnFrame&& on_frame);

 private:
  // The payload length of a whole header at `h`, once its type and length
  // pass; marks the stream failed otherwise.
  Result<std::size_t> check_header(const std::uint8_t* h);
  // Drops consumed bytes; lets go of a buffer grown for a large frame.
  void compact();

  std::size_t max_payload_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::optional<Error> failed_;
};

template <class OnFrame>
Result<void> FrameDecoder::consume(std::span<const std::uint8_t> bytes, OnFrame&& on_frame) {
  if (failed_) return *failed_;
  // First the frames begun in earlier reads, completed from `bytes`.
  const auto top_up = [&](std::size_t need) {
    const std::size_t take = std::min(need - buffered(), bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    return buffered() >= need;
  };
  while (buffered() > 0) {
    if (buffered() < kFrameHeaderSize && !top_up(kFrameHeaderSize)) return {};
    auto length = check_header(buffer_.data() + start_);
    if (!length.ok()) return length.error();
    const std::size_t need = kFrameHeaderSize + *length;
    if (buffered() < need && !top_up(need)) return {};
    const std::uint8_t* h = buffer_.data() + start_;
    QF_TRY(on_frame(h[0], std::span<const std::uint8_t>(h + kFrameHeaderSize, *length)));
    start_ += need;
  }
  compact();
  // Then the frames that lie wholly in `bytes`, read in place.
  while (bytes.size() >= kFrameHeaderSize) {
    auto length = check_header(bytes.data());
    if (!length.ok()) return length.error();
    if (bytes.size() < kFrameHeaderSize + *length) break;
    QF_TRY(on_frame(bytes[0], bytes.subspan(kFrameHeaderSize, *length)));
    bytes = bytes.subspan(kFrameHeaderSize + *length);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

// A fresh challenge with nonce bytes from the system's secure random generator.
Challenge make_challenge();

// The bytes a client signs to answer `challenge` as `id`. The fixed prefix
// keeps this signature from being usable anywhere else a key signs.
std::vector<std::uint8_t> auth_message(const std::array<std::uint8_t, kChallengeSize>& challenge,
                                       const EndpointId& id);

// The client's answer to a challenge.
ClientAuth answer_challenge(const Challenge& challenge, const EndpointSecretKey& key);

// True when `auth` proves possession of its id's key for `challenge`.
bool verify_auth(const Challenge& challenge, const ClientAuth& auth);

// Socket address coding shared by ObservedAddr and the probe answer. A v4
// address mapped into v6 is written as v4.
void append_socket_address(std::vector<std::uint8_t>& out, const asio::ip::udp::endpoint& addr);

// UDP address discovery. The request is padded to kProbeRequestSize bytes
// and the server answers only requests of exactly that size; the answer is
// never larger, so the service cannot amplify a spoofed source's traffic.
// Both start with kProbeMagic, whose first byte has the two high bits clear:
// no QUIC packet starts that way, so a socket shared with QUIC can tell them
// apart by that byte.
inline constexpr std::array<std::uint8_t, 4> kProbeMagic = {0x2a, 'Q', 'F', 'P'};
inline constexpr std::size_t kProbeTxIdSize = 12;
inline constexpr std::size_t kProbeRequestSize = 4 + 1 + kProbeTxIdSize + 1 + 16 + 2;
using ProbeTxId = std::array<std::uint8_t, kProbeTxIdSize>;

std::vector<std::uint8_t> encode_probe_request(const ProbeTxId& txid);
// The transaction id of a well-formed request, else nullopt.
std::optional<ProbeTxId> parse_probe_request(std::span<const std::uint8_t> datagram);
std::vector<std::uint8_t> encode_probe_response(const ProbeTxId& txid,
                                                const asio::ip::udp::endpoint& observed);

struct ProbeResponse {
  ProbeTxId txid{};
  asio::ip::udp::endpoint observed;
};
// Nullopt for anything that is not a well-formed answer.
std::optional<ProbeResponse> parse_probe_response(std::span<const std::uint8_t> datagram);

// A relay URL: "http://host[:port][/]" (plain TCP) or "https://host[:port][/]"
// (TLS). The host is a name, an IPv4 address or a bracketed IPv6 address; the
// port defaults to 80 or 443.
struct RelayUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  friend bool operator==(const RelayUrl&, const RelayUrl&) = default;
};
Result<RelayUrl> parse_relay_url(std::string_view url);

}  // namespace qf::p2p::relay
