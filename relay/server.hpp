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
//   source address and per network block (a /24 for IPv4, a /64 for IPv6;
//   further ones are closed at once), in rate per source address and per
//   block (connections beyond it are closed at once), in time (auth_timeout,
//   TLS handshake included), and overall: when the overall bound is reached,
//   the connection that has been authenticating longest is closed to make
//   room for the new one, so that held connections cannot lock others out;
// - authenticated clients are limited in number (max_clients, below the
//   descriptor limit by default); one more is answered AuthFailed;
// - queued frames are bounded in bytes per client and over all clients;
//   datagrams beyond either bound are dropped; a client whose queue stays
//   full for blocked_timeout (it does not read) is closed;
// - each limit, when it bites, is logged at most once a minute;
// - a malformed or oversize frame closes only the connection that sent it;
// - a client silent for idle_timeout is closed (clients ping to stay).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/p2p/relay_proto.hpp"
#include "platform/runtime/result.hpp"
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
  std::size_t max_unauthenticated = 256;
  std::size_t max_unauthenticated_per_address = 16;
  std::size_t max_unauthenticated_per_block = 32;
  // Connections (each one an authentication attempt) a second from one
  // address, in bursts of up to auth_burst; and from one network block.
  double auth_rate = 10;
  double auth_burst = 50;
  double block_auth_rate = 20;
  double block_auth_burst = 100;
  // Authenticated clients at once; 0 derives it from the descriptor limit.
  std::size_t max_clients = 0;
  std::chrono::milliseconds auth_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // The discovery service; off when absent. It speaks TLS when the relay does.
  std::optional<DiscoveryOptions> discovery;
};

// The bound on authenticated clients that fits in the process's descriptor
// limit (RLIMIT_NOFILE, soft) with room left for the connections still
// authenticating, the listeners and the logs.
std::size_t client_bound_from_descriptor_limit(std::size_t max_unauthenticated);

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
  // The bound in force (the derived one when max_clients was 0).
  std::size_t max_clients() const;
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
