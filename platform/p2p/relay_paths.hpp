#pragma once
// The endpoint's relay connections (internal): the home relay, kept connected
// with back-off, and connections opened on demand to the relays peers are
// homed at. Everything here runs on the endpoint's thread and the callbacks
// are called there, never after close(); only the connections' reads and
// writes run on the relay I/O threads (relay_io_executor), which hand
// datagrams over to the endpoint's thread a read's worth at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "platform/p2p/keys.hpp"
#include "platform/p2p/relay_map.hpp"

namespace qf::p2p::detail {

// Delays between attempts: `first`, doubling up to `max`; reset() starts over.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max) : first_(first), max_(max), next_(first) {}
  std::chrono::milliseconds next() {
    auto d = next_;
    next_ = std::min(max_, next_ * 2);
    return d;
  }
  void reset() { next_ = first_; }

 private:
  std::chrono::milliseconds first_, max_, next_;
};

// The threads relay connections read and write on, shared by every endpoint
// of the process and started on first use: the endpoint's own thread keeps
// to QUIC while they move the bytes. Joined at exit.
asio::any_io_executor relay_io_executor();

// True when both URLs name the same relay (scheme, host and port), however written.
bool same_relay(std::string_view a, std::string_view b);

struct RelayTimings {
  std::chrono::milliseconds backoff_first{500};
  std::chrono::milliseconds backoff_max{std::chrono::seconds(30)};
  // A home connection that lasted this long counts as healthy: back-off starts over.
  std::chrono::milliseconds healthy{std::chrono::seconds(10)};
  // An on-demand connection unused this long is closed.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // After a failed on-demand connection, sends to that relay wait this long before trying again.
  std::chrono::milliseconds retry{std::chrono::seconds(2)};
};

class RelayLinks {
 public:
  struct Callbacks {
    // A datagram from `from` arrived through the relay at `url`.
    std::function<void(const std::string& url, const EndpointId& from, std::span<const std::uint8_t> data)>
        on_datagram;
    // The home relay came (its node) or went (nullopt).
    std::function<void(const std::optional<RelayNode>& home)> on_home;
  };

  RelayLinks(asio::any_io_executor executor, EndpointSecretKey key, RelayMap map, Callbacks callbacks,
             RelayTimings timings = {});
  ~RelayLinks();
  RelayLinks(const RelayLinks&) = delete;
  RelayLinks& operator=(const RelayLinks&) = delete;

  // Starts keeping a home relay (nothing when the map is empty).
  void start();
  // Queues `data` for `to` through the relay at `url`: the home connection
  // when that is the relay, else a connection opened on demand (datagrams
  // sent while it connects wait in a short queue). False when dropped.
  bool send(const std::string& url, const EndpointId& to, std::span<const std::uint8_t> data);
  // The same for several datagrams at once, `sizes` cutting `data` into them
  // (one hand-over to the connection for all); false when any was dropped.
  bool send_many(const std::string& url, const EndpointId& to, std::span<const std::uint8_t> data,
                 std::span<const std::size_t> sizes);
  const std::optional<RelayNode>& home() const;
  // Ends every connection and task; no callback is called afterwards.
  void close();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qf::p2p::detail
