#pragma once
// One connection to a relay server: connect, prove the endpoint's identity,
// learn the address the relay sees, then send datagrams to peers by endpoint
// id and receive theirs. Datagrams are unreliable on purpose: a full queue on
// either side drops them, as UDP would.
//
// A client is one connection. When it ends (network failure, relay gone, a
// newer connection with the same key replacing it, close()), recv() answers
// nullopt; reconnecting with back-off is the owner's decision.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "platform/p2p/keys.hpp"
#include "platform/runtime/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace qf::p2p {

struct RelayClientOptions {
  // "http://host:port" (plain TCP) or "https://host[:port]" (TLS 1.3).
  std::string url;
  // For https: the trusted CA certificates (PEM); the system's trust store
  // when empty.
  std::optional<std::filesystem::path> ca_file;
  // Connecting, the TLS handshake and authentication together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // A ping goes out this often; a relay that has sent nothing since the
  // ping three intervals back (none of the last three answered) is
  // considered gone.
  std::chrono::milliseconds keepalive{std::chrono::seconds(15)};
  std::size_t send_queue = 1024;  // datagrams waiting to be written
  std::size_t send_queue_bytes = 4 * 1024 * 1024;
  std::size_t recv_queue = 1024;  // events waiting for recv()
  // Where the connection reads and writes once it is established (the sink
  // is called there too); the executor connect() runs on when unset.
  // Connecting and authenticating always run on the caller's.
  std::optional<asio::any_io_executor> io_executor;
};

// Datagrams read from the relay together: their bytes one after the other.
struct RelayDatagramBatch {
  struct Item {
    EndpointId from;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  std::vector<Item> items;
  std::vector<std::uint8_t> bytes;
  std::span<const std::uint8_t> data(const Item& item) const { return {bytes.data() + item.offset, item.size}; }
  bool empty() const { return items.empty(); }
  void clear() {
    items.clear();
    bytes.clear();
  }
};

// Takes the datagrams that arrive, in place of recv(): called on the
// connection's strand once per read, with every datagram that read
// completed. The sink may take the batch's contents (swap them with empty
// buffers of its own); the client clears what is left afterwards. One
// hand-over per read, not per datagram, keeps a consumer on another thread
// cheap to wake.
using RelayDatagramSink = std::function<void(RelayDatagramBatch& batch)>;

// A datagram a peer sent us through the relay.
struct RelayDatagram {
  EndpointId from;
  std::vector<std::uint8_t> data;
};
// The relay could not deliver to this peer: it is not connected there.
struct RelayPeerGone {
  EndpointId peer;
};
using RelayEvent = std::variant<RelayDatagram, RelayPeerGone>;

class RelayClient {
 public:
  // Connects to `options.url` and authenticates as `key`'s endpoint. Fails
  // with a message naming the relay URL when the URL is invalid, the relay
  // cannot be reached, the TLS check fails, the relay refuses the key, or all
  // of it takes longer than connect_timeout.
  static runtime::Task<Result<std::shared_ptr<RelayClient>>> connect(RelayClientOptions options,
                                                                     EndpointSecretKey key);
  // The same, with datagrams going to `sink`; recv() then gives only the
  // other events.
  static runtime::Task<Result<std::shared_ptr<RelayClient>>> connect(RelayClientOptions options,
                                                                     EndpointSecretKey key, RelayDatagramSink sink);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  const std::string& url() const;
  // The address this client's connection comes from, as the relay sees it.
  std::optional<asio::ip::udp::endpoint> observed_address() const;

  // Queues a datagram for `to`. False when it was dropped: queue full,
  // connection ended, or larger than a relay datagram may be. Thread-safe.
  bool send(const EndpointId& to, std::span<const std::uint8_t> data);
  // Queues datagrams for `to` at once: `sizes` cuts `data` into them. Answers
  // how many of the first ones were queued (the rest were dropped).
  std::size_t send_many(const EndpointId& to, std::span<const std::uint8_t> data, std::span<const std::size_t> sizes);
  // The next event; nullopt once the connection has ended and every event
  // before that was taken.
  runtime::Task<std::optional<RelayEvent>> recv();
  // Ends the connection. Thread-safe; repeated calls do nothing. recv()
  // answers nullopt once the connection's task has unwound: await that
  // before tearing down the executor it runs on.
  void close();
  bool is_closed() const;
  // Why the connection ended, once it has.
  std::optional<Error> close_reason() const;
  // Whether the connection's task has unwound (after close() or failure):
  // nothing of it runs any more.
  bool finished() const;

  struct State;

 private:
  explicit RelayClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qf::p2p
