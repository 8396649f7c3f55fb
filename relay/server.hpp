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
// - connections that have not authenticated are limited in number (further
//   ones are closed at once) and in time (auth_timeout, TLS handshake
//   included);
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
#include "relay/discovery.hpp"

namespace qf::relay {

inline constexpr const char* kLogTarget = "quillferry_relay";

struct ServerOptions {
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::any(), 80};
  // Where the probe service listens; none when empty.
  std::optional<asio::ip::udp::endpoint> probe;
  // Both or neither: with them the server speaks TLS (for https relay URLs).
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::size_t max_frame_payload = p2p::relay::kMaxFramePayload;
  std::size_t client_queue = 1024;  // frames
  std::size_t max_unauthenticated = 256;
  std::chrono::milliseconds auth_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // The discovery service; off when absent. It speaks TLS when the relay does.
  std::optional<DiscoveryOptions> discovery;
};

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

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qf::relay
