#pragma once
// The path layer's decisions (internal), as plain code over datagrams and time.
//
// QUIC sees one stable virtual address per peer. Under it this table keeps,
// per peer, the real addresses the peer may be reached at (candidates) and the
// direct path, if one is confirmed. A direct path is confirmed only by a pong
// that answers one of our pings to that very address: a QUIC packet arriving
// from somewhere never moves it, so a replayed packet cannot steer a peer's
// traffic. Without a fresh direct path, datagrams go through the relay; a
// peer reached without any relay gets every candidate (at most kMaxFanOut)
// until a pong confirms one.
//
// Hole punching: when a peer becomes known (and when our own candidates
// change or the direct path is lost) we send it our candidates through the
// relay (CallMeMaybe) and ping each of its candidates; a peer receiving
// CallMeMaybe pings every listed address, which opens its NAT toward us, and
// whoever receives a ping answers to its exact source and learns that source
// as a candidate. The first ping heard from an address is pinged back at once,
// even if we pinged it a moment ago: that earlier ping may have reached the
// peer's NAT before the peer's own ping opened it, and then only the peer
// would find the direct path. A round pings before it sends CallMeMaybe, so
// our NAT is open by the time the peer answers it. Unconfirmed peers are
// probed again with back-off; a confirmed path is kept alive by pings and
// given up when neither a pong nor a packet of the peer's connection came
// over it for kPathTimeout.
//
// The table does no I/O: the owner feeds it datagrams and the time, sends
// what poll() answers and calls poll() again at next_wakeup().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/p2p/keys.hpp"
#include "platform/p2p/path_msg.hpp"

namespace qf::p2p::detail {

// What a datagram is, before any decryption. Path-layer messages (ping, pong,
// punching) begin with a zero byte and the magic kPathMagic; answers of a
// relay's address-discovery service begin with its probe magic (first byte
// 0x2a: both high bits clear, which our QUIC packets never have). QUIC
// cannot be told apart by its fixed bit, because peers may grease it.
enum class DatagramKind { Quic, PathMessage, AddressProbe, Junk };
DatagramKind classify_datagram(std::span<const std::uint8_t> datagram);

// A path message to send: over UDP to `to`, or through the relay to `peer`.
struct PathSend {
  KeyBytes peer{};
  std::optional<asio::ip::udp::endpoint> to;
  std::vector<std::uint8_t> datagram;
};

// Where a peer's datagrams go now.
struct PathDestinations {
  std::vector<asio::ip::udp::endpoint> direct;
  bool relay = false;
};

class PathTable {
 public:
  using Ns = std::uint64_t;
  static constexpr Ns kMs = 1'000'000;

  // How many candidate addresses a peer's packets go to while none is confirmed and there is no relay.
  static constexpr std::size_t kMaxFanOut = 8;
  // Candidates kept per peer; the oldest go first.
  static constexpr std::size_t kMaxCandidates = 32;
  // Pings awaiting their pong (and pings answered), per peer; a pong after kPingExpiry confirms nothing.
  static constexpr std::size_t kMaxOutstanding = 64;
  static constexpr Ns kPingExpiry = 5000 * kMs;
  // A confirmed path is pinged this often and lost after kPathTimeout without a pong or packet.
  static constexpr Ns kKeepAlive = 2000 * kMs;
  static constexpr Ns kPathTimeout = 7000 * kMs;
  // Punching rounds of an unconfirmed peer: the first at once, then after 1 s, 2 s, ... at most 30 s.
  static constexpr Ns kFirstRetry = 1000 * kMs;
  static constexpr Ns kMaxRetry = 30000 * kMs;
  // One candidate is pinged at most this often by punching rounds.
  static constexpr Ns kMinPingGap = 500 * kMs;
  // Pings and pongs per peer: bursts of this many, refilled at this rate per second.
  static constexpr double kPingBurst = 64, kPingRate = 20;
  static constexpr double kPongBurst = 32, kPongRate = 16;
  // Another direct address replaces the confirmed one only with a round trip
  // under three quarters of the current one and at least this much shorter.
  static constexpr Ns kSwitchMargin = 1 * kMs;

  // Messages are signed with `key`, the endpoint's own.
  explicit PathTable(const EndpointSecretKey& key);

  // The peer's virtual index for dialling `id` at `direct` addresses (and
  // through the relay when `relay`); adds what it is given to what is known of it.
  std::uint32_t for_dial(const KeyBytes& id, std::span<const asio::ip::udp::endpoint> direct, bool relay);
  // A virtual index for an unknown dialler whose first packet came from `from`.
  std::uint32_t for_incoming(const asio::ip::udp::endpoint& from);
  // The handshake told us who is behind `index`; punching can start.
  void learn_id(std::uint32_t index, const KeyBytes& id);
  // Our own candidate addresses, told to peers through the relay. A change
  // starts a new punching round with every peer.
  void set_local_candidates(std::vector<asio::ip::udp::endpoint> mine);

  // A packet of the peer's connection arrived over UDP from `from`: it keeps
  // that direct path alive when it is the confirmed one, and does nothing else.
  void on_receive(std::uint32_t index, const asio::ip::udp::endpoint& from, Ns now);
  // A path message that came over UDP from `from` / through the relay from `from`.
  void on_udp_message(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from, Ns now);
  void on_relay_message(std::span<const std::uint8_t> datagram, const KeyBytes& from, Ns now);
  // Runs what is due at `now` and answers every path message to send.
  std::vector<PathSend> poll(Ns now);
  // When poll() has something to do next; UINT64_MAX when nothing is scheduled.
  Ns next_wakeup() const;

  // Where a datagram for `index` goes at `now`.
  PathDestinations destinations(std::uint32_t index, Ns now) const;
  // The peer's id, once known.
  std::optional<KeyBytes> id(std::uint32_t index) const;
  // The confirmed direct address of `index`, fresh or not.
  std::optional<asio::ip::udp::endpoint> confirmed(std::uint32_t index) const;
  // One connection no longer uses the peer; it goes when none does. Every
  // for_dial / for_incoming answer is matched by one forget.
  void forget(std::uint32_t index);
  bool known(std::uint32_t index) const { return slots_.count(index) != 0; }

 private:
  struct Bucket {
    double tokens;
    Ns at = 0;
    bool take(Ns now, double rate, double burst);
  };
  struct Candidate {
    asio::ip::udp::endpoint addr;
    std::optional<Ns> pinged;
    // A signed ping of the peer came from here: its NAT is open toward us now.
    bool heard = false;
  };
  struct Outstanding {
    TxId txid;
    asio::ip::udp::endpoint to;
    Ns sent;
  };
  struct Direct {
    asio::ip::udp::endpoint addr;
    Ns rtt;
    Ns heard;   // the last pong or packet over it
    Ns pinged;  // the last keep-alive
  };
  struct Peer {
    std::optional<KeyBytes> id;
    std::optional<PublicKey> key;
    bool relay = false;
    std::vector<Candidate> candidates;
    std::optional<Direct> direct;
    std::vector<Outstanding> outstanding;
    std::vector<std::pair<TxId, asio::ip::udp::endpoint>> answered;  // the latest pings we answered
    bool round_due = true;  // a punching round at the next poll, even on a confirmed path
    Ns next_round = 0;      // while unconfirmed
    Ns retry = kFirstRetry;
    Bucket pings{kPingBurst};
    Bucket pongs{kPongBurst};
    int slots = 0;
  };
  struct Slot {
    Peer* peer;
    int users = 0;
  };

  Peer* by_id(const KeyBytes& id);
  std::uint32_t add_slot(Peer& p);
  void set_id(Peer& p, const KeyBytes& id);
  bool add_candidate(Peer& p, asio::ip::udp::endpoint addr);
  void send_ping(Peer& p, const asio::ip::udp::endpoint& to, Ns now);
  void round(Peer& p, Ns now);
  void confirm(Peer& p, const asio::ip::udp::endpoint& addr, Ns rtt, Ns now);
  void drop_peer_slot(Peer& p);

  EndpointSecretKey key_;
  KeyBytes self_;
  std::vector<asio::ip::udp::endpoint> local_;
  std::uint32_t next_index_ = 1;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unordered_map<std::uint32_t, Slot> slots_;
  std::vector<PathSend> outbox_;
};

}  // namespace qf::p2p::detail
