// quillferry-relay: the relay server that endpoints use when they cannot
// reach each other directly, and the address-discovery service beside it.

#include <charconv>
#include <fstream>
#include <sstream>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <sys/resource.h>

#include <asio/signal_set.hpp>

#include "platform/log/log.hpp"
#include "platform/p2p/addr.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/server.hpp"

namespace {

// Turns the command line into the relay's options, starts the server on a runtime and holds the
// process until SIGINT or SIGTERM. Arguments are parsed first. Values that depend on several of
// them, such as the default port, are settled once all are read. Then come logging, the descriptor
// limit and the client bounds that follow from it, and last the runtime, the signal handler and
// the server. Each step needs the ones before it, so the order matters. The help text quotes
// defaults and ranges as plain words, so a change to an option's default or formula has to be
// repeated here by hand.
constexpr const char* kUsage = R"(Usage: quillferry-relay [options]

Serves relay clients over TCP (TLS when given a certificate) and answers
address-discovery probes over UDP.

Options:
  --listen ADDR:PORT         TCP address to listen on
                             (default 0.0.0.0:443 with TLS, 0.0.0.0:80 without;
                             IPv6 as [ADDR]:PORT)
  --probe-port PORT          UDP port of the address-discovery service, on the
                             listen address (default 7842)
  --no-probe                 do not run the address-discovery service
  --tls-cert FILE            PEM certificate chain; clients then use https://
  --tls-key FILE             PEM private key of the certificate
  --max-frame BYTES          largest frame payload accepted (default 65567;
                             at least 32800, the frames endpoints send)
  --client-queue FRAMES      frames queued per client before datagrams are
                             dropped (default 1024)
  --client-queue-bytes BYTES bytes queued per client before datagrams are
                             dropped (default 2097152)
  --queue-budget BYTES       bytes queued for all clients together before
                             datagrams are dropped (default 268435456)
  --blocked-timeout SECONDS  time a client's queue may stay full (it does not
                             read) before it is closed (default 30)
  --max-clients N            authenticated clients at once (default: the
                             descriptor limit, raised to its hard limit at
                             start, less room for everything else)
  --max-clients-per-block N  of those, from one /24 (IPv4) or /64 (IPv6),
                             and four times that from one /48 (default: a
                             64th of --max-clients, at least 16)
  --max-unauthenticated N    connections allowed to be authenticating at once
                             (default: a quarter of the descriptor limit, at
                             most 8192); beyond it a newcomer takes the place
                             of one authenticating for 2 seconds or more from
                             the network block holding the most, or is closed
  --max-unauthenticated-per-address N
                             of those, from one address (default 16)
  --max-unauthenticated-per-block N
                             of those, from one /24 (IPv4) or /64 (IPv6), and
                             four times that from one /48 (default 32)
  --auth-rate N              connections a second from one address (default
                             10, bursts of 50; twice that from one block, and
                             eight times from one /48)
  --auth-timeout SECONDS     time a connection has to authenticate (default 5)
  --idle-timeout SECONDS     time a silent client is kept (default 60)

Discovery service (off unless --discovery-listen is given): endpoints publish
their signed address records to it over HTTPS (plain HTTP without a
certificate), and it writes them as TXT records into an authoritative DNS
server through dynamic updates signed with TSIG.
  --discovery-listen ADDR:PORT  TCP address of the discovery service
  --discovery-dns ADDR:PORT     the DNS server taking the updates
                                (default 127.0.0.1:53)
  --discovery-zone ZONE         the zone the records go into; peers look them
                                up with QUILLFERRY_DISCOVERY_ORIGIN=ZONE
  --discovery-tsig-file FILE    the update key, "hmac-sha256:NAME:BASE64SECRET"
  --discovery-ttl SECONDS       TTL of the TXT records (default 30)
  --discovery-max-records N     endpoints held at once (default 100000)
  --discovery-rate N            requests a second from one address (default 2,
                                bursts of 20)
  -h, --help                 show this text

The log filter comes from QUILLFERRY_LOG (default "info").
)";

// Accepts only a whole decimal number within [min, max], and writes `out` only on success, so a
// default already there survives a bad value. Callers name T explicitly, because literal bounds
// such as 0 and 65535 would otherwise deduce as int and clash with the type of `out`.
template <class T>
bool parse_number(std::string_view text, T& out, T min, T max) {
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The pointer check refuses trailing characters: "80x" parses as 80 but stops before the end.
  // Empty text fails through `ec`, as does a minus sign for the unsigned types used here, so "-1"
  // cannot wrap to a huge value.
  if (ec != std::errc() || ptr != text.data() + text.size() || value < min || value > max) return false;
  out = value;
  return true;
}

// Splits ADDR:PORT and leaves `out` alone on failure. The address has to be a numeric literal,
// since make_address does no name lookup.
bool parse_listen(std::string_view text, asio::ip::tcp::endpoint& out) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" the "]:" is found at 4, so the host is the 3 characters from 1, "::1", and
    // the port starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  std::uint16_t p = 0;
  // Port 0 is allowed and lets the system pick a free port; the log line after the start shows the
  // one chosen.
  if (ec || !parse_number<std::uint16_t>(port, p, 0, 65535)) return false;
  out = asio::ip::tcp::endpoint(address, p);
  return true;
}

// Answers 2 for a bad command line, so that scripts can tell it from 1, a failure while starting
// up.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "quillferry-relay: %s\n(see --help)\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qf::relay::ServerOptions options;
  std::optional<asio::ip::tcp::endpoint> listen;
  std::uint16_t probe_port = qf::p2p::relay::kDefaultProbePort;
  bool probe = true;
  std::optional<qf::relay::DiscoveryOptions> discovery;
  // Creates the discovery options at the first discovery option seen, so a filled `discovery`
  // means that at least one was given. The DNS default is set here because DiscoveryOptions leaves
  // `dns_server` without a usable address.
  auto disc = [&]() -> qf::relay::DiscoveryOptions& {
    if (!discovery) {
      discovery.emplace();
      discovery->dns_server = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 53);
    }
    return *discovery;
  };
  // Tracked apart from the options, since DiscoveryOptions::listen has a default and its value
  // cannot show whether the option was given.
  bool discovery_listen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Options without a value have to be handled above the next check, which demands one.
    if (arg == "--no-probe") {
      probe = false;
      continue;
    }
    if (i + 1 >= argc) return usage_error(fmt::format("{} needs a value, or is unknown", arg));
    // Takes the next argument whatever it looks like: in "--listen --no-probe" the second word is
    // read as the address and refused.
    const std::string_view value = argv[++i];
    std::uint32_t seconds = 0;
    bool ok = true;
    if (arg == "--listen") {
      asio::ip::tcp::endpoint ep;
      ok = parse_listen(value, ep);
      listen = ep;
    } else if (arg == "--probe-port") {
      ok = parse_number<std::uint16_t>(value, probe_port, 0, 65535);
    } else if (arg == "--tls-cert") {
      options.tls_cert = std::string(value);
    } else if (arg == "--tls-key") {
      options.tls_key = std::string(value);
    } else if (arg == "--max-frame") {
      ok = parse_number<std::size_t>(value, options.max_frame_payload, qf::p2p::relay::kMinFramePayload,
                                     16 * 1024 * 1024);
    } else if (arg == "--client-queue") {
      ok = parse_number<std::size_t>(value, options.client_queue, 1, 1'000'000);
    } else if (arg == "--client-queue-bytes") {
      // Only a first check. Server::start also wants room for one largest frame plus 5 bytes, so
      // with --max-frame 65567 anything below 65572 is refused there.
      ok = parse_number<std::size_t>(value, options.client_queue_bytes, 1024, std::size_t{1} << 32);
    } else if (arg == "--queue-budget") {
      // The shift is done in std::size_t because 1 << 40 would overflow an int.
      ok = parse_number<std::size_t>(value, options.queue_budget_bytes, 1024, std::size_t{1} << 40);
    } else if (arg == "--blocked-timeout") {
      ok = parse_number<std::uint32_t>(value, seconds, 1, 3600);
      options.blocked_timeout = std::chrono::seconds(seconds);
    } else if (arg == "--max-clients") {
      // The minimum is 1 because derive_bounds reads 0 as "not given" and computes a bound itself;
      // the same holds for the per-block and the overall unauthenticated bounds below.
      ok = parse_number<std::size_t>(value, options.max_clients, 1, 100'000'000);
    } else if (arg == "--max-clients-per-block") {
      ok = parse_number<std::size_t>(value, options.max_clients_per_block, 1, 100'000'000);
    } else if (arg == "--max-unauthenticated") {
      ok = parse_number<std::size_t>(value, options.max_unauthenticated, 1, 1'000'000);
    } else if (arg == "--max-unauthenticated-per-address") {
      ok = parse_number<std::size_t>(value, options.max_unauthenticated_per_address, 1, 1'000'000);
    } else if (arg == "--max-unauthenticated-per-block") {
      ok = parse_number<std::size_t>(value, options.max_unauthenticated_per_block, 1, 1'000'000);
    } else if (arg == "--auth-rate") {
      std::uint32_t rate = 0;
      ok = parse_number<std::uint32_t>(value, rate, 1, 1'000'000);
      options.auth_rate = rate;
      // One number sets all four limits, keeping their proportions: a rate of 10 gives bursts of
      // 50 for an address, and 20 a second with bursts of 100 for a block. The site limits are in
      // turn multiples of the block's.
      options.auth_burst = 5.0 * rate;
      options.block_auth_rate = 2.0 * rate;
      options.block_auth_burst = 10.0 * rate;
    } else if (arg == "--auth-timeout") {
      ok = parse_number<std::uint32_t>(value, seconds, 1, 3600);
      options.auth_timeout = std::chrono::seconds(seconds);
    } else if (arg == "--idle-timeout") {
      ok = parse_number<std::uint32_t>(value, seconds, 1, 86400);
      options.idle_timeout = std::chrono::seconds(seconds);
    } else if (arg == "--discovery-listen") {
      ok = parse_listen(value, disc().listen);
      discovery_listen = true;
    } else if (arg == "--discovery-dns") {
      ok = parse_listen(value, disc().dns_server);
    } else if (arg == "--discovery-zone") {
      disc().zone = std::string(value);
    } else if (arg == "--discovery-tsig-file") {
      std::ifstream in{std::string(value)};
      std::stringstream content;
      content << in.rdbuf();
      auto key = qf::p2p::dns::parse_tsig_key(content.str());
      // Both the stream and the parsed key are checked before disc() is touched, so a failed read
      // never leaves a half-set key in the options.
      if (!in || !key.ok())
        return usage_error(fmt::format("cannot use the TSIG key in \"{}\": {}", value,
                                       key.ok() ? "cannot read it" : key.error().message()));
      disc().tsig = std::move(*key);
    } else if (arg == "--discovery-ttl") {
      ok = parse_number<std::uint32_t>(value, disc().ttl, 1, 86400);
    } else if (arg == "--discovery-max-records") {
      ok = parse_number<std::size_t>(value, disc().max_records, 1, 100'000'000);
    } else if (arg == "--discovery-rate") {
      std::uint32_t rate = 0;
      ok = parse_number<std::uint32_t>(value, rate, 1, 100000);
      // Changes the steady rate only; the burst keeps its default of 20.
      disc().rate = rate;
    } else {
      return usage_error(fmt::format("unknown option {}", arg));
    }
    if (!ok) return usage_error(fmt::format("bad value \"{}\" for {}", value, arg));
  }
  const bool tls = options.tls_cert.has_value();
  // Chosen after the loop, so that --tls-cert counts whether it comes before or after --listen.
  options.listen = listen.value_or(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), tls ? 443 : 80));
  // Shares the relay's listen address, so it has to follow the line that settles it.
  if (probe) options.probe = asio::ip::udp::endpoint(options.listen.address(), probe_port);
  // Catches, for example, a lone --discovery-ttl, which would otherwise start a service on the
  // default address without being asked to.
  if (discovery && !discovery_listen) return usage_error("the discovery options need --discovery-listen");
  if (discovery && discovery->zone.empty()) return usage_error("--discovery-listen needs --discovery-zone");
  if (discovery && discovery->tsig.secret.empty()) return usage_error("--discovery-listen needs --discovery-tsig-file");
  options.discovery = discovery;

  // Comes before the limits are raised, so that their warning and summary reach the log. Its own
  // failure can only go to stderr.
  if (auto installed = qf::log::install(qf::log::options_from_environment()); !installed.ok()) {
    std::fprintf(stderr, "quillferry-relay: %s\n", installed.error().message().c_str());
    return 1;
  }

  // Every client holds a descriptor: take all the system allows, and let
  // the client bound follow from it.
  if (rlimit nofile{}; getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    // Kept for the warning, as the next line overwrites the current limit in the struct.
    const auto was = nofile.rlim_cur;
    nofile.rlim_cur = nofile.rlim_max;
    // Not fatal: descriptor_limit() below reads the limit really in force, so the bounds shrink to
    // fit it.
    if (setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
      QF_WARN(qf::relay::kLogTarget, "cannot raise the descriptor limit", qf::log::kv("limit", was));
    }
  }
  // Has to follow the raise. With 16384 descriptors and nothing set by hand, 4096 connections may
  // be authenticating, 16384 - 4096 - 256 = 12032 may be clients, and 12032 / 64 = 188 of those
  // may share a block.
  qf::relay::derive_bounds(options, qf::relay::descriptor_limit());
  QF_INFO(qf::relay::kLogTarget, "limits", qf::log::kv("max_clients", options.max_clients),
          qf::log::kv("max_clients_per_block", options.max_clients_per_block),
          qf::log::kv("max_unauthenticated", options.max_unauthenticated),
          qf::log::kv("max_unauthenticated_per_address", options.max_unauthenticated_per_address),
          qf::log::kv("max_unauthenticated_per_block", options.max_unauthenticated_per_block),
          qf::log::kv("auth_rate", options.auth_rate),
          qf::log::kv("client_queue_bytes", options.client_queue_bytes),
          qf::log::kv("queue_budget", options.queue_budget_bytes));

  // Declared before the signal set and the server, so it is destroyed after them; both use its
  // executor.
  qf::runtime::Runtime rt(0, 1);
  // Installed before anything is announced, so a signal sent as soon as the
  // relay reports itself ready already finds the handler.
  asio::signal_set signals(rt.executor(), SIGINT, SIGTERM);
  // Moves the options away, so nothing below may read them; `tls` was copied out earlier for the
  // log line.
  auto server = qf::relay::Server::start(rt.executor(), std::move(options));
  if (!server.ok()) {
    QF_ERROR(qf::relay::kLogTarget, "cannot start the relay", qf::log::kv("error", server.error().detailed()));
    return 1;
  }
  // Asks the server for the bound addresses instead of repeating the requested ones, which differ
  // when port 0 was asked for.
  const auto tcp = (*server)->tcp_endpoint();
  const auto probe_at = (*server)->probe_endpoint();
  QF_INFO(qf::relay::kLogTarget, "relay listening",
          qf::log::kv("tcp", qf::p2p::socket_address_text(asio::ip::udp::endpoint(tcp.address(), tcp.port()))),
          qf::log::kv("tls", tls),
          qf::log::kv("probe", probe_at ? qf::p2p::socket_address_text(*probe_at) : std::string("off")),
          qf::log::kv("discovery", [&] {
            auto d = (*server)->discovery_endpoint();
            return d ? qf::p2p::socket_address_text(asio::ip::udp::endpoint(d->address(), d->port()))
                     : std::string("off");
          }()));

  // Blocks the main thread until the first signal. The lambda captures nothing and takes the set
  // as a parameter, because a coroutine reaches captures through the lambda object, which may be
  // gone when it resumes; `signals` outlives the call.
  const int signal_number = rt.block_on([](asio::signal_set& set) -> qf::runtime::Task<int> {
    auto op = set.async_wait(asio::use_awaitable);
    co_return co_await std::move(op);
  }(signals));
  QF_INFO(qf::relay::kLogTarget, "shutting down", qf::log::kv("signal", signal_number));
  (*server)->stop();
  // A stop by signal counts as success. By now stop() has closed the client queues and waited up
  // to 5 seconds for the tasks to unwind, before the runtime goes away.
  return 0;
}
