#pragma once
// Address discovery: an endpoint publishes a signed record of its home relay
// and direct addresses to a discovery service, which puts it into DNS; a peer
// that knows only the endpoint's id asks DNS for that record, checks its
// signature and dials the addresses in it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/p2p/addr.hpp"
#include "platform/p2p/discovery_record.hpp"
#include "platform/p2p/keys.hpp"
#include "platform/runtime/result.hpp"

namespace qf::p2p {

// One DNS-based lookup: the origin the records live under and the DNS servers
// to ask ("ip" or "ip:port", IPv6 as "[ip]:port", separated by commas); the
// system's resolvers when `servers` is empty.
struct DnsLookup {
  std::string origin;
  std::string servers;
  friend bool operator==(const DnsLookup&, const DnsLookup&) = default;
};

struct DiscoveryConfig {
  // Where the endpoint publishes its record: "https://host[:port]", or
  // "http://" to a loopback address. Empty: it does not publish.
  std::string publish_url;
  // Trusted certificates (PEM) for an https publish URL; the system's trust
  // store when absent.
  std::optional<std::filesystem::path> publish_ca_file;
  // How peers dialled by their id alone are looked up; all of them are asked
  // at once and the newest valid record wins.
  std::vector<DnsLookup> lookups;
};

// The platform's default discovery, from the environment:
//   QUILLFERRY_DISCOVERY           the publish URL (none when unset or empty)
//   QUILLFERRY_DISCOVERY_CA        trusted certificates for it
//   QUILLFERRY_DISCOVERY_ORIGIN    the DNS origin of lookups (none when unset or empty)
//   QUILLFERRY_DISCOVERY_RESOLVER  the DNS servers to ask (the system's when unset)
DiscoveryConfig default_discovery();

// Adds the platform's DNS lookup to `config` unless it already has that
// lookup (the same servers asked twice give the same answer) or none is
// configured.
void add_dns_lookup(DiscoveryConfig& config);

// Fails unless `url` is a publish URL an endpoint may use.
Result<void> check_publish_url(std::string_view url);

namespace discovery {

// How long a published record may be used, and how often it is renewed.
inline constexpr std::uint32_t kRecordLifetimeSeconds = 1800;
inline constexpr auto kRepublishEvery = std::chrono::seconds(kRecordLifetimeSeconds / 2);
// The most a lookup may take, across all its DNS servers and retries: well
// within the time a dial is given.
inline constexpr auto kLookupDeadline = std::chrono::seconds(5);
// How many TXT records of one name are looked at.
inline constexpr std::size_t kMaxAnswerRecords = 8;
// The path of a record at the discovery service.
inline constexpr std::string_view kPublishPath = "/discovery/";

// Asks every lookup for `id`'s record on `executor` (a single-threaded one:
// the endpoint's). `done` runs there, once, with the address of the newest
// record that verifies and has not expired, or why none was found. Records
// that do not verify are logged and skipped. The answer is a cancel function
// (called on the executor, it ends the lookup without calling `done`).
std::function<void()> resolve(const asio::any_io_executor& executor, std::vector<DnsLookup> lookups, EndpointId id,
             std::function<void(Result<EndpointAddr>)> done, std::chrono::milliseconds deadline = kLookupDeadline);

// Sends a record to the discovery service and answers the service's verdict.
asio::awaitable<Result<void>> publish_record(std::string url, std::optional<std::filesystem::path> ca_file,
                                             EndpointId id, std::vector<std::string> strings);

// Keeps an endpoint's record at the service current: publishes soon after
// each change of address, renews before the lifetime runs out, and retries
// with back-off after a failure. Lives on the endpoint's executor.
class Publisher {
 public:
  Publisher(const asio::any_io_executor& executor, EndpointSecretKey key, std::string url,
            std::optional<std::filesystem::path> ca_file);
  ~Publisher();
  // Called on the executor with the endpoint's current address.
  void update(const EndpointAddr& addr);
  // Stops publishing; nothing is sent after this returns.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace discovery
}  // namespace qf::p2p
