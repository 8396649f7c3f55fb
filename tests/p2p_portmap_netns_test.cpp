// Port mapping against a fake NAT-PMP gateway in network namespaces of the
// test's own: a client namespace whose default route is the gateway
// namespace across a veth pair. Needs root and `ip netns`; skips otherwise.
// Nothing here reaches beyond the two namespaces.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/p2p/portmap.hpp"
#include "platform/runtime/process.hpp"
#include "support/log_lines.hpp"
#include "support/p2p_harness.hpp"

namespace qf::p2p {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address_v4;
using asio::ip::udp;

constexpr const char* kGatewayIp = "10.201.0.1";
constexpr const char* kClientIp = "10.201.0.2";
constexpr const char* kPublicIp = "203.0.113.7";
constexpr std::uint16_t kPublicPort = 40001;

bool ip(const std::vector<std::string>& args) {
  qf::runtime::ProcessOptions o;
  o.timeout = 10s;
  o.capture_stderr = true;
  auto r = qf::runtime::run_process("ip", args, o);
  return r.ok() && r->exit_code == 0;
}

// Runs `fn` on a fresh thread inside namespace `ns`; threads it starts stay there.
template <class F>
auto in_netns(const std::string& ns, F fn) -> decltype(fn()) {
  std::optional<decltype(fn())> out;
  std::string failure;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = "cannot enter " + ns + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    out.emplace(fn());
  });
  t.join();
  if (!out) throw std::runtime_error(failure);
  return std::move(*out);
}


// A NAT-PMP gateway on kGatewayIp:5351 in the gateway namespace, answering in
// the wire format of RFC 6886, or in one of several wrong ways.
class FakeNatPmp {
 public:
  enum class Mode {
    Good,
    Silent,
    ZeroAddress,     // public address 0.0.0.0
    PrivateAddress,  // public address 192.168.1.1
    ZeroPort,        // mapping granted on public port 0
    OtherPort,       // mapping answered for another internal port
    Truncated,       // answers cut short
    WrongVersion,    // version byte 2
    ErrorResult,     // result code 3 (network failure)
    WrongOpcode,     // a public-address answer to a mapping request
  };
  struct Request {
    std::uint8_t op = 0;
    std::uint16_t internal = 0;
    std::uint16_t suggested = 0;
    std::uint32_t lifetime = 0;
  };

  FakeNatPmp(const std::string& ns, std::uint32_t granted_lifetime) : granted_(granted_lifetime) {
    fd_ = in_netns(ns, [] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(5351);
      ::inet_pton(AF_INET, kGatewayIp, &a.sin_addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
      }
      return fd;
    });
    if (fd_ < 0) throw std::runtime_error("cannot bind the fake gateway");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeNatPmp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  void set_mode(Mode m) { mode_ = m; }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Request> mappings() {
    auto all = requests();
    std::erase_if(all, [](const Request& r) { return r.op != 1; });
    return all;
  }
  // Waits until `pred` holds for the requests seen.
  bool wait_until(const std::function<bool(const std::vector<Request>&)>& pred, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(requests_); });
  }

 private:
  static void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
  }
  static void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<std::uint16_t>(v));
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t in[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 2 || in[0] != 0) continue;
      Request req;
      req.op = in[1];
      if (req.op == 1 && n >= 12) {
        req.internal = static_cast<std::uint16_t>(in[4] << 8 | in[5]);
        req.suggested = static_cast<std::uint16_t>(in[6] << 8 | in[7]);
        req.lifetime = static_cast<std::uint32_t>(in[8]) << 24 | static_cast<std::uint32_t>(in[9]) << 16 |
                       static_cast<std::uint32_t>(in[10]) << 8 | in[11];
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      auto out = answer(req);
      if (!out.empty())
        (void)::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::vector<std::uint8_t> answer(const Request& req) {
    const Mode mode = mode_;
    if (mode == Mode::Silent) return {};
    const bool address_answer = req.op == 0 || (req.op == 1 && mode == Mode::WrongOpcode);
    std::vector<std::uint8_t> out(address_answer ? 12 : 16, 0);
    out[1] = static_cast<std::uint8_t>(128 + (address_answer ? 0 : req.op));
    put32(out, 4, ++epoch_);
    if (address_answer) {
      std::string addr = mode == Mode::ZeroAddress ? "0.0.0.0" : mode == Mode::PrivateAddress ? "192.168.1.1" : kPublicIp;
      auto b = make_address_v4(addr).to_bytes();
      std::copy(b.begin(), b.end(), out.begin() + 8);
    } else {
      put16(out, 8, mode == Mode::OtherPort ? static_cast<std::uint16_t>(req.internal + 1) : req.internal);
      put16(out, 10, req.lifetime == 0 ? 0 : mode == Mode::ZeroPort ? 0 : kPublicPort);
      put32(out, 12, std::min(req.lifetime, granted_));
    }
    if (mode == Mode::WrongVersion) out[0] = 2;
    if (mode == Mode::ErrorResult) put16(out, 2, 3);
    if (mode == Mode::Truncated) out.resize(req.op == 0 ? 9 : 11);
    return out;
  }

  std::uint32_t granted_;
  int fd_ = -1;
  std::atomic<Mode> mode_{Mode::Good};
  std::atomic<bool> stop_{false};
  std::uint32_t epoch_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// Two namespaces joined by a veth pair; the gateway side is the client's default route.
class PortMapNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const auto tag = std::to_string(::getpid());
    gateway_ns_ = "qfpm-gw-" + tag;
    client_ns_ = "qfpm-cl-" + tag;
    const std::string veth_gw = "qpg" + tag, veth_cl = "qpc" + tag;
    if (!ip({"netns", "add", gateway_ns_})) GTEST_SKIP() << "ip netns is not available here";
    made_gateway_ = true;
    made_client_ = ip({"netns", "add", client_ns_});
    bool ok = made_client_ && ip({"link", "add", veth_gw, "type", "veth", "peer", "name", veth_cl}) &&
              ip({"link", "set", veth_gw, "netns", gateway_ns_}) && ip({"link", "set", veth_cl, "netns", client_ns_}) &&
              ip({"-n", gateway_ns_, "addr", "add", std::string(kGatewayIp) + "/24", "dev", veth_gw}) &&
              ip({"-n", client_ns_, "addr", "add", std::string(kClientIp) + "/24", "dev", veth_cl}) &&
              ip({"-n", gateway_ns_, "link", "set", veth_gw, "up"}) && ip({"-n", client_ns_, "link", "set", veth_cl, "up"}) &&
              ip({"-n", gateway_ns_, "link", "set", "lo", "up"}) && ip({"-n", client_ns_, "link", "set", "lo", "up"}) &&
              ip({"-n", client_ns_, "route", "add", "default", "via", kGatewayIp});
    if (!ok) {
      // A veth left in the root namespace by a failed move goes with its peer's namespace or here.
      ip({"link", "del", veth_gw});
      GTEST_SKIP() << "cannot set up the namespaces";
    }
  }
  void TearDown() override {
    if (made_client_) ip({"netns", "del", client_ns_});
    if (made_gateway_) ip({"netns", "del", gateway_ns_});
  }

  // An endpoint on the client side's wildcard address, mapping on.
  Endpoint bind_client() {
    return in_netns(client_ns_, [] {
      EndpointConfig c;
      c.relay_mode = RelayMode::disabled();
      auto ep = Endpoint::bind(c);
      if (!ep) throw std::runtime_error(ep.error().message());
      return std::move(*ep);
    });
  }

  std::string gateway_ns_, client_ns_;
  bool made_gateway_ = false, made_client_ = false;
};

bool lists(const EndpointAddr& a, const udp::endpoint& e) {
  return std::find(a.direct_addresses.begin(), a.direct_addresses.end(), e) != a.direct_addresses.end();
}

std::uint16_t v4_port(const Endpoint& ep) {
  for (const auto& s : ep.bound_sockets())
    if (s.address().is_v4()) return s.port();
  return 0;
}

TEST_F(PortMapNetns, MappedAddressJoinsTheEndpointIsRenewedAndRemovedOnClose) {
  // A short granted lifetime makes the renewal come after a second.
  FakeNatPmp gateway(gateway_ns_, 2);
  Endpoint ep = bind_client();
  const udp::endpoint external(make_address_v4(kPublicIp), kPublicPort);
  const std::uint16_t local = v4_port(ep);

  // The address as it is without the mapping; the change wakes a watcher.
  EndpointAddr before = ep.addr();
  std::erase(before.direct_addresses, external);
  auto changed = testing::run(testing::within(ep.addr_changed(before), 10s));
  ASSERT_TRUE(changed.has_value()) << "no address change";
  ASSERT_TRUE(changed->ok()) << changed->error().message();
  EXPECT_TRUE(lists(**changed, external)) << (*changed)->debug_text();
  EXPECT_TRUE(lists(**changed, udp::endpoint(make_address_v4(kClientIp), local)));

  ASSERT_TRUE(gateway.wait_until(
      [](const auto& rs) { return std::count_if(rs.begin(), rs.end(), [](const auto& r) { return r.op == 1; }) >= 2; },
      10s))
      << "no renewal";
  auto maps = gateway.mappings();
  EXPECT_EQ(maps[0].internal, local);
  EXPECT_EQ(maps[0].suggested, local);
  EXPECT_GT(maps[0].lifetime, 2u);
  // The renewal asks for the public port it holds.
  EXPECT_EQ(maps[1].internal, local);
  EXPECT_EQ(maps[1].suggested, kPublicPort);
  EXPECT_TRUE(lists(ep.addr(), external));

  testing::run(ep.close());
  EXPECT_TRUE(gateway.wait_until(
      [local](const auto& rs) {
        return std::any_of(rs.begin(), rs.end(),
                           [local](const auto& r) { return r.op == 1 && r.lifetime == 0 && r.internal == local; });
      },
      10s))
      << "the mapping was not deleted";
}

TEST_F(PortMapNetns, ALostMappingLeavesTheAddress) {
  FakeNatPmp gateway(gateway_ns_, 2);
  Endpoint ep = bind_client();
  const udp::endpoint external(make_address_v4(kPublicIp), kPublicPort);
  EndpointAddr before = ep.addr();
  std::erase(before.direct_addresses, external);
  auto mapped = testing::run(testing::within(ep.addr_changed(before), 10s));
  ASSERT_TRUE(mapped && mapped->ok());
  ASSERT_TRUE(lists(**mapped, external));

  // The gateway stops answering: the renewal fails and the address goes.
  gateway.set_mode(FakeNatPmp::Mode::Silent);
  auto lost = testing::run(testing::within(ep.addr_changed(**mapped), 20s));
  ASSERT_TRUE(lost && lost->ok()) << "the address stayed";
  EXPECT_FALSE(lists(**lost, external)) << (*lost)->debug_text();
  testing::run(ep.close());
}

TEST_F(PortMapNetns, UnusableAnswersGiveNoAddress) {
  using Mode = FakeNatPmp::Mode;
  FakeNatPmp gateway(gateway_ns_, 7200);
  struct Case {
    const char* name;
    Mode mode;
  } cases[] = {
      {"public address 0.0.0.0", Mode::ZeroAddress}, {"private public address", Mode::PrivateAddress},
      {"public port 0", Mode::ZeroPort},             {"another internal port", Mode::OtherPort},
      {"truncated answers", Mode::Truncated},        {"unknown version", Mode::WrongVersion},
      {"error result", Mode::ErrorResult},           {"answer of the wrong kind", Mode::WrongOpcode},
  };
  qf::testing::Lines log;
  std::size_t outcomes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.set_mode(c.mode);
    std::atomic<int> notified{0};
    PortMapperConfig config;
    config.local_port = 4242;
    config.upnp = false;
    auto mapper = in_netns(client_ns_, [&] {
      return std::make_unique<PortMapper>(config, [&](auto) { ++notified; });
    });
    ASSERT_TRUE(log.wait_for("no port mapping", 10s, ++outcomes)) << "the attempt did not end";
    EXPECT_FALSE(mapper->external().has_value());
    EXPECT_EQ(notified.load(), 0);
    EXPECT_FALSE(gateway.requests().empty());
  }
  EXPECT_EQ(log.with("port mapping established").size(), 0u);
  // The same gateway answering properly maps: the cases above failed on their answers alone.
  gateway.set_mode(Mode::Good);
  PortMapperConfig config;
  config.local_port = 4242;
  config.upnp = false;
  auto mapper = in_netns(client_ns_, [&] { return std::make_unique<PortMapper>(config, nullptr); });
  ASSERT_TRUE(log.wait_for("port mapping established", 10s));
  EXPECT_EQ(mapper->external(), udp::endpoint(make_address_v4(kPublicIp), kPublicPort));
}

}  // namespace
}  // namespace qf::p2p
