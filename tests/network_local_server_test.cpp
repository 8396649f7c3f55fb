// The local endpoint: request framing, fields and events as pure functions,
// then the endpoint on 127.0.0.1 under well-behaved and hostile clients.

#include "src/network/local_http.hpp"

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
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/network/local_endpoint.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_hosts.hpp"
#include "tests/support/recording_handle.hpp"

using namespace quillferry_lib::network;
using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;

namespace {

// Follows a nearby request from raw bytes to an event for the page, first stage by stage and then
// over real sockets. RequestReader frames the bytes and refuses bad framing or foreign origins,
// route_local_request turns path and body into an event, and answer_local_request adds the
// NearbyInbox, which limits the rate and the waiting places per address. The pure tests pass the
// time in as a number, so they need no sleeping. The endpoint tests call start() first, exchange
// bytes over loopback and look at what the RecordingHandle received. Most requests are built by
// post(), which works out Content-Length from the body.
std::string post(std::string_view path, std::string_view body, std::string_view extra_headers = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// --- framing

TEST(LocalRequestReader, FramesARequestHoweverItIsSplit) {
  const std::string body = R"({"text":"hello","senderName":"Desk"})";
  const std::string wire = post("/clip", body) + "trailing bytes of no request";
  for (std::size_t step : {1u, 2u, 7u, 64u, 100000u}) {
    RequestReader r;
    // Feeding stops as soon as the reader leaves NeedMore. With small steps most of the trailing
    // text is not fed at all, while a step of 100000 delivers it in the same call as the request,
    // and the body must still end at Content-Length.
    for (std::size_t i = 0; i < wire.size() && r.state() == RequestReader::State::NeedMore; i += step) {
      r.feed(std::string_view(wire).substr(i, step));
    }
    ASSERT_EQ(r.state(), RequestReader::State::Complete) << step;
    EXPECT_EQ(r.request().path, "/clip");
    EXPECT_EQ(r.request().body, body);
    EXPECT_EQ(r.wanted(), 0u);
  }
}

TEST(LocalRequestReader, RefusesWhatItMustNotServe) {
  using S = RequestReader::State;
  // A body of exactly the limit must be accepted; the refusals of larger ones are judged from the
  // Content-Length header, with no body sent.
  const std::string big(kMaxRequestBody, 'x');
  const struct {
    std::string wire;
    S state;
    // The exact bytes refusal() must return. An empty view on a refused case means that the
    // connection gets no answer at all.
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
  for (const auto& c : cases) {
    RequestReader r;
    // Each case is fed in one piece to a reader of its own. The failure message is cut at 120
    // bytes because some cases carry a body of the largest size.
    EXPECT_EQ(r.feed(c.wire), c.state) << c.wire.substr(0, 120);
    if (c.state == S::Refused) {
      EXPECT_EQ(r.refusal(), c.answer) << c.wire.substr(0, 120);
    }
    if (c.state == S::Complete) {
      EXPECT_EQ(r.request().body, c.body);
    }
  }
}

// Words are separated by Unicode white space and the search ends with the first line, so
// "POST\r\n/clip x" has no path although a second word follows. The query stays part of the path,
// which later makes /clip?x=1 an unknown one.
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

TEST(LocalRequestText, LossyDecodingAndUnicodeTrim) {
  // One replacement character stands for each longest piece that could have begun a valid
  // sequence. E2 82 is a good start cut short and gives one; ED A0 80 gives three, because A0 may
  // not follow ED and each byte then fails alone. Literals such as "a\xFF" "b" are split so that
  // the b is not read as another hex digit.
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
  // U+0085 counts as white space too, so a text made of nothing else trims to empty.
  EXPECT_EQ(trim_unicode_whitespace("\xC2\x85"), "");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B{}"), "\xE2\x80\x8B{}");  // zero width space is not White_Space
}

// --- events

std::optional<LocalEvent> route(const std::string& path, const std::string& body) {
  // The fixed address reappears as senderIp in the expected payloads. No inbox takes part here, so
  // these payloads carry no inboxId; answer_local_request adds that.
  return route_local_request(LocalRequest{path, body}, "192.168.1.20");
}

// A port keeps the low 16 bits of an unsigned number: 65537 becomes 1 and 18446744073709551615
// becomes 65535, while -1 falls back to 0. Sizes and times must be whole numbers that fit 64 bits,
// unsigned and signed, so 1.5e9, 1e3 and 18446744073709551616 give 0. A missing name becomes
// "Unknown", but an empty one stays empty.
TEST(LocalRequestEvents, EachPathBecomesItsEventWithDefaults) {
  const struct {
    const char* path;
    std::string body;
    const char* event;  // nullptr: none
    // The exact JSON text expected. In a clip text the carriage return, escape, null and bidi
    // characters go while newline and tab stay, so an escape sequence leaves its harmless tail
    // "[31m" behind. Names lose their newlines as well.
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
       R"({"senderIp":"192.168.1.20","senderName":"Desk","text":"hi"})"},
      // a body that is JSON but not an object: every field at its default
      {"/clip", "[1,2]", "nearby:clip-received", R"({"senderIp":"192.168.1.20","senderName":"Unknown","text":""})"},
      {"/clip", "\"text\"", "nearby:clip-received", R"({"senderIp":"192.168.1.20","senderName":"Unknown","text":""})"},
      // surrounding Unicode white space, and invalid UTF-8 inside a string
      {"/clip", "\xC2\xA0 {\"text\":\"a\xFF\"}\r\n", "nearby:clip-received",
       "{\"senderIp\":\"192.168.1.20\",\"senderName\":\"Unknown\",\"text\":\"a\xEF\xBF\xBD\"}"},
      // control and bidi characters never reach the screen; a text keeps its lines
      {"/clip", R"({"text":"a\r\nb\tc\u001b[31m\u0000\u202e","senderName":"Ev\u202eil\u0007\u2066\n"})",
       "nearby:clip-received", R"({"senderIp":"192.168.1.20","senderName":"Evil","text":"a\nb\tc[31m"})"},
      {"/receive", R"({"ticket":"t","senderName":"\u200fDesk\u0085","fileName":"gpj.\u202eexe\u001b"})",
       "nearby:receive-request",
       R"({"fileName":"gpj.exe","fileSize":0,"senderIp":"192.168.1.20","senderName":"Desk","senderPort":0,"ticket":"t"})"},
      {"/declined", R"({"declinedBy":"\u061cLap\u2069top\u009b"})", "nearby:transfer-declined",
       R"({"declinedBy":"Laptop","senderIp":"192.168.1.20"})"},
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
    // Cases without an event have a null payload too, so they must leave the loop before the
    // comparisons below.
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

TEST(LocalRequestEvents, TextsOverTheirLimitAreRefusedWhole) {
  // Repeats a character n times, so the byte length is n times the size of that character. This
  // lets a case sit at a limit in characters while it has twice as many bytes.
  const auto chars = [](std::size_t n, std::string_view one) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += one;
    return out;
  };
  const std::string e_acute = "\xC3\xA9";  // one character, two bytes
  // The unit matters at the edge. Were the file name limit 100, half of it plus one would be 51
  // two-byte characters: few enough as characters, but 102 bytes, and so refused.
  const struct {
    const char* path;
    const char* key;
    std::string value;
    bool taken;
  } cases[] = {
      // names count characters
      {"/receive", "senderName", chars(kMaxSenderName, e_acute), true},
      {"/receive", "senderName", chars(kMaxSenderName + 1, "a"), false},
      {"/declined", "declinedBy", chars(kMaxSenderName, "a"), true},
      {"/declined", "declinedBy", chars(kMaxSenderName + 1, e_acute), false},
      {"/shake", "senderName", chars(kMaxSenderName + 1, "a"), false},
      {"/clip", "senderName", chars(kMaxSenderName + 1, "a"), false},
      // a file name and a ticket count bytes
      {"/receive", "fileName", chars(kMaxFileName, "a"), true},
      {"/receive", "fileName", chars(kMaxFileName / 2 + 1, e_acute), false},
      {"/receive", "ticket", chars(kMaxTicket, "b"), true},
      {"/receive", "ticket", chars(kMaxTicket + 1, "b"), false},
      // a text counts characters
      {"/clip", "text", chars(kMaxClipText, e_acute), true},
      {"/clip", "text", chars(kMaxClipText + 1, "c"), false},
      // fields nobody reads have no limit of their own
      {"/clip", "token", chars(kMaxClipText * 4, "t"), true},
  };
  // All cases share one inbox, so each must come from another address or the limits per address
  // could refuse it.
  NearbyInbox inbox;
  for (const auto& c : cases) {
    const std::string body = json{{c.key, c.value}}.dump();
    EXPECT_EQ(route(c.path, body).has_value(), c.taken) << c.path << " " << c.key << " " << c.value.size();
    const auto a = answer_local_request(LocalRequest{c.path, body, "POST"}, "10.1.0." + std::to_string(&c - cases), inbox, 0);
    // Twelve characters cover "HTTP/1.1 " and the three digits of the status.
    EXPECT_EQ(std::string(a.answer.substr(0, 12)), c.taken ? "HTTP/1.1 200" : "HTTP/1.1 400") << c.path << " " << c.key;
  }
}

TEST(LocalRequestEvents, FixedAnswerIs185Bytes) {
  // The endpoint tests compare whole answers with this constant, so its size and both ends are
  // pinned here.
  EXPECT_EQ(LOCAL_SERVER_RESPONSE.size(), 185u);
  EXPECT_TRUE(LOCAL_SERVER_RESPONSE.starts_with("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"));
  EXPECT_TRUE(LOCAL_SERVER_RESPONSE.ends_with("Content-Length: 2\r\n\r\nOK"));
}

// --- answers and the inbox

LocalRequest framed(const std::string& wire) {
  // The wire must hold a complete request. The check is an EXPECT because an ASSERT cannot be used
  // in a function that returns a value; after a failure the test goes on with whatever the reader
  // holds.
  RequestReader r;
  r.feed(wire);
  EXPECT_EQ(r.state(), RequestReader::State::Complete) << wire;
  return r.request();
}

// Without a line end, find() gives npos and the whole text is returned, so an empty answer or "<no
// connection>" passes through unchanged and shows up in a count by status.
std::string status_of(std::string_view answer) { return std::string(answer.substr(0, answer.find("\r\n"))); }

TEST(LocalAnswers, GarbageUnknownPathsAndPreflights) {
  NearbyInbox inbox;
  const struct {
    // A std::string because the garbage case contains a null byte. Its literal needs the s suffix,
    // as a plain literal would be cut at that byte.
    std::string wire;
    const char* status;
    bool event;
  } cases[] = {
      {post("/clip", R"({"text":"hi"})"), "HTTP/1.1 200 OK", true},
      {"OPTIONS /receive HTTP/1.1\r\nOrigin: quill://app\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"OPTIONS /nope HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {post("/nope", "{}"), "HTTP/1.1 404 Not Found", false},
      {post("/clip/", "{}"), "HTTP/1.1 404 Not Found", false},
      {post("/Clip", "{}"), "HTTP/1.1 404 Not Found", false},
      {post("/", "{}"), "HTTP/1.1 404 Not Found", false},
      {post("/clip", "{\"text\":"), "HTTP/1.1 400 Bad Request", false},
      {post("/receive", ""), "HTTP/1.1 400 Bad Request", false},
      {post("/clip", "{} {}"), "HTTP/1.1 400 Bad Request", false},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n"s, "HTTP/1.1 400 Bad Request", false},
      {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"POST /clip\r\n\r\n{}", "HTTP/1.1 400 Bad Request", false},
      {"POST /clip HTTP/1.1 extra\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"POST clip HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"POST /clip SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
  };
  // Every wire here passes the reader, so it is the answering step that must tell the errors
  // apart: a malformed first line or body gives 400, a well-formed request for an unknown path
  // 404. OPTIONS on a known path succeeds without an event.
  for (const auto& c : cases) {
    const auto a = answer_local_request(framed(c.wire), "10.0.0.1", inbox, 0);
    EXPECT_EQ(status_of(a.answer), c.status) << c.wire;
    EXPECT_EQ(a.event.has_value(), c.event) << c.wire;
    // A sending page can read every status but the refusal of a foreign origin.
    EXPECT_NE(a.answer.find("Access-Control-Allow-Origin: *"), std::string_view::npos) << c.wire;
  }
}

TEST(LocalAnswers, RatePerSenderAddress) {
  NearbyInbox inbox(InboxLimits{.max_waiting = 8, .rate = 1.0, .burst = 3.0, .max_addresses = 2});
  const auto offer = framed(post("/receive", R"({"ticket":"t"})"));
  // The time is handed in as seconds. Repeated offers from one address replace each other in the
  // queue, so with eight places free a refusal here can come from the rate alone.
  const auto status = [&](const char* ip, double now) {
    return status_of(answer_local_request(offer, ip, inbox, now).answer);
  };
  // The bucket starts with its burst of three, so three requests in the same second pass and empty
  // it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status("10.0.0.1", 100), "HTTP/1.1 200 OK");
  EXPECT_EQ(status("10.0.0.1", 100), "HTTP/1.1 429 Too Many Requests");
  // Another address has its own bucket.
  EXPECT_EQ(status("10.0.0.2", 100), "HTTP/1.1 200 OK");
  // One second refills one request.
  EXPECT_EQ(status("10.0.0.1", 101), "HTTP/1.1 200 OK");
  EXPECT_EQ(status("10.0.0.1", 101), "HTTP/1.1 429 Too Many Requests");
  // Beyond the bound of remembered addresses the idle ones are forgotten
  // first: a third address does not wipe out the busy one's count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status("10.0.0.3", 101), "HTTP/1.1 200 OK");
  EXPECT_EQ(status("10.0.0.3", 101), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(status("10.0.0.1", 101), "HTTP/1.1 429 Too Many Requests");
}

TEST(LocalAnswers, FairQueueOneWaitingPerAddressAndAFullQueueRefuses) {
  // Rate and burst are set far above what the test sends, so any refusal comes from the four
  // places.
  NearbyInbox inbox(InboxLimits{.max_waiting = 4, .rate = 1000, .burst = 1000});
  const auto offer = [&](const std::string& ip, const std::string& ticket) {
    return answer_local_request(framed(post("/receive", json{{"ticket", ticket}, {"senderName", ip}}.dump())), ip,
                                inbox, 0);
  };
  // Four fake offers from four addresses fill the queue.
  std::vector<std::uint64_t> fakes;
  for (int i = 1; i <= 4; ++i) {
    const auto a = offer("10.0.0." + std::to_string(i), "fake" + std::to_string(i));
    ASSERT_TRUE(a.event);
    // The page learns the id of its place from the payload, and it must be the one that done()
    // later accepts.
    EXPECT_EQ(a.event->payload["inboxId"], a.inbox_id);
    fakes.push_back(a.inbox_id);
  }
  // A fake sender offering again replaces its own waiting offer, not another's.
  const auto again = offer("10.0.0.1", "fake1b");
  ASSERT_TRUE(again.event);
  // The replacement gets a new id and the old one becomes stale, while the number of places stays
  // at four.
  EXPECT_NE(again.inbox_id, fakes[0]);
  EXPECT_EQ(inbox.waiting(NearbyInbox::Kind::Offer), 4u);
  // The real offer from a new device is refused while the queue is full, and
  // the sender is told so.
  const auto refused = offer("10.0.0.9", "real");
  EXPECT_EQ(status_of(refused.answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_FALSE(refused.event);
  // Texts have a queue of their own.
  EXPECT_TRUE(answer_local_request(framed(post("/clip", R"({"text":"x"})")), "10.0.0.9", inbox, 0).event);
  // The page finishing with a replaced id frees nothing; with the current one it does.
  inbox.done(fakes[0]);
  EXPECT_EQ(inbox.waiting(NearbyInbox::Kind::Offer), 4u);
  // This leaves three places taken, so the offer that was refused before now gets the fourth.
  inbox.done(again.inbox_id);
  const auto real = offer("10.0.0.9", "real");
  EXPECT_EQ(status_of(real.answer), "HTTP/1.1 200 OK");
  ASSERT_TRUE(real.event);
  EXPECT_EQ(real.event->payload["ticket"], "real");
  EXPECT_EQ(real.event->payload["senderIp"], "10.0.0.9");
  // A page that has just loaded holds nothing.
  inbox.clear();
  EXPECT_EQ(inbox.waiting(NearbyInbox::Kind::Offer), 0u);
  EXPECT_EQ(inbox.waiting(NearbyInbox::Kind::Clip), 0u);
}

TEST(LocalAnswers, EveryEventHoldsAPlaceThatEndsAndADeclinedSenderIsKeptQuiet) {
  NearbyInbox inbox(InboxLimits{.max_waiting = 2, .rate = 1000, .burst = 1000, .place_lifetime = 120, .declined_quiet = 300});
  // The same body serves every path: fields that a path does not read are ignored, and those it
  // misses take their defaults.
  const auto request = [&](const char* path, const char* ip, double now) {
    return answer_local_request(framed(post(path, R"({"ticket":"t"})")), ip, inbox, now);
  };
  // The steps run in order on one inbox. With a lifetime of 120, the decline taken at 0 still
  // blocks at 119.9 and is gone at 120, and both offers taken at 200 end at 320. A second decline
  // or shake from an address is refused with 429, unlike an offer, which would replace the first.
  const struct {
    const char* path;
    const char* ip;
    double now;
    const char* status;
  } steps[] = {
      // Declines and shakes hold one place per address until it is given back.
      {"/declined", "10.0.0.1", 0, "HTTP/1.1 200 OK"},
      {"/declined", "10.0.0.1", 1, "HTTP/1.1 429 Too Many Requests"},
      {"/declined", "10.0.0.2", 1, "HTTP/1.1 200 OK"},
      {"/declined", "10.0.0.3", 1, "HTTP/1.1 503 Service Unavailable"},
      {"/shake", "10.0.0.1", 1, "HTTP/1.1 200 OK"},
      {"/shake", "10.0.0.1", 2, "HTTP/1.1 429 Too Many Requests"},
      // Nobody gave them back: after their lifetime the places are free.
      {"/declined", "10.0.0.3", 119.9, "HTTP/1.1 503 Service Unavailable"},
      {"/declined", "10.0.0.3", 120, "HTTP/1.1 200 OK"},
      {"/shake", "10.0.0.1", 121, "HTTP/1.1 200 OK"},
      // Offers and texts too.
      {"/receive", "10.0.0.1", 200, "HTTP/1.1 200 OK"},
      {"/receive", "10.0.0.2", 200, "HTTP/1.1 200 OK"},
      {"/receive", "10.0.0.3", 319, "HTTP/1.1 503 Service Unavailable"},
      {"/receive", "10.0.0.3", 320, "HTTP/1.1 200 OK"},
  };
  for (const auto& step : steps) {
    const auto a = request(step.path, step.ip, step.now);
    EXPECT_EQ(status_of(a.answer), step.status) << step.path << " " << step.ip << " " << step.now;
    if (a.event) {
      EXPECT_EQ(a.event->payload["inboxId"], a.inbox_id);
    }
  }

  // The user declines the offer of 10.0.0.3: its place is free, and its
  // offers are refused (and counted) for the quiet time, not its texts, and
  // not the offers of others.
  const auto held = request("/receive", "10.0.0.3", 330);
  ASSERT_TRUE(held.event);
  // Declining does two things: it frees the place with this id and silences the address for 300
  // seconds from 330, so until 630.
  inbox.declined(held.inbox_id, "10.0.0.3", 330);
  EXPECT_EQ(inbox.waiting(NearbyInbox::Kind::Offer), 0u);
  for (double at : {331.0, 500.0, 629.9}) {
    const auto again = request("/receive", "10.0.0.3", at);
    EXPECT_EQ(status_of(again.answer), "HTTP/1.1 429 Too Many Requests") << at;
    // A spent rate also answers 429, so the reason is checked to show that the quiet time is the
    // cause.
    EXPECT_EQ(again.refusal, Refusal::Declined);
    EXPECT_FALSE(again.event);
  }
  EXPECT_EQ(inbox.quieted_refusals(), 3u);
  // The time passed in goes back to 331 after 629.9. The text is accepted even though offers from
  // this address are silenced then.
  EXPECT_TRUE(request("/clip", "10.0.0.3", 331).event);
  EXPECT_TRUE(request("/receive", "10.0.0.4", 331).event);
  // This second offer replaces the one from the line above, so giving back its id leaves no offer
  // waiting from 10.0.0.4.
  inbox.done(request("/receive", "10.0.0.4", 331).inbox_id);
  // The quiet time ends at exactly 630, so the offer is accepted and takes a place that is still
  // held at the end of the test.
  EXPECT_TRUE(request("/receive", "10.0.0.3", 630).event);
  // Without an address nobody is quieted.
  inbox.declined(9999, "", 640);
  EXPECT_TRUE(request("/receive", "10.0.0.2", 641).event);
  // The page declines the offer it shows, though the same sender has offered
  // again since: the sender is quiet all the same, its newer place stays.
  const auto shown = request("/receive", "10.0.0.2", 642);
  ASSERT_TRUE(request("/receive", "10.0.0.2", 643).event);
  inbox.declined(shown.inbox_id, "10.0.0.2", 644);
  EXPECT_EQ(inbox.waiting(NearbyInbox::Kind::Offer), 2u);
  EXPECT_EQ(request("/receive", "10.0.0.2", 645).refusal, Refusal::Declined);
}

// --- the endpoint on loopback

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The descriptor is closed on failure, so a caller that gets -1 has nothing to release.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this the kernel may join small writes into one packet, and the tests that send a
  // request in pieces would not deliver it in pieces.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send() may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection already
// closed by the endpoint into an error instead of a SIGPIPE that would end the test program. Such
// an error is dropped without a word, and callers judge by the answer they read.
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
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Each poll waits for what is left of one common limit, so an endpoint that sends a little at
    // a time cannot stretch the wait.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is a normal close and a negative value an error such as a reset. Both end the reading,
    // as does the time limit, so a caller who must tell them apart has to measure the time.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One whole exchange: sends `wire`, answers what came back.
std::string exchange(std::uint16_t port, std::string_view wire) {
  const int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  // The sending side is left open afterwards, so the endpoint has to find the end of the request
  // from its headers and close the connection once it has answered.
  send_all(fd, wire);
  auto answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

// Resident memory of this whole process in KiB, which includes the endpoint and the test's own
// clients. stol skips the blanks after the colon and stops before the unit; -1 means that no such
// line was found.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Waits for at least n events, so a test that needs an exact number must check it afterwards.
bool wait_for_events(const qf::testing::RecordingHandle& h, std::size_t n, std::chrono::milliseconds limit) {
  return qf::testing::eventually([&] { return h.events().size() >= n; }, limit);
}

// Runs a real endpoint whose events go to a RecordingHandle. start() must come before port() or
// any use of endpoint_, which is null until then. Because endpoint_ is declared last it is
// destroyed first, while the fixture still holds the handle.
class LocalEndpointTest : public ::testing::Test {
 protected:
  void start(LocalEndpointOptions o = {}) {
    // Overrides whatever address the options name, so the tests listen on loopback alone.
    o.bind_ip = "127.0.0.1";
    auto e = LocalEndpoint::start(o, handle_);
    ASSERT_TRUE(e.ok()) << e.error().message();
    endpoint_ = std::move(*e);
  }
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
  // Pieces of 13 bytes cut through header names, values and the JSON, and the pause gives each one
  // time to arrive alone.
  for (std::size_t i = 0; i < wire.size(); i += 13) {
    send_all(fd, std::string_view(wire).substr(i, 13));
    std::this_thread::sleep_for(3ms);
  }
  EXPECT_EQ(read_to_end(fd), LOCAL_SERVER_RESPONSE);
  ::close(fd);
  ASSERT_TRUE(wait_for_events(*handle_, 1, 2s));
  EXPECT_EQ(handle_->events()[0].payload["text"], text);

  // A body near the largest allowed, most of it a field nobody reads.
  const std::string longest(kMaxClipText, 'z');
  const std::string body60 = json{{"text", longest}, {"pad", std::string(56 * 1024, 'p')}}.dump();
  // Checks the test's own input: were the padded body over the limit, the next step would see a
  // refusal for the wrong reason.
  ASSERT_LE(body60.size(), kMaxRequestBody);
  EXPECT_EQ(exchange(port(), post("/clip", body60)), LOCAL_SERVER_RESPONSE);
  ASSERT_TRUE(wait_for_events(*handle_, 2, 2s));
  EXPECT_EQ(handle_->events()[1].payload["text"], longest);

  const std::string body70 = json{{"text", std::string(70 * 1024, 'z')}}.dump();
  EXPECT_EQ(exchange(port(), post("/clip", body70)).substr(0, 30), kTooLargeResponse.substr(0, 30));
  // A missing event cannot be waited for, so the test allows a short time for one to turn up and
  // then expects the count unchanged.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handle_->events().size(), 2u);
}

TEST_F(LocalEndpointTest, ForeignOriginAndGarbageChangeNothing) {
  start();
  const std::string offer = post("/receive", R"({"ticket":"t1","senderName":"Desk"})");
  EXPECT_EQ(exchange(port(), post("/receive", R"({"ticket":"x"})", "Origin: https://evil.example\r\n")),
            kForbiddenResponse);
  EXPECT_EQ(exchange(port(), "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n"s), kBadRequestResponse);
  // No header end ever comes in these 10000 bytes, so the connection is closed without an answer,
  // unlike the garbage above, which ends in a blank line and gets 400.
  EXPECT_EQ(exchange(port(), std::string(10000, '\xff')), "");
  EXPECT_EQ(exchange(port(), "OPTIONS /receive HTTP/1.1\r\nOrigin: quill://app\r\n\r\n"), LOCAL_SERVER_RESPONSE);
  EXPECT_EQ(exchange(port(), post("/receive", R"({"ticket":"t0"})", "Origin: quill://app\r\n")),
            LOCAL_SERVER_RESPONSE);
  EXPECT_EQ(exchange(port(), offer), LOCAL_SERVER_RESPONSE);
  ASSERT_TRUE(wait_for_events(*handle_, 2, 2s));
  std::this_thread::sleep_for(100ms);
  const auto events = handle_->events();
  // Of the six requests just the two accepted offers may produce events, t0 before t1. The ASSERT
  // stops the test before the indexing below could run past the end.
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
  // One byte of the announced hundred arrives, so the request stays unfinished and the deadline
  // alone can end the connection.
  send_all(fd, "POST /clip HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(fd, 5s), "");
  const auto waited = std::chrono::steady_clock::now() - t0;
  // An empty result would also come from our own limit of five seconds, so the time taken shows
  // which side gave up.
  EXPECT_LT(waited, 4s);  // closed by the endpoint, not by our own limit
  ::close(fd);
  EXPECT_TRUE(handle_->events().empty());
}

TEST_F(LocalEndpointTest, ThousandHeldConnectionsAndASlowlorisDoNotLockOutAnOffer) {
  // Both ends of every connection live in this process, so a thousand of them can take 2000
  // descriptors. The soft limit is raised to 2048 where the hard limit allows it.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2048 && files.rlim_max >= 2048) {
    files.rlim_cur = 2048;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  start();
  const long rss_before = rss_kib();

  // A slowloris: one header byte at a time, forever.
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    const std::string head = "POST /clip HTTP/1.1\r\nX-Slow: ";
    while (!stop) {
      const int fd = connect_to(port());
      if (fd < 0) break;
      for (std::size_t i = 0; !stop && i < 1000; ++i) {
        // After the real header bytes it keeps sending the letter a, so the X-Slow value has no
        // end. When the endpoint closes the connection the send fails and the outer loop opens
        // another.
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
  // The remainder of i by 3 picks the kind: 334 connections stay silent, 333 stop inside the
  // header and 333 stop halfway through the body.
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_to(port());
    if (fd < 0) break;
    if (i % 3 == 1) send_all(fd, "POST /receive HTTP/1.1\r\nContent-Length: 10\r\n");
    if (i % 3 == 2) send_all(fd, half_body);
    held.push_back(fd);
  }
  const long rss_held = rss_kib();

  const auto t0 = std::chrono::steady_clock::now();
  const std::string answer = exchange(port(), post("/receive", R"({"ticket":"real","senderName":"Desk"})"));
  // Kept in a variable and asserted at the end, because a failed ASSERT here would leave the
  // function with the thread still running, and destroying a joinable std::thread ends the
  // program.
  const bool arrived = wait_for_events(*handle_, 1, 10s);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  stop = true;
  slow.join();
  for (int fd : held) ::close(fd);
  const long rss_after = rss_kib();
  // Memory and timing are printed for the reader and not asserted, since they vary between
  // machines.
  std::printf("[local endpoint] connections held %zu (limit %zu served at once); RSS before %ld KiB, "
              "while held %ld KiB, after %ld KiB; real offer answered and delivered in %.3f ms\n",
              held.size(), LocalEndpointOptions{}.max_connections, rss_before, rss_held, rss_after,
              static_cast<double>(took.count()) / 1000.0);
  EXPECT_EQ(held.size(), 1000u);
  EXPECT_EQ(answer, LOCAL_SERVER_RESPONSE);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(handle_->events()[0].payload["ticket"], "real");
}

}  // namespace

namespace {

// A connection from `source`, one of the loopback addresses 127.x.y.z, so
// that each stands for another host.
std::string exchange_from(const std::string& source, std::uint16_t port, std::string_view wire) {
  const int fd = qf::testing::connect_from(source, port);
  if (fd < 0) return "<no connection>";
  send_all(fd, wire);
  auto answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

TEST_F(LocalEndpointTest, ClipFloodIsBoundedAndARealOfferFromAnotherAddressStillArrives) {
  LocalEndpointOptions o;
  o.inbox.max_waiting = 8;
  o.inbox.burst = 5;
  o.inbox.rate = 1e-9;  // no refill while the test runs: each address has exactly its burst
  start(o);
  // The padding brings the body close to the largest size allowed; the 100 bytes held back leave
  // room for the keys, quotes and the sender name.
  const std::string clip = post("/clip", json{{"text", std::string(kMaxClipText, 'c')},
                                              {"senderName", "flood"},
                                              {"pad", std::string(kMaxRequestBody - kMaxClipText - 100, 'p')}}
                                                 .dump());

  // Four clients, each flooding from four addresses of its own.
  constexpr int kClients = 4, kAddressesEach = 4, kRequestsEach = 40;
  // Each client thread counts into a map of its own, so no lock is needed; the maps are added up
  // after the join.
  std::vector<std::map<std::string, int>> statuses(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because it changes as the loop goes on. The rest may be captured by
    // reference, as the threads are joined before any of it goes away.
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequestsEach; ++i) {
        // Client 1 with i = 2 uses 1 + 4 + 2, so 127.0.1.7. The four clients cover .1 to .16
        // without overlap and each address sends ten requests, twice its burst.
        const std::string source = "127.0.1." + std::to_string(1 + c * kAddressesEach + i % kAddressesEach);
        ++statuses[c][status_of(exchange_from(source, port(), clip))];
      }
    });
  }
  for (auto& t : clients) t.join();
  std::map<std::string, int> total;
  for (const auto& s : statuses) {
    for (const auto& [status, n] : s) total[status] += n;
  }

  // Only texts that took a place became events: at most the burst of each
  // of the addresses that hold a place, whatever the flood's size.
  const auto clips = handle_->events_named("nearby:clip-received");
  // No waiting is needed: an event is handed on before its sender is answered, so every 200
  // already has its event.
  EXPECT_EQ(static_cast<int>(clips.size()), total["HTTP/1.1 200 OK"]);
  // With eight places and a burst of five that is at most 40 events out of 160 requests. An
  // address that holds a place can replace its own text until its burst is spent.
  EXPECT_LE(clips.size(), o.inbox.max_waiting * static_cast<std::size_t>(o.inbox.burst));
  EXPECT_EQ(endpoint_->inbox().waiting(NearbyInbox::Kind::Clip), o.inbox.max_waiting);
  // Every other request was refused, and its sender told so.
  EXPECT_EQ(total["HTTP/1.1 200 OK"] + total["HTTP/1.1 429 Too Many Requests"] +
                total["HTTP/1.1 503 Service Unavailable"],
            kClients * kRequestsEach);
  // Both kinds of refusal must occur, or the flood would not have reached both limits.
  EXPECT_GT(total["HTTP/1.1 503 Service Unavailable"], 0);
  EXPECT_GT(total["HTTP/1.1 429 Too Many Requests"], 0);

  // A real offer from another address is answered and delivered.
  const auto answer =
      exchange_from("127.0.2.1", port(), post("/receive", R"({"ticket":"real","senderName":"Phone"})"));
  // Offers have a queue of their own and this address has its full burst, so the flood of texts
  // costs it nothing.
  EXPECT_EQ(answer, LOCAL_SERVER_RESPONSE);
  const auto offers = handle_->events_named("nearby:receive-request");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].payload["ticket"], "real");
  EXPECT_EQ(offers[0].payload["senderIp"], "127.0.2.1");
  std::printf("[local endpoint] clip flood: %d requests of %zu bytes from %d addresses; %zu events handed on, "
              "%d refused 429, %d refused 503\n",
              kClients * kRequestsEach, clip.size(), kClients * kAddressesEach, clips.size(),
              total["HTTP/1.1 429 Too Many Requests"], total["HTTP/1.1 503 Service Unavailable"]);
}

TEST_F(LocalEndpointTest, DeclineAndShakeFloodsFromManyAddressesHoldNoMoreThanTheirPlaces) {
  LocalEndpointOptions o;
  o.inbox.rate = 1e-9;  // no refill while the test runs
  // Each address sends four requests, so a burst of five keeps the rate out of the result and
  // leaves the places as the limit under test.
  o.inbox.burst = 5;
  start(o);
  const std::string name(kMaxSenderName, 'n');
  const std::string declined = post("/declined", json{{"declinedBy", name}}.dump());
  const std::string shake = post("/shake", json{{"senderName", name}, {"ts", 1}}.dump());
  const std::string too_long = post("/declined", json{{"declinedBy", name + "n"}}.dump());
  constexpr int kAddresses = 200;
  std::map<std::string, int> statuses;
  for (int a = 1; a <= kAddresses; ++a) {
    const std::string source = "127.0.5." + std::to_string(a);
    for (const std::string* wire : {&declined, &declined, &shake, &too_long}) {
      ++statuses[status_of(exchange_from(source, port(), *wire))];
    }
  }
  // What the page is handed is bounded by the places, whatever the flood's width.
  EXPECT_EQ(statuses["HTTP/1.1 400 Bad Request"], kAddresses);
  EXPECT_EQ(handle_->events_named("nearby:transfer-declined").size(), o.inbox.max_waiting);
  EXPECT_EQ(handle_->events_named("nearby:shake-received").size(), o.inbox.max_waiting);
  // Declines and shakes fill separate queues, hence twice the number of places. The second decline
  // from each address adds nothing, as it gets 429 or 503.
  EXPECT_EQ(statuses["HTTP/1.1 200 OK"], static_cast<int>(2 * o.inbox.max_waiting));
  // The page gives each place back as its event reaches it; then others get through.
  for (const auto& e : handle_->events()) endpoint_->inbox().done(e.payload["inboxId"].get<std::uint64_t>());
  EXPECT_EQ(exchange_from("127.0.6.1", port(), declined), LOCAL_SERVER_RESPONSE);
  EXPECT_EQ(exchange_from("127.0.6.1", port(), shake), LOCAL_SERVER_RESPONSE);
}

TEST_F(LocalEndpointTest, FourFakeOffersAndARealOneAreAllAnswered) {
  start();
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(exchange_from("127.0.3." + std::to_string(i), port(),
                            post("/receive", json{{"ticket", "fake" + std::to_string(i)}}.dump())),
              LOCAL_SERVER_RESPONSE);
  }
  EXPECT_EQ(exchange_from("127.0.3.9", port(), post("/receive", R"({"ticket":"real"})")), LOCAL_SERVER_RESPONSE);
  const auto offers = handle_->events_named("nearby:receive-request");
  // Every offer comes from a different address, so none replaces another. They were sent one after
  // the other, which puts the real one last.
  ASSERT_EQ(offers.size(), 5u);
  EXPECT_EQ(offers[4].payload["ticket"], "real");
  // Each carries its own place, which the page gives back when it is done.
  std::set<std::uint64_t> ids;
  for (const auto& o : offers) ids.insert(o.payload["inboxId"].get<std::uint64_t>());
  // The set drops duplicates, so five entries mean that no two offers share an id.
  EXPECT_EQ(ids.size(), 5u);
}

TEST_F(LocalEndpointTest, AnEventThePageCannotTakeIsRefusedAndFreesItsPlace) {
  start();
  // The handle now fails to pass events on. The sender must then hear 503 instead of a 200 for a
  // text that did not arrive.
  handle_->set_failing(true);
  EXPECT_EQ(exchange(port(), post("/clip", R"({"text":"x"})")), kUnavailableResponse);
  // The place was taken before the event was handed on, so it has to be released when that fails,
  // or it would stay occupied for an event the page does not know.
  EXPECT_EQ(endpoint_->inbox().waiting(NearbyInbox::Kind::Clip), 0u);
  handle_->set_failing(false);
  EXPECT_EQ(exchange(port(), post("/clip", R"({"text":"x"})")), LOCAL_SERVER_RESPONSE);
  EXPECT_EQ(endpoint_->inbox().waiting(NearbyInbox::Kind::Clip), 1u);
}

}  // namespace
