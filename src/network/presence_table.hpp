#pragma once
// The presence datagram and the table of nearby copies, without sockets or
// clocks: every operation is given the time it works with, so the rules can
// be driven by tests with any clock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/result.hpp"

namespace quillferry_lib::network {

inline constexpr std::uint16_t PRESENCE_PORT = 54321;
inline constexpr std::uint64_t PEER_EXPIRY_SECS = 30;

// The word this build announces as its operating system.
#ifdef _WIN32
inline constexpr const char* kPresenceOs = "windows";
#else
inline constexpr const char* kPresenceOs = "linux";
#endif

// A datagram naming more than this many bytes in any of its texts is dropped,
// and the table never holds more than kMaxNearbyPeers entries: a flood of
// invented identities must not grow memory without end.
inline constexpr std::size_t kMaxAnnouncementText = 256;
inline constexpr std::size_t kMaxNearbyPeers = 256;
// Entries of one source address at most: a host announcing many invented
// identities replaces its own entries, never the ones of other hosts.
inline constexpr std::size_t kMaxPeersPerAddress = 4;
// Seconds a new name or port of an entry must be the only thing its id
// announces before it is believed: longer than a copy's broadcast interval,
// so that a host forging a copy's address cannot rename it while the copy
// itself keeps announcing.
inline constexpr std::uint64_t kChangeHoldSecs = 8;

struct Announcement {
  std::string id;
  std::string name;
  std::string os;
  std::uint16_t port = 0;
  friend bool operator==(const Announcement&, const Announcement&) = default;
};

struct NearbyPeer {
  std::string id;
  std::string name;
  std::string os;
  std::string ip;
  std::uint16_t port = 0;
  std::uint64_t lastSeen = 0;
  friend bool operator==(const NearbyPeer&, const NearbyPeer&) = default;
};

// Compact JSON with the keys in the order id, name, os, port. Fails when a
// text is not valid UTF-8.
qf::Result<std::string> serialize_announcement(const Announcement& announcement);

// One JSON object (whitespace around it allowed) holding each of the four
// keys exactly once with the right types; other keys are ignored. Anything
// else, or a text longer than kMaxAnnouncementText, gives nullopt.
std::optional<Announcement> parse_announcement(std::string_view datagram);

// The JSON form of a table entry: keys id, name, os, ip, port, lastSeen.
nlohmann::json nearby_peer_json(const NearbyPeer& peer);

// "peer-" + the nanoseconds below the second of `unix_nanos` (0 before 1970,
// nullopt) + "-" + the process id.
std::string make_local_peer_id(std::optional<std::int64_t> unix_nanos, long pid);

// The oldest lastSeen still answered: now - 30, or 0 when the clock reads
// less than 30 or a time before 1970 (nullopt).
std::uint64_t peer_cutoff(std::optional<std::uint64_t> now);

enum class RecordOutcome {
  Refused,      // the id belongs to a current entry of another address
  Recorded,     // the id's entry was refreshed
  NewPeer,      // the id was not in the table before
  Unconfirmed,  // believed only once the endpoint the announcement names answers
};

// The table of nearby copies. An announcement carries no proof of where it
// came from: a host can send one with any source address. What a host that
// forges its source cannot do is complete a TCP connection, so an
// announcement enters the table, and changes or removes an entry, only once
// the local endpoint at its address and port has answered (a probe, see
// ProbePlanner); until then it is Unconfirmed and the table is unchanged.
// An entry refreshed by the same announcement needs no new answer. Every
// operation takes the table's own lock for its work only.
class PeerTable {
 public:
  explicit PeerTable(std::size_t capacity = kMaxNearbyPeers) : capacity_(capacity) {}

  // A datagram announcing `announcement` from `ip` at `now`: Recorded when it
  // repeats the entry of its id (which is refreshed), Refused when that id's
  // entry is of another address and current (an entry keeps its address
  // until it expires), or when it changes the entry's name or port and that
  // change has not been the only announcement of the id for kChangeHoldSecs;
  // otherwise Unconfirmed.
  RecordOutcome record_peer(const Announcement& announcement, const std::string& ip, std::uint64_t now);
  // The endpoint at `ip` and the announced port answered: enters the
  // announced id, unless a current entry of another address holds that id or
  // a current entry of another id has that same address and port (an
  // endpoint answers for one copy), or a change record_peer has not let
  // through. Drops every entry of the same ip and os
  // first (an earlier identity of the same copy). An address with
  // kMaxPeersPerAddress entries loses its own entry seen longest ago; a full
  // table, the entry seen longest ago. The name and os are stored with
  // control and bidi characters taken out.
  RecordOutcome confirm_peer(const Announcement& announcement, const std::string& ip, std::uint64_t now);
  // A copy announces that it leaves (port 0) from `ip`: Refused when the
  // entry of `id` is of another address, Recorded when there is no entry
  // (nothing changes), Unconfirmed when it is believed only once the entry's
  // endpoint has stopped answering (forget_unanswered).
  RecordOutcome forget_peer(const std::string& id, const std::string& ip);
  // The endpoint of the entry of `id` at `ip` and `port` did not answer:
  // removes that entry if it still has that address and port.
  bool forget_unanswered(const std::string& id, const std::string& ip, std::uint16_t port);
  // Removes the entries seen before the cutoff; nothing before 1970.
  void prune_peers(std::optional<std::uint64_t> now);
  void clear_peers();
  // The entries seen at or after the cutoff, in the table's order.
  std::vector<NearbyPeer> scan(std::optional<std::uint64_t> now) const;
  std::size_t size() const;
  bool contains(const std::string& id) const;
  std::optional<NearbyPeer> find(const std::string& id) const;

 private:
  // A new name, os or port announced for an entry, and since when.
  struct Change {
    std::string name;
    std::string os;
    std::uint16_t port;
    std::uint64_t since;
  };
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::map<std::string, NearbyPeer> peers_;
  std::map<std::string, Change> changes_;  // by id, of entries in peers_ only
};

// A question to a copy's local endpoint: a preflight that it answers without
// an event. Confirm: the announcement is believed when it answers. Leave:
// the entry of the announcement's id goes when it does not.
struct Probe {
  enum class Purpose { Confirm, Leave };
  Purpose purpose = Purpose::Confirm;
  Announcement announcement;  // Leave: the entry's id and its port
  std::string ip;
  friend bool operator==(const Probe&, const Probe&) = default;
};

// What a received datagram does to the loop.
enum class DatagramOutcome {
  Dropped,    // not an announcement, or over the limits
  Own,        // our own broadcast heard back
  Forgotten,  // a copy leaving that has no entry: nothing to do
  Refused,    // names an id that another address holds; nothing changed
  Recorded,   // an entry refreshed
  Probe,      // believed only once `probe` is answered (or, leaving, is not)
};

struct DatagramResult {
  DatagramOutcome outcome = DatagramOutcome::Dropped;
  std::string id;  // the announced id, unless dropped
  std::optional<Probe> probe;
};

// Reads `datagram` from `source_ip` and applies it to `table` at `now`.
DatagramResult apply_datagram(PeerTable& table, std::string_view own_id, std::string_view datagram,
                               const std::string& source_ip, std::optional<std::uint64_t> now);

// What the answer to a probe does to `table` at `now`: NewPeer when a copy
// entered that was not in the table before (and may be answered).
RecordOutcome apply_probe_answer(PeerTable& table, const Probe& probe, bool answered, std::optional<std::uint64_t> now);

struct ProbeLimits {
  std::size_t max_running = 4;
  // Probes waiting, one per address (a newer one replaces its address's own);
  // beyond it the one waiting longest of an address that never answered goes.
  std::size_t max_pending = 64;
  // Probes started, at most `rate` a second after a burst of `burst`.
  double rate = 20;
  double burst = 20;
  // An address whose endpoint did not answer is not asked again before this.
  std::uint64_t retry_ms = 30000;
  // A leaving copy's endpoint is asked only this long after it said so, to
  // give the program time to end.
  std::uint64_t leave_delay_ms = 1000;
  // Addresses whose last answer is remembered; the oldest are forgotten.
  std::size_t max_addresses = 1024;
};

// Which probes run when, without sockets or clocks: the limits above, and
// addresses that answered before go first.
class ProbePlanner {
 public:
  explicit ProbePlanner(ProbeLimits limits = {}) : limits_(limits), tokens_(limits.burst) {}

  void want(Probe probe, std::uint64_t now_ms);
  // The probe to start now, if any; it counts as running until finished().
  std::optional<Probe> next(std::uint64_t now_ms);
  void finished(const Probe& probe, bool answered, std::uint64_t now_ms);
  std::size_t pending() const { return pending_.size(); }
  std::size_t running() const { return running_.size(); }

 private:
  struct Waiting {
    Probe probe;
    std::uint64_t since;
    std::uint64_t not_before;
  };
  ProbeLimits limits_;
  double tokens_;
  std::uint64_t tokens_at_ = 0;
  std::map<std::string, Waiting> pending_;  // by address
  std::set<std::string> running_;           // addresses
  // The last answer of an address: when, and whether it answered.
  struct Last {
    std::uint64_t at;
    bool answered;
  };
  std::map<std::string, Last> last_;
};

// Limits answers so that two copies never answer each other's answers: a copy
// is answered only when it is new to the table, and at most once per interval.
class AnswerLimiter {
 public:
  AnswerLimiter(std::uint64_t interval_ms, std::size_t capacity = kMaxNearbyPeers)
      : interval_ms_(interval_ms), capacity_(capacity) {}
  // `now_ms` is a monotonic time in milliseconds.
  bool should_answer(RecordOutcome outcome, const std::string& id, std::uint64_t now_ms);

 private:
  std::uint64_t interval_ms_;
  std::size_t capacity_;
  std::map<std::string, std::uint64_t> answered_;
};

}  // namespace quillferry_lib::network
