/*
 * Turns received presence datagrams into entries of a table of nearby copies, and decides which
 * claims need proof first. A datagram goes through apply_datagram, which parses it and asks the
 * table; a claim it cannot believe yet comes back as a probe. ProbePlanner paces such probes
 * through want, next and finished, and apply_probe_answer carries the result back to the table,
 * where a new entry can only come from confirm_peer. The table locks itself for each call, so it
 * may change between a probe's start and its answer, and the answer is therefore judged afresh.
 * ProbePlanner and AnswerLimiter hold no lock, so their callers must not overlap.
 */
#include "src/network/presence_table.hpp"

#include <algorithm>
#include <limits>

#include "src/network/network_text.hpp"

namespace quillferry_lib::network {

using nlohmann::json;

qf::Result<std::string> serialize_announcement(const Announcement& announcement) {
  // The plain json type sorts its keys; this one keeps the order of insertion.
  nlohmann::ordered_json j;
  j["id"] = announcement.id;
  j["name"] = announcement.name;
  j["os"] = announcement.os;
  j["port"] = announcement.port;
  try {
    // dump throws on a text that is not valid UTF-8, which becomes an error result here.
    return j.dump();
  } catch (const json::exception& e) {
    return qf::Error(std::string("cannot write announcement: ") + e.what());
  }
}

namespace {

// A text field of an announcement, or nullopt when absent, of another type or
// too long.
std::optional<std::string> text_field(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > kMaxAnnouncementText) return std::nullopt;
  return text;
}

}  // namespace

std::optional<Announcement> parse_announcement(std::string_view datagram) {
  // The reader keeps the last of repeated keys; a repeated key at the top
  // level must reject the datagram instead, so keys are watched as they pass.
  std::vector<std::string> top_keys;
  bool repeated = false;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    // Keys of the outermost object arrive at depth 1, so a key repeated inside a nested, ignored
    // value does no harm.
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(top_keys.begin(), top_keys.end(), key) != top_keys.end()) repeated = true;
      top_keys.push_back(key);
    }
    // Returning true keeps the value in the result; the repeat is judged from the flag once the
    // parse is over.
    return true;
  };
  const json value = json::parse(datagram.begin(), datagram.end(), watch, /*allow_exceptions=*/false);
  // Without exceptions, malformed input comes back as a discarded value and must be tested for.
  if (value.is_discarded() || repeated || !value.is_object()) return std::nullopt;

  Announcement out;
  auto id = text_field(value, "id");
  auto name = text_field(value, "name");
  auto os = text_field(value, "os");
  if (!id || !name || !os) return std::nullopt;
  const auto port = value.find("port");
  if (port == value.end()) return std::nullopt;
  // The reader stores integers without a minus sign as unsigned, so 65535 passes here and 65536 is
  // rejected. Only numbers written with a minus reach the signed branch, where -1 is rejected. A
  // fraction such as 8080.0 is a float and fails both. Port 0 is accepted, as it announces a
  // leaving copy.
  if (port->is_number_unsigned()) {
    const auto p = port->get<std::uint64_t>();
    if (p > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    out.port = static_cast<std::uint16_t>(p);
  } else if (port->is_number_integer()) {
    const auto p = port->get<std::int64_t>();
    if (p < 0 || p > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    out.port = static_cast<std::uint16_t>(p);
  } else {
    return std::nullopt;
  }
  out.id = std::move(*id);
  out.name = std::move(*name);
  out.os = std::move(*os);
  return out;
}

nlohmann::json nearby_peer_json(const NearbyPeer& peer) {
  json j;
  j["id"] = peer.id;
  j["name"] = peer.name;
  j["os"] = peer.os;
  j["ip"] = peer.ip;
  j["port"] = peer.port;
  j["lastSeen"] = peer.lastSeen;
  return j;
}

std::string make_local_peer_id(std::optional<std::int64_t> unix_nanos, long pid) {
  std::int64_t sub_second = 0;
  // The remainder of a negative number would be negative, so such times keep 0. For example
  // 1700000000123456789 with process 42 gives "peer-123456789-42"; leading zeros are not kept.
  if (unix_nanos && *unix_nanos >= 0) sub_second = *unix_nanos % 1'000'000'000;
  return "peer-" + std::to_string(sub_second) + "-" + std::to_string(pid);
}

std::uint64_t peer_cutoff(std::optional<std::uint64_t> now) {
  // The values are unsigned: without this test a clock reading 10 would wrap to a huge cutoff and
  // expire every entry.
  if (!now || *now < PEER_EXPIRY_SECS) return 0;
  return *now - PEER_EXPIRY_SECS;
}

namespace {

// The bound is inclusive: an entry last seen at 70 is still current at 100 and no longer at 101.
bool is_current(const NearbyPeer& peer, std::uint64_t now) { return peer.lastSeen >= peer_cutoff(now); }

}  // namespace

RecordOutcome PeerTable::record_peer(const Announcement& announcement, const std::string& ip, std::uint64_t now) {
  // Entries hold neutralized texts, so the comparisons below need the same form; otherwise a name
  // that neutralizing alters would look like a change each time.
  const std::string name = neutralize_name(announcement.name);
  const std::string os = neutralize_name(announcement.os);
  std::lock_guard lock(mu_);
  const auto held = peers_.find(announcement.id);
  if (held == peers_.end()) return RecordOutcome::Unconfirmed;
  auto& peer = held->second;
  // An expired entry may still be in the table until it is pruned; it no longer protects its id,
  // but the new address must answer a probe first.
  if (peer.ip != ip) return is_current(peer, now) ? RecordOutcome::Refused : RecordOutcome::Unconfirmed;
  if (peer.port == announcement.port && peer.name == name && peer.os == os) {
    // Hearing the entry's own values again cancels a pending change, so its hold time starts from
    // zero if it is announced once more.
    changes_.erase(announcement.id);
    peer.lastSeen = now;
    return RecordOutcome::Recorded;
  }
  // try_emplace leaves a pending change and its start time alone; only different values restart
  // the clock. A new port first heard at 100 is refused at 104 and may be probed from 108, but
  // another port heard at 105 moves that to 113. The entry's lastSeen is not refreshed meanwhile.
  auto [change, added] = changes_.try_emplace(announcement.id, Change{name, os, announcement.port, now});
  auto& c = change->second;
  if (c.name != name || c.os != os || c.port != announcement.port) c = Change{name, os, announcement.port, now};
  return now >= c.since + kChangeHoldSecs ? RecordOutcome::Unconfirmed : RecordOutcome::Refused;
}

RecordOutcome PeerTable::confirm_peer(const Announcement& announcement, const std::string& ip, std::uint64_t now) {
  std::string os = neutralize_name(announcement.os);
  std::lock_guard lock(mu_);
  const auto held = peers_.find(announcement.id);
  // The probe ran without the lock, so the conditions of record_peer are tested again on the table
  // as it is now.
  if (held != peers_.end() && held->second.ip != ip && is_current(held->second, now)) return RecordOutcome::Refused;
  if (held != peers_.end() && held->second.ip == ip) {
    const auto& peer = held->second;
    const std::string name = neutralize_name(announcement.name);
    if (peer.port != announcement.port || peer.name != name || peer.os != os) {
      // The very change that was probed must still be pending and old enough. If the entry's
      // former values were heard during the probe, record_peer has erased the change and the
      // answer comes too late.
      const auto change = changes_.find(announcement.id);
      if (change == changes_.end() || change->second.name != name || change->second.os != os ||
          change->second.port != announcement.port || now < change->second.since + kChangeHoldSecs) {
        return RecordOutcome::Refused;
      }
    }
  }
  for (const auto& [id, peer] : peers_) {
    if (id != announcement.id && peer.ip == ip && peer.port == announcement.port && is_current(peer, now)) {
      return RecordOutcome::Refused;
    }
  }
  // Must be read before the insertion, after which the id is always present. An expired entry not
  // yet pruned also counts as known, so its return gives Recorded, not NewPeer.
  const bool was_known = held != peers_.end();
  // A restarted copy comes with a new id, and its former entry goes here. This leaves one entry
  // per os text at an address, so the limit per address in effect counts different os texts.
  std::erase_if(peers_, [&](const auto& entry) {
    return entry.first != announcement.id && entry.second.ip == ip && entry.second.os == os;
  });
  // An id already present reuses its own slot. For a new one a single removal is enough, since
  // dropping an entry of the same address also frees a slot in a full table.
  if (!peers_.contains(announcement.id)) {
    const auto seen_longest_ago = [](const auto& a, const auto& b) { return a.second.lastSeen < b.second.lastSeen; };
    std::vector<std::map<std::string, NearbyPeer>::iterator> same_address;
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (it->second.ip == ip) same_address.push_back(it);
    }
    if (same_address.size() >= kMaxPeersPerAddress) {
      peers_.erase(*std::min_element(same_address.begin(), same_address.end(),
                                     [&](auto a, auto b) { return seen_longest_ago(*a, *b); }));
    } else if (peers_.size() >= capacity_) {
      peers_.erase(std::min_element(peers_.begin(), peers_.end(), seen_longest_ago));
    }
  }
  peers_.insert_or_assign(announcement.id, NearbyPeer{announcement.id, neutralize_name(announcement.name),
                                                      std::move(os), ip, announcement.port, now});
  // Settles the change just confirmed and drops those of entries removed above, keeping changes_
  // to ids that are in peers_.
  std::erase_if(changes_, [&](const auto& entry) { return !peers_.contains(entry.first) || entry.first == announcement.id; });
  return was_known ? RecordOutcome::Recorded : RecordOutcome::NewPeer;
}

// Only looks and never removes, whatever it returns; the removal is left to forget_unanswered
// after the probe.
RecordOutcome PeerTable::forget_peer(const std::string& id, const std::string& ip) {
  std::lock_guard lock(mu_);
  const auto it = peers_.find(id);
  if (it == peers_.end()) return RecordOutcome::Recorded;
  return it->second.ip == ip ? RecordOutcome::Unconfirmed : RecordOutcome::Refused;
}

bool PeerTable::forget_unanswered(const std::string& id, const std::string& ip, std::uint16_t port) {
  std::lock_guard lock(mu_);
  const auto it = peers_.find(id);
  // The entry may have moved to another address or port while the probe ran; silence at the old
  // endpoint then says nothing about it.
  if (it == peers_.end() || it->second.ip != ip || it->second.port != port) return false;
  peers_.erase(it);
  changes_.erase(id);
  return true;
}

void PeerTable::prune_peers(std::optional<std::uint64_t> now) {
  if (!now) return;
  const auto cutoff = peer_cutoff(now);
  std::lock_guard lock(mu_);
  std::erase_if(peers_, [&](const auto& entry) { return entry.second.lastSeen < cutoff; });
  std::erase_if(changes_, [&](const auto& entry) { return !peers_.contains(entry.first); });
}

void PeerTable::clear_peers() {
  std::lock_guard lock(mu_);
  peers_.clear();
  changes_.clear();
}

// Hides expired entries even when prune_peers has not run yet. Without a clock the cutoff is 0 and
// all entries are returned. The result holds copies, so it stays valid after the lock is released.
std::vector<NearbyPeer> PeerTable::scan(std::optional<std::uint64_t> now) const {
  const auto cutoff = peer_cutoff(now);
  std::vector<NearbyPeer> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, peer] : peers_) {
    if (peer.lastSeen >= cutoff) out.push_back(peer);
  }
  return out;
}

bool PeerTable::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return peers_.contains(id);
}

std::optional<NearbyPeer> PeerTable::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::size_t PeerTable::size() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

DatagramResult apply_datagram(PeerTable& table, std::string_view own_id, std::string_view datagram,
                              const std::string& source_ip, std::optional<std::uint64_t> now) {
  auto announcement = parse_announcement(datagram);
  if (!announcement) return {};
  DatagramResult out{DatagramOutcome::Own, announcement->id, std::nullopt};
  // Tested before the port, so our own leaving message is ignored too.
  if (announcement->id == own_id) return out;
  if (announcement->port == 0) {
    // Only the address an entry was announced from may take it away, and
    // only once the entry's endpoint has stopped answering.
    switch (table.forget_peer(announcement->id, source_ip)) {
      case RecordOutcome::Refused:
        out.outcome = DatagramOutcome::Refused;
        return out;
      case RecordOutcome::Unconfirmed: {
        // forget_peer has released the lock, so the entry can be gone by now; that ends as
        // Forgotten.
        const auto entry = table.find(announcement->id);
        if (!entry) break;
        out.outcome = DatagramOutcome::Probe;
        // The announcement's port is 0, so the probe takes the port from the entry, which
        // forget_unanswered later compares.
        out.probe = Probe{Probe::Purpose::Leave, {entry->id, entry->name, entry->os, entry->port}, source_ip};
        return out;
      }
      default:
        break;
    }
    out.outcome = DatagramOutcome::Forgotten;
    return out;
  }
  // A missing clock counts as 0, at which every entry is current, so another address cannot take
  // over an id.
  switch (table.record_peer(*announcement, source_ip, now.value_or(0))) {
    case RecordOutcome::Refused:
      out.outcome = DatagramOutcome::Refused;
      break;
    case RecordOutcome::Recorded:
    case RecordOutcome::NewPeer:
      out.outcome = DatagramOutcome::Recorded;
      break;
    case RecordOutcome::Unconfirmed:
      out.outcome = DatagramOutcome::Probe;
      out.probe = Probe{Probe::Purpose::Confirm, std::move(*announcement), source_ip};
      break;
  }
  return out;
}

RecordOutcome apply_probe_answer(PeerTable& table, const Probe& probe, bool answered,
                                 std::optional<std::uint64_t> now) {
  const auto& a = probe.announcement;
  if (probe.purpose == Probe::Purpose::Leave) {
    // For a leaving copy silence is the proof; an answer shows that it still runs, and its entry
    // stays.
    if (!answered && table.forget_unanswered(a.id, probe.ip, a.port)) return RecordOutcome::Recorded;
    return RecordOutcome::Refused;
  }
  if (!answered) return RecordOutcome::Refused;
  return table.confirm_peer(a, probe.ip, now.value_or(0));
}

void ProbePlanner::want(Probe probe, std::uint64_t now_ms) {
  // Only a failed address is held back, and only for Confirm. After a failure at 10000 with
  // retry_ms 30000, a request at 39999 is dropped and one at 40000 is taken. The subtraction is
  // unsigned, so now_ms must never run backwards.
  const auto last = last_.find(probe.ip);
  if (probe.purpose == Probe::Purpose::Confirm && last != last_.end() && !last->second.answered &&
      now_ms - last->second.at < limits_.retry_ms) {
    return;
  }
  const std::uint64_t not_before = probe.purpose == Probe::Purpose::Leave ? now_ms + limits_.leave_delay_ms : now_ms;
  if (!pending_.contains(probe.ip) && pending_.size() >= limits_.max_pending) {
    const auto answered_before = [&](const std::string& ip) {
      const auto it = last_.find(ip);
      return it != last_.end() && it->second.answered;
    };
    auto drop = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      // The victim is preferably an address whose last probe did not succeed or that has no
      // record; among equals, the one waiting longest.
      const bool better = drop == pending_.end() ||
                          (answered_before(drop->first) && !answered_before(it->first)) ||
                          (answered_before(drop->first) == answered_before(it->first) && it->second.since < drop->second.since);
      if (better) drop = it;
    }
    pending_.erase(drop);
  }
  auto ip = probe.ip;
  // Replacing an address's waiting probe also resets its waiting time, and a Confirm can take the
  // place of a Leave.
  pending_.insert_or_assign(std::move(ip), Waiting{std::move(probe), now_ms, not_before});
}

std::optional<Probe> ProbePlanner::next(std::uint64_t now_ms) {
  if (running_.size() >= limits_.max_running) return std::nullopt;
  // Refills by the time passed, up to the burst: at a rate of 20, 50 ms add one token. The inner
  // min makes a clock that went back add nothing instead of wrapping.
  tokens_ = std::min(limits_.burst, tokens_ + static_cast<double>(now_ms - std::min(now_ms, tokens_at_)) / 1000.0 * limits_.rate);
  tokens_at_ = now_ms;
  if (tokens_ < 1) return std::nullopt;
  auto pick = pending_.end();
  const auto rank = [&](const auto& it) {
    const auto last = last_.find(it->first);
    const bool answered = last != last_.end() && last->second.answered;
    // false sorts before true, so addresses that answered come first, then the smaller since.
    return std::pair(!answered, it->second.since);
  };
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    // One probe per address at a time; a newer one waits until finished releases the address.
    if (it->second.not_before > now_ms || running_.contains(it->first)) continue;
    if (pick == pending_.end() || rank(it) < rank(pick)) pick = it;
  }
  if (pick == pending_.end()) return std::nullopt;
  Probe probe = std::move(pick->second.probe);
  pending_.erase(pick);
  running_.insert(probe.ip);
  // Paid only for a probe really handed out; a call that finds none costs nothing.
  tokens_ -= 1;
  return probe;
}

void ProbePlanner::finished(const Probe& probe, bool answered, std::uint64_t now_ms) {
  // Each probe from next must end here, or its address and one running slot stay taken.
  running_.erase(probe.ip);
  // A copy that left as it said is no failure: its address may come back
  // with a new copy at once.
  if (probe.purpose == Probe::Purpose::Leave && !answered) {
    last_.erase(probe.ip);
    return;
  }
  if (!last_.contains(probe.ip) && last_.size() >= limits_.max_addresses) {
    last_.erase(std::min_element(last_.begin(), last_.end(),
                                 [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
  }
  last_.insert_or_assign(probe.ip, Last{now_ms, answered});
}

bool AnswerLimiter::should_answer(RecordOutcome outcome, const std::string& id, std::uint64_t now_ms) {
  if (outcome != RecordOutcome::NewPeer) return false;
  // Whatever survives this is inside its interval. With 5000, an id answered at 1000 stays quiet
  // at 5999 and is answered again at 6000. Purging first also frees room for the bound below.
  std::erase_if(answered_, [&](const auto& entry) { return now_ms - entry.second >= interval_ms_; });
  if (answered_.contains(id)) return false;
  // Beyond the bound, staying quiet is the safe side: the copy still hears
  // our next broadcast.
  if (answered_.size() >= capacity_) return false;
  answered_.emplace(id, now_ms);
  return true;
}

}  // namespace quillferry_lib::network
