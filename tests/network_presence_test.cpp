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

#include "src/network/local_endpoint.hpp"
#include "src/network/presence_service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recording_handle.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/presence_loopback.hpp"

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
  t.confirm_peer(ann("at30"), "10.0.0.1", 1000 - 30);
  t.confirm_peer(ann("at31"), "10.0.0.2", 1000 - 31);
  EXPECT_EQ(ids(t, 1000), std::vector<std::string>{"at30"});
  t.prune_peers(1000);
  EXPECT_EQ(t.size(), 1u);
  t.prune_peers(1001);
  EXPECT_EQ(t.size(), 0u);

  // A clock before 1970: every entry is answered, nothing is pruned.
  t.confirm_peer(ann("old"), "10.0.0.3", 0);
  t.prune_peers(std::nullopt);
  EXPECT_EQ(ids(t, std::nullopt), std::vector<std::string>{"old"});
  t.clear_peers();
  EXPECT_TRUE(t.scan(1000).empty());
}

TEST(PeerTable, SameAddressAndOsReplacesEarlierIdentity) {
  using R = RecordOutcome;
  PeerTable t;
  EXPECT_EQ(t.confirm_peer(ann("a1"), "10.0.0.1", 100), R::NewPeer);
  // A new name and port: believed once they alone were announced for a while.
  EXPECT_EQ(t.record_peer(ann("a1", "linux", 4001, "renamed"), "10.0.0.1", 100), R::Refused);
  EXPECT_EQ(t.confirm_peer(ann("a1", "linux", 4001, "renamed"), "10.0.0.1", 100), R::Refused);
  EXPECT_EQ(t.record_peer(ann("a1", "linux", 4001, "renamed"), "10.0.0.1", 100 + kChangeHoldSecs), R::Unconfirmed);
  EXPECT_EQ(t.confirm_peer(ann("a1", "linux", 4001, "renamed"), "10.0.0.1", 108), R::Recorded);
  EXPECT_EQ(t.find("a1")->name, "renamed");
  // A restarted copy: new id (and endpoint port) from the same address and os.
  EXPECT_EQ(t.confirm_peer(ann("a2"), "10.0.0.1", 109), R::NewPeer);
  // Same address, other os: both stay.
  t.confirm_peer(ann("w1", "windows", 4002), "10.0.0.1", 110);
  // An entry keeps its address until it expires; then the id may move.
  t.confirm_peer(ann("b1"), "10.0.0.2", 111);
  EXPECT_EQ(t.confirm_peer(ann("b1", "linux", 9, "taken"), "10.0.0.3", 141), R::Refused);
  auto peers = t.scan(115);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0], (NearbyPeer{"a2", "n", "linux", "10.0.0.1", 4000, 109}));
  EXPECT_EQ(peers[1], (NearbyPeer{"b1", "n", "linux", "10.0.0.2", 4000, 111}));
  EXPECT_EQ(peers[2].id, "w1");
  EXPECT_EQ(t.confirm_peer(ann("b1"), "10.0.0.3", 142), R::Recorded);
  const auto moved = t.scan(142);  // the others have expired by now
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].ip, "10.0.0.3");

  // Only the entry's own address asks for its removal, and only an endpoint
  // that no longer answers at the entry's port removes it.
  EXPECT_EQ(t.forget_peer("absent", "10.0.0.1"), R::Recorded);
  EXPECT_EQ(t.forget_peer("a2", "10.0.0.9"), R::Refused);
  EXPECT_EQ(t.forget_peer("a2", "10.0.0.1"), R::Unconfirmed);
  EXPECT_FALSE(t.forget_unanswered("a2", "10.0.0.1", 4001));
  EXPECT_EQ(t.size(), 3u);
  EXPECT_TRUE(t.forget_unanswered("a2", "10.0.0.1", 4000));
  EXPECT_EQ(ids(t, 115), (std::vector<std::string>{"b1", "w1"}));
  // Names and os words are stored without control and bidi characters.
  t.confirm_peer(ann("n", "li\x1bnux", 4000, "De\xE2\x80\xAEsk\x00\x07\xC2\x9B\xE2\x81\xA6"s), "10.0.0.4", 100);
  EXPECT_EQ(t.find("n")->name, "Desk");
  EXPECT_EQ(t.find("n")->os, "linux");
}

// A host that forges the source address of its datagrams, against a real
// copy at 10.0.0.2 whose endpoint listens on port 4000 and which announces
// itself every few seconds.
TEST(PeerTable, ForgedAnnouncementsChangeNothingUntilTheEndpointAnswers) {
  using D = DatagramOutcome;
  using P = Probe::Purpose;
  const auto d = [](const Announcement& a) { return *serialize_announcement(a); };
  PeerTable t;
  ASSERT_EQ(t.confirm_peer(ann("real", "linux", 4000, "Desk"), "10.0.0.2", 100), RecordOutcome::NewPeer);
  const auto intact = [&](std::uint64_t now) {
    const auto peers = t.scan(now);
    return peers.size() == 1 && peers[0].id == "real" && peers[0].name == "Desk" && peers[0].ip == "10.0.0.2" &&
           peers[0].port == 4000;
  };

  const struct {
    const char* what;
    Announcement sent;
    const char* from;
    std::uint64_t now;
    D outcome;
    std::optional<Probe> probe;
  } datagrams[] = {
      {"the copy's own repeat", ann("real", "linux", 4000, "Desk"), "10.0.0.2", 101, D::Recorded, std::nullopt},
      {"a new name", ann("real", "linux", 4000, "Evil"), "10.0.0.2", 101, D::Refused, std::nullopt},
      {"the same new name, alone for long enough", ann("real", "linux", 4000, "Evil"), "10.0.0.2", 109, D::Probe,
       Probe{P::Confirm, ann("real", "linux", 4000, "Evil"), "10.0.0.2"}},
      {"the copy's own repeat in between", ann("real", "linux", 4000, "Desk"), "10.0.0.2", 109, D::Recorded,
       std::nullopt},
      {"the new name again", ann("real", "linux", 4000, "Evil"), "10.0.0.2", 110, D::Refused, std::nullopt},
      {"a new port", ann("real", "linux", 6666, "Desk"), "10.0.0.2", 110, D::Refused, std::nullopt},
      {"leaving", ann("real", "linux", 0, "Offline"), "10.0.0.2", 110, D::Probe,
       Probe{P::Leave, ann("real", "linux", 4000, "Desk"), "10.0.0.2"}},
      {"a restarted copy", ann("evil", "linux", 4000, "Desk"), "10.0.0.2", 110, D::Probe,
       Probe{P::Confirm, ann("evil", "linux", 4000, "Desk"), "10.0.0.2"}},
      {"its id from elsewhere", ann("real", "linux", 6666, "Evil"), "10.0.0.66", 110, D::Refused, std::nullopt},
      {"its leaving from elsewhere", ann("real", "linux", 0, "Offline"), "10.0.0.66", 110, D::Refused, std::nullopt},
      {"someone new", ann("new", "linux", 4000, "Desk"), "10.0.0.66", 110, D::Probe,
       Probe{P::Confirm, ann("new", "linux", 4000, "Desk"), "10.0.0.66"}},
  };
  for (const auto& c : datagrams) {
    const auto got = apply_datagram(t, "me", d(c.sent), c.from, c.now);
    EXPECT_EQ(got.outcome, c.outcome) << c.what;
    EXPECT_EQ(got.probe, c.probe) << c.what;
    EXPECT_TRUE(intact(c.now)) << c.what;
  }

  // What the answers to such probes do. A forger's probe never connects; the
  // real endpoint answers at its own port, for its own id only, and a change
  // the copy itself contradicted since is not believed though it answers.
  const struct {
    const char* what;
    Probe probe;
    bool answered;
    RecordOutcome outcome;
  } answers[] = {
      {"a port nobody listens on", Probe{P::Confirm, ann("real", "linux", 6666, "Desk"), "10.0.0.2"}, false,
       RecordOutcome::Refused},
      {"another id at the real endpoint", Probe{P::Confirm, ann("evil", "linux", 4000, "Desk"), "10.0.0.2"}, true,
       RecordOutcome::Refused},
      {"a name the copy contradicted", Probe{P::Confirm, ann("real", "linux", 4000, "Evil"), "10.0.0.2"}, true,
       RecordOutcome::Refused},
      {"a leaving copy still answering", Probe{P::Leave, ann("real", "linux", 4000, "Desk"), "10.0.0.2"}, true,
       RecordOutcome::Refused},
  };
  for (const auto& c : answers) {
    EXPECT_EQ(apply_probe_answer(t, c.probe, c.answered, 110), c.outcome) << c.what;
    EXPECT_TRUE(intact(110)) << c.what;
  }
  // The copy renamed itself: its new name alone, then its endpoint answering.
  EXPECT_EQ(apply_datagram(t, "me", d(ann("real", "linux", 4000, "Renamed")), "10.0.0.2", 111).outcome, D::Refused);
  const auto renamed = apply_datagram(t, "me", d(ann("real", "linux", 4000, "Renamed")), "10.0.0.2", 119);
  ASSERT_TRUE(renamed.probe);
  EXPECT_EQ(apply_probe_answer(t, *renamed.probe, true, 119), RecordOutcome::Recorded);
  EXPECT_EQ(t.find("real")->name, "Renamed");
  // The copy left, and its endpoint with it.
  EXPECT_EQ(apply_probe_answer(t, Probe{P::Leave, ann("real", "linux", 4000, "Renamed"), "10.0.0.2"}, false, 120),
            RecordOutcome::Recorded);
  EXPECT_FALSE(t.contains("real"));

  // A copy restarted on that host, at a new port its endpoint answers on,
  // replaces the earlier identity.
  t.confirm_peer(ann("real", "linux", 4000, "Desk"), "10.0.0.2", 120);
  EXPECT_EQ(apply_probe_answer(t, Probe{P::Confirm, ann("again", "linux", 4100, "Desk"), "10.0.0.2"}, true, 122),
            RecordOutcome::NewPeer);
  EXPECT_EQ(ids(t, 122), std::vector<std::string>{"again"});

  // Three hundred forged addresses with invented ids: none enters the table.
  for (int i = 0; i < 300; ++i) {
    const auto got = apply_datagram(t, "me", d(ann("fake" + std::to_string(i), "linux", 4000, "Desk")),
                                    "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), 123);
    EXPECT_EQ(got.outcome, D::Probe);
  }
  EXPECT_EQ(ids(t, 123), std::vector<std::string>{"again"});
}

TEST(PeerTable, FullTableDropsTheEntrySeenLongestAgo) {
  PeerTable t(3);
  t.confirm_peer(ann("a", "linux", 1), "10.0.0.1", 50);
  t.confirm_peer(ann("b", "linux", 2), "10.0.0.2", 10);
  t.confirm_peer(ann("c", "linux", 3), "10.0.0.3", 30);
  t.confirm_peer(ann("a", "linux", 1), "10.0.0.1", 60);  // a known id needs no room
  EXPECT_EQ(t.size(), 3u);
  t.confirm_peer(ann("d", "linux", 4), "10.0.0.4", 70);
  EXPECT_EQ(ids(t, std::nullopt), (std::vector<std::string>{"a", "c", "d"}));
  // Identities that answered from one address keep only a few places.
  for (int i = 0; i < 100; ++i) {
    t.confirm_peer(ann("x" + std::to_string(i), "os" + std::to_string(i), static_cast<std::uint16_t>(5000 + i)),
                   "10.1.0.1", 80);
  }
  EXPECT_EQ(t.size(), 3u);
  PeerTable wide;
  for (int i = 0; i < 100; ++i) {
    wide.confirm_peer(ann("x" + std::to_string(i), "os" + std::to_string(i), static_cast<std::uint16_t>(5000 + i)),
                      "10.1.0.1", 80);
  }
  EXPECT_EQ(wide.size(), kMaxPeersPerAddress);
}

TEST(PeerTable, DatagramsDriveTheTable) {
  PeerTable t;
  const auto d = [](const Announcement& a) { return *serialize_announcement(a); };
  EXPECT_EQ(apply_datagram(t, "me", d(ann("me")), "10.0.0.9", 100).outcome, DatagramOutcome::Own);
  EXPECT_EQ(apply_datagram(t, "me", "garbage", "10.0.0.9", 100).outcome, DatagramOutcome::Dropped);
  const auto first = apply_datagram(t, "me", d(ann("p")), "10.0.0.1", 100);
  EXPECT_EQ(first.outcome, DatagramOutcome::Probe);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(apply_probe_answer(t, *first.probe, true, 100), RecordOutcome::NewPeer);
  EXPECT_EQ(apply_datagram(t, "me", d(ann("p")), "10.0.0.1", 105).outcome, DatagramOutcome::Recorded);
  EXPECT_EQ(t.find("p")->lastSeen, 105u);
  // A copy leaving that has no entry changes nothing.
  EXPECT_EQ(apply_datagram(t, "me", d(ann("zz", "linux", 0)), "10.0.0.7", 106).outcome, DatagramOutcome::Forgotten);
  EXPECT_EQ(t.size(), 1u);
  // Clock before 1970: entered with lastSeen 0.
  t.confirm_peer(ann("r", "linux", 4001), "10.0.0.3", 0);
  EXPECT_EQ(apply_datagram(t, "me", d(ann("r", "linux", 4001)), "10.0.0.3", std::nullopt).outcome,
            DatagramOutcome::Recorded);
  EXPECT_EQ(t.find("r")->lastSeen, 0u);
}

TEST(PeerTable, ScanAnswersTheJsonRecords) {
  PeerTable t;
  t.confirm_peer(ann("p", "linux", 4000, "Desk"), "10.0.0.1", 100);
  const auto j = nearby_peer_json(t.scan(100).at(0));
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"id":"p","name":"Desk","os":"linux","ip":"10.0.0.1","port":4000,"lastSeen":100})"));
}

TEST(AnswerLimit, AnswersANewCopyOncePerInterval) {
  AnswerLimiter limit(5000);
  EXPECT_TRUE(limit.should_answer(RecordOutcome::NewPeer, "a", 1000));
  EXPECT_FALSE(limit.should_answer(RecordOutcome::NewPeer, "a", 2000));
  EXPECT_FALSE(limit.should_answer(RecordOutcome::Recorded, "b", 2000));
  EXPECT_FALSE(limit.should_answer(RecordOutcome::Refused, "b", 2000));
  EXPECT_TRUE(limit.should_answer(RecordOutcome::NewPeer, "b", 2000));
  EXPECT_TRUE(limit.should_answer(RecordOutcome::NewPeer, "a", 6000));
}

TEST(ProbePlan, ProbesAreBoundedInNumberRateAndPerAddress) {
  using P = Probe::Purpose;
  const auto confirm = [](const std::string& ip, std::uint16_t port = 4000) {
    return Probe{P::Confirm, ann("id-" + ip, "linux", port), ip};
  };
  ProbePlanner plan(ProbeLimits{.max_running = 2, .max_pending = 3, .rate = 1, .burst = 3, .retry_ms = 10000,
                                .leave_delay_ms = 500, .max_addresses = 16});
  const auto next_ip = [&](std::uint64_t now) {
    const auto p = plan.next(now);
    return p ? p->ip + ":" + std::to_string(p->announcement.port) : std::string("-");
  };
  // One waiting per address, the newest; at most two running.
  plan.want(confirm("10.0.0.1", 1), 0);
  plan.want(confirm("10.0.0.1", 2), 0);
  plan.want(confirm("10.0.0.2"), 1);
  plan.want(confirm("10.0.0.3"), 2);
  EXPECT_EQ(plan.pending(), 3u);
  EXPECT_EQ(next_ip(10), "10.0.0.1:2");
  EXPECT_EQ(next_ip(10), "10.0.0.2:4000");
  EXPECT_EQ(next_ip(10), "-");
  // An address that did not answer is not asked again for a while; one that
  // answered goes before the others.
  plan.finished(confirm("10.0.0.1"), false, 20);
  plan.finished(confirm("10.0.0.2"), true, 20);
  plan.want(confirm("10.0.0.1"), 30);
  plan.want(confirm("10.0.0.2", 5000), 30);
  EXPECT_EQ(plan.pending(), 2u);
  EXPECT_EQ(next_ip(30), "10.0.0.2:5000");
  // The burst of three is spent: the next probe waits for the rate.
  EXPECT_EQ(next_ip(30), "-");
  EXPECT_EQ(next_ip(1100), "10.0.0.3:4000");
  plan.finished(confirm("10.0.0.2"), true, 1100);
  plan.finished(confirm("10.0.0.3"), false, 1100);
  // A full queue drops the one waiting longest of an address that never answered.
  plan.want(confirm("10.0.0.4"), 1200);
  plan.want(confirm("10.0.0.5"), 1300);
  plan.want(confirm("10.0.0.2", 6000), 1400);
  plan.want(confirm("10.0.0.6"), 1500);
  EXPECT_EQ(plan.pending(), 3u);
  EXPECT_EQ(next_ip(5000), "10.0.0.2:6000");
  EXPECT_EQ(next_ip(5000), "10.0.0.5:4000");
  plan.finished(confirm("10.0.0.2"), true, 5000);
  plan.finished(confirm("10.0.0.5"), true, 5000);
  EXPECT_EQ(next_ip(9000), "10.0.0.6:4000");
  EXPECT_EQ(next_ip(9000), "-");
  plan.finished(confirm("10.0.0.6"), true, 9000);
  // A leaving copy is asked only after the delay; the failed address is
  // asked again after its retry time.
  plan.want(Probe{P::Leave, ann("id-10.0.0.5", "linux", 4000), "10.0.0.5"}, 10100);
  plan.want(confirm("10.0.0.1"), 10100);
  EXPECT_EQ(next_ip(10100), "10.0.0.1:4000");
  EXPECT_EQ(next_ip(10100), "-");
  EXPECT_EQ(next_ip(10600), "10.0.0.5:4000");
  // It has gone, as it said: a new copy at that address is asked at once.
  plan.finished(Probe{P::Leave, ann("id-10.0.0.5", "linux", 4000), "10.0.0.5"}, false, 10700);
  plan.want(confirm("10.0.0.5", 4100), 10700);
  EXPECT_EQ(next_ip(12000), "10.0.0.5:4100");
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
  return qf::testing::loopback_presence(ip, to, port, std::move(id), endpoint, interval);
}

// A copy's local endpoint on `ip`: what another copy's probe must reach
// before it lists this one.
struct Endpoint {
  std::unique_ptr<LocalEndpoint> endpoint;
  explicit Endpoint(const char* ip) {
    LocalEndpointOptions o;
    o.bind_ip = ip;
    auto started = LocalEndpoint::start(o, std::make_shared<qf::testing::RecordingHandle>());
    EXPECT_TRUE(started.ok());
    if (started.ok()) endpoint = std::move(*started);
  }
  std::uint16_t port() const { return endpoint ? endpoint->port() : 0; }
};

std::vector<std::string> names(const PresenceService& s) {
  std::vector<std::string> out;
  for (const auto& p : s.scan()) out.push_back(p["name"]);
  return out;
}

TEST(PresenceLoop, TwoLoopsSeeEachOtherAndTheOfflineAnnouncementRemovesOne) {
  qf::testing::Lines log;
  const ReservedPort reserved;
  const auto port = reserved.port();
  auto endpoint_a = std::make_unique<Endpoint>("127.0.0.1");
  const Endpoint endpoint_b("127.0.0.2");
  PresenceService a(loopback("127.0.0.1", "127.0.0.2", port, "peer-a", endpoint_a->port()));
  PresenceService b(loopback("127.0.0.2", "127.0.0.1", port, "peer-b", endpoint_b.port()));
  a.announce("Alpha");
  b.announce("Beta");
  ASSERT_TRUE(eventually([&] { return names(a) == std::vector<std::string>{"Beta"}; }, kPatience)) << log.text();
  ASSERT_TRUE(eventually([&] { return names(b) == std::vector<std::string>{"Alpha"}; }, kPatience)) << log.text();
  const auto seen = b.scan().at(0);
  EXPECT_EQ(seen["id"], "peer-a");
  EXPECT_EQ(seen["ip"], "127.0.0.1");
  EXPECT_EQ(seen["port"], endpoint_a->port());
  EXPECT_EQ(seen["os"], kPresenceOs);

  // Leaving: once its endpoint is gone too, the Offline announcement removes it.
  endpoint_a.reset();
  a.stop();
  EXPECT_TRUE(a.scan().empty());
  EXPECT_TRUE(eventually([&] { return b.scan().empty(); }, kPatience)) << log.text();
}

TEST(PresenceLoop, SecondAnnounceKeepsTheFirstNameAndANewNameFollowsAStop) {
  qf::testing::Lines log;
  const ReservedPort reserved;
  const auto port = reserved.port();
  const Endpoint endpoint_a("127.0.0.1");
  PresenceService a(loopback("127.0.0.1", "127.0.0.2", port, "peer-a", endpoint_a.port()));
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
  const Endpoint endpoint_s("127.0.0.3");
  const auto hello = *serialize_announcement(ann("peer-s", "linux", endpoint_s.port(), "Stranger"));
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
  const Endpoint endpoint_a("127.0.0.1");
  PresenceService a(loopback("127.0.0.1", "127.0.0.2", port, "peer-a", endpoint_a.port()));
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
  a.table().confirm_peer(ann("x"), "10.0.0.1", *system_unix_seconds());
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
