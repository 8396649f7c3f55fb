// Presence: the datagram, the table, the answer limit, and loops that talk to
// each other on loopback addresses only (the broadcast address is injected).

#include "src/network/presence_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/network/presence_service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_lines.hpp"

using namespace quillferry_lib::network;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

using qf::testing::eventually;

// --- datagram

TEST(PresenceDatagram, WritesCompactJsonInFieldOrder) {
  const struct {
    Announcement in;
    const char* out;
  } cases[] = {
      {{"peer-1-2", "Desk", "linux", 40000}, R"({"id":"peer-1-2","name":"Desk","os":"linux","port":40000})"},
      {{"p", "", "windows", 0}, R"({"id":"p","name":"","os":"windows","port":0})"},
      {{"p", "a\"b\\c\n\x01", "linux", 1}, R"({"id":"p","name":"a\"b\\c\n\u0001","os":"linux","port":1})"},
      {{"p", "Büro 東京", "linux", 65535}, "{\"id\":\"p\",\"name\":\"Büro 東京\",\"os\":\"linux\",\"port\":65535}"},
  };
  for (const auto& c : cases) {
    auto text = serialize_announcement(c.in);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.out);
    EXPECT_EQ(parse_announcement(*text), c.in) << c.out;
  }
  EXPECT_FALSE(serialize_announcement({"p", "bad \xff utf8", "linux", 1}).ok());
}

TEST(PresenceDatagram, ReadsOnlyWellFormedAnnouncements) {
  const std::string long_text(kMaxAnnouncementText + 1, 'x');
  const std::string max_text(kMaxAnnouncementText, 'x');
  const struct {
    std::string in;
    bool valid;
  } cases[] = {
      {R"({"id":"a","name":"n","os":"linux","port":1})", true},
      {" \t\r\n{\"id\":\"a\",\"name\":\"n\",\"os\":\"linux\",\"port\":1}\n ", true},
      {R"({"port":7,"os":"linux","name":"n","id":"a"})", true},
      {R"({"id":"a","name":"n","os":"linux","port":1,"extra":{"x":1,"x":2},"more":[1,2]})", true},
      {R"({"id":"a","name":"n","os":"linux","port":65535})", true},
      {R"({"id":"a","name":"n","os":"linux","port":0})", true},
      {R"({"id":"a","name":"\u00e9\ud83d\ude00","os":"linux","port":1})", true},
      {"{\"id\":\"a\",\"name\":\"" + max_text + "\",\"os\":\"linux\",\"port\":1}", true},
      // missing, repeated, mistyped
      {R"({"id":"a","name":"n","os":"linux"})", false},
      {R"({"name":"n","os":"linux","port":1})", false},
      {R"({"id":"a","name":"n","os":"linux","port":1,"port":2})", false},
      {R"({"id":"a","id":"b","name":"n","os":"linux","port":1})", false},
      {R"({"id":1,"name":"n","os":"linux","port":1})", false},
      {R"({"id":"a","name":null,"os":"linux","port":1})", false},
      {R"({"id":"a","name":"n","os":"linux","port":"1"})", false},
      // port out of range or not an integer
      {R"({"id":"a","name":"n","os":"linux","port":70000})", false},
      {R"({"id":"a","name":"n","os":"linux","port":65536})", false},
      {R"({"id":"a","name":"n","os":"linux","port":-1})", false},
      {R"({"id":"a","name":"n","os":"linux","port":5.5})", false},
      {R"({"id":"a","name":"n","os":"linux","port":1e3})", false},
      {R"({"id":"a","name":"n","os":"linux","port":18446744073709551617})", false},
      // not one object
      {R"({"id":"a","name":"n","os":"linux","port":1} x)", false},
      {R"({"id":"a","name":"n","os":"linux","port":1}{})", false},
      {R"([{"id":"a","name":"n","os":"linux","port":1}])", false},
      {"", false},
      {"null", false},
      {"{", false},
      {std::string("{\"id\":\"a\0\",\"name\":\"n\",\"os\":\"linux\",\"port\":1}", 42), false},
      // invalid UTF-8 and lone surrogates
      {"{\"id\":\"a\",\"name\":\"\xc3\x28\",\"os\":\"linux\",\"port\":1}", false},
      {"{\"id\":\"a\",\"name\":\"\xed\xa0\x80\",\"os\":\"linux\",\"port\":1}", false},
      {R"({"id":"a","name":"\ud800","os":"linux","port":1})", false},
      // over the text limit
      {"{\"id\":\"a\",\"name\":\"" + long_text + "\",\"os\":\"linux\",\"port\":1}", false},
      {"{\"id\":\"" + long_text + "\",\"name\":\"n\",\"os\":\"linux\",\"port\":1}", false},
      {"{\"id\":\"a\",\"name\":\"n\",\"os\":\"" + long_text + "\",\"port\":1}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_announcement(c.in).has_value(), c.valid) << c.in;
}

TEST(PresenceDatagram, PeerIdCarriesSubSecondNanosAndPid) {
  EXPECT_EQ(make_local_peer_id(1'700'000'000'123'456'700LL, 4242), "peer-123456700-4242");
  EXPECT_EQ(make_local_peer_id(5, 1), "peer-5-1");
  EXPECT_EQ(make_local_peer_id(std::nullopt, 7), "peer-0-7");
  EXPECT_EQ(make_local_peer_id(-3, 7), "peer-0-7");
}

// --- table

Announcement ann(std::string id, std::string os = "linux", std::uint16_t port = 4000, std::string name = "n") {
  return {std::move(id), std::move(name), std::move(os), port};
}

std::vector<std::string> ids(const PeerTable& t, std::optional<std::uint64_t> now) {
  std::vector<std::string> out;
  for (const auto& p : t.scan(now)) out.push_back(p.id);
  return out;
}

TEST(PeerTable, CutoffAndExpiryBoundaries) {
  EXPECT_EQ(peer_cutoff(std::nullopt), 0u);
  EXPECT_EQ(peer_cutoff(0), 0u);
  EXPECT_EQ(peer_cutoff(29), 0u);
  EXPECT_EQ(peer_cutoff(30), 0u);
  EXPECT_EQ(peer_cutoff(31), 1u);

  PeerTable t;
  t.record_peer(ann("at30"), "10.0.0.1", 1000 - 30);
  t.record_peer(ann("at31"), "10.0.0.2", 1000 - 31);
  EXPECT_EQ(ids(t, 1000), std::vector<std::string>{"at30"});
  t.prune_peers(1000);
  EXPECT_EQ(t.size(), 1u);
  t.prune_peers(1001);
  EXPECT_EQ(t.size(), 0u);

  // A clock before 1970: every entry is answered, nothing is pruned.
  t.record_peer(ann("old"), "10.0.0.3", 0);
  t.prune_peers(std::nullopt);
  EXPECT_EQ(ids(t, std::nullopt), std::vector<std::string>{"old"});
  t.clear_peers();
  EXPECT_TRUE(t.scan(1000).empty());
}

TEST(PeerTable, SameAddressAndOsReplacesEarlierIdentity) {
  using R = RecordOutcome;
  PeerTable t;
  EXPECT_EQ(t.record_peer(ann("a1"), "10.0.0.1", 100), R::NewPeer);
  EXPECT_EQ(t.record_peer(ann("a1", "linux", 4001, "renamed"), "10.0.0.1", 101), R::Recorded);
  // A restarted copy: new id from the same address and os.
  EXPECT_EQ(t.record_peer(ann("a2"), "10.0.0.1", 102), R::NewPeer);
  // Same address, other os: both stay.
  t.record_peer(ann("w1", "windows"), "10.0.0.1", 103);
  // An entry keeps its address until it expires; then the id may move.
  t.record_peer(ann("b1"), "10.0.0.2", 104);
  EXPECT_EQ(t.record_peer(ann("b1", "linux", 9, "taken"), "10.0.0.3", 134), R::Refused);
  auto peers = t.scan(110);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0], (NearbyPeer{"a2", "n", "linux", "10.0.0.1", 4000, 102}));
  EXPECT_EQ(peers[1], (NearbyPeer{"b1", "n", "linux", "10.0.0.2", 4000, 104}));
  EXPECT_EQ(peers[2].id, "w1");
  EXPECT_EQ(t.record_peer(ann("b1"), "10.0.0.3", 135), R::Recorded);
  const auto moved = t.scan(135);  // the others have expired by now
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].ip, "10.0.0.3");

  // Only the entry's own address removes it.
  EXPECT_FALSE(t.forget_peer("absent", "10.0.0.1"));
  EXPECT_FALSE(t.forget_peer("a2", "10.0.0.9"));
  EXPECT_EQ(t.size(), 3u);
  EXPECT_TRUE(t.forget_peer("a2", "10.0.0.1"));
  EXPECT_EQ(ids(t, 110), (std::vector<std::string>{"b1", "w1"}));
}

TEST(PeerTable, AHostileHostCannotCrowdOutTakeOverOrDeleteOthersOrFakeTheScreen) {
  PeerTable t;
  const auto d = [](const Announcement& a) { return *serialize_announcement(a); };
  ASSERT_EQ(apply_datagram(t, "me", d(ann("real", "linux", 4000, "Desk")), "10.0.0.2", 100).outcome,
            DatagramOutcome::NewPeer);
  // A thousand identities (each with an os of its own, so that none replaces
  // another) from one address keep only a few places, never the real peer's.
  for (int i = 0; i < 1000; ++i) {
    apply_datagram(t, "me", d(ann("fake" + std::to_string(i), "os" + std::to_string(i))), "10.0.0.66", 100 + i % 3);
  }
  EXPECT_EQ(t.size(), 1 + kMaxPeersPerAddress);
  EXPECT_TRUE(t.contains("real"));
  // The real peer's id from the attacker's address neither moves it nor deletes it.
  EXPECT_EQ(apply_datagram(t, "me", d(ann("real", "linux", 6666, "Evil")), "10.0.0.66", 101).outcome,
            DatagramOutcome::Refused);
  EXPECT_EQ(apply_datagram(t, "me", d(ann("real", "linux", 0, "Offline")), "10.0.0.66", 101).outcome,
            DatagramOutcome::Refused);
  const auto real = t.scan(101);
  const auto it = std::find_if(real.begin(), real.end(), [](const NearbyPeer& p) { return p.id == "real"; });
  ASSERT_NE(it, real.end());
  EXPECT_EQ(*it, (NearbyPeer{"real", "Desk", "linux", "10.0.0.2", 4000, 100}));
  // The real copy leaving from its own address is heard.
  EXPECT_EQ(apply_datagram(t, "me", d(ann("real", "linux", 0, "Offline")), "10.0.0.2", 102).outcome,
            DatagramOutcome::Forgotten);
  EXPECT_FALSE(t.contains("real"));
  // Names and os words are stored without control and bidi characters.
  t.clear_peers();
  t.record_peer(ann("n", "li\x1bnux", 4000, "De\xE2\x80\xAEsk\x00\x07\xC2\x9B\xE2\x81\xA6"s), "10.0.0.3", 100);
  EXPECT_EQ(t.scan(100)[0].name, "Desk");
  EXPECT_EQ(t.scan(100)[0].os, "linux");
}

TEST(PeerTable, FullTableDropsTheEntrySeenLongestAgo) {
  PeerTable t(3);
  t.record_peer(ann("a"), "10.0.0.1", 50);
  t.record_peer(ann("b"), "10.0.0.2", 10);
  t.record_peer(ann("c"), "10.0.0.3", 30);
  t.record_peer(ann("a"), "10.0.0.1", 60);  // a known id needs no room
  EXPECT_EQ(t.size(), 3u);
  t.record_peer(ann("d"), "10.0.0.4", 70);
  EXPECT_EQ(ids(t, std::nullopt), (std::vector<std::string>{"a", "c", "d"}));
  // A flood of identities never grows the table past its bound.
  for (int i = 0; i < 1000; ++i) t.record_peer(ann("x" + std::to_string(i)), "10.1.0." + std::to_string(i), 80);
  EXPECT_EQ(t.size(), 3u);
}

TEST(PeerTable, DatagramsDriveTheTable) {
  PeerTable t;
  const auto d = [](const Announcement& a) { return *serialize_announcement(a); };
  EXPECT_EQ(apply_datagram(t, "me", d(ann("me")), "10.0.0.9", 100).outcome, DatagramOutcome::Own);
  EXPECT_EQ(apply_datagram(t, "me", "garbage", "10.0.0.9", 100).outcome, DatagramOutcome::Dropped);
  EXPECT_EQ(apply_datagram(t, "me", d(ann("p")), "10.0.0.1", 100).outcome, DatagramOutcome::NewPeer);
  EXPECT_EQ(apply_datagram(t, "me", d(ann("p")), "10.0.0.1", 105).outcome, DatagramOutcome::Recorded);
  // Leaving removes only its own id, and only from its own address.
  t.record_peer(ann("q"), "10.0.0.2", 100);
  const auto leave = apply_datagram(t, "me", d(ann("p", "linux", 0, "Offline")), "10.0.0.1", 106);
  EXPECT_EQ(leave.outcome, DatagramOutcome::Forgotten);
  EXPECT_EQ(leave.id, "p");
  EXPECT_EQ(ids(t, 106), std::vector<std::string>{"q"});
  EXPECT_EQ(apply_datagram(t, "me", d(ann("zz", "linux", 0)), "10.0.0.7", 106).outcome, DatagramOutcome::Forgotten);
  EXPECT_EQ(t.size(), 1u);
  // Clock before 1970: entered with lastSeen 0.
  apply_datagram(t, "me", d(ann("r")), "10.0.0.3", std::nullopt);
  EXPECT_EQ(t.scan(std::nullopt).back().lastSeen, 0u);
}

TEST(PeerTable, ScanAnswersTheJsonRecords) {
  PeerTable t;
  t.record_peer(ann("p", "linux", 4000, "Desk"), "10.0.0.1", 100);
  const auto j = nearby_peer_json(t.scan(100).at(0));
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"id":"p","name":"Desk","os":"linux","ip":"10.0.0.1","port":4000,"lastSeen":100})"));
}

TEST(AnswerLimit, AnswersANewCopyOncePerInterval) {
  AnswerLimiter limit(5000);
  EXPECT_TRUE(limit.should_answer(DatagramOutcome::NewPeer, "a", 1000));
  EXPECT_FALSE(limit.should_answer(DatagramOutcome::NewPeer, "a", 2000));
  EXPECT_FALSE(limit.should_answer(DatagramOutcome::Recorded, "b", 2000));
  EXPECT_FALSE(limit.should_answer(DatagramOutcome::Forgotten, "b", 2000));
  EXPECT_TRUE(limit.should_answer(DatagramOutcome::NewPeer, "b", 2000));
  EXPECT_TRUE(limit.should_answer(DatagramOutcome::NewPeer, "a", 6000));
}

// --- loops on loopback

// A UDP socket bound to `ip` with a port the system chose; its port stays
// taken while the socket lives, so no other test can be given it.
struct BoundUdp {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};

  explicit BoundUdp(const char* ip, bool share = false) {
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t len = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    // Taken on every address; loops binding one address with reuse may share it.
    if (share) {
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
  }
  ~BoundUdp() { ::close(fd); }
  BoundUdp(const BoundUdp&) = delete;
  BoundUdp& operator=(const BoundUdp&) = delete;
  std::uint16_t port() const { return ntohs(address.sin_port); }
};

// A presence port held for the test's loops. It also hears what is sent to
// an address of the port that no loop has bound.
struct ReservedPort : BoundUdp {
  ReservedPort() : BoundUdp("0.0.0.0", true) {}
};

// Waits for a datagram on `fd`; its text, or nothing after `limit`.
std::optional<std::string> receive(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  char buf[1024];
  const auto n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// How long a loop may take to come up on a loaded machine.
constexpr std::chrono::seconds kPatience{20};

// A loop on `ip` that "broadcasts" to `to` instead of the broadcast address.
// A short interval repeats a first broadcast that went out before the other
// loop had bound its socket.
PresenceOptions loopback(const std::string& ip, const std::string& to, std::uint16_t port, std::string id,
                         std::uint16_t endpoint = 0, std::chrono::milliseconds interval = 1s) {
  PresenceOptions o;
  o.network.interval = interval;
  o.network.bind_ip = ip;
  o.network.listen_port = port;
  o.network.broadcast_ip = to;
  o.network.broadcast_port = port;
  o.network.answer_port = port;
  o.peer_id = [id] { return id; };
  o.endpoint_port = [endpoint] { return endpoint; };
  return o;
}

std::vector<std::string> names(const PresenceService& s) {
  std::vector<std::string> out;
  for (const auto& p : s.scan()) out.push_back(p["name"]);
  return out;
}

TEST(PresenceLoop, TwoLoopsSeeEachOtherAndTheOfflineAnnouncementRemovesOne) {
  qf::testing::Lines log;
  const ReservedPort reserved;
  const auto port = reserved.port();
  PresenceService a(loopback("127.0.0.1", "127.0.0.2", port, "peer-a", 41000));
  PresenceService b(loopback("127.0.0.2", "127.0.0.1", port, "peer-b"));
  a.announce("Alpha");
  b.announce("Beta");
  ASSERT_TRUE(eventually([&] { return names(a) == std::vector<std::string>{"Beta"}; }, kPatience)) << log.text();
  ASSERT_TRUE(eventually([&] { return names(b) == std::vector<std::string>{"Alpha"}; }, kPatience)) << log.text();
  const auto seen = b.scan().at(0);
  EXPECT_EQ(seen["id"], "peer-a");
  EXPECT_EQ(seen["ip"], "127.0.0.1");
  EXPECT_EQ(seen["port"], 41000);
  EXPECT_EQ(seen["os"], kPresenceOs);
  // No endpoint port yet: the presence port stands in.
  EXPECT_EQ(a.scan().at(0)["port"], PRESENCE_PORT);

  a.stop();
  EXPECT_TRUE(a.scan().empty());
  EXPECT_TRUE(eventually([&] { return b.scan().empty(); }, kPatience)) << log.text();
}

TEST(PresenceLoop, SecondAnnounceKeepsTheFirstNameAndANewNameFollowsAStop) {
  qf::testing::Lines log;
  const ReservedPort reserved;
  const auto port = reserved.port();
  PresenceService a(loopback("127.0.0.1", "127.0.0.2", port, "peer-a"));
  PresenceService b(loopback("127.0.0.2", "127.0.0.1", port, "peer-b"));
  b.announce("Watcher");
  a.announce("First");
  a.announce("Second");
  ASSERT_TRUE(eventually([&] { return names(b) == std::vector<std::string>{"First"}; }, kPatience)) << log.text();

  // Rename as the interface does: stop, then announce at once. The new loop
  // starts only after the old one has ended, so one loop announces.
  a.stop();
  a.announce("Renamed");
  EXPECT_TRUE(a.running());
  ASSERT_TRUE(eventually([&] { return names(b) == std::vector<std::string>{"Renamed"}; }, kPatience)) << log.text();
  EXPECT_TRUE(log.wait_for("Nearby: presence loop stopped", kPatience, 1)) << log.text();
  // Past another broadcast: the old name never comes back.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(names(b), std::vector<std::string>{"Renamed"});
  EXPECT_EQ(log.with("Nearby: presence loop stopped").size(), 1u) << log.text();
}

TEST(PresenceLoop, AnAnnouncementIsAnsweredOnceNotOnEveryRepeat) {
  const ReservedPort reserved;
  const auto port = reserved.port();
  // The loop's broadcasts go to an address no loop listens on: the reserving
  // socket hears them, so the test knows when the loop's sockets are bound.
  PresenceService a(loopback("127.0.0.1", "127.0.0.9", port, "peer-a"));
  a.announce("Alpha");
  ASSERT_TRUE(receive(reserved.fd, kPatience));
  const int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  ::setsockopt(stranger, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.3", &me.sin_addr);
  ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  sockaddr_in to = me;
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const auto send = [&](const std::string& text) {
    ::sendto(stranger, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // Over the receive buffer: dropped, though it is a valid announcement.
  const std::string big = R"({"id":"peer-big","name":"Big","os":"other","port":1,"pad":")" +
                          std::string(1100, 'p') + "\"}";
  ASSERT_TRUE(parse_announcement(big));
  send(big);
  const auto hello = *serialize_announcement(ann("peer-s", "linux", 5000, "Stranger"));
  send(hello);
  const auto answer = receive(stranger, kPatience);
  ASSERT_TRUE(answer);
  EXPECT_EQ(parse_announcement(*answer)->name, "Alpha");
  // Repeats of a known copy draw no further answer.
  int more = 0;
  for (int i = 0; i < 5; ++i) {
    send(hello);
    while (receive(stranger, 300ms)) ++more;
  }
  ::close(stranger);
  EXPECT_EQ(more, 0);
  EXPECT_EQ(names(a), std::vector<std::string>{"Stranger"});
}

TEST(PresenceLoop, ATakenPortDegradesReceiveButStillBroadcasts) {
  qf::testing::Lines log;
  // Holds the presence port on the loop's address without address reuse.
  const BoundUdp holder("127.0.0.1");
  const auto port = holder.port();
  PresenceService watcher(loopback("127.0.0.2", "127.0.0.9", port, "peer-w"));
  watcher.announce("Watcher");
  PresenceService a(loopback("127.0.0.1", "127.0.0.2", port, "peer-a"));
  a.announce("Alpha");
  ASSERT_TRUE(log.wait_for("Nearby: fallback to random port (receive degraded)", kPatience)) << log.text();
  EXPECT_EQ(log.with("Nearby: failed to bind recv socket on 127.0.0.1:" + std::to_string(port) + ": ").size(), 1u)
      << log.text();
  EXPECT_TRUE(eventually([&] { return names(watcher) == std::vector<std::string>{"Alpha"}; }, kPatience)) << log.text();
  EXPECT_TRUE(a.scan().empty());
}

TEST(PresenceLoop, ALoopThatCannotSetUpClearsItsFlag) {
  qf::testing::Lines log;
  // Not an address of this host: the send socket cannot bind.
  const ReservedPort reserved;
  PresenceService a(loopback("192.0.2.1", "127.0.0.9", reserved.port(), "peer-a"));
  a.announce("Alpha");
  a.wait_until_idle();
  EXPECT_FALSE(a.running());
  EXPECT_EQ(log.with("Nearby: failed to bind send socket: ").size(), 1u) << log.text();
  // A later announce tries again instead of doing nothing.
  a.announce("Alpha");
  a.wait_until_idle();
  EXPECT_EQ(log.with("Nearby: failed to bind send socket: ").size(), 2u);
}

TEST(PresenceLoop, StopWithoutALoopSendsNothingAndEmptiesTheTable) {
  const BoundUdp listener("127.0.0.2");
  PresenceService a(loopback("127.0.0.1", "127.0.0.2", listener.port(), "peer-a", 0, 5s));
  a.table().record_peer(ann("x"), "10.0.0.1", *system_unix_seconds());
  a.stop();
  EXPECT_EQ(a.table().size(), 0u);
  EXPECT_FALSE(receive(listener.fd, 300ms));

  // With a loop: exactly one Offline datagram after its broadcast.
  a.announce("Alpha");
  const auto broadcast = receive(listener.fd, kPatience);
  ASSERT_TRUE(broadcast);
  EXPECT_EQ(parse_announcement(*broadcast)->name, "Alpha");
  a.stop();
  EXPECT_EQ(receive(listener.fd, kPatience),
            R"({"id":"peer-a","name":"Offline","os":")" + std::string(kPresenceOs) + R"(","port":0})");
  a.stop();
  EXPECT_FALSE(receive(listener.fd, 300ms));
}

}  // namespace
