#include "src/network/local_http.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <vector>

#include "src/network/network_text.hpp"

namespace quillferry_lib::network {

using nlohmann::json;

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::vector<std::string_view> request_words(std::string_view head_text, std::size_t max);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Decodes the code point at `pos` of valid UTF-8; answers it and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  const auto cont = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]) & 0x3F); };
  if (b < 0x80) return {b, 1};
  if (b < 0xE0 && pos + 1 < s.size()) return {(static_cast<char32_t>(b & 0x1F) << 6) | cont(1), 2};
  if (b < 0xF0 && pos + 2 < s.size()) return {(static_cast<char32_t>(b & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  if (pos + 3 < s.size()) {
    return {(static_cast<char32_t>(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
  }
  return {0xFFFD, 1};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The start of the code point that ends just before `end` in valid UTF-8.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string text_field(const json& body, const char* key, std::string_view fallback) {
  if (body.is_object()) {
    const auto it = body.find(key);
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// A name from the sender, as it may be shown.
std::string name_field(const json& body, const char* key, std::string_view fallback) {
  return neutralize_name(text_field(body, key, fallback));
}

const json* number_field(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// A JSON integer 0..2^64-1, else 0.
std::uint64_t unsigned_field(const json& body, const char* key) {
  const json* v = number_field(body, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

// A JSON integer -2^63..2^63-1, else 0.
std::int64_t signed_field(const json& body, const char* key) {
  const json* v = number_field(body, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

// A JSON integer 0..2^64-1 keeps its low 16 bits; anything else is 0.
std::uint16_t port_field(const json& body, const char* key) {
  return static_cast<std::uint16_t>(unsigned_field(body, key) & 0xFFFF);
}

std::size_t code_points(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A text field present as a string, if any.
const std::string* string_field(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

struct TextLimit {
  const char* key;
  std::size_t max;
  bool in_bytes;
};

bool within(const json& body, std::initializer_list<TextLimit> limits) {
  for (const auto& limit : limits) {
    const std::string* text = string_field(body, limit.key);
    if (text && (limit.in_bytes ? text->size() : code_points(*text)) > limit.max) return false;
  }
  return true;
}

}  // namespace

RequestReader::State RequestReader::refuse(std::string_view answer) {
  refusal_ = answer;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return state_ = State::Refused;
}

std::size_t RequestReader::wanted() const {
  if (state_ != State::NeedMore) return 0;
  if (!body_start_) return kMaxRequestHead - buffer_.size();
  const std::size_t whole = *body_start_ + body_length_;
  return whole > buffer_.size() ? whole - buffer_.size() : 0;
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
  while (state_ == State::NeedMore && !bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), wanted());
    if (take == 0) break;
    const std::size_t searched_from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
    buffer_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (!body_start_) {
      const auto end = buffer_.find(kHeadEnd, searched_from);
      if (end == std::string::npos) {
        // A header part that never ends is not answered, as one that stops
        // short is not.
        if (buffer_.size() >= kMaxRequestHead) return refuse({});
        continue;
      }
      if (parse_head(end) != State::NeedMore) return state_;
    }
    if (buffer_.size() - *body_start_ >= body_length_) {
      // Bytes after the body belong to no request of ours and are dropped.
      request_.body = buffer_.substr(*body_start_, body_length_);
      buffer_.clear();
      buffer_.shrink_to_fit();
      state_ = State::Complete;
    }
  }
  return state_;
}

RequestReader::State RequestReader::parse_head(std::size_t head_end) {
  const std::string head = decode_utf8_lossy(std::string_view(buffer_).substr(0, head_end));
  request_.path = request_path(head);
  const auto words = request_words(head, 4);
  request_.line_ok = words.size() == 3 && words[1].starts_with('/') &&
                     (words[2] == "HTTP/1.1" || words[2] == "HTTP/1.0");
  if (!words.empty()) request_.method = std::string(words[0]);

  std::optional<std::uint64_t> length;
  std::string_view rest(head);
  const auto first_lf = rest.find('\n');
  rest = first_lf == std::string_view::npos ? std::string_view() : rest.substr(first_lf + 1);
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim_ows(line.substr(0, colon));
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "origin")) {
      if (value != kInterfaceOrigin) return refuse(kForbiddenResponse);
    } else if (iequals(name, "transfer-encoding")) {
      // Bodies are framed by Content-Length only.
      return refuse(kBadRequestResponse);
    } else if (iequals(name, "content-length")) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec == std::errc::invalid_argument || end != value.data() + value.size()) {
        return refuse(kBadRequestResponse);
      }
      if (ec == std::errc::result_out_of_range || n > kMaxRequestBody) return refuse(kTooLargeResponse);
      if (length && *length != n) return refuse(kBadRequestResponse);
      length = n;
    }
  }
  body_start_ = head_end + kHeadEnd.size();
  body_length_ = static_cast<std::size_t>(length.value_or(0));
  return state_;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t got = 0;
    while (got < need && i + 1 + got < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + 1 + got]);
      const bool ok = got == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, need + 1));
    } else {
      out += kReplacement;
    }
    i += got + 1;
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, len] = code_point_at(text, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    if (!is_white_space(code_point_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

// The first `max` white-space-separated words of the request's first line.
std::vector<std::string_view> request_words(std::string_view head_text, std::size_t max) {
  std::string_view line = head_text.substr(0, head_text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t i = 0, word_start = 0;
  bool in_word = false;
  while (i < line.size() && words.size() < max) {
    const auto [c, len] = code_point_at(line, i);
    if (is_white_space(c)) {
      if (in_word) words.push_back(line.substr(word_start, i - word_start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word_start = i;
    }
    i += len;
  }
  if (in_word && words.size() < max) words.push_back(line.substr(word_start));
  return words;
}

}  // namespace

std::string request_path(std::string_view head_text) {
  const auto words = request_words(head_text, 2);
  return words.size() >= 2 ? std::string(words[1]) : std::string();
}

std::optional<LocalEvent> route_local_request(const LocalRequest& request, const std::string& sender_ip) {
  const auto& path = request.path;
  if (path != "/receive" && path != "/declined" && path != "/shake" && path != "/clip") return std::nullopt;
  const std::string text = decode_utf8_lossy(request.body);
  const json body = json::parse(trim_unicode_whitespace(text), nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return std::nullopt;

  // nlohmann::json keeps object keys in ascending byte order, which is the
  // order the payloads are written in.
  if (path == "/receive") {
    if (!within(body, {{"senderName", kMaxSenderName, false},
                       {"fileName", kMaxFileName, true},
                       {"ticket", kMaxTicket, true}})) {
      return std::nullopt;
    }
    return LocalEvent{std::string(RECEIVE_REQUEST_EVENT),
                      json{{"fileName", name_field(body, "fileName", "")},
                           {"fileSize", unsigned_field(body, "fileSize")},
                           {"senderIp", sender_ip},
                           {"senderName", name_field(body, "senderName", "Unknown")},
                           {"senderPort", port_field(body, "senderPort")},
                           {"ticket", text_field(body, "ticket", "")}}};
  }
  if (path == "/declined") {
    if (!within(body, {{"declinedBy", kMaxSenderName, false}})) return std::nullopt;
    // senderIp tells a sender with several offers out which copy declined.
    return LocalEvent{std::string(TRANSFER_DECLINED_EVENT),
                      json{{"declinedBy", name_field(body, "declinedBy", "Unknown")}, {"senderIp", sender_ip}}};
  }
  if (path == "/shake") {
    if (!within(body, {{"senderName", kMaxSenderName, false}})) return std::nullopt;
    return LocalEvent{std::string(SHAKE_RECEIVED_EVENT),
                      json{{"senderIp", sender_ip},
                           {"senderName", name_field(body, "senderName", "Unknown")},
                           {"senderPort", port_field(body, "senderPort")},
                           {"ts", signed_field(body, "ts")}}};
  }
  if (!within(body, {{"senderName", kMaxSenderName, false}, {"text", kMaxClipText, false}})) return std::nullopt;
  // senderIp lets the page keep one text per sender.
  return LocalEvent{std::string(CLIP_RECEIVED_EVENT),
                    json{{"senderIp", sender_ip},
                         {"senderName", name_field(body, "senderName", "Unknown")},
                         {"text", neutralize_text(text_field(body, "text", ""))}}};
}

namespace {

bool known_path(std::string_view path) {
  return path == "/receive" || path == "/declined" || path == "/shake" || path == "/clip";
}

}  // namespace

template <typename Map, typename Idle, typename Age>
void NearbyInbox::make_room(Map& map, Idle idle, Age age) {
  if (map.size() < limits_.max_addresses) return;
  std::erase_if(map, [&](const auto& kv) { return idle(kv.second); });
  if (map.size() < limits_.max_addresses) return;
  map.erase(std::min_element(map.begin(), map.end(),
                             [&](const auto& a, const auto& b) { return age(a.second) < age(b.second); }));
}

bool NearbyInbox::take_rate(const std::string& address, double now) {
  std::lock_guard lock(mu_);
  const auto refilled = [&](const Bucket& b) { return std::min(limits_.burst, b.tokens + (now - b.at) * limits_.rate); };
  if (!buckets_.contains(address)) {
    // Full buckets are as good as forgotten; failing those, the one idle longest goes.
    make_room(
        buckets_, [&](const Bucket& b) { return refilled(b) >= limits_.burst; }, [](const Bucket& b) { return b.at; });
  }
  auto [it, added] = buckets_.try_emplace(address, Bucket{limits_.burst, now});
  auto& bucket = it->second;
  bucket.tokens = refilled(bucket);
  bucket.at = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

bool NearbyInbox::quieted(const std::string& address, double now) {
  std::lock_guard lock(mu_);
  const auto it = quiet_.find(address);
  if (it == quiet_.end()) return false;
  if (it->second.until <= now) {
    quiet_.erase(it);
    return false;
  }
  ++it->second.refused;
  ++quieted_refusals_;
  return true;
}

NearbyInbox::Admission NearbyInbox::admit(Kind kind, const std::string& address, double now) {
  std::lock_guard lock(mu_);
  auto& queue = waiting_[static_cast<int>(kind)];
  std::erase_if(queue, [&](const auto& kv) { return kv.second.since + limits_.place_lifetime <= now; });
  const auto own = queue.find(address);
  if (own != queue.end() && (kind == Kind::Declined || kind == Kind::Shake)) return {0, Refusal::TooMany};
  if (own == queue.end() && queue.size() >= limits_.max_waiting) return {0, Refusal::Full};
  const std::uint64_t id = next_id_++;
  queue.insert_or_assign(address, Place{id, own != queue.end() ? own->second.since : now});
  return {id, Refusal::None};
}

void NearbyInbox::done(std::uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto& queue : waiting_) {
    std::erase_if(queue, [&](const auto& kv) { return kv.second.id == id; });
  }
}

void NearbyInbox::declined(std::uint64_t id, const std::string& address, double now) {
  std::lock_guard lock(mu_);
  auto& offers = waiting_[static_cast<int>(Kind::Offer)];
  if (const auto it = offers.find(address); it != offers.end() && it->second.id == id) offers.erase(it);
  if (address.empty()) return;
  if (!quiet_.contains(address)) {
    make_room(
        quiet_, [&](const Quiet& q) { return q.until <= now; }, [](const Quiet& q) { return q.until; });
  }
  quiet_.insert_or_assign(address, Quiet{now + limits_.declined_quiet, 0});
}

void NearbyInbox::clear() {
  std::lock_guard lock(mu_);
  for (auto& queue : waiting_) queue.clear();
}

std::size_t NearbyInbox::waiting(Kind kind) const {
  std::lock_guard lock(mu_);
  return waiting_[static_cast<int>(kind)].size();
}

std::uint64_t NearbyInbox::quieted_refusals() const {
  std::lock_guard lock(mu_);
  return quieted_refusals_;
}

LocalAnswer answer_local_request(const LocalRequest& request, const std::string& sender_ip, NearbyInbox& inbox,
                                 double now) {
  if (!request.line_ok) return {kBadRequestResponse, Refusal::BadRequest};
  if (!known_path(request.path)) return {kNotFoundResponse, Refusal::NotFound};
  // A preflight before the real request: answered, nothing to show.
  if (request.method == "OPTIONS") return {LOCAL_SERVER_RESPONSE};
  auto event = route_local_request(request, sender_ip);
  if (!event) return {kBadRequestResponse, Refusal::BadRequest};
  const auto kind = request.path == "/receive"    ? NearbyInbox::Kind::Offer
                    : request.path == "/clip"     ? NearbyInbox::Kind::Clip
                    : request.path == "/declined" ? NearbyInbox::Kind::Declined
                                                  : NearbyInbox::Kind::Shake;
  // Asked before the rate, so that every refused offer of a declined sender is counted.
  if (kind == NearbyInbox::Kind::Offer && inbox.quieted(sender_ip, now)) {
    return {kTooManyRequestsResponse, Refusal::Declined};
  }
  if (!inbox.take_rate(sender_ip, now)) return {kTooManyRequestsResponse, Refusal::TooMany};
  const auto place = inbox.admit(kind, sender_ip, now);
  if (place.refusal == Refusal::Full) return {kUnavailableResponse, Refusal::Full};
  if (place.refusal != Refusal::None) return {kTooManyRequestsResponse, place.refusal};
  event->payload["inboxId"] = place.id;
  LocalAnswer out{LOCAL_SERVER_RESPONSE};
  out.inbox_id = place.id;
  out.event = std::move(event);
  return out;
}

}  // namespace quillferry_lib::network
