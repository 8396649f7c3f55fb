#pragma once
// The presence datagram and the table of nearby copies, without sockets or
// clocks: every operation is given the time it works with, so the rules can
// be driven by tests with any clock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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
  Refused,   // the id belongs to an entry of another address that has not expired
  Recorded,  // the id's entry was refreshed
  NewPeer,   // the id was not in the table before
};

// The table of nearby copies. Every operation takes the table's own lock for
// its work only.
class PeerTable {
 public:
  explicit PeerTable(std::size_t capacity = kMaxNearbyPeers) : capacity_(capacity) {}

  // Enters the announced id seen at `now` from `ip`, unless an entry of that
  // id from another address is still current (an entry keeps its address
  // until it expires). Drops every entry of the same ip and os first (an
  // earlier identity of the same copy). An address with kMaxPeersPerAddress
  // entries loses its own entry seen longest ago; a full table, the entry
  // seen longest ago. The name and os are stored with control and bidi
  // characters taken out.
  RecordOutcome record_peer(const Announcement& announcement, const std::string& ip, std::uint64_t now);
  // Removes the entry of `id` when it was announced from `ip`; answers
  // whether it did.
  bool forget_peer(const std::string& id, const std::string& ip);
  // Removes the entries seen before the cutoff; nothing before 1970.
  void prune_peers(std::optional<std::uint64_t> now);
  void clear_peers();
  // The entries seen at or after the cutoff, in the table's order.
  std::vector<NearbyPeer> scan(std::optional<std::uint64_t> now) const;
  std::size_t size() const;
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::map<std::string, NearbyPeer> peers_;
};

// What a received datagram does to the loop.
enum class DatagramOutcome {
  Dropped,    // not an announcement, or over the limits
  Own,        // our own broadcast heard back
  Forgotten,  // a copy leaving (port 0)
  Refused,    // names an id that another address holds; nothing changed
  Recorded,   // entered; the id was in the table already
  NewPeer,    // entered; the id was not in the table before
};

struct DatagramResult {
  DatagramOutcome outcome = DatagramOutcome::Dropped;
  std::string id;  // the announced id, unless dropped
};

// Reads `datagram` from `source_ip` and applies it to `table` at `now`.
DatagramResult apply_datagram(PeerTable& table, std::string_view own_id, std::string_view datagram,
                               const std::string& source_ip, std::optional<std::uint64_t> now);

// Limits answers so that two copies never answer each other's answers: a copy
// is answered only when it is new to the table, and at most once per interval.
class AnswerLimiter {
 public:
  AnswerLimiter(std::uint64_t interval_ms, std::size_t capacity = kMaxNearbyPeers)
      : interval_ms_(interval_ms), capacity_(capacity) {}
  // `now_ms` is a monotonic time in milliseconds.
  bool should_answer(DatagramOutcome outcome, const std::string& id, std::uint64_t now_ms);

 private:
  std::uint64_t interval_ms_;
  std::size_t capacity_;
  std::map<std::string, std::uint64_t> answered_;
};

}  // namespace quillferry_lib::network
