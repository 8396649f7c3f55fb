#pragma once
// The relay server: clients connect over TCP (TLS when the server has a
// certificate), prove their endpoint id by signing a challenge, and exchange
// datagrams addressed by endpoint id. A UDP service beside it answers
// address-discovery probes with the source address it sees.
//
// Rules:
// - one client per endpoint id: a newer authenticated connection replaces the
//   older, which is closed;
// - a datagram for an id that is not connected is answered with PeerGone;
// - every client has a bounded send queue; datagrams that do not fit are
//   dropped, as UDP would;
// - connections that have not authenticated are limited in number per
//   source address, per network block (a /24 for IPv4, a /64 for IPv6) and
//   per IPv6 site (a /48); further ones are closed at once. They are limited
//   in rate per source address, per block and per site (connections beyond
//   it are closed at once), in time (auth_timeout, TLS handshake included),
//   and overall (a bound that follows the descriptor limit). At the overall
//   bound a newcomer may take the place of one authenticating for at least
//   eviction_floor, from the block holding the most, when that block holds
//   more than the newcomer's own; else the newcomer is closed at once. A
//   slow handshake is thus never cut short by a flood (see admission.hpp);
// - authenticated clients are limited in number (max_clients, below the
//   descriptor limit by default), per block and per site; one more is
//   answered AuthFailed;
// - queued frames are bounded in bytes per client and over all clients;
//   datagrams beyond either bound are dropped; a client whose queue stays
//   full for blocked_timeout (it does not read) is closed;
// - each limit, when it bites, is logged at most once a minute;
// - a malformed or oversize frame closes only the connection that sent it;
// - a client silent for idle_timeout is closed (clients ping to stay).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/p2p/relay_proto.hpp"
#include "platform/runtime/result.hpp"
#include "relay/admission.hpp"
#include "relay/common.hpp"
#include "relay/discovery.hpp"

namespace qf::relay {

struct ServerOptions {
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::any(), 80};
  // Where the probe service listens; none when empty.
  std::optional<asio::ip::udp::endpoint> probe;
  // Both or neither: with them the server speaks TLS (for https relay URLs).
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::size_t max_frame_payload = p2p::relay::kMaxFramePayload;
  std::size_t client_queue = 1024;  // frames
  // Bytes of frames queued for one client, and for all clients together.
  std::size_t client_queue_bytes = 2 * 1024 * 1024;
  std::size_t queue_budget_bytes = 256 * 1024 * 1024;
  // How long a client's queue may stay full before the client is closed.
  std::chrono::milliseconds blocked_timeout{std::chrono::seconds(30)};
  // Connections authenticating at once; 0 derives it from the descriptor
  // limit (see derive_bounds).
  std::size_t max_unauthenticated = 0;
  std::size_t max_unauthenticated_per_address = 16;
  std::size_t max_unauthenticated_per_block = 32;
  // A connection authenticating for less than this is never closed to make
  // room: enough for a handshake over a slow link.
  std::chrono::milliseconds eviction_floor{std::chrono::seconds(2)};
  // Connections (each one an authentication attempt) a second from one
  // address, in bursts of up to auth_burst; and from one network block (a
  // site may make kSiteShare times as many).
  double auth_rate = 10;
  double auth_burst = 50;
  double block_auth_rate = 20;
  double block_auth_burst = 100;
  // Authenticated clients at once, and from one block (a site may hold
  // kSiteShare times as many); 0 derives them (see derive_bounds).
  std::size_t max_clients = 0;
  std::size_t max_clients_per_block = 0;
  std::chrono::milliseconds auth_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // The clock the limits are kept by, in seconds; the steady clock unless a
  // test sets its own.
  std::function<double()> clock;
  // The discovery service; off when absent. It speaks TLS when the relay does.
  std::optional<DiscoveryOptions> discovery;
};

// Fills in the bounds left 0 from the process's descriptor limit
// (`descriptors`, see descriptor_limit): connections authenticating, a
// quarter of it up to kMaxUnauthenticated; authenticated clients, what it
// leaves after those, the listeners and the logs; clients from one block, a
// 64th of those (at least 16).
void derive_bounds(ServerOptions& options, std::size_t descriptors);
inline constexpr std::size_t kMaxUnauthenticated = 8192;
// RLIMIT_NOFILE, soft; 2^20 when unlimited.
std::size_t descriptor_limit();

class Server {
 public:
  // Binds the listeners (so their ports are known when this returns) and
  // starts serving on `executor`'s threads.
  static Result<std::unique_ptr<Server>> start(const asio::any_io_executor& executor, ServerOptions options);
  // Stops, like stop().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  asio::ip::tcp::endpoint tcp_endpoint() const;
  std::optional<asio::ip::udp::endpoint> probe_endpoint() const;
  std::optional<asio::ip::tcp::endpoint> discovery_endpoint() const;

  // Closes the listeners and every connection, and waits (up to 5 seconds)
  // until their tasks have unwound. Not to be called from the executor's
  // threads.
  void stop();

  std::size_t authenticated_count() const;
  std::size_t unauthenticated_count() const;
  // Bytes of frames waiting in the clients' queues.
  std::size_t queued_bytes() const;
  // The bounds in force (the derived ones when left 0).
  std::size_t max_clients() const;
  std::size_t max_unauthenticated() const;
  // Datagrams queued for their destination so far, and their bytes.
  struct Routed {
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
  };
  Routed routed() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qf::relay
