#include "platform/p2p/relay_paths.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/p2p/loop_threads.hpp"
#include "platform/p2p/relay_client.hpp"
#include "platform/p2p/relay_proto.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace qf::p2p::detail {
namespace {

constexpr const char* kTarget = "quillferry_p2p::relay";
using Clock = std::chrono::steady_clock;
// Room for a few full bursts of the endpoint's packets.
constexpr std::size_t kClientQueue = 4096;
// Datagrams kept for a relay whose connection is still being made.
constexpr std::size_t kMaxPending = 64;
// Relay I/O threads: one carries a sender's connection while another
// carries a receiver's; more would only wait for the same endpoint threads.
constexpr unsigned kIoThreads = 2;
// Batch buffers kept for reuse: enough for the batches in flight between the
// I/O threads and the endpoint (a dozen at times while a transfer runs; with
// fewer spares a new buffer was made, filled page fault by page fault, and
// freed again every few reads). Let go once traffic stops.
constexpr std::size_t kSpareBatches = 16;
// How long close() waits for its connections' I/O to unwind.
constexpr auto kUnwindWait = std::chrono::seconds(5);

// One spelling per relay, so that two spellings never open two connections
// (the relay keeps one per endpoint id and would drop the other).
std::string relay_key(std::string_view url) {
  auto parsed = relay::parse_relay_url(url);
  if (!parsed.ok()) return std::string(url);
  return fmt::format("{}://{}:{}", parsed->tls ? "https" : "http", parsed->host, parsed->port);
}

// Datagrams on their way from the relay I/O threads to the endpoint's
// thread, and the buffers coming back. Once closed, nothing more is posted to
// the endpoint's executor, which may then go away.
struct Handoff {
  explicit Handoff(asio::any_io_executor e) : ex(std::move(e)) {}
  std::mutex mu;
  bool open = true;
  asio::any_io_executor ex;
  std::vector<RelayDatagramBatch> spare;
  bool handed = false;  // since the last trim_if_idle()
  void close() {
    std::lock_guard lock(mu);
    open = false;
  }
  // Lets go of the spare buffers when no batch came since the last call.
  void trim_if_idle() {
    std::lock_guard lock(mu);
    if (!std::exchange(handed, false)) spare = {};
  }
};

struct Pending {
  EndpointId to;
  std::vector<std::uint8_t> data;
};

struct Attempt {
  std::size_t index = 0;
  std::shared_ptr<RelayClient> client;
  std::string error;
};

struct Won {
  std::shared_ptr<RelayClient> client;
  RelayNode node;
};

// Aborts tasks when the frame that started them unwinds.
struct AbortOnExit {
  std::vector<runtime::TaskAbortHandle> handles;
  ~AbortOnExit() {
    for (auto& h : handles) h.abort();
  }
};

}  // namespace

asio::any_io_executor relay_io_executor() {
  struct Pool {
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  };
  // Never destroyed: a connection's last handlers may still be posted to it
  // while the process's statics go. Its threads are asked to stop and joined
  // at exit, like the endpoints' loops.
  static Pool* const pool = [] {
    auto* p = new Pool;
    for (unsigned i = 0; i < kIoThreads; ++i)
      LoopThreads::instance().start([p] { p->ctx.run(); }, [p] { p->ctx.stop(); });
    return p;
  }();
  return pool->ctx.get_executor();
}

bool same_relay(std::string_view a, std::string_view b) { return relay_key(a) == relay_key(b); }

struct RelayLinks::State {
  struct Extra {
    std::string url;  // as first asked for
    std::shared_ptr<RelayClient> client;
    bool connecting = false;
    Clock::time_point last_used{};
    Clock::time_point retry_after{};
    std::deque<Pending> pending;
  };

  asio::any_io_executor ex;
  EndpointSecretKey key;
  RelayMap map;
  Callbacks cb;
  RelayTimings timings;
  bool closed = false;
  std::shared_ptr<RelayClient> home_client;
  std::optional<RelayNode> home;
  std::map<std::string, Extra> extras;  // by relay_key
  std::vector<runtime::TaskAbortHandle> tasks;

  std::shared_ptr<Handoff> handoff;

  State(asio::any_io_executor e, EndpointSecretKey k, RelayMap m, Callbacks c, RelayTimings t)
      : ex(e), key(std::move(k)), map(std::move(m)), cb(std::move(c)), timings(t),
        handoff(std::make_shared<Handoff>(std::move(e))) {}

  RelayClientOptions options(const std::string& url) const {
    RelayClientOptions o;
    o.url = url;
    o.send_queue = kClientQueue;
    o.recv_queue = kClientQueue;
    o.io_executor = relay_io_executor();
    return o;
  }
  bool in_map(std::string_view url) const {
    return std::any_of(map.nodes.begin(), map.nodes.end(), [&](const RelayNode& n) { return same_relay(n.url, url); });
  }
  void track(runtime::TaskAbortHandle h) {
    std::erase_if(tasks, [](const runtime::TaskAbortHandle& t) { return t.is_finished(); });
    tasks.push_back(std::move(h));
  }
  void flush_pending(Extra& x, RelayClient& client) {
    for (auto& p : x.pending) (void)client.send(p.to, p.data);
    x.pending.clear();
  }
};

namespace {

using State = RelayLinks::State;

// Datagrams go straight from the connection's reads to the endpoint (both
// on its thread); this waits only for the connection to end.
runtime::Task<void> pump(std::shared_ptr<State> st, std::shared_ptr<RelayClient> client) {
  for (;;) {
    auto op = client->recv();
    auto event = co_await std::move(op);
    if (!event || st->closed) co_return;
  }
}

RelayDatagramSink datagram_sink(const std::shared_ptr<State>& st, std::string url) {
  // Weak: the links own their clients, which own this.
  return [weak = std::weak_ptr<State>(st), handoff = st->handoff,
          url = std::make_shared<const std::string>(std::move(url))](RelayDatagramBatch& batch) {
    // Called on a relay I/O thread: the batch goes to the endpoint's thread
    // whole, and a spare buffer takes its place.
    std::lock_guard lock(handoff->mu);
    if (!handoff->open) return;
    handoff->handed = true;
    RelayDatagramBatch taken;
    if (!handoff->spare.empty()) {
      taken = std::move(handoff->spare.back());
      handoff->spare.pop_back();
    }
    std::swap(taken, batch);
    asio::post(handoff->ex, [weak, handoff, url, b = std::move(taken)]() mutable {
      if (auto st = weak.lock(); st && !st->closed)
        for (const auto& item : b.items) st->cb.on_datagram(*url, item.from, b.data(item));
      b.clear();
      std::lock_guard lock(handoff->mu);
      if (handoff->spare.size() < kSpareBatches) handoff->spare.push_back(std::move(b));
    });
  };
}

runtime::Task<void> attempt_one(std::shared_ptr<State> st, std::size_t index, runtime::Sender<Attempt> tx) {
  const auto& url = st->map.nodes[index].url;
  auto op = RelayClient::connect(st->options(url), st->key, datagram_sink(st, url));
  auto r = co_await std::move(op);
  Attempt a;
  a.index = index;
  if (r.ok()) {
    a.client = std::move(*r);
  } else {
    a.error = r.error().message();
  }
  // A result nobody waits for any more is dropped, which closes its connection.
  (void)tx.try_send(std::move(a));
}

// Connects to every relay of the map at once; the first to authenticate wins
// and the others are abandoned.
runtime::Task<std::optional<Won>> connect_first(std::shared_ptr<State> st, bool log_failures) {
  const std::size_t n = st->map.nodes.size();
  auto [tx, rx] = runtime::channel<Attempt>(n);
  AbortOnExit attempts;
  for (std::size_t i = 0; i < n; ++i) {
    auto h = runtime::spawn(st->ex, attempt_one(st, i, tx));
    attempts.handles.push_back(h.abort_handle());
  }
  { auto drop = std::move(tx); }
  std::optional<Won> won;
  for (std::size_t got = 0; got < n && !won; ++got) {
    auto op = rx.recv();
    auto item = co_await std::move(op);
    if (!item) break;
    if (item->client) {
      won = Won{std::move(item->client), st->map.nodes[item->index]};
    } else if (log_failures) {
      QF_WARN(kTarget, "cannot reach a relay", qf::log::kv("error", item->error));
    } else {
      QF_DEBUG(kTarget, "cannot reach a relay", qf::log::kv("error", item->error));
    }
  }
  co_return won;
}

runtime::Task<void> home_loop(std::shared_ptr<State> st) {
  Backoff backoff(st->timings.backoff_first, st->timings.backoff_max);
  bool log_failures = true;
  for (;;) {
    if (st->closed) co_return;
    auto attempt = connect_first(st, log_failures);
    auto won = co_await std::move(attempt);
    if (st->closed) {
      if (won) won->client->close();
      co_return;
    }
    if (!won) {
      log_failures = false;
      auto pause = runtime::sleep_for(backoff.next());
      co_await std::move(pause);
      continue;
    }
    log_failures = true;
    st->home_client = won->client;
    st->home = won->node;
    QF_INFO(kTarget, "home relay connected", qf::log::kv("url", won->node.url));
    // Datagrams that waited for this relay go now; a connection opened on
    // demand to the same relay has just been replaced by this one.
    for (auto it = st->extras.begin(); it != st->extras.end();) {
      if (!same_relay(it->second.url, won->node.url)) {
        ++it;
        continue;
      }
      st->flush_pending(it->second, *won->client);
      if (it->second.client) it->second.client->close();
      it = st->extras.erase(it);
    }
    st->cb.on_home(st->home);
    const auto since = Clock::now();
    auto serve = pump(st, won->client);
    co_await std::move(serve);
    auto why = won->client->close_reason();
    won->client->close();
    st->home_client.reset();
    st->home.reset();
    if (st->closed) co_return;
    QF_WARN(kTarget, "lost the home relay", qf::log::kv("url", won->node.url),
            qf::log::kv("reason", why ? why->message() : std::string("closed")));
    st->cb.on_home(std::nullopt);
    if (Clock::now() - since >= st->timings.healthy) backoff.reset();
    auto pause = runtime::sleep_for(backoff.next());
    co_await std::move(pause);
  }
}

runtime::Task<void> extra_link(std::shared_ptr<State> st, std::string key, std::string url) {
  auto op = RelayClient::connect(st->options(url), st->key, datagram_sink(st, url));
  auto r = co_await std::move(op);
  if (st->closed) co_return;
  auto it = st->extras.find(key);
  if (!r.ok()) {
    QF_WARN(kTarget, "cannot reach a peer's relay", qf::log::kv("error", r.error().message()));
    if (it != st->extras.end()) {
      it->second.connecting = false;
      it->second.retry_after = Clock::now() + st->timings.retry;
      it->second.pending.clear();
    }
    co_return;
  }
  auto client = std::move(*r);
  if (it == st->extras.end()) {
    client->close();
    co_return;
  }
  it->second.connecting = false;
  if (st->home && same_relay(st->home->url, url)) {
    // The home connection got there first and serves this relay.
    st->flush_pending(it->second, *st->home_client);
    st->extras.erase(it);
    client->close();
    co_return;
  }
  QF_DEBUG(kTarget, "connected to a peer's relay", qf::log::kv("url", url));
  it->second.client = client;
  st->flush_pending(it->second, *client);
  auto serve = pump(st, client);
  co_await std::move(serve);
  client->close();
  if (st->closed) co_return;
  it = st->extras.find(key);
  if (it != st->extras.end() && it->second.client == client) st->extras.erase(it);
}

// Closes on-demand connections nobody sent through for a while.
runtime::Task<void> sweep_loop(std::shared_ptr<State> st) {
  const auto every = std::max<std::chrono::milliseconds>(std::chrono::seconds(1), st->timings.idle / 4);
  for (;;) {
    auto pause = runtime::sleep_for(every);
    co_await std::move(pause);
    if (st->closed) co_return;
    st->handoff->trim_if_idle();
    const auto now = Clock::now();
    for (auto it = st->extras.begin(); it != st->extras.end();) {
      auto& x = it->second;
      if (now - x.last_used < st->timings.idle || x.connecting) {
        ++it;
        continue;
      }
      if (x.client) {
        QF_DEBUG(kTarget, "closing an unused relay connection", qf::log::kv("url", x.url));
        x.client->close();
      }
      it = st->extras.erase(it);
    }
  }
}

}  // namespace

RelayLinks::RelayLinks(asio::any_io_executor executor, EndpointSecretKey key, RelayMap map, Callbacks callbacks,
                       RelayTimings timings)
    : st_(std::make_shared<State>(std::move(executor), std::move(key), std::move(map), std::move(callbacks),
                                  timings)) {}

RelayLinks::~RelayLinks() { close(); }

void RelayLinks::start() {
  if (st_->closed) return;
  if (!st_->map.empty()) st_->track(runtime::spawn(st_->ex, home_loop(st_)).abort_handle());
  st_->track(runtime::spawn(st_->ex, sweep_loop(st_)).abort_handle());
}

bool RelayLinks::send(const std::string& url, const EndpointId& to, std::span<const std::uint8_t> data) {
  auto& st = *st_;
  if (st.closed) return false;
  // Every packet passes here: the URL as the home relay gave it needs no parsing.
  if (st.home && (st.home->url == url || same_relay(st.home->url, url))) return st.home_client->send(to, data);
  auto key = relay_key(url);
  auto [it, added] = st.extras.try_emplace(key);
  auto& x = it->second;
  if (added) x.url = url;
  const auto now = Clock::now();
  x.last_used = now;
  if (x.client) return x.client->send(to, data);
  if (now < x.retry_after) return false;
  if (x.pending.size() >= kMaxPending) return false;
  x.pending.push_back(Pending{to, std::vector<std::uint8_t>(data.begin(), data.end())});
  // A relay of our own map is reached through the home connection once that is up.
  const bool awaiting_home = !st.home && st.in_map(url) && !st.map.empty();
  if (!awaiting_home && !x.connecting) {
    x.connecting = true;
    st.track(runtime::spawn(st.ex, extra_link(st_, key, x.url)).abort_handle());
  }
  return true;
}

bool RelayLinks::send_many(const std::string& url, const EndpointId& to, std::span<const std::uint8_t> data,
                           std::span<const std::size_t> sizes) {
  auto& st = *st_;
  if (st.closed) return false;
  if (st.home && (st.home->url == url || same_relay(st.home->url, url)))
    return st.home_client->send_many(to, data, sizes) == sizes.size();
  if (auto it = st.extras.find(relay_key(url)); it != st.extras.end() && it->second.client) {
    it->second.last_used = Clock::now();
    return it->second.client->send_many(to, data, sizes) == sizes.size();
  }
  // Not connected yet: each datagram takes its place among those waiting.
  bool all = true;
  std::size_t off = 0;
  for (const auto size : sizes) {
    all = send(url, to, data.subspan(off, size)) && all;
    off += size;
  }
  return all;
}

const std::optional<RelayNode>& RelayLinks::home() const { return st_->home; }

void RelayLinks::close() {
  auto& st = *st_;
  if (st.closed) return;
  st.closed = true;
  st.handoff->close();
  for (auto& t : st.tasks) t.abort();
  st.tasks.clear();
  std::vector<std::shared_ptr<RelayClient>> clients;
  if (st.home_client) clients.push_back(st.home_client);
  for (auto& [k, x] : st.extras)
    if (x.client) clients.push_back(x.client);
  st.extras.clear();
  for (auto& c : clients) c->close();
  // Their I/O runs on other threads and wakes tasks of this executor as it
  // ends: let it end while the executor is certain to be there.
  const auto until = Clock::now() + kUnwindWait;
  for (auto& c : clients)
    while (!c->finished() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace qf::p2p::detail
