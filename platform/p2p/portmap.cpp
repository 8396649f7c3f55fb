/*
 * Keeps one UDP port mapping alive on the local gateway from a worker thread. run() calls
 * attempt() in a loop to create or renew the mapping through NAT-PMP or UPnP, publishes the
 * external endpoint, tells the listener, and sleeps until the next renewal or retry. PortMapper
 * and its thread share a State whose mutex guards the stop flag and the published endpoint, while
 * the Mapping stays local to the thread. stop() sets the flag and wakes the sleep; run() then
 * removes the mapping and clears the endpoint.
 */
#include "platform/p2p/portmap.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>

#include "platform/log/log.hpp"
#include "platform/p2p/addr.hpp"

namespace qf::p2p {
namespace {

constexpr const char* kTarget = "quillferry_p2p::portmap";
using Clock = std::chrono::steady_clock;
// Gateways answer on the local link within milliseconds; these bound each step
// when nothing answers at all.
constexpr auto kNatPmpStep = std::chrono::milliseconds(900);
constexpr int kSsdpWaitMs = 1000;
// Renewing more often than this would only flood a gateway granting tiny lifetimes.
constexpr auto kMinRenew = std::chrono::seconds(1);
constexpr const char* kMappingName = "QuillFerry";
// UPnP errors: the external port is taken; the gateway only grants leases of 0 (permanent).
constexpr int kUpnpConflict = 718;
constexpr int kUpnpOnlyPermanent = 725;

enum class Protocol { NatPmp, Upnp };

const char* protocol_name(Protocol p) { return p == Protocol::NatPmp ? "NAT-PMP" : "UPnP"; }

struct Mapping {
  Protocol protocol = Protocol::NatPmp;
  asio::ip::udp::endpoint external;
  // Drives the renewal: run() asks again after half of this time.
  std::chrono::seconds lifetime{0};
  // UPnP only: where the mapping lives, to renew and remove it.
  std::string control_url;
  std::string service_type;
  std::string internal_client;
};

// Read afresh for each NAT-PMP attempt and removal, so a changed default route is followed. An
// unreadable table counts as having no gateway.
std::optional<asio::ip::address_v4> thread_gateway() {
  // The table of this thread's network namespace (/proc/net follows the process's first thread).
  std::ifstream in("/proc/thread-self/net/route");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return default_gateway_from_routes(text.str());
}

// ---- NAT-PMP ----

class NatPmpSession {
 public:
  explicit NatPmpSession(const asio::ip::address_v4& gateway) {
    auto bytes = gateway.to_bytes();
    in_addr_t gw;
    std::memcpy(&gw, bytes.data(), 4);
    // The 1 makes the library use this gateway instead of looking one up itself.
    ok_ = initnatpmp(&np_, 1, gw) == 0;
  }
  ~NatPmpSession() {
    if (ok_) closenatpmp(&np_);
  }
  // A copy would close the same socket a second time.
  NatPmpSession(const NatPmpSession&) = delete;
  NatPmpSession& operator=(const NatPmpSession&) = delete;
  bool ok() const { return ok_; }

  // The answer to the request just sent, or nullopt when none came in time or
  // it was an error. An answer shorter than `expected` bytes is refused here:
  // the library would read the missing fields from stale buffer contents.
  std::optional<natpmpresp_t> await_answer(std::size_t expected) {
    // One deadline covers the whole exchange, including the requests the library resends
    // meanwhile.
    auto deadline = Clock::now() + kNatPmpStep;
    for (;;) {
      std::array<unsigned char, 16> peek{};
      // MSG_PEEK leaves the datagram queued for the library, and MSG_TRUNC makes n its real length
      // even beyond the 16 bytes of the buffer. With nothing queued n is -1, and the library call
      // below decides what happens next.
      auto n = ::recv(np_.s, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0 && errno == ECONNREFUSED) return std::nullopt;  // nothing listens on the gateway's port
      // The short datagram is taken off the socket, so that it cannot pass for the answer to a
      // later request.
      if (n >= 0 && static_cast<std::size_t>(n) < expected) {
        (void)::recv(np_.s, peek.data(), peek.size(), MSG_DONTWAIT);
        QF_DEBUG(kTarget, "NAT-PMP answer too short", qf::log::kv("bytes", n));
        return std::nullopt;
      }
      natpmpresp_t resp{};
      // This call also resends the request once the library's retry time has passed.
      // NATPMP_TRYAGAIN means there is no answer yet but the library has not given up.
      int r = readnatpmpresponseorretry(&np_, &resp);
      if (r == 0) return resp;
      if (r != NATPMP_TRYAGAIN) {
        QF_DEBUG(kTarget, "NAT-PMP request failed", qf::log::kv("code", r));
        return std::nullopt;
      }
      auto now = Clock::now();
      if (now >= deadline) return std::nullopt;
      timeval tv{};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // Wakes at the earlier of the deadline and the next resend: with 900 ms left and a resend
      // due in 250 ms, the poll lasts 250 ms.
      if (getnatpmprequesttimeout(&np_, &tv) == 0)
        left = std::min(left, std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000));
      // The wait is raised to at least 1 ms: zero would spin, and a negative timeout would make
      // poll() block without limit.
      pollfd p{np_.s, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
    }
  }

  std::optional<asio::ip::address_v4> public_address() {
    if (sendpublicaddressrequest(&np_) < 0) return std::nullopt;
    // The address fills bytes 8 to 11 of this answer, so anything below 12 bytes lacks part of it.
    auto resp = await_answer(12);
    if (!resp || resp->type != NATPMP_RESPTYPE_PUBLICADDRESS) return std::nullopt;
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &resp->pnu.publicaddress.addr, 4);
    return asio::ip::address_v4(b);
  }

  // Creates, renews or deletes, depending on the lifetime. The suggested port is only a wish, so
  // callers must take the port and lifetime from the answer.
  std::optional<natpmpresp_t> map(std::uint16_t local, std::uint16_t suggested, std::uint32_t lifetime) {
    if (sendnewportmappingrequest(&np_, NATPMP_PROTOCOL_UDP, local, suggested, lifetime) < 0) return std::nullopt;
    // The ports and the lifetime follow an 8-byte header, which makes 16 bytes in full.
    auto resp = await_answer(16);
    if (!resp || resp->type != NATPMP_RESPTYPE_UDPPORTMAPPING) return std::nullopt;
    return resp;
  }

 private:
  natpmp_t np_{};
  bool ok_ = false;
};

// Asks for the public address before the mapping, so a gateway with an unusable address is left
// without a mapping. Each failure gives nullopt, which lets attempt() turn to UPnP.
std::optional<Mapping> natpmp_map(const PortMapperConfig& config, std::uint16_t suggested) {
  auto gateway = thread_gateway();
  if (!gateway) return std::nullopt;
  NatPmpSession s(*gateway);
  if (!s.ok()) return std::nullopt;
  auto ip = s.public_address();
  if (!ip) return std::nullopt;
  if (!is_public_ipv4(*ip)) {
    QF_DEBUG(kTarget, "NAT-PMP gateway reported an unusable public address", qf::log::kv("address", ip->to_string()));
    return std::nullopt;
  }
  // The protocol carries 32 bits while the lease is a wider signed count. The lower bound matters
  // as well: a lifetime of 0 would ask for a deletion.
  auto lifetime = static_cast<std::uint32_t>(std::clamp<std::int64_t>(config.lease.count(), 1, UINT32_MAX));
  auto resp = s.map(config.local_port, suggested, lifetime);
  if (!resp) return std::nullopt;
  const auto& m = resp->pnu.newportmapping;
  if (m.privateport != config.local_port || m.mappedpublicport == 0 || m.lifetime == 0) {
    QF_DEBUG(kTarget, "NAT-PMP gateway answered an unusable mapping", qf::log::kv("private_port", m.privateport),
             qf::log::kv("public_port", m.mappedpublicport), qf::log::kv("lifetime", m.lifetime));
    return std::nullopt;
  }
  Mapping out;
  out.protocol = Protocol::NatPmp;
  out.external = asio::ip::udp::endpoint(*ip, m.mappedpublicport);
  // A gateway that grants more than was asked for does not stretch the renewal: 7200 s asked and
  // 86400 s granted count as 7200 s.
  out.lifetime = std::chrono::seconds(std::min(m.lifetime, lifetime));
  return out;
}

// No session is kept between attempts, so the removal opens its own to the current default gateway
// and ignores the answer.
void natpmp_unmap(const PortMapperConfig& config) {
  auto gateway = thread_gateway();
  if (!gateway) return;
  NatPmpSession s(*gateway);
  // Lifetime 0 and public port 0 delete the mapping of this internal port.
  if (s.ok()) (void)s.map(config.local_port, 0, 0);
}

// ---- UPnP IGD ----

std::optional<Mapping> upnp_add(const PortMapperConfig& config, Mapping m, std::uint16_t suggested) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> any_port(1024, 65535);
  std::string local = std::to_string(config.local_port);
  // At most three external ports are tried: the suggested one, then two random ones.
  std::vector<std::uint16_t> ports{suggested};
  for (int i = 0; i < 2; ++i) ports.push_back(static_cast<std::uint16_t>(any_port(rng)));
  auto lease = std::to_string(config.lease.count());
  for (auto port : ports) {
    auto ext = std::to_string(port);
    int r = UPNP_AddPortMapping(m.control_url.c_str(), m.service_type.c_str(), ext.c_str(), local.c_str(),
                                m.internal_client.c_str(), kMappingName, "UDP", nullptr, lease.c_str());
    if (r == kUpnpOnlyPermanent) {
      // The lease stays 0 for the remaining ports too, so such a gateway is not offered a timed
      // lease again.
      lease = "0";
      r = UPNP_AddPortMapping(m.control_url.c_str(), m.service_type.c_str(), ext.c_str(), local.c_str(),
                              m.internal_client.c_str(), kMappingName, "UDP", nullptr, lease.c_str());
    }
    if (r == UPNPCOMMAND_SUCCESS) {
      // The caller has already filled in the address, control URL, service type and client; only
      // the port and lifetime are decided here.
      m.external.port(port);
      // A permanent mapping is still refreshed on the usual schedule.
      m.lifetime = config.lease;
      return m;
    }
    QF_DEBUG(kTarget, "UPnP AddPortMapping failed", qf::log::kv("code", r), qf::log::kv("port", port));
    // Only a taken port is worth another try with a different number; other errors end the
    // attempt.
    if (r != kUpnpConflict) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Mapping> upnp_map(const PortMapperConfig& config, std::uint16_t suggested) {
  int error = 0;
  // Every search goes out at once and the answers are awaited once, so a
  // network without a gateway costs one wait rather than one per kind.
  static const char* const kKinds[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                       "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                       "urn:schemas-upnp-org:service:WANIPConnection:1",
                                       "urn:schemas-upnp-org:service:WANIPConnection:2",
                                       "urn:schemas-upnp-org:service:WANPPPConnection:1", nullptr};
  // The 2 is the multicast hop limit, and the final 1 has the library search for all the listed
  // kinds instead of stopping at the first that answers.
  UPNPDev* devices = upnpDiscoverDevices(kKinds, kSsdpWaitMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error, 1);
  if (devices == nullptr) {
    QF_DEBUG(kTarget, "no UPnP gateway answered", qf::log::kv("code", error));
    return std::nullopt;
  }
  UPNPUrls urls{};
  IGDdatas data{};
  std::array<char, 64> lan{};
  int found = UPNP_GetValidIGD(devices, &urls, &data, lan.data(), static_cast<int>(lan.size()));
  freeUPNPDevlist(devices);
  if (found == 0) return std::nullopt;
  Mapping m;
  m.protocol = Protocol::Upnp;
  // Only a result of 1 stands for a connected gateway. Other nonzero results are turned down, but
  // their URLs still have to be freed below.
  bool usable = found == 1 && urls.controlURL != nullptr && data.first.servicetype[0] != '\0';
  if (usable) {
    // The library owns this string, so it is copied before FreeUPNPUrls() releases it.
    m.control_url = urls.controlURL;
    m.service_type = data.first.servicetype;
  }
  FreeUPNPUrls(&urls);
  if (!usable) {
    QF_DEBUG(kTarget, "no connected UPnP gateway", qf::log::kv("found", found));
    return std::nullopt;
  }

  std::array<char, 64> ext{};
  if (UPNP_GetExternalIPAddress(m.control_url.c_str(), m.service_type.c_str(), ext.data()) != UPNPCOMMAND_SUCCESS)
    return std::nullopt;
  ext.back() = '\0';
  asio::error_code ec;
  auto ip = asio::ip::make_address_v4(ext.data(), ec);
  if (ec || !is_public_ipv4(ip)) {
    QF_DEBUG(kTarget, "UPnP gateway reported an unusable external address",
             qf::log::kv("address", std::string(ext.data())));
    return std::nullopt;
  }
  lan.back() = '\0';
  // A wildcard bind names no address the gateway could forward to, so the LAN address found during
  // discovery is used instead. ec is still clear from the parse above, so the check below concerns
  // this conversion alone.
  auto client = config.local_address.is_unspecified() ? asio::ip::make_address_v4(lan.data(), ec)
                                                      : config.local_address;
  if (ec || client.is_unspecified()) return std::nullopt;
  m.internal_client = client.to_string();
  // Port 0 holds the place until upnp_add() knows which port was accepted.
  m.external = asio::ip::udp::endpoint(ip, 0);
  return upnp_add(config, std::move(m), suggested);
}

// Uses the control URL saved with the mapping, so removal needs no new discovery.
void upnp_unmap(const Mapping& m) {
  auto port = std::to_string(m.external.port());
  (void)UPNP_DeletePortMapping(m.control_url.c_str(), m.service_type.c_str(), port.c_str(), "UDP", nullptr);
}

// A UPnP mapping is renewed directly at its saved control URL, which spares the discovery wait. If
// that fails, or for a NAT-PMP mapping, the order is NAT-PMP, then a full UPnP search. A mapping
// of local port 4433 at public port 50000 suggests 50000 again, while a first attempt suggests
// 4433.
std::optional<Mapping> attempt(const PortMapperConfig& config, const std::optional<Mapping>& current) {
  // A live mapping is renewed where it is, keeping its public port.
  std::uint16_t suggested = current ? current->external.port() : config.local_port;
  if (current && current->protocol == Protocol::Upnp && config.upnp) {
    if (auto m = upnp_add(config, *current, suggested)) return m;
  }
  if (config.natpmp) {
    if (auto m = natpmp_map(config, suggested)) return m;
  }
  if (config.upnp) return upnp_map(config, suggested);
  return std::nullopt;
}

void remove(const PortMapperConfig& config, const Mapping& m) {
  if (m.protocol == Protocol::NatPmp) natpmp_unmap(config);
  else upnp_unmap(m);
  QF_INFO(kTarget, "port mapping removed", qf::log::kv("protocol", protocol_name(m.protocol)),
          qf::log::kv("external", socket_address_text(m.external)));
}

// Takes exactly eight hex digits and nothing else: 0101A8C0 passes, while 0x0101A8 stops at the x
// and is refused. Use `out` only after a true result.
bool parse_hex32(std::string_view text, std::uint32_t& out) {
  if (text.size() != 8) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

struct PortMapper::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  // Set once by stop() and not cleared again.
  bool stopping = false;
  std::optional<asio::ip::udp::endpoint> external;

  // Sleeps for `d` or until stop; answers false once stopping.
  bool sleep(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu);
    // The predicate is tested under the lock before waiting, so an earlier stop() is not missed,
    // and a spurious wakeup resumes the wait.
    cv.wait_for(lock, d, [this] { return stopping; });
    return !stopping;
  }
  bool is_stopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }
};

namespace {

// The thread's body. The arguments come by value, so the thread has its own config and listener
// and shares only the State.
void run(std::shared_ptr<PortMapper::State> st, PortMapperConfig config, PortMapper::Listener on_change) {
  std::optional<Mapping> current;
  int failures = 0;
  bool reported_none = false;
  while (!st->is_stopping()) {
    auto got = attempt(config, current);
    // The attempt may have blocked for seconds, so the flag is read again before anything is
    // published.
    if (st->is_stopping()) {
      // A mapping made while stopping is removed like any other.
      if (got) current = got;
      break;
    }
    // Published before it is logged and reported, so both agree with external().
    auto publish = [&](std::optional<asio::ip::udp::endpoint> external) {
      std::lock_guard lock(st->mu);
      st->external = external;
    };
    auto report = [&](std::optional<asio::ip::udp::endpoint> external) {
      // No lock is held during the call, so the listener may itself call external() or stop().
      if (on_change && !st->is_stopping()) on_change(external);
    };
    std::chrono::steady_clock::duration wait;
    if (got) {
      failures = 0;
      reported_none = false;
      // A renewal that keeps the endpoint passes silently; a move from port 50000 to 50001 is
      // published and reported.
      const bool changed = !current || current->external != got->external;
      // Read before `current` is overwritten, since the log text depends on it.
      const bool had = current.has_value();
      current = got;
      // A lifetime of 7200 s is renewed after 3600 s. One of 1 s halves to 0 in whole seconds, and
      // kMinRenew raises it so the loop does not spin.
      wait = std::max<std::chrono::steady_clock::duration>(got->lifetime / 2, kMinRenew);
      if (changed) {
        publish(got->external);
        QF_INFO(kTarget, had ? "port mapping changed" : "port mapping established",
                qf::log::kv("protocol", protocol_name(got->protocol)),
                qf::log::kv("external", socket_address_text(got->external)),
                qf::log::kv("lifetime_s", got->lifetime.count()));
        report(got->external);
      }
    } else {
      // The wait doubles with each failure in a row: the default 5 minutes become 10, then 20,
      // then 30, where retry_max cuts off 40. Capping the shift at 16 bounds the factor however
      // long the failures go on.
      auto shift = std::min(failures, 16);
      ++failures;
      wait = std::min<std::chrono::steady_clock::duration>(config.retry * (std::int64_t{1} << shift),
                                                           config.retry_max);
      if (current) {
        publish(std::nullopt);
        QF_INFO(kTarget, "port mapping lost", qf::log::kv("protocol", protocol_name(current->protocol)),
                qf::log::kv("external", socket_address_text(current->external)));
        // With no current mapping, the next attempt suggests the local port again.
        current.reset();
        // The loss has been logged, so further failures stay quiet until a mapping succeeds and
        // clears this flag.
        reported_none = true;
        report(std::nullopt);
      } else if (!reported_none) {
        QF_INFO(kTarget, "no port mapping: the gateway offers neither NAT-PMP nor UPnP");
        reported_none = true;
      }
    }
    if (!st->sleep(wait)) break;
  }
  // Every way out of the loop leads here. The removal blocks, so it runs without the lock, and
  // external() can still be called meanwhile.
  if (current) remove(config, *current);
  {
    std::lock_guard lock(st->mu);
    st->external.reset();
  }
}

}  // namespace

std::optional<PortMapperConfig> port_mapping_for(bool enabled, const asio::ip::udp::endpoint& bound_v4) {
  // Port 0 means there is no bound port to forward to.
  if (!enabled || !bound_v4.address().is_v4() || bound_v4.port() == 0) return std::nullopt;
  auto address = bound_v4.address().to_v4();
  if (address.is_loopback()) return std::nullopt;
  PortMapperConfig c;
  c.local_port = bound_v4.port();
  // May be the wildcard address; upnp_map() then picks the LAN address.
  c.local_address = address;
  return c;
}

bool is_public_ipv4(const asio::ip::address_v4& address) {
  auto v = address.to_uint();
  auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) ||     // 0.0.0.0/8
           in(0x0A000000, 8) ||     // 10.0.0.0/8
           in(0x64400000, 10) ||    // 100.64.0.0/10
           in(0x7F000000, 8) ||     // 127.0.0.0/8
           in(0xA9FE0000, 16) ||    // 169.254.0.0/16
           in(0xAC100000, 12) ||    // 172.16.0.0/12
           in(0xC0A80000, 16) ||    // 192.168.0.0/16
           in(0xC0000000, 24) ||    // 192.0.0.0/24, protocol assignments
           in(0xC0000200, 24) ||    // 192.0.2.0/24, documentation
           in(0xC6120000, 15) ||    // 198.18.0.0/15, benchmarking
           in(0xC6336400, 24) ||    // 198.51.100.0/24, documentation
           in(0xCB007100, 24) ||    // 203.0.113.0/24, documentation
           in(0xE0000000, 4) ||     // multicast
           in(0xF0000000, 4));      // reserved and broadcast
}

std::optional<asio::ip::address_v4> default_gateway_from_routes(std::string_view table) {
  constexpr std::uint32_t kUp = 0x1, kGatewayFlag = 0x2;
  std::optional<asio::ip::address_v4> best;
  long best_metric = 0;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    // Lines with fewer than eight fields are skipped rather than ending the search.
    if (!(fields >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    std::uint32_t d = 0, g = 0, m = 0, f = 0;
    if (!parse_hex32(dest, d) || !parse_hex32(gw, g) || !parse_hex32(mask, m)) continue;
    // Flags are printed with fewer digits, such as 0003, which parse_hex32() would refuse. Eight
    // digits are the most that fit 32 bits.
    if (flags.size() > 8 || std::from_chars(flags.data(), flags.data() + flags.size(), f, 16).ec != std::errc())
      continue;
    long metric_value = 0;
    if (std::from_chars(metric.data(), metric.data() + metric.size(), metric_value).ec != std::errc()) continue;
    // A default route has destination and mask 0. It must also be up and lead through a gateway:
    // flags 0003 carry both bits, 0001 only the first.
    if (d != 0 || m != 0 || g == 0 || (f & kUp) == 0 || (f & kGatewayFlag) == 0) continue;
    // The kernel prints the address as the integer it keeps in network order.
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &g, 4);
    // The comparison is strict, so the first of several routes with equal metrics stays.
    if (!best || metric_value < best_metric) {
      best = asio::ip::address_v4(b);
      best_metric = metric_value;
    }
  }
  return best;
}

PortMapper::PortMapper(PortMapperConfig config, Listener on_change) : state_(std::make_shared<State>()) {
  // Logged before the thread starts, because config is moved away below.
  QF_DEBUG(kTarget, "port mapper started", qf::log::kv("local_address", config.local_address.to_string()),
           qf::log::kv("local_port", config.local_port));
  worker_ = std::thread(run, state_, std::move(config), std::move(on_change));
}

// stop() has to come first: run() leaves its loop only once stopping is set, so join() alone would
// not return.
PortMapper::~PortMapper() {
  stop();
  // Every step of the worker is bounded, so the removal of the mapping ends soon.
  if (worker_.joinable()) worker_.join();
}

// Returns a copy made under the lock, so callers on other threads never see a half-written
// endpoint.
std::optional<asio::ip::udp::endpoint> PortMapper::external() const {
  std::lock_guard lock(state_->mu);
  return state_->external;
}

// Setting the flag under the mutex that sleep() uses keeps the wakeup from falling between its
// test and its wait. An attempt already under way runs to its end first, and repeated calls change
// nothing more.
void PortMapper::stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  // Notified after the lock is released, so the woken thread does not run straight into it.
  state_->cv.notify_all();
}

}  // namespace qf::p2p
