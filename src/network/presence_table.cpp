#include "src/network/presence_table.hpp"

#include <algorithm>
#include <limits>

#include "src/network/network_text.hpp"

namespace quillferry_lib::network {

using nlohmann::json;

qf::Result<std::string> serialize_announcement(const Announcement& announcement) {
  nlohmann::ordered_json j;
  j["id"] = announcement.id;
  j["name"] = announcement.name;
  j["os"] = announcement.os;
  j["port"] = announcement.port;
  try {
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
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(top_keys.begin(), top_keys.end(), key) != top_keys.end()) repeated = true;
      top_keys.push_back(key);
    }
    return true;
  };
  const json value = json::parse(datagram.begin(), datagram.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated || !value.is_object()) return std::nullopt;

  Announcement out;
  auto id = text_field(value, "id");
  auto name = text_field(value, "name");
  auto os = text_field(value, "os");
  if (!id || !name || !os) return std::nullopt;
  const auto port = value.find("port");
  if (port == value.end()) return std::nullopt;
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
  if (unix_nanos && *unix_nanos >= 0) sub_second = *unix_nanos % 1'000'000'000;
  return "peer-" + std::to_string(sub_second) + "-" + std::to_string(pid);
}

std::uint64_t peer_cutoff(std::optional<std::uint64_t> now) {
  if (!now || *now < PEER_EXPIRY_SECS) return 0;
  return *now - PEER_EXPIRY_SECS;
}

RecordOutcome PeerTable::record_peer(const Announcement& announcement, const std::string& ip, std::uint64_t now) {
  std::string os = neutralize_name(announcement.os);
  std::lock_guard lock(mu_);
  const auto held = peers_.find(announcement.id);
  if (held != peers_.end() && held->second.ip != ip && held->second.lastSeen >= peer_cutoff(now)) {
    return RecordOutcome::Refused;
  }
  const bool was_known = held != peers_.end();
  std::erase_if(peers_, [&](const auto& entry) { return entry.second.ip == ip && entry.second.os == os; });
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
  return was_known ? RecordOutcome::Recorded : RecordOutcome::NewPeer;
}

bool PeerTable::forget_peer(const std::string& id, const std::string& ip) {
  std::lock_guard lock(mu_);
  const auto it = peers_.find(id);
  if (it == peers_.end() || it->second.ip != ip) return false;
  peers_.erase(it);
  return true;
}

void PeerTable::prune_peers(std::optional<std::uint64_t> now) {
  if (!now) return;
  const auto cutoff = peer_cutoff(now);
  std::lock_guard lock(mu_);
  std::erase_if(peers_, [&](const auto& entry) { return entry.second.lastSeen < cutoff; });
}

void PeerTable::clear_peers() {
  std::lock_guard lock(mu_);
  peers_.clear();
}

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

std::size_t PeerTable::size() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

DatagramResult apply_datagram(PeerTable& table, std::string_view own_id, std::string_view datagram,
                              const std::string& source_ip, std::optional<std::uint64_t> now) {
  auto announcement = parse_announcement(datagram);
  if (!announcement) return {};
  DatagramResult out{DatagramOutcome::Own, announcement->id};
  if (announcement->id == own_id) return out;
  if (announcement->port == 0) {
    // Only the address an entry was announced from may take it away; a
    // leaving copy without an entry changes nothing either way.
    const bool gone = table.forget_peer(announcement->id, source_ip);
    out.outcome = gone || !table.contains(announcement->id) ? DatagramOutcome::Forgotten : DatagramOutcome::Refused;
    return out;
  }
  switch (table.record_peer(*announcement, source_ip, now.value_or(0))) {
    case RecordOutcome::Refused:
      out.outcome = DatagramOutcome::Refused;
      break;
    case RecordOutcome::Recorded:
      out.outcome = DatagramOutcome::Recorded;
      break;
    case RecordOutcome::NewPeer:
      out.outcome = DatagramOutcome::NewPeer;
      break;
  }
  return out;
}

bool AnswerLimiter::should_answer(DatagramOutcome outcome, const std::string& id, std::uint64_t now_ms) {
  if (outcome != DatagramOutcome::NewPeer) return false;
  std::erase_if(answered_, [&](const auto& entry) { return now_ms - entry.second >= interval_ms_; });
  if (answered_.contains(id)) return false;
  // Beyond the bound, staying quiet is the safe side: the copy still hears
  // our next broadcast.
  if (answered_.size() >= capacity_) return false;
  answered_.emplace(id, now_ms);
  return true;
}

}  // namespace quillferry_lib::network
