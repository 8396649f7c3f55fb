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
// JSON; fields that are missing or of another type take their defaults.
// Names and texts come out with control and bidi characters taken out.
std::optional<LocalEvent> route_local_request(const LocalRequest& request, const std::string& sender_ip);

// The limits between the senders and the screen.
struct InboxLimits {
  // Offers waiting for the user at once, and apart from them texts; at most
  // one of each per sender address.
  std::size_t max_waiting = 8;
  // Requests that make an event, per sender address: a bucket of `burst`
  // refilled at `rate` a second.
  double rate = 1.0;
  double burst = 5.0;
  // Addresses whose rate is remembered; idle ones are forgotten first.
  std::size_t max_addresses = 1024;
};

// What stands between the senders and the page: a rate per sender address,
// and fair queues of the offers and texts the page has not finished with.
// Each sender address holds at most one place in each queue; a newer request
// from it takes over its own place (the page replaces what it waits with). A
// place is free again when the page says it is done with it.
class NearbyInbox {
 public:
  enum class Kind { Offer, Clip };

  explicit NearbyInbox(InboxLimits limits = {}) : limits_(limits) {}

  // Takes one request of `address` at `now` (seconds on a monotonic clock);
  // false when the address is over its rate.
  bool take_rate(const std::string& address, double now);
  // The id of the place `address` now holds in the queue of `kind` (a new id
  // also when it replaces its own older request); 0 when the queue is full.
  std::uint64_t admit(Kind kind, const std::string& address);
  // The place of that id is free again (unknown or replaced ids change nothing).
  void done(std::uint64_t id);
  void clear();
  std::size_t waiting(Kind kind) const;

 private:
  struct Bucket {
    double tokens;
    double at;
  };
  mutable std::mutex mu_;
  InboxLimits limits_;
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::uint64_t> waiting_[2];  // address -> id
  std::unordered_map<std::string, Bucket> buckets_;
};

enum class Refusal { None, BadRequest, NotFound, TooMany, Full };

struct LocalAnswer {
  std::string_view answer;  // the bytes to write
  Refusal refusal = Refusal::None;
  std::optional<LocalEvent> event;
  // The inbox place the event holds (0: none); the caller frees it when the
  // event cannot be delivered.
  std::uint64_t inbox_id = 0;
};

// Everything a whole request leads to: its answer and the event, if any. A
// request line that is not "METHOD /path HTTP/1.x" or a body that is not JSON
// is answered 400, an unknown path 404, a sender over its rate 429 and a full
// queue 503. A preflight (OPTIONS) to a known path is answered with
// LOCAL_SERVER_RESPONSE and makes no event. Offers and texts carry the id of
// their inbox place as `inboxId`.
LocalAnswer answer_local_request(const LocalRequest& request, const std::string& sender_ip, NearbyInbox& inbox,
                                 double now);

}  // namespace quillferry_lib::network
