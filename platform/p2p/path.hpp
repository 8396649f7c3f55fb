#pragma once
// The path layer's bookkeeping (internal), as plain code over addresses and time.
//
// QUIC sees one stable virtual address per peer. Under it this table keeps, per
// peer, the real addresses the peer may be reached at and the one that last
// proved itself by delivering a packet of the peer's connection. Sending picks
// from here; receiving maps a real address back to the peer. A later relay and
// hole punching add candidates and ping/pong confirmation without QUIC noticing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>

namespace qf::p2p::detail {

using KeyBytes = std::array<std::uint8_t, 32>;

// What a datagram is, before any decryption. Path-layer messages (ping, pong,
// punching) begin with a zero byte and the magic kPathMagic; answers of a
// relay's address-discovery service begin with its probe magic (first byte
// 0x2a: both high bits clear, which our QUIC packets never have). QUIC
// cannot be told apart by its fixed bit, because peers may grease it.
enum class DatagramKind { Quic, PathMessage, AddressProbe, Junk };
inline constexpr std::array<std::uint8_t, 7> kPathMagic = {0x00, 'Q', 'F', 'P', 'A', 'T', 'H'};
DatagramKind classify_datagram(std::span<const std::uint8_t> datagram);

class PathTable {
 public:
  // How many candidate addresses a peer's packets go to while none is confirmed.
  static constexpr std::size_t kMaxFanOut = 8;

  // The peer's virtual index for dialling `id` at `direct` addresses; adds the
  // addresses to what is known of it.
  std::uint32_t for_dial(const KeyBytes& id, std::span<const asio::ip::udp::endpoint> direct);
  // A virtual index for an unknown dialler whose first packet came from `from`.
  std::uint32_t for_incoming(const asio::ip::udp::endpoint& from);
  // The handshake told us who is behind `index`.
  void learn_id(std::uint32_t index, const KeyBytes& id);
  // A packet of the peer's connection arrived from `from` at `now_ns`: that address works.
  void on_receive(std::uint32_t index, const asio::ip::udp::endpoint& from, std::uint64_t now_ns);
  // Where a datagram for `index` goes now: the confirmed address, or while
  // there is none, every candidate (at most kMaxFanOut).
  std::vector<asio::ip::udp::endpoint> destinations(std::uint32_t index) const;
  // One connection no longer uses the peer; it goes when none does. Every
  // for_dial / for_incoming answer is matched by one forget.
  void forget(std::uint32_t index);
  bool known(std::uint32_t index) const { return peers_.count(index) != 0; }

 private:
  struct Peer {
    std::optional<KeyBytes> id;
    std::vector<asio::ip::udp::endpoint> candidates;
    std::optional<asio::ip::udp::endpoint> confirmed;
    std::uint64_t last_rx_ns = 0;
    int users = 0;
  };
  std::uint32_t next_index_ = 1;
  std::unordered_map<std::uint32_t, Peer> peers_;
};

}  // namespace qf::p2p::detail
