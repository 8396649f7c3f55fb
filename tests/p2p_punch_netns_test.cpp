// Hole punching through real NATs, in network namespaces of the test's own:
//
//   A (10.1.0.2) - NAT A (masquerade, 172.31.1.2) - P (172.31.1.1, 172.31.2.1) - NAT B (172.31.2.2) - B (10.2.0.2)
//
// P routes between the two NATs and runs the relay. Each NAT maps a socket to
// one public port and lets in only answers to what went out; unsolicited
// packets are dropped. Needs root, `ip
// netns` and `nft`; skips otherwise. Nothing here reaches beyond the namespaces.

#include <sodium.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "platform/runtime/runtime.hpp"
#include "relay/server.hpp"
#include "support/p2p_halves.hpp"
#include "support/p2p_hashing.hpp"
#include "support/p2p_harness.hpp"
#include "support/netns.hpp"

namespace qf::p2p {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr const char* kRelayIp = "172.31.1.1";
constexpr std::uint16_t kRelayPort = 3340, kProbePort = 7842;

class PunchNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!ip({"--version"}, "nft")) GTEST_SKIP() << "nft is not available here";
    const auto tag = std::to_string(::getpid());
    for (const char* n : {"a", "na", "p", "nb", "b"}) {
      std::string name = std::string("qfpu-") + n + "-" + tag;
      if (!ip({"netns", "add", name})) GTEST_SKIP() << "ip netns is not available here";
      made_.push_back(name);
    }
    a_ = made_[0], na_ = made_[1], p_ = made_[2], nb_ = made_[3], b_ = made_[4];
    auto link = [&](const std::string& x, const std::string& xi, const std::string& y, const std::string& yi) {
      return ip({"link", "add", xi, "netns", x, "type", "veth", "peer", "name", yi, "netns", y}) &&
             ip({"-n", x, "link", "set", xi, "up"}) && ip({"-n", y, "link", "set", yi, "up"});
    };
    auto addr = [&](const std::string& ns, const std::string& cidr, const std::string& dev) {
      return ip({"-n", ns, "addr", "add", cidr, "dev", dev});
    };
    auto route = [&](const std::string& ns, const std::string& via) {
      return ip({"-n", ns, "route", "add", "default", "via", via});
    };
    auto forward = [&](const std::string& ns) {
      return ip({"netns", "exec", ns, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
    };
    auto masquerade = [&](const std::string& ns, const std::string& out) {
      return ip({"netns", "exec", ns, "nft", "add", "table", "ip", "nat"}) &&
             ip({"netns", "exec", ns, "nft", "add", "chain", "ip", "nat", "post",
                 "{ type nat hook postrouting priority 100 ; }"}) &&
             ip({"netns", "exec", ns, "nft", "add", "rule", "ip", "nat", "post", "oifname", out, "masquerade"}) &&
             // As a home router's firewall does: unsolicited packets from outside go nowhere
             // (and leave no connection state behind that would take the port a mapping needs).
             ip({"netns", "exec", ns, "nft", "add", "table", "ip", "wall"}) &&
             ip({"netns", "exec", ns, "nft", "add", "chain", "ip", "wall", "in",
                 "{ type filter hook input priority 0 ; }"}) &&
             ip({"netns", "exec", ns, "nft", "add", "rule", "ip", "wall", "in", "iifname", out, "ct", "state", "new",
                 "drop"});
    };
    bool ok = true;
    for (const auto& ns : made_) ok = ok && ip({"-n", ns, "link", "set", "lo", "up"});
    ok = ok && link(a_, "a0", na_, "a1") && link(na_, "n0", p_, "n1") && link(nb_, "m0", p_, "m1") &&
         link(b_, "b0", nb_, "b1") && addr(a_, "10.1.0.2/24", "a0") && addr(na_, "10.1.0.1/24", "a1") &&
         addr(na_, "172.31.1.2/24", "n0") && addr(p_, "172.31.1.1/24", "n1") && addr(p_, "172.31.2.1/24", "m1") &&
         addr(nb_, "172.31.2.2/24", "m0") && addr(nb_, "10.2.0.1/24", "b1") && addr(b_, "10.2.0.2/24", "b0") &&
         route(a_, "10.1.0.1") && route(na_, "172.31.1.1") && route(nb_, "172.31.2.1") && route(b_, "10.2.0.1") &&
         forward(na_) && forward(p_) && forward(nb_) && masquerade(na_, "n0") && masquerade(nb_, "m0") &&
         // UDP between the two NATs passes P's forward chain, counted.
         ip({"netns", "exec", p_, "nft", "add", "table", "ip", "f"}) &&
         ip({"netns", "exec", p_, "nft", "add", "chain", "ip", "f", "pass", "{ type filter hook forward priority 0 ; }"}) &&
         ip({"netns", "exec", p_, "nft", "add", "rule", "ip", "f", "pass", "meta", "l4proto", "udp", "counter"});
    if (!ok) GTEST_SKIP() << "cannot set up the namespaces";
    relay_ = in_netns(p_, [this] {
      qf::relay::ServerOptions o;
      o.listen = asio::ip::tcp::endpoint(asio::ip::make_address(kRelayIp), kRelayPort);
      o.probe = asio::ip::udp::endpoint(asio::ip::make_address(kRelayIp), kProbePort);
      auto s = qf::relay::Server::start(rt_.executor(), std::move(o));
      if (!s.ok()) throw std::runtime_error(s.error().detailed());
      return std::move(*s);
    });
  }
  void TearDown() override {
    if (relay_) relay_->stop();
    for (const auto& ns : made_) ip({"netns", "del", ns});
  }

  Endpoint bind_in(const std::string& ns, std::vector<std::string> alpns) {
    return in_netns(ns, [&] {
      EndpointConfig c;
      c.alpns = std::move(alpns);
      c.relay_mode = RelayMode::custom({{{fmt::format("http://{}:{}", kRelayIp, kRelayPort), kProbePort}}});
      c.port_mapping = false;
      auto ep = Endpoint::bind(std::move(c));
      if (!ep) throw std::runtime_error(ep.error().detailed());
      return std::move(*ep);
    });
  }
  // The address of `ep` once it has its home relay and the relay told it its public address.
  static EndpointAddr public_addr(Endpoint& ep, const std::string& public_prefix) {
    auto known = ep.addr();
    auto ready = [&] {
      if (known.relay_urls.empty()) return false;
      for (const auto& a : known.direct_addresses)
        if (a.address().to_string().starts_with(public_prefix)) return true;
      return false;
    };
    for (int i = 0; i < 20 && !ready(); ++i) {
      auto next = run(within(ep.addr_changed(known), 1s));
      if (next && *next) known = **next;
    }
    return known;
  }
  // UDP bytes P forwarded between the NATs.
  std::uint64_t forwarded_udp() {
    qf::runtime::ProcessOptions o;
    o.timeout = 10s;
    o.capture_stdout = true;
    auto r = qf::runtime::run_process("ip", {"netns", "exec", p_, "nft", "list", "chain", "ip", "f", "pass"}, o);
    std::smatch m;
    std::string out = r.ok() ? r->stdout_data : "";
    if (!std::regex_search(out, m, std::regex("bytes ([0-9]+)"))) return 0;
    return std::stoull(m[1]);
  }
  void block_udp() {
    // Ahead of the counter: what is dropped is not counted.
    ASSERT_TRUE(ip({"netns", "exec", p_, "nft", "insert", "rule", "ip", "f", "pass", "meta", "l4proto", "udp", "drop"}));
  }

  qf::runtime::Runtime rt_{2, 1};
  std::unique_ptr<qf::relay::Server> relay_;
  std::vector<std::string> made_;
  std::string a_, na_, p_, nb_, b_;
};

// A transfer from A to B: the relay carries it until the punched direct path
// is confirmed, which then carries nearly all of it; with UDP blocked between
// the NATs the relay carries all of it.
TEST_F(PunchNetns, PeersBehindNatsPunchADirectPathOrStayOnTheRelay) {
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "UDP blocked" : "UDP open");
    if (blocked) block_udp();
    auto acceptor = bind_in(b_, {"bulk/1"});
    auto dialler = bind_in(a_, {});
    auto to = public_addr(acceptor, "172.31.2.");
    ASSERT_FALSE(to.relay_urls.empty());
    ASSERT_FALSE(public_addr(dialler, "172.31.1.").relay_urls.empty());
    std::vector<std::uint8_t> data(8u << 20);
    randombytes_buf(data.data(), data.size());
    const Hash32 sent = hash_of(data);
    Hash32 got{};
    std::optional<EndpointId> seen;
    std::uint64_t before = 0;
    auto received = run([&]() -> asio::awaitable<std::uint64_t> {
      using namespace asio::experimental::awaitable_operators;
      // A first connection starts punching; after a few rounds the transfer
      // runs on a second one to the same peer, which shares its path.
      auto [first, accepted] = co_await (opt(dialler.connect(to, "bulk/1")) && opt(acceptor.accept()));
      if (!*first || !*accepted) co_return 0;
      co_await pause(3s);
      before = forwarded_udp();
      auto [ok, total] = co_await (send_acknowledged(dialler, to, "bulk/1", data) &&
                                   receive_acknowledged(acceptor, got, seen));
      EXPECT_TRUE(ok);
      (*first)->close(0, "done");
      co_return total;
    }(), 60s);
    EXPECT_EQ(received, data.size());
    EXPECT_EQ(got, sent);
    const auto udp = forwarded_udp() - before;
    if (blocked) {
      EXPECT_EQ(udp, 0u);
    } else {
      EXPECT_GT(udp, data.size()) << "the transfer did not take the direct path";
    }
    run(dialler.close());
    run(acceptor.close());
  }
}

}  // namespace
}  // namespace qf::p2p
