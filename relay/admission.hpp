#pragma once
// Who may hold a connection to the relay. The decisions are plain functions
// over a table of the connections held (where each comes from, since when,
// and whether it has authenticated), a newcomer and the time: they touch no
// socket and read no clock, so every case can be put to them directly. The
// server keeps the table and carries the decisions out.
//
// Connections still authenticating:
// - each source address, each network block and each IPv6 site holds at
//   most its share; beyond it the newcomer is refused;
// - at the overall bound, a connection that has been authenticating for at
//   least the floor may be closed to make room: the oldest such one of the
//   block (or site) holding the most, and only when that block holds more
//   than the newcomer's own. Otherwise the newcomer is refused. A
//   connection younger than the floor is never closed to make room, so a
//   flood cannot cut short a handshake that a slow link needs time for.
// Authenticated clients:
// - each endpoint id is one client: a newer connection of the same id
//   replaces the older, which is closed;
// - clients are bounded overall, per network block and per IPv6 site.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include <asio/ip/address.hpp>

#include "platform/p2p/relay_proto.hpp"

namespace qf::relay {

// Where a connection comes from: its address (v4-mapped addresses as IPv4)
// and the network blocks it lies in, as text keys. The block is the /24 of
// an IPv4 address and the /64 of an IPv6 one; an IPv6 address also lies in
// its /48 (its site), which groups the /64s that one site hands out.
struct Source {
  std::string address;
  std::string block;
  std::string site;  // empty for IPv4
};

Source source_of(const asio::ip::address& address);

// A site may hold this many times what one block may.
inline constexpr std::size_t kSiteShare = 4;

struct AdmissionLimits {
  std::size_t max_unauthenticated = 0;
  std::size_t max_unauthenticated_per_address = 0;
  std::size_t max_unauthenticated_per_block = 0;
  // Seconds a connection authenticates before it may be closed to make room.
  double floor = 0;
  std::size_t max_clients = 0;
  std::size_t max_clients_per_block = 0;
};

// The limit behind a decision.
enum class Limit {
  none,
  unauthenticated,  // the overall bound of connections authenticating
  unauthenticated_per_address,
  unauthenticated_per_block,
  unauthenticated_per_site,
  clients,
  clients_per_block,
  clients_per_site,
};

struct Decision {
  enum class Verdict { admit, refuse, admit_closing };
  Verdict verdict = Verdict::admit;
  // With admit_closing: the connection to close for the newcomer.
  std::uint64_t close = 0;
  // With refuse: the limit that bit; with admit_closing: the bound reached
  // (none for the replacement of a client by its own newer connection).
  Limit limit = Limit::none;

  static Decision admit() { return {}; }
  static Decision refuse(Limit why) { return {Verdict::refuse, 0, why}; }
  static Decision admit_closing(std::uint64_t conn, Limit why) { return {Verdict::admit_closing, conn, why}; }
  bool operator==(const Decision&) const = default;
};

// The connections a relay holds, by connection id. Not thread-safe; the
// owner locks.
class ConnectionTable {
 public:
  struct Entry {
    Source source;
    double since = 0;  // seconds on the clock the decisions are given
    std::optional<p2p::relay::RawId> client;  // set once authenticated
  };

  // A new connection, authenticating from `since` on. Ids are never reused.
  void add(std::uint64_t conn, Source source, double since);
  // The connection, held and still authenticating, proved it is `id`.
  void authenticate(std::uint64_t conn, const p2p::relay::RawId& id);
  // Forgets the connection; nothing when it is not held.
  void remove(std::uint64_t conn);

  const Entry* find(std::uint64_t conn) const;
  // The connection of the client `id`, if it has one.
  std::optional<std::uint64_t> connection_of(const p2p::relay::RawId& id) const;

  std::size_t unauthenticated() const { return unauthenticated_; }
  std::size_t clients() const { return clients_; }
  // Held from an address, block or site (by its key in Source).
  std::size_t unauthenticated_in(const std::string& key) const;
  std::size_t clients_in(const std::string& key) const;

  struct Candidate {
    std::uint64_t conn;
    std::size_t held;  // connections authenticating in its block or site
  };
  // The oldest connection authenticating since `before` or earlier in the
  // block or site that holds the most connections authenticating (of those
  // that hold such an old one; the older one between equals).
  std::optional<Candidate> oldest_in_fullest(double before) const;

 private:
  struct Held {
    std::size_t unauthenticated = 0;
    std::size_t clients = 0;
    // Blocks and sites only: the connections authenticating, oldest first.
    std::set<std::pair<double, std::uint64_t>> authenticating;
  };
  // Counts the connection in (or out of) its address, block and site.
  void count(const Entry& entry, std::uint64_t conn, bool authenticating, bool add);

  std::unordered_map<std::uint64_t, Entry> entries_;
  std::unordered_map<p2p::relay::RawId, std::uint64_t, p2p::relay::RawIdHash> by_client_;
  std::unordered_map<std::string, Held> held_;
  // Blocks and sites with connections authenticating, by how many.
  std::set<std::pair<std::size_t, std::string>> fullest_;
  std::size_t unauthenticated_ = 0;
  std::size_t clients_ = 0;
};

// A new connection from `source` at `now`.
Decision admit_connection(const ConnectionTable& table, const Source& source, double now,
                          const AdmissionLimits& limits);

// The held connection `conn`, still authenticating, proved it is `id`: may
// it become a client? A refusal names the limit; a connection no longer
// held (closed to make room meanwhile) is refused with Limit::none.
Decision admit_client(const ConnectionTable& table, std::uint64_t conn, const p2p::relay::RawId& id,
                      const AdmissionLimits& limits);

}  // namespace qf::relay
