// Presence between two processes that broadcast for real, each in a network
// namespace of the test's own, joined by a veth pair. Needs root and
// `ip netns`; skips otherwise. Nothing leaves the two namespaces.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/network/presence_table.hpp"
#include "tests/support/line_child.hpp"
#include "tests/support/netns.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qf::p2p::testing::in_netns;
using qf::p2p::testing::ip;
using qf::testing::LineChild;

// Both addresses lie in the same /24 on the veth pair, so each side reaches the other directly.
// The test also expects them back as a peer entry's ip and as the event's senderIp.
constexpr const char* kIpA = "10.204.0.1";
constexpr const char* kIpB = "10.204.0.2";

// The latest peer list a driver printed.
json latest_peers(const LineChild& child) {
  // Searched from the end because a later list replaces the earlier ones; "peers " is six
  // characters, hence substr(6).
  const auto lines = child.lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with("peers ")) return json::parse(it->substr(6));
  }
  // A driver that has printed no list yet looks the same as one that lists nobody, so waiting for
  // an empty list proves a removal only after a peer has been seen.
  return json::array();
}

// Polls every 20 ms and returns the time since this call, not since the driver started; a
// condition that already holds gives about 0 ms. An empty optional means the limit ran out.
std::optional<std::chrono::milliseconds> wait_for_peers(const LineChild& child,
                                                        const std::function<bool(const json&)>& ok,
                                                        std::chrono::milliseconds limit) {
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < limit) {
    if (ok(latest_peers(child))) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The strings are captured by value, so the predicate can outlive the arguments. The size is
// tested first because peers[0] on an empty const array is undefined. The port is compared as
// text, since the driver's "port " line supplies it that way.
std::function<bool(const json&)> lists_only(std::string name, std::string peer_ip, std::string port) {
  return [=](const json& peers) {
    return peers.size() == 1 && peers[0]["name"] == name && peers[0]["ip"] == peer_ip &&
           std::to_string(peers[0]["port"].get<int>()) == port && peers[0]["os"] == quillferry_lib::network::kPresenceOs;
  };
}

// One POST over TCP; answers what came back before the endpoint closed.
std::string post(const std::string& host, std::uint16_t port, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  std::string answer;
  // A failed connect leaves the answer empty, which the caller's status line check then reports.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string wire = "POST " + path + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    // The 5 s apply to each recv, not to the whole exchange. On a timeout recv returns -1, which
    // ends the loop and keeps what has arrived; without it, an endpoint that held the connection
    // open would hang the test.
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

const std::function<bool(const json&)> is_empty = [](const json& peers) { return peers.empty(); };

// Returns the rest of the line after the prefix, or an empty string if no such line comes within 5
// s, so callers must check for empty.
std::string field(LineChild& child, const char* prefix) {
  auto line = child.wait_for_line(prefix, 5s);
  return line ? line->substr(std::strlen(prefix)) : std::string();
}

class PresenceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp bypasses the test body, but TearDown still runs.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    // The process id keeps the names of concurrent runs apart.
    const auto tag = std::to_string(::getpid());
    ns_a_ = "qfpr-a-" + tag;
    ns_b_ = "qfpr-b-" + tag;
    // Linux allows 15 characters in an interface name; four letters plus a seven-digit pid make
    // 11.
    const std::string veth_a = "qpra" + tag, veth_b = "qprb" + tag;
    if (!ip({"netns", "add", ns_a_})) GTEST_SKIP() << "ip netns is not available here";
    // Set as soon as the namespace exists, so TearDown removes it even if a later step fails.
    made_a_ = true;
    // The chain below stops at the first failure. Addresses come after the move because an
    // interface loses them when it changes namespace.
    made_b_ = ip({"netns", "add", ns_b_});
    // Each side's default route is the veth, so 255.255.255.255 leaves through it.
    const bool ok = made_b_ && ip({"link", "add", veth_a, "type", "veth", "peer", "name", veth_b}) &&
                    ip({"link", "set", veth_a, "netns", ns_a_}) && ip({"link", "set", veth_b, "netns", ns_b_}) &&
                    ip({"-n", ns_a_, "addr", "add", std::string(kIpA) + "/24", "dev", veth_a}) &&
                    ip({"-n", ns_b_, "addr", "add", std::string(kIpB) + "/24", "dev", veth_b}) &&
                    ip({"-n", ns_a_, "link", "set", veth_a, "up"}) && ip({"-n", ns_b_, "link", "set", veth_b, "up"}) &&
                    ip({"-n", ns_a_, "link", "set", "lo", "up"}) && ip({"-n", ns_b_, "link", "set", "lo", "up"}) &&
                    ip({"-n", ns_a_, "route", "add", "default", "dev", veth_a}) &&
                    ip({"-n", ns_b_, "route", "add", "default", "dev", veth_b});
    if (!ok) {
      // Matters when the chain stopped before veth_a was moved; deleting one end removes both. An
      // end already moved goes away with its namespace.
      ip({"link", "del", veth_a});
      GTEST_SKIP() << "cannot set up the namespaces";
    }
  }
  void TearDown() override {
    if (made_b_) ip({"netns", "del", ns_b_});
    if (made_a_) ip({"netns", "del", ns_a_});
  }

  std::unique_ptr<LineChild> driver(const std::string& ns, const std::string& name) {
    return std::make_unique<LineChild>(QF_PRESENCE_DRIVER, std::vector<std::string>{"--netns", ns, "--name", name});
  }

  std::string ns_a_, ns_b_;
  bool made_a_ = false, made_b_ = false;
};

TEST_F(PresenceNetns, CopiesSeeEachOtherLeaveWithOfflineAndExpireWhenSilent) {
  auto a = driver(ns_a_, "Alpha");
  auto b = driver(ns_b_, "Beta");
  const auto port_a = field(*a, "port ");
  const auto port_b = field(*b, "port ");
  ASSERT_FALSE(port_a.empty());
  ASSERT_FALSE(port_b.empty());

  // Within one broadcast interval each lists the other, with the address it
  // came from and its local endpoint's port.
  const auto a_saw = wait_for_peers(*a, lists_only("Beta", kIpB, port_b), 5s);
  const auto b_saw = wait_for_peers(*b, lists_only("Alpha", kIpA, port_a), 5s);
  // These must be ASSERTs: at(0) and the count() calls further down rely on both waits having
  // succeeded.
  ASSERT_TRUE(a_saw) << latest_peers(*a).dump();
  ASSERT_TRUE(b_saw) << latest_peers(*b).dump();

  // What the table names is where an offer reaches the other copy's endpoint,
  // which listens on every interface of its namespace.
  const auto entry = latest_peers(*a).at(0);
  // The port is spliced in without quotes, so it is a JSON number: "4242" becomes
  // "senderPort":4242, matching the std::stoi value expected below.
  const std::string offer = R"({"ticket":"blobxyz","senderName":"Alpha","senderPort":)" + port_a + "}";
  // Posting from A's namespace makes the connection come from kIpA, which the event must report as
  // senderIp.
  const auto answer = in_netns(ns_a_, [&] {
    return post(entry["ip"].get<std::string>(), entry["port"].get<std::uint16_t>(), "/receive", offer);
  });
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  const auto event = b->wait_for_line("event ", 5s);
  ASSERT_TRUE(event);
  // The offer names no file, so the event carries an empty fileName and a size of 0. json sorts
  // object keys, so dump() gives a fixed text and the whole line can be compared.
  const json expected{{"fileName", ""},   {"fileSize", 0},     {"inboxId", 1},
                      {"senderIp", kIpA}, {"senderName", "Alpha"}, {"senderPort", std::stoi(port_a)},
                      {"ticket", "blobxyz"}};
  EXPECT_EQ(*event, "event nearby:receive-request " + expected.dump());

  // Leaving with the Offline announcement removes it at once, long before expiry.
  EXPECT_EQ(b->stop(SIGTERM, 5s), 0);
  // The 5 s limit is well under the 30 s expiry, so an empty list here cannot come from expiry.
  const auto a_forgot = wait_for_peers(*a, is_empty, 5s);
  ASSERT_TRUE(a_forgot) << latest_peers(*a).dump();

  // A copy that vanishes silently stays listed until 30 s have passed on A's clock.
  auto b2 = driver(ns_b_, "Beta again");
  const auto port_b2 = field(*b2, "port ");
  ASSERT_TRUE(wait_for_peers(*a, lists_only("Beta again", kIpB, port_b2), 5s)) << latest_peers(*a).dump();
  // SIGKILL cannot be caught, so this copy has no chance to announce that it is leaving.
  b2->stop(SIGKILL, 5s);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(lists_only("Beta again", kIpB, port_b2)(latest_peers(*a)));
  // Moves A's clock on by 31 s, just past the 30 s expiry, so the test need not wait that long.
  // The 5 s limit below is too short for real time alone to expire the entry.
  a->signal(SIGUSR1);
  const auto a_expired = wait_for_peers(*a, is_empty, 5s);
  EXPECT_TRUE(a_expired) << latest_peers(*a).dump();

  // a_expired is only an EXPECT, so it may be empty here and then prints as -1.
  std::printf("[presence netns] A saw B after %lld ms, B saw A after %lld ms (interval 5000 ms); "
              "Offline removed B after %lld ms; silent B gone %lld ms after A's clock moved 31 s\n",
              static_cast<long long>(a_saw->count()), static_cast<long long>(b_saw->count()),
              static_cast<long long>(a_forgot->count()),
              static_cast<long long>(a_expired ? a_expired->count() : -1));
  EXPECT_EQ(a->stop(SIGTERM, 5s), 0);
}

}  // namespace
