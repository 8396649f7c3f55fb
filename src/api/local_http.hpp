#pragma once
// The local endpoint's requests without sockets: framing a request from the
// bytes as they arrive, the fixed answers, and turning a request into the
// event for the web interface.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillferry_lib::api {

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

// Answers to requests that are refused before they are handled.
inline constexpr std::string_view kForbiddenResponse =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kTooLargeResponse =
    "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kBadRequestResponse =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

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

struct LocalEvent {
  std::string name;
  nlohmann::json payload;
};

// The event a request turns into: one of the four paths with a body that is
// JSON; fields that are missing or of another type take their defaults.
std::optional<LocalEvent> route_local_request(const LocalRequest& request, const std::string& sender_ip);

}  // namespace quillferry_lib::api
