/*
 * Finds a peer's signed address record through DNS TXT lookups and keeps the local endpoint's own
 * record published over HTTP. For a lookup, resolve() starts a TxtQuery per configured DnsLookup;
 * their answers meet in one shared Resolution, where take_answer() keeps the newest valid record,
 * and the last answer delivers the result. For publishing, Publisher::update() stores the address,
 * a timer leads to State::publish(), and published_done() sets the timer again for a renewal, a
 * change or a retry. No lock guards this state, so calls from outside must not run at the same
 * time as the executor's handlers.
 */
#include "platform/p2p/discovery.hpp"

#include <ares.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/p2p/dns_wire.hpp"
#include "platform/p2p/relay_proto.hpp"
#include "platform/p2p/relay_stream.hpp"
#include "platform/runtime/runtime.hpp"

namespace qf::p2p {
namespace {

constexpr const char* kTarget = "quillferry_p2p::discovery";
// One try of one DNS server; c-ares tries each server this many times.
constexpr int kTryTimeoutMs = 1200;
constexpr int kTries = 2;
constexpr auto kPublishTimeout = std::chrono::seconds(10);
constexpr auto kPublishDebounce = std::chrono::milliseconds(100);
constexpr auto kRetryFirst = std::chrono::seconds(1);
constexpr auto kRetryMax = std::chrono::seconds(60);
constexpr std::size_t kMaxResponseBytes = 4096;

// An unset variable and an empty one look the same to callers. The null check matters because a
// std::string cannot be built from a null pointer.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool is_loopback_host(std::string_view host) {
  std::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  return !ec && ip.is_loopback();
}

}  // namespace

DiscoveryConfig default_discovery() {
  DiscoveryConfig config;
  config.publish_url = env_or_empty("QUILLFERRY_DISCOVERY");
  if (auto ca = env_or_empty("QUILLFERRY_DISCOVERY_CA"); !ca.empty()) config.publish_ca_file = ca;
  add_dns_lookup(config);
  return config;
}

// Without an origin there is nothing to query, so no lookup is added. An equal lookup is not added
// twice, which lets this run again on a config from default_discovery().
void add_dns_lookup(DiscoveryConfig& config) {
  DnsLookup lookup{env_or_empty("QUILLFERRY_DISCOVERY_ORIGIN"), env_or_empty("QUILLFERRY_DISCOVERY_RESOLVER")};
  if (lookup.origin.empty()) return;
  if (std::find(config.lookups.begin(), config.lookups.end(), lookup) != config.lookups.end()) return;
  config.lookups.push_back(std::move(lookup));
}

Result<void> check_publish_url(std::string_view url) {
  auto parsed = relay::parse_relay_url(url);
  if (!parsed.ok()) return Error(fmt::format("not a discovery service URL: {}", url));
  // The record is signed, but who may read our addresses in transit is not
  // for the network to decide: only the machine itself may be spoken to in
  // the clear.
  if (!parsed->tls && !is_loopback_host(parsed->host))
    return Error(fmt::format("the discovery service must be reached over https: {}", url));
  return {};
}

namespace discovery {
namespace {

// One TXT query through c-ares, driven by the executor's sockets and timers.
class TxtQuery : public std::enable_shared_from_this<TxtQuery> {
 public:
  using Done = std::function<void(Result<std::vector<std::uint8_t>>)>;

  TxtQuery(asio::any_io_executor ex, Done done) : ex_(ex), timer_(ex), deadline_(ex), done_(std::move(done)) {}

  // The object must already be held by a shared_ptr, because the timers, the socket waits and
  // finish() use shared_from_this(). A setup failure goes through finish() too, so the callback
  // can run before start() returns.
  void start(const DnsLookup& lookup, const std::string& name, std::chrono::milliseconds deadline) {
    static std::once_flag init;
    std::call_once(init, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    ares_options opts{};
    opts.sock_state_cb = &TxtQuery::sock_state;
    // c-ares holds this raw pointer without owning the object. The deadline wait holds a reference
    // until finish() cancels it, and the teardown posted there holds another until the channel is
    // destroyed.
    opts.sock_state_cb_data = this;
    opts.timeout = kTryTimeoutMs;
    opts.tries = kTries;
    opts.flags = ARES_FLAG_EDNS;
    opts.ednspsz = 1232;
    const int mask =
        ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ;
    if (int rc = ares_init_options(&channel_, &opts, mask); rc != ARES_SUCCESS) {
      // Tells the teardown posted by finish() that there is no channel to destroy.
      channel_ = nullptr;
      return finish(Error(fmt::format("DNS resolver: {}", ares_strerror(rc))));
    }
    // With no servers given, c-ares keeps those of the system's resolver configuration.
    if (!lookup.servers.empty()) {
      if (int rc = ares_set_servers_ports_csv(channel_, lookup.servers.c_str()); rc != ARES_SUCCESS)
        return finish(Error(fmt::format("DNS servers \"{}\": {}", lookup.servers, ares_strerror(rc))));
    }
    // Armed before the query goes out, since ares_query may answer at once: finish() then finds
    // this wait and cancels it, instead of a later wait holding the object until the deadline.
    deadline_.expires_after(deadline);
    deadline_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (!ec) self->finish(Error("DNS lookup timed out"));
    });
    // Takes the name as it is, without the search domains ares_search would try. If the answer
    // came during this call, finished_ is already set and rearm_timer() does nothing.
    ares_query(channel_, name.c_str(), 1 /* IN */, dns::kTypeTxt, &TxtQuery::answered, this);
    rearm_timer();
  }

  void cancel() { finish(Error("DNS lookup cancelled")); }

 private:
  // What c-ares wants from one of its sockets (want_*) and which waits are outstanding on it
  // (reading, writing). The socket stays c-ares's own; fd only borrows it for waiting.
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> fd;
    bool want_read = false, want_write = false, reading = false, writing = false;
    // Tells apart two sockets that got the same number. If socket 7 is closed and 7 is opened
    // again, a late handler of the first carries generation 1, finds 2 in the watch and leaves it
    // alone.
    std::uint64_t generation = 0;
  };

  static void sock_state(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<TxtQuery*>(data)->on_sock_state(fd, readable != 0, writable != 0);
  }
  // A "no such name" or "no data" reply that came with a packet is passed on as bytes for
  // take_answer() to parse; other failures become an error. The bytes are copied because c-ares
  // owns abuf only for the length of this call.
  static void answered(void* arg, int status, int, unsigned char* abuf, int alen) {
    auto* self = static_cast<TxtQuery*>(arg);
    if (status == ARES_SUCCESS || (status == ARES_ENOTFOUND && abuf != nullptr) ||
        (status == ARES_ENODATA && abuf != nullptr)) {
      self->finish(std::vector<std::uint8_t>(abuf, abuf + alen));
    } else {
      self->finish(Error(fmt::format("DNS lookup failed: {}", ares_strerror(status))));
    }
  }

  void on_sock_state(ares_socket_t fd, bool r, bool w) {
    if (!r && !w) {
      // c-ares closes the socket itself right after this.
      if (auto it = watches_.find(fd); it != watches_.end()) {
        // release() ends the outstanding waits and gives the socket up without closing it. Erasing
        // the watch without this would close the descriptor, and c-ares would then close the same
        // number a second time.
        it->second.fd->release();
        watches_.erase(it);
      }
      return;
    }
    auto& watch = watches_[fd];
    if (!watch.fd) {
      watch.fd = std::make_unique<asio::posix::stream_descriptor>(ex_, fd);
      watch.generation = ++generation_;
    }
    watch.want_read = r;
    watch.want_write = w;
    arm(fd);
  }

  // Each asio wait fires once, so this is called again after every event. The reading and writing
  // flags keep it to one outstanding wait per direction, however often c-ares reports the same
  // interest.
  void arm(ares_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end() || finished_) return;
    auto& watch = it->second;
    const auto gen = watch.generation;
    auto on_ready = [self = shared_from_this(), fd, gen](bool read, asio::error_code ec) {
      auto w = self->watches_.find(fd);
      if (w == self->watches_.end() || w->second.generation != gen) return;
      (read ? w->second.reading : w->second.writing) = false;
      if (ec || self->finished_) return;
      // Only the ready direction is named; ARES_SOCKET_BAD stands for no socket in the other. This
      // call can run answered() and on_sock_state(), which may erase the watch, so w must not be
      // used after it.
      ares_process_fd(self->channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
      // Looks the number up afresh, as the socket may have been closed during processing; then
      // there is nothing to arm.
      self->arm(fd);
      self->rearm_timer();
    };
    if (watch.want_read && !watch.reading) {
      watch.reading = true;
      watch.fd->async_wait(asio::posix::stream_descriptor::wait_read,
                           [on_ready](asio::error_code ec) { on_ready(true, ec); });
    }
    if (watch.want_write && !watch.writing) {
      watch.writing = true;
      watch.fd->async_wait(asio::posix::stream_descriptor::wait_write,
                           [on_ready](asio::error_code ec) { on_ready(false, ec); });
    }
  }

  // Follows c-ares's own clock for retries. ares_timeout gives null when no query is outstanding,
  // and then no wait is set. Setting a new expiry aborts the previous wait, whose handler leaves
  // on its error, so one chain of waits goes on. A tv of 1 s and 200000 us waits 1.2 s.
  void rearm_timer() {
    if (finished_ || channel_ == nullptr) return;
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) return;
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (ec || self->finished_) return;
      // With no socket named, c-ares handles timeouts only: it sends the next try or gives up
      // through answered().
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->rearm_timer();
    });
  }

  // Delivers once; the channel is torn down outside c-ares's own call stack.
  void finish(Result<std::vector<std::uint8_t>> result) {
    if (finished_) return;
    // Set before anything else, so a cancel() made from within the callback, or a late answer,
    // returns at the check above.
    finished_ = true;
    timer_.cancel();
    deadline_.cancel();
    auto done = std::move(done_);
    asio::post(ex_, [self = shared_from_this()] {
      if (self->channel_ != nullptr) {
        // Cancelled queries call back into answered(), which finish() ignores.
        ares_destroy(self->channel_);
        self->channel_ = nullptr;
      }
      // Watches still left are released, not just erased, because destroying a descriptor would
      // close a socket that belongs to c-ares.
      for (auto& [fd, w] : self->watches_) {
        w.fd->release();
      }
      self->watches_.clear();
    });
    // Runs in the caller's stack, ahead of the posted teardown, so the callback may come from
    // inside start(), cancel() or a c-ares call.
    done(std::move(result));
  }

  asio::any_io_executor ex_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, Watch> watches_;
  std::uint64_t generation_ = 0;
  asio::steady_timer timer_;
  asio::steady_timer deadline_;
  Done done_;
  bool finished_ = false;
};

// Shared by the queries of one resolve() call. pending counts the queries still to answer; done is
// empty once the result was delivered or the lookup cancelled.
struct Resolution {
  EndpointId id;
  std::size_t pending = 0;
  std::optional<Record> best;
  std::vector<std::string> problems;
  std::function<void(Result<EndpointAddr>)> done;
};

// Adds one query's answer to the shared result. A bad answer or record is noted in problems and
// skipped, so it cannot spoil a good record from the same or another lookup.
void take_answer(Resolution& r, const std::string& name, Result<std::vector<std::uint8_t>> raw) {
  if (!raw.ok()) {
    r.problems.push_back(raw.error().message());
    return;
  }
  auto records = dns::parse_txt_answer(*raw, name, kMaxAnswerRecords);
  if (!records.ok()) {
    QF_WARN(kTarget, "discovery answer ignored", qf::log::kv("name", name),
            qf::log::kv("error", records.error().message()));
    r.problems.push_back(records.error().message());
    return;
  }
  if (records->empty()) r.problems.push_back("no record");
  const auto now = unix_now_us();
  for (const auto& strings : *records) {
    auto record = verify_record(r.id, strings);
    if (!record.ok()) {
      QF_WARN(kTarget, "discovery record ignored", qf::log::kv("peer", r.id.fmt_short()),
              qf::log::kv("error", record.error().message()));
      r.problems.push_back(record.error().message());
      continue;
    }
    if (record->expired_at(now)) {
      QF_WARN(kTarget, "discovery record ignored", qf::log::kv("peer", r.id.fmt_short()),
              qf::log::kv("error", "record expired"));
      r.problems.push_back("record expired");
      continue;
    }
    // Newest wins, whatever the order of arrival: timestamps 100, 300, 200 leave 300. On a tie the
    // record seen first stays.
    if (!r.best || record->timestamp_us > r.best->timestamp_us) r.best = std::move(*record);
  }
}

}  // namespace

// Calls done at most once, possibly before returning: with no lookups, or when every query fails
// during start(). The returned function cancels without calling done, and does nothing harmful
// when called late or twice.
std::function<void()> resolve(const asio::any_io_executor& executor, std::vector<DnsLookup> lookups, EndpointId id,
                              std::function<void(Result<EndpointAddr>)> done, std::chrono::milliseconds deadline) {
  if (lookups.empty()) {
    done(Error("no DNS lookup is configured"));
    return [] {};
  }
  // pending starts at the full count, before any query runs. With two lookups where the first
  // fails at once, it goes from 2 to 1 and the result still waits for the second.
  auto state = std::make_shared<Resolution>(Resolution{id, lookups.size(), std::nullopt, {}, std::move(done)});
  std::vector<std::shared_ptr<TxtQuery>> queries;
  for (const auto& lookup : lookups) {
    std::string name = record_name(id, lookup.origin);
    auto query = std::make_shared<TxtQuery>(executor, [state, name](Result<std::vector<std::uint8_t>> raw) {
      take_answer(*state, name, std::move(raw));
      if (--state->pending != 0 || !state->done) return;
      auto deliver = std::move(state->done);
      state->done = nullptr;
      if (!state->best) {
        // Only the first problem noted is reported, even if several lookups failed for different
        // reasons.
        std::string why = state->problems.empty() ? "no record" : state->problems.front();
        return deliver(Error(fmt::format("no discovery record found for {} ({})", state->id.fmt_short(), why)));
      }
      EndpointAddr addr{state->id, {}, state->best->direct_addresses};
      if (state->best->relay_url) addr.relay_urls.push_back(*state->best->relay_url);
      QF_DEBUG(kTarget, "peer discovered", qf::log::kv("addr", addr.debug_text()));
      deliver(std::move(addr));
    });
    queries.push_back(query);
    query->start(lookup, name, deadline);
  }
  return [state, queries] {
    // Must come before the cancels: each one runs its query's callback at once, and the last would
    // otherwise deliver an error to a caller that gave up.
    state->done = nullptr;
    for (const auto& q : queries) q->cancel();
  };
}

namespace {

// Sends one request on a fresh connection and judges the reply by its status. It sets no time
// limit of its own; publish_record() bounds it. The arguments are taken by value so they live in
// the coroutine's frame while it is suspended.
asio::awaitable<Result<void>> exchange(relay::RelayUrl url, std::optional<std::filesystem::path> ca_file,
                                       std::string request) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto resolve_op = resolver.async_resolve(url.host, std::to_string(url.port),
                                           asio::experimental::as_tuple(asio::use_awaitable));
  auto [resolve_ec, results] = co_await std::move(resolve_op);
  if (resolve_ec) co_return Error(fmt::format("cannot resolve {}: {}", url.host, resolve_ec.message()));
  asio::ip::tcp::socket socket(ex);
  auto connect_op = asio::async_connect(socket, results, asio::experimental::as_tuple(asio::use_awaitable));
  auto [connect_ec, connected_to] = co_await std::move(connect_op);
  if (connect_ec) co_return Error(fmt::format("cannot connect to {}: {}", url.host, connect_ec.message()));
  std::unique_ptr<relay::Stream> stream;
  if (url.tls) {
    auto tls_op = relay::Stream::tls_client(std::move(socket), url.host, ca_file);
    auto tls = co_await std::move(tls_op);
    if (!tls.ok()) co_return tls.error();
    stream = std::move(*tls);
  } else {
    stream = relay::Stream::plain(std::move(socket));
  }
  auto write_op = stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  QF_CO_TRY(co_await std::move(write_op));
  std::string response;
  std::array<std::uint8_t, 1024> buf{};
  // The limit is checked before each read, so the response can pass it by part of one buffer: 4095
  // bytes plus a read of 1024 gives 5119.
  while (response.size() < kMaxResponseBytes) {
    auto read_op = stream->read_some(buf);
    auto n = co_await std::move(read_op);
    if (!n.ok()) {
      // A read error after some bytes only ends the reading, since the status line may already be
      // there.
      if (response.empty()) co_return n.error();
      break;
    }
    if (*n == 0) break;
    response.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // "HTTP/1.1 204 No Content"; the body, if any, says why a record was refused.
  if (!response.starts_with("HTTP/1.") || response.size() < 12)
    co_return Error("the discovery service sent no HTTP response");
  // In "HTTP/1.1 204" the code starts at index 9, and the length check above guarantees three
  // characters. Text that is not a number gives 0, which counts as a refusal.
  const int status = std::atoi(response.substr(9, 3).c_str());
  if (status >= 200 && status < 300) co_return Result<void>{};
  std::string reason;
  if (auto body = response.find("\r\n\r\n"); body != std::string::npos) reason = response.substr(body + 4);
  // Without a body, the status line serves as the reason, for instance "HTTP/1.1 403 Forbidden".
  if (reason.empty()) reason = response.substr(0, response.find("\r\n"));
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  co_return Error(fmt::format("the discovery service refused the record ({}): {}", status, reason));
}

}  // namespace

asio::awaitable<Result<void>> publish_record(std::string url, std::optional<std::filesystem::path> ca_file,
                                             EndpointId id, std::vector<std::string> strings) {
  // This also covers the parse below, whose result is used without a check of its own.
  QF_CO_TRY(check_publish_url(url));
  auto parsed = relay::parse_relay_url(url);
  const auto body = encode_strings(strings);
  // An IPv6 address needs brackets before a port: "::1" with port 8443 becomes "[::1]:8443" in the
  // Host header.
  std::string host = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  // "Connection: close" asks the server to end the stream after its reply. exchange() relies on
  // that end, as it does not read the reply's Content-Length.
  std::string request = fmt::format(
      "PUT {}{} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      kPublishPath, id_label(id), host, parsed->port, body.size());
  request.append(body.begin(), body.end());
  auto bounded = runtime::timeout(kPublishTimeout, exchange(*parsed, std::move(ca_file), std::move(request)));
  auto outcome = co_await std::move(bounded);
  // The outer result only tells whether the time ran out; the inner one, returned below, is the
  // service's answer or a connection error.
  if (!outcome.ok()) co_return Error("the discovery service did not answer in time");
  co_return std::move(*outcome);
}

// Pending timer waits and the spawned publish hold references to this, so it can outlive the
// Publisher; stopped tells them to do nothing more.
struct Publisher::State : std::enable_shared_from_this<Publisher::State> {
  asio::any_io_executor ex;
  EndpointSecretKey key;
  std::string url;
  std::optional<std::filesystem::path> ca_file;
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  std::optional<EndpointAddr> current;
  std::optional<EndpointAddr> published;
  std::chrono::seconds retry = kRetryFirst;
  bool in_flight = false;
  bool stopped = false;

  State(asio::any_io_executor e, EndpointSecretKey k, std::string u, std::optional<std::filesystem::path> ca)
      : ex(e), key(std::move(k)), url(std::move(u)), ca_file(std::move(ca)), timer(e) {}

  // Replaces any wait already set, so at most one publish is due at a time, be it a renewal, a
  // retry or a change.
  void schedule(std::chrono::steady_clock::duration after) {
    if (stopped) return;
    timer.expires_after(after);
    timer.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (!ec) self->publish();
    });
  }

  void publish() {
    // One publish at a time: cancel has a single slot, and published_done() has to match a result
    // with the address that was sent.
    if (stopped || in_flight || !current) return;
    in_flight = true;
    // A copy, because update() may change current while the request is under way.
    const EndpointAddr addr = *current;
    // The fresh timestamp lets take_answer() prefer this record over earlier ones for the same
    // key.
    Record record{key.public_key(), std::nullopt, addr.direct_addresses, unix_now_us(), kRecordLifetimeSeconds};
    // A record holds one relay URL, so only the first is published.
    if (!addr.relay_urls.empty()) record.relay_url = addr.relay_urls.front();
    auto strings = sign_record(record, key);
    asio::co_spawn(ex, publish_record(url, ca_file, key.public_key(), std::move(strings)),
                   asio::bind_cancellation_slot(cancel.slot(), [self = shared_from_this(), addr](
                                                                   std::exception_ptr e, Result<void> r) {
                     self->in_flight = false;
                     if (self->stopped) return;
                     if (e) r = Error("publishing failed");
                     self->published_done(addr, std::move(r));
                   }));
  }

  void published_done(const EndpointAddr& addr, Result<void> r) {
    if (r.ok()) {
      QF_DEBUG(kTarget, "address record published", qf::log::kv("addr", addr.debug_text()));
      published = addr;
      retry = kRetryFirst;
      // A change that came in meanwhile goes out at once; else renew in time.
      schedule(current != published ? std::chrono::steady_clock::duration(kPublishDebounce)
                                    : std::chrono::steady_clock::duration(kRepublishEvery));
      return;
    }
    QF_WARN(kTarget, "cannot publish the address record", qf::log::kv("url", url),
            qf::log::kv("error", r.error().message()), qf::log::kv("retry_s", retry.count()));
    // Waits 1, 2, 4, 8, 16, 32 and then 60 seconds between failures, since 64 is cut to the
    // maximum. A success sets it back to 1.
    schedule(retry);
    retry = std::min(retry * 2, std::chrono::duration_cast<std::chrono::seconds>(kRetryMax));
  }
};

Publisher::Publisher(const asio::any_io_executor& executor, EndpointSecretKey key, std::string url,
                     std::optional<std::filesystem::path> ca_file)
    : state_(std::make_shared<State>(executor, std::move(key), std::move(url), std::move(ca_file))) {}

Publisher::~Publisher() { stop(); }

// Repeating the current address does nothing. The first address goes out without delay; later ones
// restart the 100 ms wait, so changes at 0, 60 and 120 ms lead to one publish at 220 ms. A change
// also replaces a longer retry wait.
void Publisher::update(const EndpointAddr& addr) {
  auto& s = *state_;
  if (s.stopped || s.current == addr) return;
  const bool first = !s.current.has_value();
  s.current = addr;
  if (s.in_flight) return;  // published_done picks the change up
  s.schedule(first ? std::chrono::steady_clock::duration::zero()
                   : std::chrono::steady_clock::duration(kPublishDebounce));
}

// Final: update() and schedule() do nothing afterwards. stopped is set before the signal, so the
// cancelled publish finds it and neither reports a failure nor schedules a retry.
void Publisher::stop() {
  auto& s = *state_;
  if (s.stopped) return;
  s.stopped = true;
  s.timer.cancel();
  s.cancel.emit(asio::cancellation_type::terminal);
}

}  // namespace discovery
}  // namespace qf::p2p
