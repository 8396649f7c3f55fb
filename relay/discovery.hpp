#pragma once
// The discovery service beside the relay: endpoints PUT their signed address
// record to /discovery/<id label> over HTTPS (plain HTTP when the relay has no
// certificate, for local use), and the service writes it as a TXT record into
// an authoritative DNS server through dynamic updates signed with TSIG. Peers
// then read it with any resolver, so lookups scale with DNS, not with us.
//
// A record is accepted only when its signature verifies for the id in the
// path, it has not expired, and its timestamp is newer than the one this
// service last stored for that id. Body size, the number of ids held and the
// request rate of each client address are bounded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/p2p/discovery_record.hpp"
#include "platform/p2p/dns_wire.hpp"
#include "platform/p2p/relay_stream.hpp"
#include "platform/runtime/result.hpp"
#include "relay/token_bucket.hpp"

namespace qf::relay {

struct DiscoveryOptions {
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::any(), 8443};
  // The authoritative server the records go to (dynamic updates over TCP),
  // the zone they live in, and the key the server accepts updates with.
  asio::ip::tcp::endpoint dns_server;
  std::string zone;
  p2p::dns::TsigKey tsig;
  std::uint32_t ttl = 30;
  std::size_t max_records = 100'000;
  // Requests of one client address: `rate` a second, bursts of `burst`.
  double rate = 2.0;
  double burst = 20.0;
  std::size_t max_connections = 256;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds dns_timeout{std::chrono::seconds(5)};
};

// The decisions of the service, without sockets or clocks.
class DiscoveryTable {
 public:
  // Request buckets are bounded like the records.
  DiscoveryTable(std::size_t max_records, double rate, double burst)
      : max_records_(max_records), buckets_(rate, burst, 4 * max_records + 1024) {}

  // Whether a client address may make another request at `now_s` (seconds on
  // a steady clock).
  bool allow_request(const asio::ip::address& from, double now_s);

  struct Verdict {
    int status = 200;  // HTTP status
    std::string reason;
    std::optional<p2p::discovery::Record> record;
  };
  // Checks a record for `label`'s id; status 204 when it may be stored.
  Verdict check(std::string_view label, std::span<const std::uint8_t> body, std::uint64_t now_us);
  // Records that `record` is now the one in DNS.
  void stored(const p2p::discovery::Record& record);

 private:
  struct Held {
    std::uint64_t timestamp_us;
    std::uint64_t expires_us;
  };
  std::size_t max_records_;
  std::unordered_map<p2p::EndpointId, Held> held_;
  TokenBuckets buckets_;
};

class DiscoveryService {
 public:
  // Binds the listener; TLS when `tls` is given.
  static Result<std::unique_ptr<DiscoveryService>> start(const asio::any_io_executor& executor,
                                                         DiscoveryOptions options,
                                                         std::shared_ptr<p2p::relay::TlsServerCredentials> tls);
  ~DiscoveryService();
  asio::ip::tcp::endpoint endpoint() const;
  // Closes the listener and every connection; waits (up to 5 s) for them.
  void stop();

  struct State;

 private:
  explicit DiscoveryService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Sends one dynamic update and waits for the server's answer.
runtime::Task<Result<void>> send_dns_update(asio::ip::tcp::endpoint server, std::vector<std::uint8_t> message,
                                            std::uint16_t id);

}  // namespace qf::relay
