/*
 * Runs a small HTTP service that takes signed endpoint records by PUT and passes them on to a DNS
 * server as updates. start() checks the options, opens the listener and spawns accept_loop(),
 * which spawns serve() per connection; serve() puts a time limit around handle(), and handle()
 * sends whatever text answer() returns. DiscoveryTable makes the decisions: check() judges a
 * record, and stored() remembers its timestamp after the DNS server has accepted it. update_mu
 * keeps that sequence whole, while table_mu guards the table for short stretches without a
 * suspension.
 */
#include "relay/discovery.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "platform/log/log.hpp"
#include "platform/p2p/discovery.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"
#include "relay/common.hpp"
#include "relay/task_set.hpp"

namespace qf::relay {

namespace proto = p2p::relay;
namespace disc = p2p::discovery;

namespace {

constexpr std::size_t kMaxHead = 8192;

std::string response(int status, std::string_view reason) {
  static const std::map<int, const char*> kPhrases = {
      {204, "No Content"},       {400, "Bad Request"},          {403, "Forbidden"},
      {404, "Not Found"},        {405, "Method Not Allowed"},   {409, "Conflict"},
      {411, "Length Required"},  {413, "Content Too Large"},    {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}};
  auto it = kPhrases.find(status);
  std::string body = reason.empty() ? "" : std::string(reason) + "\n";
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     status, it != kPhrases.end() ? it->second : "Error", body.size(), body);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 0x7f can have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- decisions ----

bool DiscoveryTable::allow_request(const asio::ip::address& from, double now_s) {
  return buckets_.take(from.to_string(), now_s);
}

DiscoveryTable::Verdict DiscoveryTable::check(std::string_view label, std::span<const std::uint8_t> body,
                                              std::uint64_t now_us) {
  // The cheap tests come first and the signature check after them. The record is not remembered
  // here: that is left to stored(), so a failed DNS update does not block a retry.
  auto id = disc::parse_id_label(label);
  if (!id.ok()) return {404, "not an endpoint id", std::nullopt};
  if (body.size() > disc::kMaxRecordBytes) return {413, "record too large", std::nullopt};
  auto strings = disc::decode_strings(body);
  if (!strings.ok()) return {400, strings.error().message(), std::nullopt};
  auto record = disc::verify_record(*id, *strings);
  if (!record.ok()) {
    // The status hangs on the error text: if verify_record() rewords its signature message, a
    // forged record turns from 403 into 400.
    const bool forged = record.error().message().find("signature") != std::string::npos;
    return {forged ? 403 : 400, record.error().message(), std::nullopt};
  }
  if (record->expired_at(now_us)) return {400, "record expired or dated in the future", std::nullopt};
  if (auto it = held_.find(*id); it != held_.end()) {
    // Equal counts as old: after timestamp 1000, a second 1000 is refused and 1001 passes.
    if (record->timestamp_us <= it->second.timestamp_us)
      return {409, "a record at least as new is already stored", std::nullopt};
  } else if (held_.size() >= max_records_) {
    // Expired entries are swept out when a new id meets a full table. A known id needs no new room
    // and skips this.
    std::erase_if(held_, [&](const auto& kv) { return kv.second.expires_us <= now_us; });
    if (held_.size() >= max_records_) return {503, "record table full", std::nullopt};
  }
  return {204, "", std::move(*record)};
}

void DiscoveryTable::stored(const disc::Record& record) {
  auto& h = held_[record.id];
  h.timestamp_us = std::max(h.timestamp_us, record.timestamp_us);
  // Widened before multiplying: 7200 seconds are 7,200,000,000 microseconds, more than 32 bits
  // hold.
  h.expires_us = record.timestamp_us + std::uint64_t{record.lifetime_s} * 1'000'000;
}

// ---- DNS update ----

runtime::Task<Result<void>> send_dns_update(asio::ip::tcp::endpoint server, std::vector<std::uint8_t> message,
                                            std::uint16_t id) {
  // Sets no time limit itself; answer() wraps it in options.dns_timeout. With as_tuple, I/O
  // failures arrive as values and become an Error naming the step that failed.
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  auto connect_op = socket.async_connect(server, asio::experimental::as_tuple(asio::use_awaitable));
  auto [cec] = co_await std::move(connect_op);
  if (cec) co_return Error(fmt::format("cannot reach the DNS server {}: {}", endpoint_text(server), cec.message()));
  // DNS over TCP puts a two-byte big-endian length before each message: 300 bytes are announced as
  // 0x01 0x2C.
  std::vector<std::uint8_t> framed(2 + message.size());
  framed[0] = static_cast<std::uint8_t>(message.size() >> 8);
  framed[1] = static_cast<std::uint8_t>(message.size());
  std::copy(message.begin(), message.end(), framed.begin() + 2);
  auto write_op = asio::async_write(socket, asio::buffer(framed), asio::experimental::as_tuple(asio::use_awaitable));
  auto [wec, wn] = co_await std::move(write_op);
  if (wec) co_return Error(fmt::format("DNS update not sent: {}", wec.message()));
  std::array<std::uint8_t, 2> len{};
  auto len_op = asio::async_read(socket, asio::buffer(len), asio::experimental::as_tuple(asio::use_awaitable));
  auto [lec, ln] = co_await std::move(len_op);
  if (lec) co_return Error(fmt::format("no answer to the DNS update: {}", lec.message()));
  std::vector<std::uint8_t> answer(static_cast<std::size_t>(len[0] << 8 | len[1]));
  auto read_op = asio::async_read(socket, asio::buffer(answer), asio::experimental::as_tuple(asio::use_awaitable));
  auto [rec, rn] = co_await std::move(read_op);
  if (rec) co_return Error(fmt::format("no answer to the DNS update: {}", rec.message()));
  co_return p2p::dns::check_update_response(answer, id);
}

// ---- service ----

struct DiscoveryService::State : std::enable_shared_from_this<State> {
  // `table` is built from the member `options`, since `opts` has been moved from by then;
  // `options` must stay declared before it.
  State(const asio::any_io_executor& ex, DiscoveryOptions opts, std::shared_ptr<proto::TlsServerCredentials> creds)
      : executor(ex),
        options(std::move(opts)),
        tls(std::move(creds)),
        acceptor(ex),
        table(options.max_records, options.rate, options.burst) {}

  asio::any_io_executor executor;
  DiscoveryOptions options;
  // Null means plain TCP.
  std::shared_ptr<proto::TlsServerCredentials> tls;
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::endpoint local;

  // Checking, updating DNS and remembering the timestamp happen as one step,
  // so two records of one endpoint cannot overtake each other.
  runtime::AsyncMutex update_mu;
  // Released before any co_await, unlike update_mu, which is held across the DNS exchange.
  std::mutex table_mu;
  DiscoveryTable table;

  TaskSet listener;     // the accept loop
  TaskSet connections;  // one task a request

  runtime::Task<void> accept_loop() {
    // Keeps the State alive as long as this coroutine runs.
    auto self = shared_from_this();
    for (;;) {
      auto op = acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      auto [ec, socket] = co_await std::move(op);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Without the pause, a lasting error such as running out of descriptors would make this
        // loop spin.
        auto pause = runtime::sleep_for(std::chrono::milliseconds(100));
        co_await std::move(pause);
        continue;
      }
      if (connections.aborted()) co_return;
      // Over the bound the socket is closed without a response, so a flood costs no task or TLS
      // handshake.
      if (connections.size() >= options.max_connections) {
        std::error_code ignored;
        socket.close(ignored);
        continue;
      }
      connections.spawn(executor, serve(std::move(socket)));
    }
  }

  runtime::Task<void> serve(asio::ip::tcp::socket socket) {
    auto self = shared_from_this();
    std::error_code ec;
    // The ec overload keeps a peer that has already gone from throwing here.
    const auto peer = socket.remote_endpoint(ec);
    // One limit spans the TLS handshake, reading, the wait for update_mu, the DNS update and the
    // write.
    auto bounded = runtime::timeout(options.request_timeout, handle(std::move(socket), peer.address()));
    auto outcome = co_await std::move(bounded);
    if (!outcome.ok()) QF_DEBUG(kLogTarget, "discovery request timed out", qf::log::kv("peer", endpoint_text(peer)));
  }

  runtime::Task<void> handle(asio::ip::tcp::socket socket, asio::ip::address from) {
    std::unique_ptr<proto::Stream> stream;
    if (tls) {
      auto op = proto::Stream::tls_server(std::move(socket), tls);
      auto s = co_await std::move(op);
      if (!s.ok()) co_return;
      stream = std::move(*s);
    } else {
      stream = proto::Stream::plain(std::move(socket));
    }
    auto answer_op = answer(*stream, from);
    const std::string out = co_await std::move(answer_op);
    auto write_op = stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    (void)co_await std::move(write_op);
  }

  // Reads one request and answers the response to send.
  runtime::Task<std::string> answer(proto::Stream& stream, const asio::ip::address& from) {
    std::string data;
    std::array<std::uint8_t, 2048> buf{};
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      // Tested before each read, so up to 8192 + 2048 bytes can gather, and a head completed by
      // that last read still passes.
      if (data.size() > kMaxHead) co_return response(431, "request head too large");
      auto op = stream.read_some(buf);
      auto n = co_await std::move(op);
      if (!n.ok() || *n == 0) co_return response(400, "incomplete request");
      data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    {
      // Charged after the head arrives but before it is parsed, so malformed request lines count
      // too. The scope frees the mutex before the next suspension.
      std::lock_guard lock(table_mu);
      if (!table.allow_request(from, steady_seconds())) co_return response(429, "too many requests");
    }
    const std::string_view head(data.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    // With no first space, searching from npos finds nothing; npos + 1 would wrap to 0.
    const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1."))
      co_return response(400, "malformed request line");
    const auto method = line.substr(0, sp1);
    // For "PUT /x HTTP/1.1" the spaces are at 3 and 6, giving a path of 6 - 3 - 1 = 2 characters.
    const auto path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (!path.starts_with(disc::kPublishPath)) co_return response(404, "");
    if (method != "PUT") co_return response(405, "records are published with PUT");
    std::optional<std::size_t> length;
    // `at` stands on the line break before the next field. It is moved on before the `continue`,
    // and npos, also the value for a head without fields, ends the loop.
    for (std::size_t at = line_end; at != std::string_view::npos && at < head.size();) {
      const auto next = head.find("\r\n", at + 2);
      const auto field = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
      at = next;
      const auto colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      const auto name = lower(field.substr(0, colon));
      auto value = field.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      if (name == "transfer-encoding") co_return response(411, "a Content-Length is required");
      if (name == "content-length") {
        std::size_t n = 0;
        const auto [ptr, perr] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The whole value must be digits, so "12x" fails, and a second Content-Length is refused
        // even if equal.
        if (perr != std::errc() || ptr != value.data() + value.size() || length)
          co_return response(400, "bad Content-Length");
        length = n;
      }
    }
    if (!length) co_return response(411, "a Content-Length is required");
    if (*length > disc::kMaxRecordBytes) co_return response(413, "record too large");
    // The last read of the head may already have brought part of the body; 4 is the length of the
    // "\r\n\r\n" that ends the head.
    std::string body = data.substr(head_end + 4);
    while (body.size() < *length) {
      auto op = stream.read_some(buf);
      auto n = co_await std::move(op);
      if (!n.ok() || *n == 0) co_return response(400, "incomplete body");
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // The connection serves a single request, so surplus bytes are an error and not the start of
    // another.
    if (body.size() != *length) co_return response(400, "body longer than its Content-Length");

    const std::string label(path.substr(disc::kPublishPath.size()));
    auto lock_op = update_mu.lock();
    // Held until this coroutine ends, through check(), the DNS exchange and stored(). It is one
    // lock for all endpoints, so a slow DNS server delays other publishers too.
    auto guard = co_await std::move(lock_op);
    DiscoveryTable::Verdict verdict;
    {
      std::lock_guard lock(table_mu);
      verdict = table.check(label, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                            disc::unix_now_us());
    }
    if (!verdict.record) {
      QF_INFO(kLogTarget, "discovery record refused", qf::log::kv("peer", from.to_string()),
              qf::log::kv("status", verdict.status), qf::log::kv("reason", verdict.reason));
      co_return response(verdict.status, verdict.reason);
    }
    const auto& record = *verdict.record;
    std::uint16_t txid = 0;
    randombytes_buf(&txid, sizeof txid);
    // Dereferenced untested because check() has already decoded these same bytes.
    std::vector<std::string> strings = *disc::decode_strings(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    auto update = p2p::dns::build_txt_update(txid, options.zone, disc::record_name(record.id, options.zone), strings,
                                             options.ttl, options.tsig,
                                             disc::unix_now_us() / 1'000'000);
    if (!update.ok()) co_return response(400, update.error().message());
    auto send = runtime::timeout(options.dns_timeout, send_dns_update(options.dns_server, std::move(*update), txid));
    auto sent = co_await std::move(send);
    // A timeout and a failed exchange become one outcome, both answered with 502. stored() is then
    // skipped, so this attempt does not make a resend of the same record a 409.
    Result<void> outcome = sent.ok() ? std::move(*sent) : Result<void>(Error("the DNS server did not answer in time"));
    if (!outcome.ok()) {
      QF_WARN(kLogTarget, "discovery record not stored", qf::log::kv("endpoint", record.id.fmt_short()),
              qf::log::kv("error", outcome.error().message()));
      co_return response(502, outcome.error().message());
    }
    {
      std::lock_guard lock(table_mu);
      table.stored(record);
    }
    QF_DEBUG(kLogTarget, "discovery record stored", qf::log::kv("endpoint", record.id.fmt_short()));
    co_return response(204, "");
  }
};

Result<std::unique_ptr<DiscoveryService>> DiscoveryService::start(
    const asio::any_io_executor& executor, DiscoveryOptions options,
    std::shared_ptr<proto::TlsServerCredentials> tls) {
  if (options.zone.empty()) return Error("the discovery service needs a DNS zone");
  // Tried once here so that a bad zone fails at start, not on a request.
  if (!p2p::dns::encode_name(options.zone).ok()) return Error("the discovery zone is not a DNS name");
  if (options.tsig.secret.empty()) return Error("the discovery service needs a TSIG key");
  auto st = std::make_shared<State>(executor, std::move(options), std::move(tls));
  const auto& listen = st->options.listen;
  if (const auto ec = listen_on(st->acceptor, listen)) return Error(fmt::format("cannot listen for discovery on {}: {}", endpoint_text(listen), ec.message()));
  // Asked of the socket because a configured port 0 gets its real number when binding.
  st->local = st->acceptor.local_endpoint();
  st->listener.spawn(executor, st->accept_loop());
  return std::unique_ptr<DiscoveryService>(new DiscoveryService(std::move(st)));
}

DiscoveryService::~DiscoveryService() { stop(); }

asio::ip::tcp::endpoint DiscoveryService::endpoint() const { return state_->local; }

void DiscoveryService::stop() {
  // The destructor calls stop() again after an explicit stop; a false answer from abort_all() ends
  // the call here.
  if (!state_->listener.abort_all()) return;
  state_->connections.abort_all();
  // Both waits share this deadline, so together they are given five seconds, not ten.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  (void)state_->listener.wait_until(deadline);
  (void)state_->connections.wait_until(deadline);
}

}  // namespace qf::relay
