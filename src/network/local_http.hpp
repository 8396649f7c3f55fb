#pragma once
// The local endpoint's requests without sockets: framing a request from the
// bytes as they arrive, the fixed answers, and turning a request into the
// event for the web interface.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace quillferry_lib::network {

// The one answer to every accepted request, 185 bytes.
inline constexpr std::string_view LOCAL_SERVER_RESPONSE =
    "HTTP/1.1 200 OK\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Connection: close\r\n"
    "Content-Length: 2\r\n"
    "\r\n"
    "OK";

// Answers to requests that are refused. All but the refusal of a foreign
// origin let the sending page read the status, so that it can tell a refusal
// from an unreachable device.
inline constexpr std::string_view kForbiddenResponse =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kTooLargeResponse =
    "HTTP/1.1 413 Payload Too Large\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n"
    "Content-Length: 0\r\n\r\n";
inline constexpr std::string_view kBadRequestResponse =
    "HTTP/1.1 400 Bad Request\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n"
    "Content-Length: 0\r\n\r\n";
inline constexpr std::string_view kNotFoundResponse =
    "HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n"
    "Content-Length: 0\r\n\r\n";
// The sender asks more often than its rate allows.
inline constexpr std::string_view kTooManyRequestsResponse =
    "HTTP/1.1 429 Too Many Requests\r\nAccess-Control-Allow-Origin: *\r\nRetry-After: 5\r\n"
    "Connection: close\r\nContent-Length: 0\r\n\r\n";
// The queue toward the screen has no place for it.
inline constexpr std::string_view kUnavailableResponse =
    "HTTP/1.1 503 Service Unavailable\r\nAccess-Control-Allow-Origin: *\r\nRetry-After: 30\r\n"
    "Connection: close\r\nContent-Length: 0\r\n\r\n";

// Limits of one request: the header part up to and including its blank
// line, and the body announced by Content-Length.
inline constexpr std::size_t kMaxRequestHead = 8192;
inline constexpr std::size_t kMaxRequestBody = 64 * 1024;

// The pages of this application send this Origin. Requests from any other
// web origin are refused; requests without Origin (other copies' native
// code, tools) are accepted.
inline constexpr std::string_view kInterfaceOrigin = "quill://app";

struct LocalRequest {
  std::string path;
  std::string body;  // exactly Content-Length bytes, undecoded
  std::string method;
  // The first line has the form "METHOD /path HTTP/1.x".
  bool line_ok = true;
};

// Frames one request from the bytes of a connection as they arrive.
class RequestReader {
 public:
  enum class State {
    NeedMore,  // feed more bytes
    Complete,  // request() is whole; answer LOCAL_SERVER_RESPONSE
    Refused,   // answer refusal() (when not empty) and close
  };

  State feed(std::string_view bytes);
  State state() const { return state_; }
  // At most how many bytes the request can still use.
  std::size_t wanted() const;
  const LocalRequest& request() const { return request_; }
  std::string_view refusal() const { return refusal_; }

 private:
  State refuse(std::string_view answer);
  State parse_head(std::size_t head_end);

  State state_ = State::NeedMore;
  std::string buffer_;
  std::optional<std::size_t> body_start_;
  std::size_t body_length_ = 0;
  LocalRequest request_;
  std::string_view refusal_;
};

// Invalid UTF-8 becomes U+FFFD, one for each maximal invalid part.
std::string decode_utf8_lossy(std::string_view bytes);
// Removes the Unicode White_Space characters at both ends of valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);
// The second whitespace-separated word of the request's first line (the text
// up to the first LF, without a CR before it); empty when there is none.
std::string request_path(std::string_view head_text);

// The events the local endpoint's requests turn into.
inline constexpr std::string_view RECEIVE_REQUEST_EVENT = "nearby:receive-request";
inline constexpr std::string_view TRANSFER_DECLINED_EVENT = "nearby:transfer-declined";
inline constexpr std::string_view SHAKE_RECEIVED_EVENT = "nearby:shake-received";
inline constexpr std::string_view CLIP_RECEIVED_EVENT = "nearby:clip-received";

struct LocalEvent {
  std::string name;
  nlohmann::json payload;
};

// The event a request turns into: one of the four paths with a body that is
// JSON and no text longer than its limit; fields that are missing or of
// another type take their defaults. Names and texts come out with control and
// bidi characters taken out.
std::optional<LocalEvent> route_local_request(const LocalRequest& request, const std::string& sender_ip);

// The longest texts a request may carry: a device name in characters, a
// file name in bytes (what a file system allows), a ticket and a clipboard
// text (what the sending page lets one type, in characters). A longer field
// makes the request a bad one.
inline constexpr std::size_t kMaxSenderName = 64;
inline constexpr std::size_t kMaxFileName = 255;
inline constexpr std::size_t kMaxTicket = 4096;
inline constexpr std::size_t kMaxClipText = 4000;

// The limits between the senders and the screen.
struct InboxLimits {
  // Places in each queue toward the page: at most one per sender address.
  std::size_t max_waiting = 8;
  // Requests that make an event, per sender address: a bucket of `burst`
  // refilled at `rate` a second.
  double rate = 1.0;
  double burst = 5.0;
  // Addresses whose rate, or whose declined offer, is remembered; idle ones
  // are forgotten first.
  std::size_t max_addresses = 1024;
  // Seconds a place lasts when the page does not give it back: an offer or
  // text nobody answers stops holding its sender's place.
  double place_lifetime = 120;
  // Seconds the offers of a sender are refused after the user declined one.
  double declined_quiet = 300;
};

enum class Refusal { None, BadRequest, NotFound, TooMany, Full, Declined };

// What stands between the senders and the page: a rate per sender address,
// and fair queues of the events the page has not finished with, one queue
// for each kind. Each sender address holds at most one place in each queue.
// For offers and texts a newer request takes over its own place (the page
// replaces what it waits with); declines and shakes wait for their place to
// be given back. A place is free again when the page says it is done with
// it, or `place_lifetime` after its sender took it (a newer request of the
// sender does not make it younger).
class NearbyInbox {
 public:
  enum class Kind { Offer, Clip, Declined, Shake };

  explicit NearbyInbox(InboxLimits limits = {}) : limits_(limits) {}

  // Takes one request of `address` at `now` (seconds on a monotonic clock);
  // false when the address is over its rate.
  bool take_rate(const std::string& address, double now);
  // True (and counted) while the offers of `address` are refused because the
  // user declined one of them.
  bool quieted(const std::string& address, double now);
  struct Admission {
    std::uint64_t id = 0;  // 0: refused
    Refusal refusal = Refusal::None;
  };
  // The place `address` now holds in the queue of `kind`: a new id also when
  // it replaces its own older offer or text. Refused as Full when every place
  // is taken, as TooMany when a decline or shake of the address still waits.
  Admission admit(Kind kind, const std::string& address, double now);
  // The place of that id is free again (unknown or replaced ids change nothing).
  void done(std::uint64_t id);
  // The user declined the offer of that id from `address`: its place is free
  // again (unless a newer offer of the sender holds it) and the offers of
  // `address` are refused for `declined_quiet` from `now`.
  void declined(std::uint64_t id, const std::string& address, double now);
  void clear();
  std::size_t waiting(Kind kind) const;
  // Offers refused because their sender was declined, since the start.
  std::uint64_t quieted_refusals() const;

 private:
  struct Bucket {
    double tokens;
    double at;
  };
  struct Place {
    std::uint64_t id;
    double since;
  };
  struct Quiet {
    double until;
    std::uint64_t refused;
  };
  static constexpr std::size_t kKinds = 4;
  // Makes room for one more address in `map`: entries `idle` says may go go
  // first, failing those the one whose `age` is smallest.
  template <typename Map, typename Idle, typename Age>
  void make_room(Map& map, Idle idle, Age age);

  mutable std::mutex mu_;
  InboxLimits limits_;
  std::uint64_t next_id_ = 1;
  std::map<std::string, Place> waiting_[kKinds];  // address -> place
  std::unordered_map<std::string, Bucket> buckets_;
  std::unordered_map<std::string, Quiet> quiet_;
  std::uint64_t quieted_refusals_ = 0;
};

struct LocalAnswer {
  std::string_view answer;  // the bytes to write
  Refusal refusal = Refusal::None;
  std::optional<LocalEvent> event;
  // The inbox place the event holds (0: none); the caller frees it when the
  // event cannot be delivered.
  std::uint64_t inbox_id = 0;
};

// Everything a whole request leads to: its answer and the event, if any. A
// request line that is not "METHOD /path HTTP/1.x", a body that is not JSON or
// a text over its limit is answered 400, an unknown path 404, a sender over
// its rate, one still waiting with a decline or shake, and an offer of a
// sender the user declined lately 429, and a full queue 503. A preflight
// (OPTIONS) to a known path is answered with LOCAL_SERVER_RESPONSE and makes
// no event. Every event carries the id of its inbox place as `inboxId`.
LocalAnswer answer_local_request(const LocalRequest& request, const std::string& sender_ip, NearbyInbox& inbox,
                                 double now);

}  // namespace quillferry_lib::network
