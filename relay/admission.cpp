/*
 * Decides which connections a relay may hold, from counts kept per address, network block and IPv6
 * site. source_of() turns an address into the text keys that ConnectionTable counts under. The
 * admit functions read the table and change nothing: the caller carries a decision out with add()
 * or authenticate(), and with remove() for a connection that is to close. One private count() does
 * the bookkeeping for the three mutators, so the per-key counts, the totals and the ranking move
 * together.
 */
#include "relay/admission.hpp"

#include <algorithm>

namespace qf::relay {

Source source_of(const asio::ip::address& address) {
  auto plain = address;
  if (plain.is_v6() && plain.to_v6().is_v4_mapped()) plain = asio::ip::make_address_v4(asio::ip::v4_mapped, plain.to_v6());
  Source out{plain.to_string(), {}, {}};
  if (plain.is_v4()) {
    auto bytes = plain.to_v4().to_bytes();
    bytes[3] = 0;
    out.block = asio::ip::address_v4(bytes).to_string() + "/24";
    return out;
  }
  const auto prefix = [&](std::size_t keep, const char* suffix) {
    auto bytes = plain.to_v6().to_bytes();
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(keep), bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + suffix;
  };
  // 2001:db8:1:2::5 gets the block 2001:db8:1:2::/64 and the site 2001:db8:1::/48. The suffix
  // keeps the two keys apart in held_ even when the zeroed addresses are equal.
  out.block = prefix(8, "/64");
  out.site = prefix(6, "/48");
  return out;
}

void ConnectionTable::count(const Entry& entry, std::uint64_t conn, bool authenticating, bool add) {
  const auto step = [add](std::size_t& n) { n = add ? n + 1 : n - 1; };
  const auto one = [&](const std::string& key, bool ranked) {
    auto& held = held_[key];
    if (!authenticating) {
      step(held.clients);
    } else {
      // fullest_ orders by count, so the pair with the old count must go before the count changes;
      // a stale pair would rank a key that held_ may no longer have.
      if (ranked && held.unauthenticated > 0) fullest_.erase(std::pair(held.unauthenticated, key));
      step(held.unauthenticated);
      if (ranked) {
        const std::pair age(entry.since, conn);
        if (add) {
          held.authenticating.insert(age);
        } else {
          held.authenticating.erase(age);
        }
        if (held.unauthenticated > 0) fullest_.emplace(held.unauthenticated, key);
      }
    }
    // Must stay last, since `held` refers into the map. Dropping empty keys keeps held_ from
    // growing with past sources.
    if (held.unauthenticated == 0 && held.clients == 0) held_.erase(key);
  };
  one(entry.source.address, false);
  one(entry.source.block, true);
  if (!entry.source.site.empty()) one(entry.source.site, true);
  step(authenticating ? unauthenticated_ : clients_);
}

void ConnectionTable::add(std::uint64_t conn, Source source, double since) {
  auto [it, added] = entries_.try_emplace(conn, Entry{std::move(source), since, std::nullopt});
  if (added) count(it->second, conn, true, true);
}

void ConnectionTable::authenticate(std::uint64_t conn, const p2p::relay::RawId& id) {
  auto it = entries_.find(conn);
  if (it == entries_.end() || it->second.client) return;
  count(it->second, conn, true, false);
  it->second.client = id;
  count(it->second, conn, false, true);
  // An older connection of this id stays counted as a client until remove().
  by_client_[id] = conn;
}

void ConnectionTable::remove(std::uint64_t conn) {
  auto it = entries_.find(conn);
  if (it == entries_.end()) return;
  const auto& entry = it->second;
  count(entry, conn, !entry.client, false);
  if (entry.client) {
    auto c = by_client_.find(*entry.client);
    // After a replacement the id already points to the newer connection, and removing the older
    // one must leave that mapping alone.
    if (c != by_client_.end() && c->second == conn) by_client_.erase(c);
  }
  entries_.erase(it);
}

const ConnectionTable::Entry* ConnectionTable::find(std::uint64_t conn) const {
  auto it = entries_.find(conn);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> ConnectionTable::connection_of(const p2p::relay::RawId& id) const {
  auto it = by_client_.find(id);
  if (it == by_client_.end()) return std::nullopt;
  return it->second;
}

std::size_t ConnectionTable::unauthenticated_in(const std::string& key) const {
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second.unauthenticated;
}

std::size_t ConnectionTable::clients_in(const std::string& key) const {
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second.clients;
}

std::optional<ConnectionTable::Candidate> ConnectionTable::oldest_in_fullest(double before) const {
  std::optional<Candidate> best;
  double best_since = 0;
  for (auto it = fullest_.rbegin(); it != fullest_.rend(); ++it) {
    // Groups with equal counts are still compared by age; a smaller count ends the search.
    if (best && it->first < best->held) break;
    const auto& [since, conn] = *held_.at(it->second).authenticating.begin();
    // The set starts with its oldest, so if that one is too young the whole group is.
    if (since > before) continue;
    if (!best || since < best_since) {
      best = Candidate{conn, it->first};
      best_since = since;
    }
  }
  return best;
}

Decision admit_connection(const ConnectionTable& table, const Source& source, double now,
                          const AdmissionLimits& limits) {
  if (table.unauthenticated_in(source.address) >= limits.max_unauthenticated_per_address) {
    return Decision::refuse(Limit::unauthenticated_per_address);
  }
  const auto in_block = table.unauthenticated_in(source.block);
  if (in_block >= limits.max_unauthenticated_per_block) return Decision::refuse(Limit::unauthenticated_per_block);
  const auto in_site = source.site.empty() ? 0 : table.unauthenticated_in(source.site);
  // With 8 allowed per block, a site is refused its 33rd connection.
  if (!source.site.empty() && in_site >= kSiteShare * limits.max_unauthenticated_per_block) {
    return Decision::refuse(Limit::unauthenticated_per_site);
  }
  if (table.unauthenticated() < limits.max_unauthenticated) return Decision::admit();
  // Room is made only at the cost of a block holding more than the
  // newcomer's: a block cannot take the place of one of its own, and a
  // flood spread evenly over blocks cannot churn its way through the floor.
  const auto candidate = table.oldest_in_fullest(now - limits.floor);
  // For IPv6 in_site includes in_block; for IPv4 it is 0 and the block decides. If the newcomer's
  // group holds 5, the candidate's must hold at least 6.
  if (!candidate || candidate->held <= std::max(in_block, in_site)) return Decision::refuse(Limit::unauthenticated);
  return Decision::admit_closing(candidate->conn, Limit::unauthenticated);
}

Decision admit_client(const ConnectionTable& table, std::uint64_t conn, const p2p::relay::RawId& id,
                      const AdmissionLimits& limits) {
  const auto* entry = table.find(conn);
  if (!entry || entry->client) return Decision::refuse(Limit::none);
  const auto& source = entry->source;
  // The connection a newer one of the same id replaces leaves room for it.
  const auto old = table.connection_of(id);
  const auto* replaced = old ? table.find(*old) : nullptr;
  // The replaced client is deducted: with a limit of 100 and 100 clients held, a returning id sees
  // 99 and passes. n - 1 cannot wrap, because that client is itself counted under the key.
  const auto others_in = [&](const std::string& key) {
    const auto n = table.clients_in(key);
    return replaced && (replaced->source.block == key || replaced->source.site == key) ? n - 1 : n;
  };
  if (table.clients() - (replaced ? 1 : 0) >= limits.max_clients) return Decision::refuse(Limit::clients);
  if (others_in(source.block) >= limits.max_clients_per_block) return Decision::refuse(Limit::clients_per_block);
  if (!source.site.empty() && others_in(source.site) >= kSiteShare * limits.max_clients_per_block) {
    return Decision::refuse(Limit::clients_per_site);
  }
  return old ? Decision::admit_closing(*old, Limit::none) : Decision::admit();
}

}  // namespace qf::relay
