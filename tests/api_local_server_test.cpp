// The local endpoint: request framing, fields and events as pure functions,
// then the endpoint on 127.0.0.1 under well-behaved and hostile clients.

#include "src/api/local_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/api/local_endpoint.hpp"
#include "tests/support/recording_handle.hpp"

using namespace quillferry_lib::api;
using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;

namespace {

// Checks the local endpoint at three levels: RequestReader cutting a byte stream into a request or
// a refusal, the functions that turn a framed request into a named event with a JSON payload, and
// a LocalEndpoint on loopback whose events land in a RecordingHandle. post() counts Content-Length
// from the body it is given, so the cases with a wrong or missing length are written out by hand.
// The endpoint tests call start() before they use port(). They wait for events separately from
// reading the answer, because the two reach the test by different ways.
std::string post(std::string_view path, std::string_view body, std::string_view extra_headers = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// --- framing

TEST(LocalRequestReader, FramesARequestHoweverItIsSplit) {
  const std::string body = R"({"text":"hello","senderName":"Desk"})";
  const std::string wire = post("/clip", body) + "trailing bytes of no request";
  // The wire text is 92 bytes of head, 36 of body and 28 trailing bytes. Steps of 1, 2 and 64 land
  // exactly on byte 128, where the request ends; steps of 7 overshoot to 133, and 100000 hands
  // over everything in one feed. The loop stops at the first state other than NeedMore, so the
  // extra bytes reach the reader only in those last two cases and must stay out of the body.
  for (std::size_t step : {1u, 2u, 7u, 64u, 100000u}) {
    RequestReader r;
    for (std::size_t i = 0; i < wire.size() && r.state() == RequestReader::State::NeedMore; i += step) {
      r.feed(std::string_view(wire).substr(i, step));
    }
    ASSERT_EQ(r.state(), RequestReader::State::Complete) << step;
    EXPECT_EQ(r.request().path, "/clip");
    EXPECT_EQ(r.request().body, body);
    // This must be zero even when the last feed carried bytes beyond the body.
    EXPECT_EQ(r.wanted(), 0u);
  }
}

// Each text goes whole into a fresh reader, so the state returned is the final verdict on it. One
// Origin value passes, with blanks around it ignored and the header name matched in any letter
// case; a second, different Origin refuses the request although the first was the accepted one.
// Having no Origin at all is accepted too, as the Content-Length rows show.
TEST(LocalRequestReader, RefusesWhatItMustNotServe) {
  using S = RequestReader::State;
  // A body of exactly the limit must still complete, which fixes the comparison as inclusive.
  const std::string big(kMaxRequestBody, 'x');
  const struct {
    std::string wire;
    S state;
    std::string_view answer;
    std::string body;
  } cases[] = {
      {post("/clip", "{}", "Origin: quill://app\r\n"), S::Complete, {}, "{}"},
      {post("/clip", "{}", "origin:   quill://app \r\n"), S::Complete, {}, "{}"},
      {post("/clip", "{}", "Origin: https://evil.example\r\n"), S::Refused, kForbiddenResponse, ""},
      {post("/clip", "{}", "Origin: null\r\n"), S::Refused, kForbiddenResponse, ""},
      {post("/clip", "{}", "Origin: quill://app.evil\r\n"), S::Refused, kForbiddenResponse, ""},
      {post("/clip", "{}", "Origin: quill://app\r\nOrigin: http://x\r\n"), S::Refused, kForbiddenResponse, ""},
      {post("/clip", "{}", "Origin: \r\n"), S::Refused, kForbiddenResponse, ""},
      // Content-Length: missing means no body; bad, repeated unequal, too large
      {"POST /clip HTTP/1.1\r\n\r\n{\"text\":\"x\"}", S::Complete, {}, ""},
      {"POST /clip HTTP/1.1\r\nContent-Length: abc\r\n\r\n", S::Refused, kBadRequestResponse, ""},
      {"POST /clip HTTP/1.1\r\nContent-Length: -1\r\n\r\n", S::Refused, kBadRequestResponse, ""},
      {"POST /clip HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", S::Refused, kBadRequestResponse, ""},
      {"POST /clip HTTP/1.1\r\nContent-Length:\r\n\r\n", S::Refused, kBadRequestResponse, ""},
      {"POST /clip HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", S::Refused,
       kBadRequestResponse, ""},
      {"POST /clip HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", S::Complete, {}, "{}"},
      {"POST /clip HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", S::Refused, kTooLargeResponse, ""},
      {"POST /clip HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", S::Refused,
       kTooLargeResponse, ""},
      {post("/clip", big), S::Complete, {}, big},
      {"POST /clip HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", S::Refused,
       kBadRequestResponse, ""},
      // a header part that does not end within its limit gets no answer
      {"POST /clip HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a'), S::Refused, {}, ""},
      {std::string(kMaxRequestHead + 10, '\0'), S::Refused, {}, ""},
      {"POST /clip HTTP/1.1\r\n", S::NeedMore, {}, ""},
      {"POST /clip HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}", S::NeedMore, {}, ""},
  };
  // The answer is compared only for refused rows and the body only for complete ones, so a
  // NeedMore row checks nothing but the state.
  for (const auto& c : cases) {
    RequestReader r;
    EXPECT_EQ(r.feed(c.wire), c.state) << c.wire.substr(0, 120);
    if (c.state == S::Refused) {
      EXPECT_EQ(r.refusal(), c.answer) << c.wire.substr(0, 120);
    }
    if (c.state == S::Complete) {
      EXPECT_EQ(r.request().body, c.body);
    }
  }
}

// Words are separated by runs of white space, Unicode kinds included, and the first line ends at
// the line feed. In "POST\r\n/clip x" the second word already stands on the next line, so the path
// is empty. Stray carriage returns count as white space and do not stick to "/clip". A query stays
// part of the path, which is why "/clip?x=1" gives no event further down.
TEST(LocalRequestReader, PathIsTheSecondWordOfTheFirstLine) {
  const struct {
    const char* head;
    const char* path;
  } cases[] = {
      {"POST /receive HTTP/1.1\r\nHost: x", "/receive"},
      {"GET   /clip\tHTTP/1.1\r\n", "/clip"},
      {"POST /clip", "/clip"},
      {"POST\r\n/clip x", ""},
      {"POST", ""},
      {"", ""},
      {"POST\xC2\xA0/shake HTTP/1.1", "/shake"},     // no-break space separates words
      {"POST /clip\xE3\x80\x80HTTP/1.1", "/clip"},   // ideographic space
      {"POST /clip?x=1 HTTP/1.1", "/clip?x=1"},
      {"POST /clip\r\r\n", "/clip"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.head), c.path) << c.head;
}

// An ill-formed stretch gives one U+FFFD for each longest piece that could have begun a character.
// E2 82 is a proper beginning of three bytes and collapses into one replacement, while in ED A0 80
// the second byte may not follow ED, so each of the three bytes is replaced by itself. F4 90 80 80
// would lie above U+10FFFF and gives four in the same way.
TEST(LocalRequestText, LossyDecodingAndUnicodeTrim) {
  const struct {
    std::string in;
    std::string out;
  } decode[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                        // truncated: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : decode) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;

  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n{}\n"), "{}");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\xE2\x80\xA8{} \xE3\x80\x80"), "{}");
  // U+0085 counts as white space as well, and a text made of nothing else trims to an empty one.
  EXPECT_EQ(trim_unicode_whitespace("\xC2\x85"), "");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B{}"), "\xE2\x80\x8B{}");  // zero width space is not White_Space
}

// --- events

std::optional<LocalEvent> route(const std::string& path, const std::string& body) {
  // The second argument is what shows up as senderIp in the payloads; the request body has no say
  // in it.
  return route_local_request(LocalRequest{path, body}, "192.168.1.20");
}

// A field that is missing, of the wrong type or not representable takes its default: "Unknown" for
// names, 0 for numbers, empty for the other texts. An empty senderName is a string and stays
// empty. senderPort keeps the low 16 bits of an unsigned number, so 65537 becomes 1 and
// 18446744073709551615 becomes 65535, while -1 becomes 0. Numbers written as 1.5e9 or 1e3 are not
// integers to the parser and give 0, as does a ts one above the signed 64-bit maximum.
TEST(LocalRequestEvents, EachPathBecomesItsEventWithDefaults) {
  const struct {
    const char* path;
    std::string body;
    const char* event;  // nullptr: none
    const char* payload;
  } cases[] = {
      {"/receive", R"({"ticket":"blobabc","senderName":"Desk","senderPort":41000,"fileName":"a.txt","fileSize":12})",
       "nearby:receive-request",
       R"({"fileName":"a.txt","fileSize":12,"senderIp":"192.168.1.20","senderName":"Desk","senderPort":41000,"ticket":"blobabc"})"},
      {"/receive", R"({"ticket":"t","senderName":"Tray"})", "nearby:receive-request",
       R"({"fileName":"","fileSize":0,"senderIp":"192.168.1.20","senderName":"Tray","senderPort":0,"ticket":"t"})"},
      {"/receive", R"({"senderName":"","senderPort":65537,"fileSize":1.5e9})", "nearby:receive-request",
       R"({"fileName":"","fileSize":0,"senderIp":"192.168.1.20","senderName":"","senderPort":1,"ticket":""})"},
      {"/receive", R"({"senderPort":-1,"fileSize":18446744073709551615,"ticket":7})", "nearby:receive-request",
       R"({"fileName":"","fileSize":18446744073709551615,"senderIp":"192.168.1.20","senderName":"Unknown","senderPort":0,"ticket":""})"},
      {"/receive", R"({"senderPort":18446744073709551615,"fileSize":18446744073709551616})", "nearby:receive-request",
       R"({"fileName":"","fileSize":0,"senderIp":"192.168.1.20","senderName":"Unknown","senderPort":65535,"ticket":""})"},
      {"/declined", R"({"declinedBy":"Laptop"})", "nearby:transfer-declined",
       R"({"declinedBy":"Laptop","senderIp":"192.168.1.20"})"},
      {"/declined", "{}", "nearby:transfer-declined", R"({"declinedBy":"Unknown","senderIp":"192.168.1.20"})"},
      {"/shake", R"({"ts":-9223372036854775808,"senderName":"Phone","senderPort":5})", "nearby:shake-received",
       R"({"senderIp":"192.168.1.20","senderName":"Phone","senderPort":5,"ts":-9223372036854775808})"},
      {"/shake", R"({"ts":9223372036854775808})", "nearby:shake-received",
       R"({"senderIp":"192.168.1.20","senderName":"Unknown","senderPort":0,"ts":0})"},
      {"/shake", R"({"ts":1e3})", "nearby:shake-received",
       R"({"senderIp":"192.168.1.20","senderName":"Unknown","senderPort":0,"ts":0})"},
      {"/clip", R"({"text":"hi","senderName":"Desk","token":"ignored"})", "nearby:clip-received",
       R"({"senderName":"Desk","text":"hi"})"},
      // a body that is JSON but not an object: every field at its default
      {"/clip", "[1,2]", "nearby:clip-received", R"({"senderName":"Unknown","text":""})"},
      {"/clip", "\"text\"", "nearby:clip-received", R"({"senderName":"Unknown","text":""})"},
      // surrounding Unicode white space, and invalid UTF-8 inside a string
      {"/clip", "\xC2\xA0 {\"text\":\"a\xFF\"}\r\n", "nearby:clip-received",
       "{\"senderName\":\"Unknown\",\"text\":\"a\xEF\xBF\xBD\"}"},
      // no event: not JSON, empty, other paths
      {"/clip", "", nullptr, nullptr},
      {"/clip", "{\"text\":", nullptr, nullptr},
      {"/clip", "{} {}", nullptr, nullptr},
      {"/clip/", "{}", nullptr, nullptr},
      {"/clip?x=1", "{}", nullptr, nullptr},
      {"/Clip", "{}", nullptr, nullptr},
      {"", "{}", nullptr, nullptr},
      {"/", "{}", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto e = route(c.path, c.body);
    // Rows without an event cover bodies that do not parse as one JSON value and paths that differ
    // from a known one by a slash, a query or the case of a letter.
    if (!c.event) {
      EXPECT_FALSE(e.has_value()) << c.path << " " << c.body;
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.path << " " << c.body;
    EXPECT_EQ(e->name, c.event);
    // Keys are written in ascending byte order.
    EXPECT_EQ(e->payload.dump(), c.payload) << c.path << " " << c.body;
  }
}

// The Content-Length of 2 has to match the "OK" after the blank line; with a larger number a
// client would go on waiting for bytes that never come.
TEST(LocalRequestEvents, FixedAnswerIs185Bytes) {
  EXPECT_EQ(LOCAL_SERVER_RESPONSE.size(), 185u);
  EXPECT_TRUE(LOCAL_SERVER_RESPONSE.starts_with("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"));
  EXPECT_TRUE(LOCAL_SERVER_RESPONSE.ends_with("Content-Length: 2\r\n\r\nOK"));
}

// --- the endpoint on loopback

int connect_to(std::uint16_t port) {
  // The caller owns the descriptor returned and closes it. A failed connection gives -1 with the
  // socket already closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this option the system may hold back small writes and join them, and the requests sent
  // in pieces would arrive less split than intended.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Returns quietly at the first failed send, because the endpoint may refuse a request and close
// before it has taken all of it; the answer read afterwards decides the test. MSG_NOSIGNAL keeps a
// write to such a closed connection from raising SIGPIPE, which would end the whole test program.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the endpoint writes until it closes (or `limit` passes).
std::string read_to_end(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is worked out anew on each pass, so the limit bounds the whole read and not
    // each gap between two packets.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly close gives 0 and a reset gives -1. Both end the read with what has been
    // collected, just as the time limit does.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One whole exchange: sends `wire`, answers what came back.
std::string exchange(std::uint16_t port, std::string_view wire) {
  const int fd = connect_to(port);
  // This text equals no expected answer, so a failed connection cannot pass for a connection
  // closed without a reply.
  if (fd < 0) return "<no connection>";
  send_all(fd, wire);
  auto answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

// std::stol skips the blanks after the six characters of "VmRSS:" and stops before the unit. The
// result is -1 where no such line can be read. The figures are printed for the reader, and no
// expectation depends on them.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Looks every 2 ms until at least n events are there. The count is read once more after the loop,
// so an event arriving right at the deadline still counts. As more than n also satisfies it, tests
// that need an exact number check the size themselves.
bool wait_for_events(const qf::testing::RecordingHandle& h, std::size_t n, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (h.events().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  return h.events().size() >= n;
}

// The endpoint is declared after the handle and is therefore destroyed first, while the fixture
// still holds its own reference to the handle.
class LocalEndpointTest : public ::testing::Test {
 protected:
  // Sets bind_ip itself, whatever the caller's options say, and passes the other options through.
  void start(LocalEndpointOptions o = {}) {
    o.bind_ip = "127.0.0.1";
    auto e = LocalEndpoint::start(o, handle_);
    ASSERT_TRUE(e.ok()) << e.error().message();
    endpoint_ = std::move(*e);
  }
  // Valid only after start(), since endpoint_ is null until then. Asking the endpoint keeps the
  // tests from assuming a port number.
  std::uint16_t port() const { return endpoint_->port(); }

  std::shared_ptr<qf::testing::RecordingHandle> handle_ = std::make_shared<qf::testing::RecordingHandle>();
  std::unique_ptr<LocalEndpoint> endpoint_;
};

TEST_F(LocalEndpointTest, SplitAndLargeBodiesArriveWholeAndTooLargeIsRefused) {
  start();
  const std::string text(200, 'q');
  const std::string wire = post("/clip", json{{"text", text}, {"senderName", "Desk"}}.dump());
  // Split over many packets with pauses between them.
  const int fd = connect_to(port());
  // The 324 bytes of this request leave in 25 pieces, so sending takes at least 75 ms and the
  // endpoint has to gather the request over many reads.
  for (std::size_t i = 0; i < wire.size(); i += 13) {
    send_all(fd, std::string_view(wire).substr(i, 13));
    std::this_thread::sleep_for(3ms);
  }
  EXPECT_EQ(read_to_end(fd), LOCAL_SERVER_RESPONSE);
  ::close(fd);
  ASSERT_TRUE(wait_for_events(*handle_, 1, 2s));
  EXPECT_EQ(handle_->events()[0].payload["text"], text);

  // The 40 bytes taken off leave room for the JSON around the text: 61400 letters and the 11
  // characters of {"text":""} make a body of 61411 bytes.
  const std::string text60(60 * 1024 - 40, 'z');
  const std::string body60 = json{{"text", text60}}.dump();
  ASSERT_LE(body60.size(), kMaxRequestBody);
  EXPECT_EQ(exchange(port(), post("/clip", body60)), LOCAL_SERVER_RESPONSE);
  ASSERT_TRUE(wait_for_events(*handle_, 2, 2s));
  EXPECT_EQ(handle_->events()[1].payload["text"], text60);

  const std::string body70 = json{{"text", std::string(70 * 1024, 'z')}}.dump();
  // The refusal can come while the body is still being sent, which send_all tolerates. Only the
  // first 30 bytes of the answer are compared.
  EXPECT_EQ(exchange(port(), post("/clip", body70)).substr(0, 30), kTooLargeResponse.substr(0, 30));
  // An event that must not come cannot be waited for, so a pause gives it time to turn up before
  // the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handle_->events().size(), 2u);
}

TEST_F(LocalEndpointTest, ForeignOriginAndGarbageChangeNothing) {
  start();
  const std::string offer = post("/receive", R"({"ticket":"t1","senderName":"Desk"})");
  EXPECT_EQ(exchange(port(), post("/receive", R"({"ticket":"x"})", "Origin: https://evil.example\r\n")),
            kForbiddenResponse);
  // The s suffix keeps the zero bytes inside the literal; as a plain character pointer the text
  // would end after four bytes. The blank line makes this a complete request, so it gets the fixed
  // answer although it leads to no event.
  EXPECT_EQ(exchange(port(), "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n"s), LOCAL_SERVER_RESPONSE);
  EXPECT_EQ(exchange(port(), std::string(10000, '\xff')), "");
  // The request has no body, and an empty body is not JSON, so the fixed answer comes without an
  // event.
  EXPECT_EQ(exchange(port(), "OPTIONS /receive HTTP/1.1\r\nOrigin: quill://app\r\n\r\n"), LOCAL_SERVER_RESPONSE);
  EXPECT_EQ(exchange(port(), post("/receive", R"({"ticket":"t0"})", "Origin: quill://app\r\n")),
            LOCAL_SERVER_RESPONSE);
  EXPECT_EQ(exchange(port(), offer), LOCAL_SERVER_RESPONSE);
  ASSERT_TRUE(wait_for_events(*handle_, 2, 2s));
  // wait_for_events returns as soon as two events are there, so the pause lets a wrong third one
  // show itself.
  std::this_thread::sleep_for(100ms);
  const auto events = handle_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["ticket"], "t0");
  EXPECT_EQ(events[1].name, "nearby:receive-request");
  EXPECT_EQ(events[1].payload["ticket"], "t1");
  EXPECT_EQ(events[1].payload["senderIp"], "127.0.0.1");
}

TEST_F(LocalEndpointTest, AnIdleConnectionIsClosedAtItsDeadline) {
  LocalEndpointOptions o;
  o.connection_deadline = 300ms;
  start(o);
  const int fd = connect_to(port());
  // Only one of the 100 announced body bytes is sent, so the request never completes and no answer
  // is due.
  send_all(fd, "POST /clip HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(fd, 5s), "");
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(waited, 4s);  // closed by the endpoint, not by our own limit
  ::close(fd);
  EXPECT_TRUE(handle_->events().empty());
}

TEST_F(LocalEndpointTest, ThousandHeldConnectionsAndASlowlorisDoNotLockOutAnOffer) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // The thousand client sockets and the endpoint's own descriptors share one process, and a soft
  // limit of 1024 would run out. It is raised only where the hard limit allows it.
  if (files.rlim_cur < 2048 && files.rlim_max >= 2048) {
    files.rlim_cur = 2048;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  start();
  const long rss_before = rss_kib();

  // A slowloris: one header byte at a time, forever.
  std::atomic<bool> stop{false};
  // Reconnects whenever the endpoint cuts it off, so the pressure lasts until stop is set.
  std::thread slow([&] {
    const std::string head = "POST /clip HTTP/1.1\r\nX-Slow: ";
    while (!stop) {
      const int fd = connect_to(port());
      if (fd < 0) break;
      for (std::size_t i = 0; !stop && i < 1000; ++i) {
        // After the 29 bytes of the head the letter a repeats as the header's value, so the line
        // never ends. A failed send means the connection is gone, and the outer loop opens the
        // next one.
        if (::send(fd, i < head.size() ? &head[i] : "a", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(20ms);
      }
      ::close(fd);
    }
  });

  // A thousand connections: silent, with a header that never ends, or with
  // half of the largest body allowed and then nothing.
  const std::string half_body = "POST /clip HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxRequestBody) +
                                "\r\n\r\n" + std::string(kMaxRequestBody / 2, 'x');
  std::vector<int> held;
  // Of the thousand, 334 stay silent, 333 leave out the blank line and 333 stop in mid-body. The
  // descriptors are kept open until the real offer has been timed.
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_to(port());
    if (fd < 0) break;
    if (i % 3 == 1) send_all(fd, "POST /receive HTTP/1.1\r\nContent-Length: 10\r\n");
    if (i % 3 == 2) send_all(fd, half_body);
    held.push_back(fd);
  }
  const long rss_held = rss_kib();

  // The span covers connecting, the answer and the arrival of the event. It is only reported; the
  // limits that can fail the test are the 5 s in read_to_end and the 10 s for the event.
  const auto t0 = std::chrono::steady_clock::now();
  const std::string answer = exchange(port(), post("/receive", R"({"ticket":"real","senderName":"Desk"})"));
  const bool arrived = wait_for_events(*handle_, 1, 10s);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  // The thread is joined before the first ASSERT that could leave the test, because destroying a
  // std::thread that is still joinable ends the program.
  stop = true;
  slow.join();
  for (int fd : held) ::close(fd);
  const long rss_after = rss_kib();
  std::printf("[local endpoint] connections held %zu (limit %zu served at once); RSS before %ld KiB, "
              "while held %ld KiB, after %ld KiB; real offer answered and delivered in %.3f ms\n",
              held.size(), LocalEndpointOptions{}.max_connections, rss_before, rss_held, rss_after,
              static_cast<double>(took.count()) / 1000.0);
  // A smaller number means a connection failed early and the offer was tried under less load than
  // the test promises.
  EXPECT_EQ(held.size(), 1000u);
  EXPECT_EQ(answer, LOCAL_SERVER_RESPONSE);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(handle_->events()[0].payload["ticket"], "real");
}

}  // namespace
