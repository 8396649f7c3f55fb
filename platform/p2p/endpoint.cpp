#include "platform/p2p/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "platform/log/log.hpp"
#include "platform/runtime/buffer.hpp"
#include "platform/p2p/loop_threads.hpp"
#include "platform/p2p/path.hpp"
#include "platform/p2p/portmap.hpp"
#include "platform/p2p/quic_conn.hpp"
#include "platform/p2p/relay_paths.hpp"
#include "platform/p2p/relay_proto.hpp"
#include "platform/p2p/udp_io.hpp"

namespace qf::p2p {
namespace detail {
namespace {

constexpr const char* kTarget = "quillferry_p2p::endpoint";
// Paths that may run through a relay keep packets small enough for its frames.
constexpr std::size_t kPayload = 1280;
// Loopback has a 64 KiB MTU: larger packets cost far less CPU, and still fit a relay frame.
constexpr std::size_t kLoopbackPayload = 8192;
static_assert(kPayload <= relay::kMaxDatagramSize && kLoopbackPayload <= relay::kMaxDatagramSize);
// How often the address the home relay sees is asked for again.
constexpr auto kProbeEvery = std::chrono::minutes(3);
constexpr std::size_t kBurstBytes = 64000;
constexpr std::size_t kBurstsPerFlush = 16;
constexpr auto kAddrRescan = std::chrono::seconds(5);

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

bool all_loopback(const std::vector<asio::ip::udp::endpoint>& addrs) {
  if (addrs.empty()) return false;
  return std::all_of(addrs.begin(), addrs.end(), [](const auto& a) {
    auto ip = a.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
      return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback();
    return ip.is_loopback();
  });
}

// The host's addresses of one family, for a socket bound to the wildcard address.
std::vector<asio::ip::address> interface_addresses(bool v6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      asio::ip::address_v6 a(b);
      // Link-local addresses need a scope the peer cannot know.
      if (a.is_link_local()) continue;
      out.emplace_back(a);
    }
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The completion of one call made from another executor: set once on the
// endpoint thread, delivered on the caller's executor.
template <class T>
struct Completion {
  std::function<void(T)> deliver;
  std::function<void()> on_cancel;
  bool done = false;

  void complete(T value) {
    if (done) return;
    done = true;
    on_cancel = nullptr;
    auto d = std::move(deliver);
    deliver = nullptr;
    d(std::move(value));
  }
};

// A wait registered on the endpoint thread; `poll` answers true once it completed.
struct Op {
  std::function<bool()> poll;
  bool dead = false;
};
using OpList = std::vector<std::shared_ptr<Op>>;

template <class T, class Poll>
void wait_until(OpList& ops, const std::shared_ptr<Completion<T>>& c, Poll poll) {
  if (c->done) return;
  if (auto v = poll()) {
    c->complete(std::move(*v));
    return;
  }
  auto op = std::make_shared<Op>();
  op->poll = [c, poll]() mutable {
    if (c->done) return true;
    if (auto v = poll()) {
      c->complete(std::move(*v));
      return true;
    }
    return false;
  };
  std::weak_ptr<Op> weak = op;
  c->on_cancel = [weak] {
    if (auto o = weak.lock()) o->dead = true;
  };
  ops.push_back(std::move(op));
}

// Polls every live wait; drops the finished and the cancelled ones.
void poll_ops(OpList& ops) {
  // A poll may complete other waits' conditions; one pass over a snapshot is enough
  // because every state change polls again.
  auto snapshot = ops;
  for (auto& op : snapshot)
    if (!op->dead && op->poll()) op->dead = true;
  std::erase_if(ops, [](const auto& op) { return op->dead; });
}

}  // namespace

EndpointAddr make_addr(const EndpointId& id) { return EndpointAddr{id, {}, {}}; }

// Where a datagram came from: a UDP source address, or a peer's id as a relay reported it.
struct RelayOrigin {
  std::string url;
  EndpointId peer;
};
struct DatagramSource {
  asio::ip::udp::endpoint udp;
  const RelayOrigin* relay = nullptr;
};

// The relay a peer is reached through while it has no confirmed direct path.
struct RelayRoute {
  std::string url;
  EndpointId peer;
};

struct ConnEntry {
  std::uint64_t key = 0;
  std::unique_ptr<QuicConn> q;
  std::uint32_t vindex = 0;
  // For a connection that came in through a relay: the sender the relay named.
  std::optional<EndpointId> relay_sender;
  std::unique_ptr<asio::steady_timer> timer;
  std::uint64_t timer_at = UINT64_MAX;
  OpList ops;
  bool established_seen = false;
  bool flush_posted = false;
  bool handed_out = false;    // a Connection handle was made for it
  bool released = false;      // every handle is gone
  std::string dial_detail;    // what was dialled, for connect errors
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  asio::io_context ctx{1};

  explicit EndpointCore(EndpointConfig config)
      : config_(std::move(config)),
        work_(asio::make_work_guard(ctx)),
        paths_(config_.secret_key),
        addr_(make_addr(config_.secret_key.public_key())) {}

  Result<void> open();
  void start_thread();

  // Runs `start` on the endpoint thread with a completion that resumes the caller.
  template <class T, class Start>
  asio::awaitable<T> call(Start start) {
    auto self = shared_from_this();
    // Named first: g++ 12 mishandles lambdas made inside a co_await expression.
    auto initiation = [self, start = std::move(start)](auto handler) mutable {
          using H = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler);
          auto work = asio::make_work_guard(ex);
          auto h = std::make_shared<H>(std::move(handler));
          auto c = std::make_shared<Completion<T>>();
          c->deliver = [h, work](T v) mutable {
            asio::post(work.get_executor(), [h, v = std::move(v)]() mutable {
              auto s = asio::get_associated_cancellation_slot(*h);
              if (s.is_connected()) s.clear();
              (*h)(std::move(v));
            });
            // Only once the post has returned may the caller's context run out
            // of work: it may then finish and be destroyed at once, and this
            // thread no longer touches it.
            work.reset();
          };
          if (slot.is_connected()) {
            slot.assign([self, c](asio::cancellation_type) {
              self->post([c] {
                if (c->done) return;
                if (c->on_cancel) c->on_cancel();
                c->complete(T(Error("operation cancelled")));
              });
            });
          }
          self->post([self, c, start = std::move(start)]() mutable {
            if (self->shut_) {
              c->complete(T(Error("endpoint closed")));
              return;
            }
            start(c);
          });
        };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiation),
                                                                                   asio::use_awaitable);
  }

  // Runs `f` on the endpoint thread; once the loop has ended, here and now:
  // the endpoint is shut then, and the gate keeps such calls one at a time.
  template <class F>
  void post(F f) {
    std::lock_guard lock(gate_);
    if (loop_ended_) {
      f();
      return;
    }
    asio::post(ctx, [self = shared_from_this(), f = std::move(f)]() mutable { f(); });
  }
  // The endpoint thread's body: the loop, then the calls that came in while it ended.
  void run_loop();
  // Calls `done` (from any thread) once the loop has ended.
  void on_loop_end(std::function<void()> done);
  std::uint64_t thread_number() const { return thread_number_; }

  const EndpointId& id() const { return config_.secret_key.public_key(); }
  EndpointAddr addr() const {
    std::lock_guard lock(addr_mutex_);
    return addr_;
  }
  std::vector<asio::ip::udp::endpoint> bound() const {
    std::lock_guard lock(addr_mutex_);
    return bound_;
  }
  bool closed() const { return closed_flag_.load(); }

  // Endpoint-thread operations.
  void start_connect(const EndpointAddr& addr, std::string alpn,
                     std::shared_ptr<Completion<Result<Connection>>> c);
  void start_accept(std::shared_ptr<Completion<Result<Connection>>> c);
  void start_addr_wait(EndpointAddr known, std::shared_ptr<Completion<Result<EndpointAddr>>> c);
  void shutdown();
  // Shuts the endpoint down and lets its loop end once the work in flight is done.
  void end_loop();
  void release_anchor();
  ConnEntry* entry(std::uint64_t key) {
    auto it = conns_.find(key);
    return it == conns_.end() ? nullptr : it->second.get();
  }
  Error ended_error(std::uint64_t key) const {
    auto it = ended_.find(key);
    return it == ended_.end() ? Error("connection closed") : it->second;
  }
  void service(ConnEntry& e);
  // Completes `c` once `poll(entry)` answers for connection `key` (or with the
  // connection's end once it is gone); `service_now` lets the connection send
  // what the first poll changed.
  template <class T, class Poll>
  void wait_on_conn(std::uint64_t key, const std::shared_ptr<Completion<T>>& c, Poll poll, bool service_now) {
    auto* e = entry(key);
    if (e == nullptr) return c->complete(T(ended_error(key)));
    wait_until(e->ops, c, [this, key, poll = std::move(poll)]() mutable -> std::optional<T> {
      auto* x = entry(key);
      if (x == nullptr) return T(ended_error(key));
      return poll(*x);
    });
    if (service_now) service(*e);
  }
  // The same, awaited from the caller's executor.
  template <class T, class Poll>
  asio::awaitable<T> call_on_conn(std::uint64_t key, Poll poll, bool service_now) {
    auto fn = [this, key, poll = std::move(poll), service_now](std::shared_ptr<Completion<T>> c) mutable {
      wait_on_conn(key, c, std::move(poll), service_now);
    };
    co_return co_await call<T>(std::move(fn));
  }
  void release_conn(std::uint64_t key);
  void release_stream(std::uint64_t key, std::int64_t id);
  Connection make_connection(ConnEntry& e);
  BiStream make_stream(const std::shared_ptr<ConnState>& conn, std::int64_t id);

  std::weak_ptr<Anchor> anchor;

 private:
  struct Socket {
    std::unique_ptr<asio::ip::udp::socket> sock;
    std::unique_ptr<UdpIo> io;
    bool v6 = false;
    bool waiting_write = false;
    // Packets the socket did not take yet; sent before anything new.
    std::vector<std::uint8_t> backlog_bytes;
    std::vector<SendBatch> backlog;
  };

  void receive_loop(Socket& s);
  void on_readable(Socket& s);
  void handle_datagram(std::span<const std::uint8_t> d, const DatagramSource& from,
                       std::vector<ConnEntry*>& touched);
  void accept_new(std::span<const std::uint8_t> d, const DatagramSource& from, std::vector<ConnEntry*>& touched);

  // Relays.
  void start_relays();
  void on_relay_datagram(const std::string& url, const EndpointId& from, std::span<const std::uint8_t> d);
  void on_home_relay(const std::optional<RelayNode>& home);
  // Sends `bytes` to `peer` through a relay: the one its route names, else the home relay.
  bool send_via_relay(const EndpointId& peer, std::span<const std::uint8_t> bytes);
  // How the peer behind `vindex` is reached through a relay; nullopt without relays.
  std::optional<RelayRoute> relay_route_for(std::uint32_t vindex) const;
  void forget_path(std::uint32_t vindex);
  void probe_home_relay(RelayNode node);
  void send_probes(const asio::ip::udp::endpoint& target);
  void on_probe_response(std::span<const std::uint8_t> d, const asio::ip::udp::endpoint& from);
  ConnEntry& add_conn(std::unique_ptr<QuicConn> q, std::uint32_t vindex);
  void route_cids(ConnEntry& e);
  void flush(ConnEntry& e);
  bool send_batches(Socket& s, std::span<const SendBatch> batches);
  void wait_writable(Socket& s);
  void arm_timer(ConnEntry& e);
  void remove_conn(std::uint64_t key);
  void refresh_addr();
  void schedule_rescan();
  // The path layer: probes and punching run on the endpoint thread, on the table's schedule.
  void schedule_paths();
  void run_paths();
  void start_port_mapping();
  Socket* socket_for(const asio::ip::udp::endpoint& to);
  bool dropped(const asio::ip::udp::endpoint& to) const { return config_.drop_udp_to && config_.drop_udp_to(to); }
  ConnSettings settings_for(std::vector<std::string> alpns, bool loopback) const;

  EndpointConfig config_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<TlsIdentity> identity_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  PathTable paths_;
  std::unordered_map<std::uint64_t, std::unique_ptr<ConnEntry>> conns_;
  std::unordered_map<Cid, ConnEntry*, CidHash> routes_;
  std::unordered_map<std::uint64_t, Error> ended_;
  std::deque<std::uint64_t> accept_queue_;
  OpList endpoint_ops_;
  std::uint64_t next_key_ = 1;
  bool shut_ = false;
  std::atomic<bool> closed_flag_{false};
  std::unique_ptr<asio::steady_timer> rescan_;
  std::unique_ptr<asio::steady_timer> path_timer_;
  std::uint64_t path_timer_at_ = UINT64_MAX;
  bool paths_posted_ = false;
  std::unique_ptr<RelayLinks> relays_;
  std::unordered_map<std::uint32_t, RelayRoute> relay_routes_;
  // Relay-received datagrams are served in one pass after a run of them.
  std::vector<std::uint64_t> relay_touched_;
  bool relay_service_posted_ = false;
  // Address discovery: the probe target of the home relay and the requests in flight.
  std::unique_ptr<asio::ip::udp::resolver> resolver_;
  std::unique_ptr<asio::steady_timer> probe_timer_;
  std::optional<asio::ip::udp::endpoint> probe_target_;
  std::vector<relay::ProbeTxId> probes_;
  std::vector<asio::ip::udp::endpoint> discovered_;
  runtime::ByteBuffer sendbuf_;
  std::vector<std::size_t> sizes_;

  // Serialises posting against the end of the loop.
  std::recursive_mutex gate_;
  bool loop_ended_ = false;                            // under gate_
  bool loop_finished_ = false;                         // under gate_: the mapper is gone too
  std::vector<std::function<void()>> loop_end_waiters_;  // under gate_
  std::uint64_t thread_number_ = 0;

  mutable std::mutex addr_mutex_;
  EndpointAddr addr_;
  std::vector<asio::ip::udp::endpoint> bound_;
  std::unique_ptr<PortMapper> mapper_;
  std::optional<asio::ip::udp::endpoint> mapped_;  // endpoint thread only
  std::unique_ptr<discovery::Publisher> publisher_;
  // Lookups in flight, by number, so that closing ends them.
  std::map<std::uint64_t, std::function<void()>> lookups_;
  std::uint64_t next_lookup_ = 1;
  void addr_published() {
    if (publisher_) publisher_->update(addr());
  }
};

struct Anchor {
  std::shared_ptr<EndpointCore> core;
  ~Anchor() {
    if (core) core->release_anchor();
  }
};

struct ConnState {
  std::shared_ptr<Anchor> anchor;
  EndpointCore* core = nullptr;
  std::uint64_t key = 0;
  EndpointId remote;
  std::string alpn;
  ConnState(std::shared_ptr<Anchor> a, std::uint64_t k, EndpointId r, std::string al)
      : anchor(std::move(a)), core(anchor->core.get()), key(k), remote(r), alpn(std::move(al)) {}
  ~ConnState() {
    auto k = key;
    auto* c = core;
    c->post([c, k] { c->release_conn(k); });
  }
};

struct StreamRef {
  std::shared_ptr<ConnState> conn;
  std::int64_t id = 0;
  ~StreamRef() {
    auto k = conn->key;
    auto i = id;
    auto* c = conn->core;
    c->post([c, k, i] { c->release_stream(k, i); });
  }
};


}  // namespace detail

using detail::Completion;
using detail::EndpointCore;

namespace detail {

ConnSettings EndpointCore::settings_for(std::vector<std::string> alpns, bool loopback) const {
  ConnSettings s;
  s.identity = identity_;
  s.alpns = std::move(alpns);
  s.max_payload = loopback ? kLoopbackPayload : kPayload;
  return s;
}

Result<void> EndpointCore::open() {
  auto seed = config_.secret_key.to_bytes();
  auto tls = TlsIdentity::create(seed, config_.secret_key.public_key().as_bytes());
  std::fill(seed.begin(), seed.end(), 0);
  if (!tls) return std::move(tls).error().context("failed to set up the endpoint's TLS identity");
  identity_ = *tls;
  sendbuf_.resize(kBurstsPerFlush * 65536);

  auto bind_one = [&](asio::ip::udp::endpoint at, bool v6, bool required) -> Result<void> {
    auto s = std::make_unique<Socket>();
    s->v6 = v6;
    s->sock = std::make_unique<asio::ip::udp::socket>(ctx);
    asio::error_code ec;
    s->sock->open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (!ec && v6) s->sock->set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->sock->bind(at, ec);
    if (!ec) s->sock->non_blocking(true, ec);
    if (ec) {
      if (!required) {
        QF_DEBUG(kTarget, "no IPv6 socket", qf::log::kv("error", ec.message()));
        return {};
      }
      return Error(fmt::format("failed to bind {} socket to {}: {}", v6 ? "IPv6" : "IPv4",
                               socket_address_text(at), ec.message()));
    }
    int size = 8 << 20;
    setsockopt(s->sock->native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(s->sock->native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    s->io = std::make_unique<UdpIo>(s->sock->native_handle());
    sockets_.push_back(std::move(s));
    return {};
  };
  if (config_.bind_v4 && !config_.bind_v4->address().is_v4())
    return Error("the IPv4 bind address is not an IPv4 address");
  if (config_.bind_v6 && !config_.bind_v6->address().is_v6())
    return Error("the IPv6 bind address is not an IPv6 address");
  QF_TRY(bind_one(config_.bind_v4.value_or(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)), false, true));
  // The host may have no IPv6 at all; only an explicit IPv6 address must bind.
  QF_TRY(bind_one(config_.bind_v6.value_or(asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)), true,
                  config_.bind_v6.has_value()));
  {
    std::lock_guard lock(addr_mutex_);
    addr_ = make_addr(id());
  }
  refresh_addr();
  return {};
}

void EndpointCore::start_thread() {
  for (auto& s : sockets_) receive_loop(*s);
  schedule_rescan();
  start_port_mapping();
  if (!config_.discovery.publish_url.empty()) {
    if (auto ok = check_publish_url(config_.discovery.publish_url); !ok.ok()) {
      QF_WARN(kTarget, "not publishing the endpoint's address", qf::log::kv("error", ok.error().message()));
    } else {
      publisher_ = std::make_unique<discovery::Publisher>(ctx.get_executor(), config_.secret_key,
                                                          config_.discovery.publish_url,
                                                          config_.discovery.publish_ca_file);
    }
  }
  asio::post(ctx, [self = shared_from_this()] {
    if (self->shut_) return;
    self->start_relays();
    self->addr_published();
  });
  std::weak_ptr<EndpointCore> weak = weak_from_this();
  thread_number_ = LoopThreads::instance().start(
      // The thread holds the core until its loop ends; whoever drops it last frees it.
      [self = shared_from_this()]() mutable {
        self->run_loop();
        self.reset();
      },
      [weak] {
        if (auto self = weak.lock()) self->end_loop();
      });
}

void EndpointCore::run_loop() {
  ctx.run();
  {
    std::lock_guard lock(gate_);
    loop_ended_ = true;
    // Calls posted while the loop ran out of work still run, on this thread.
    ctx.restart();
    ctx.poll();
  }
  // The mapper's thread is joined here, off every caller's executor; the
  // endpoint is shut, so nothing else touches the mapper any more.
  mapper_.reset();
  std::lock_guard lock(gate_);
  loop_finished_ = true;
  for (auto& w : std::exchange(loop_end_waiters_, {})) w();
}

void EndpointCore::on_loop_end(std::function<void()> done) {
  std::lock_guard lock(gate_);
  if (!loop_finished_) {
    loop_end_waiters_.push_back(std::move(done));
    return;
  }
  done();
}

void EndpointCore::refresh_addr() {
  std::vector<asio::ip::udp::endpoint> bound, reachable;
  for (auto& s : sockets_) {
    asio::error_code ec;
    auto local = s->sock->local_endpoint(ec);
    if (ec) continue;
    bound.push_back(local);
    if (local.address().is_unspecified()) {
      for (const auto& a : interface_addresses(s->v6)) reachable.emplace_back(a, local.port());
    } else {
      reachable.push_back(local);
    }
  }
  if (mapped_ && std::find(reachable.begin(), reachable.end(), *mapped_) == reachable.end())
    reachable.push_back(*mapped_);
  // Addresses a relay saw us at, behind a NAT, come after our own.
  for (const auto& a : discovered_)
    if (std::find(reachable.begin(), reachable.end(), a) == reachable.end()) reachable.push_back(a);
  paths_.set_local_candidates(reachable);
  schedule_paths();
  bool changed = false;
  {
    std::lock_guard lock(addr_mutex_);
    bound_ = bound;
    if (addr_.direct_addresses != reachable) {
      addr_.direct_addresses = reachable;
      changed = true;
    }
  }
  if (changed) {
    QF_DEBUG(kTarget, "endpoint address changed", qf::log::kv("addr", addr().debug_text()));
    poll_ops(endpoint_ops_);
    addr_published();
  }
}

void EndpointCore::start_port_mapping() {
  for (auto& s : sockets_) {
    if (s->v6) continue;
    asio::error_code ec;
    auto local = s->sock->local_endpoint(ec);
    auto config = ec ? std::nullopt : port_mapping_for(config_.port_mapping, local);
    if (!config) return;
    // The mapper's thread reports from outside; the address is updated on this one.
    std::weak_ptr<EndpointCore> weak = weak_from_this();
    mapper_ = std::make_unique<PortMapper>(*config, [weak](std::optional<asio::ip::udp::endpoint> external) {
      if (auto self = weak.lock()) {
        self->post([core = self.get(), external] {
          if (core->shut_) return;
          core->mapped_ = external;
          core->refresh_addr();
        });
      }
    });
  }
}

void EndpointCore::schedule_rescan() {
  if (!rescan_) rescan_ = std::make_unique<asio::steady_timer>(ctx);
  rescan_->expires_after(kAddrRescan);
  rescan_->async_wait([this](asio::error_code ec) {
    if (ec || shut_) return;
    refresh_addr();
    schedule_rescan();
  });
}

void EndpointCore::schedule_paths() {
  if (paths_posted_ || shut_) return;
  paths_posted_ = true;
  // After the datagrams and calls already queued: one pass serves them all.
  asio::post(ctx, [this] {
    paths_posted_ = false;
    run_paths();
  });
}

void EndpointCore::run_paths() {
  if (shut_) return;
  std::uint64_t now = now_ns();
  for (const auto& m : paths_.poll(now)) {
    if (!m.to) {
      if (auto peer = PublicKey::from_bytes(m.peer)) (void)send_via_relay(*peer, m.datagram);
      continue;
    }
    auto* s = socket_for(*m.to);
    if (s == nullptr || dropped(*m.to)) continue;
    // The socket does not block: a full send buffer loses the probe, as the network may.
    asio::error_code ec;
    s->sock->send_to(asio::buffer(m.datagram), *m.to, 0, ec);
    if (ec) QF_TRACE(kTarget, "path message not sent", qf::log::kv("to", socket_address_text(*m.to)),
                     qf::log::kv("error", ec.message()));
  }
  std::uint64_t at = paths_.next_wakeup();
  if (at == UINT64_MAX) {
    path_timer_at_ = UINT64_MAX;
    if (path_timer_) path_timer_->cancel();
    return;
  }
  at = std::max(at, now + 1'000'000);
  if (at == path_timer_at_) return;
  if (!path_timer_) path_timer_ = std::make_unique<asio::steady_timer>(ctx);
  path_timer_at_ = at;
  path_timer_->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  path_timer_->async_wait([this, at](asio::error_code ec) {
    if (ec || shut_ || path_timer_at_ != at) return;
    path_timer_at_ = UINT64_MAX;
    run_paths();
  });
}

void EndpointCore::receive_loop(Socket& s) {
  s.sock->async_wait(asio::ip::udp::socket::wait_read, [this, &s](asio::error_code ec) {
    if (ec || shut_) return;
    on_readable(s);
    receive_loop(s);
  });
}

void EndpointCore::on_readable(Socket& s) {
  std::vector<ConnEntry*> touched;
  // A bounded number of rounds keeps timers and other sockets served under load.
  for (int round = 0; round < 8; ++round) {
    auto& got = s.io->receive();
    if (got.empty()) break;
    for (const auto& d : got) {
      DatagramSource from{d.from};
      if (d.segment == 0) {
        handle_datagram(d.data, from, touched);
        continue;
      }
      for (std::size_t off = 0; off < d.data.size(); off += d.segment)
        handle_datagram(d.data.subspan(off, std::min(d.segment, d.data.size() - off)), from, touched);
    }
    if (got.size() < UdpIo::kRecvBatch) break;
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  std::vector<std::uint64_t> keys;
  for (auto* e : touched) keys.push_back(e->key);
  for (auto k : keys)
    if (auto* e = entry(k)) service(*e);
}

void EndpointCore::handle_datagram(std::span<const std::uint8_t> d, const DatagramSource& from,
                                   std::vector<ConnEntry*>& touched) {
  auto kind = classify_datagram(d);
  if (kind == DatagramKind::AddressProbe) {
    // Only the relay's UDP service answers probes; through a relay they mean nothing.
    if (from.relay == nullptr) on_probe_response(d, from.udp);
    return;
  }
  if (kind == DatagramKind::PathMessage) {
    if (from.relay != nullptr) paths_.on_relay_message(d, from.relay->peer.as_bytes(), now_ns());
    else paths_.on_udp_message(d, from.udp, now_ns());
    schedule_paths();
    return;
  }
  if (kind != DatagramKind::Quic) return;
  auto hdr = parse_packet_header(d);
  if (!hdr) return;
  auto it = routes_.find(hdr->dcid);
  if (it == routes_.end()) {
    if (hdr->long_header) accept_new(d, from, touched);
    return;
  }
  ConnEntry& e = *it->second;
  // Anyone can send a packet with a known connection id: one that proved to
  // come from the peer only keeps an already confirmed direct path alive.
  if (e.q->on_packet(d, now_ns()) && !e.q->ended() && from.relay == nullptr)
    paths_.on_receive(e.vindex, from.udp, now_ns());
  touched.push_back(&e);
}

void EndpointCore::accept_new(std::span<const std::uint8_t> d, const DatagramSource& from,
                              std::vector<ConnEntry*>& touched) {
  if (config_.alpns.empty() || shut_ || !is_initial_packet(d)) return;
  std::uint32_t vindex = 0;
  if (from.relay != nullptr) {
    // Replies go back through the relay to the sender it named; the handshake
    // must then show that same id.
    vindex = paths_.for_dial(from.relay->peer.as_bytes(), {}, true);
    schedule_paths();
    relay_routes_.try_emplace(vindex, RelayRoute{from.relay->url, from.relay->peer});
  } else {
    vindex = paths_.for_incoming(from.udp);
  }
  const bool loopback = from.relay == nullptr && all_loopback({from.udp});
  auto q = QuicConn::server(settings_for(config_.alpns, loopback), VirtualAddr{vindex}, d, now_ns());
  if (!q) {
    QF_DEBUG(kTarget, "dropping a first packet", qf::log::kv("error", q.error().message()));
    forget_path(vindex);
    return;
  }
  ConnEntry& e = add_conn(std::move(*q), vindex);
  if (from.relay != nullptr) e.relay_sender = from.relay->peer;
  if (!e.q->on_packet(d, now_ns())) {
    // A first packet that does not decrypt (forged or damaged) leaves nothing behind.
    remove_conn(e.key);
    return;
  }
  QF_DEBUG(kTarget, "incoming connection",
           qf::log::kv("from", from.relay ? "relay, peer " + from.relay->peer.fmt_short() : socket_address_text(from.udp)),
           qf::log::kv("conn", e.key));
  touched.push_back(&e);
}

ConnEntry& EndpointCore::add_conn(std::unique_ptr<QuicConn> q, std::uint32_t vindex) {
  auto e = std::make_unique<ConnEntry>();
  e->key = next_key_++;
  e->q = std::move(q);
  e->vindex = vindex;
  e->timer = std::make_unique<asio::steady_timer>(ctx);
  auto& ref = *e;
  conns_[ref.key] = std::move(e);
  route_cids(ref);
  return ref;
}

void EndpointCore::route_cids(ConnEntry& e) {
  for (const auto& c : e.q->take_added_cids()) routes_[c] = &e;
  for (const auto& c : e.q->take_removed_cids()) {
    auto it = routes_.find(c);
    if (it != routes_.end() && it->second == &e) routes_.erase(it);
  }
}

EndpointCore::Socket* EndpointCore::socket_for(const asio::ip::udp::endpoint& to) {
  for (auto& s : sockets_)
    if (s->v6 == to.address().is_v6()) return s.get();
  return nullptr;
}

void EndpointCore::service(ConnEntry& e) {
  auto key = e.key;
  if (e.q->established() && !e.established_seen) {
    e.established_seen = true;
    if (e.relay_sender && (!e.q->peer_key() || *e.q->peer_key() != e.relay_sender->as_bytes())) {
      // The relay named one sender and the handshake proved another: replies
      // through the relay would go to the wrong endpoint.
      QF_WARN(kTarget, "closing a relayed connection whose key differs from the sender the relay named",
              qf::log::kv("relay_sender", e.relay_sender->fmt_short()), qf::log::kv("conn", key));
      e.q->close(0, "peer key does not match the relay's sender", now_ns());
      e.handed_out = false;
      flush(e);
      remove_conn(key);
      return;
    }
    if (e.q->peer_key()) {
      paths_.learn_id(e.vindex, *e.q->peer_key());
      schedule_paths();
    }
    QF_DEBUG(kTarget, "connection established", qf::log::kv("conn", key), qf::log::kv("alpn", e.q->alpn()),
             qf::log::kv("server", e.q->is_server()));
    if (e.q->is_server()) {
      accept_queue_.push_back(key);
      poll_ops(endpoint_ops_);
      if (entry(key) == nullptr) return;
    }
  }
  poll_ops(e.ops);
  if (e.released && !e.q->ended() && e.q->all_send_drained()) e.q->close(0, "", now_ns());
  route_cids(e);
  flush(e);
  poll_ops(e.ops);
  if (e.q->state() == QuicConn::State::Closed) {
    remove_conn(key);
    return;
  }
  arm_timer(e);
}

void EndpointCore::flush(ConnEntry& e) {
  auto paths = paths_.destinations(e.vindex, now_ns());
  auto dests = std::move(paths.direct);
  std::erase_if(dests, [this](const auto& to) { return dropped(to); });
  // Without a confirmed direct path, packets go through the peer's relay.
  const auto relayed = paths.relay ? relay_route_for(e.vindex) : std::nullopt;
  for (;;) {
    // Earlier packets still waiting for a socket go first; new ones wait behind them.
    bool blocked = false;
    for (const auto& d : dests)
      if (auto* s = socket_for(d); s != nullptr && !s->backlog.empty()) blocked = true;
    if (blocked) return;
    std::vector<SendBatch> batches;
    std::size_t used = 0, bursts = 0, produced = 0;
    const std::size_t mtu = e.q->max_payload();
    const std::size_t per_burst = std::min<std::size_t>(64, kBurstBytes / mtu);
    while (bursts < kBurstsPerFlush && sendbuf_.size() - used >= per_burst * mtu) {
      std::span<std::uint8_t> out(sendbuf_.data() + used, per_burst * mtu);
      std::size_t n = e.q->write_packets(out, per_burst, now_ns(), sizes_);
      if (n == 0) break;
      ++bursts;
      produced += n;
      std::size_t total = 0;
      for (auto sz : sizes_) total += sz;
      if (relayed) {
        std::size_t off = 0;
        for (auto sz : sizes_) {
          (void)relays_->send(relayed->url, relayed->peer, out.subspan(off, sz));
          off += sz;
        }
      }
      for (const auto& d : dests) {
        auto* s = socket_for(d);
        if (s == nullptr) continue;
        if (s->io->gso() && n > 1) {
          batches.push_back({d, out.first(total), sizes_[0]});
        } else {
          std::size_t off = 0;
          for (auto sz : sizes_) {
            batches.push_back({d, out.subspan(off, sz), 0});
            off += sz;
          }
        }
      }
      used += total;
    }
    if (produced == 0) return;
    // Send per socket, keeping order.
    for (auto& s : sockets_) {
      std::vector<SendBatch> mine;
      for (const auto& b : batches)
        if (b.to.address().is_v6() == s->v6) mine.push_back(b);
      if (!mine.empty()) send_batches(*s, mine);
    }
    if (bursts < kBurstsPerFlush) return;
    // A full buffer: more may be ready; let other work run first, then go on.
    if (!e.flush_posted) {
      e.flush_posted = true;
      auto key = e.key;
      asio::post(ctx, [this, key] {
        if (auto* x = entry(key)) {
          x->flush_posted = false;
          service(*x);
        }
      });
    }
    return;
  }
}

bool EndpointCore::send_batches(Socket& s, std::span<const SendBatch> batches) {
  std::size_t sent = s.io->send(batches);
  if (sent == batches.size()) return true;
  // Keep a copy of what the kernel did not take and send it when the socket drains.
  std::size_t bytes = 0;
  for (std::size_t i = sent; i < batches.size(); ++i) bytes += batches[i].data.size();
  std::vector<std::uint8_t> copy;
  copy.reserve(bytes);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t i = sent; i < batches.size(); ++i) {
    spans.emplace_back(copy.size(), batches[i].data.size());
    copy.insert(copy.end(), batches[i].data.begin(), batches[i].data.end());
  }
  s.backlog_bytes = std::move(copy);
  s.backlog.clear();
  for (std::size_t i = sent; i < batches.size(); ++i) {
    auto [off, len] = spans[i - sent];
    s.backlog.push_back({batches[i].to, std::span<const std::uint8_t>(s.backlog_bytes.data() + off, len),
                         batches[i].segment});
  }
  wait_writable(s);
  return false;
}

void EndpointCore::wait_writable(Socket& s) {
  if (s.waiting_write) return;
  s.waiting_write = true;
  s.sock->async_wait(asio::ip::udp::socket::wait_write, [this, &s](asio::error_code ec) {
    s.waiting_write = false;
    if (ec || shut_) return;
    std::size_t sent = s.io->send(s.backlog);
    if (sent < s.backlog.size()) {
      s.backlog.erase(s.backlog.begin(), s.backlog.begin() + static_cast<std::ptrdiff_t>(sent));
      wait_writable(s);
      return;
    }
    s.backlog.clear();
    s.backlog_bytes.clear();
    std::vector<std::uint64_t> keys;
    for (auto& [k, e] : conns_) keys.push_back(k);
    for (auto k : keys)
      if (auto* e = entry(k)) service(*e);
  });
}

void EndpointCore::arm_timer(ConnEntry& e) {
  std::uint64_t at = e.q->expiry();
  if (at == e.timer_at) return;
  e.timer_at = at;
  if (at == UINT64_MAX) {
    e.timer->cancel();
    return;
  }
  e.timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  auto key = e.key;
  e.timer->async_wait([this, key, at](asio::error_code ec) {
    if (ec) return;
    auto* x = entry(key);
    if (x == nullptr || x->timer_at != at) return;
    x->timer_at = UINT64_MAX;
    x->q->on_expiry(now_ns());
    service(*x);
  });
}

void EndpointCore::remove_conn(std::uint64_t key) {
  auto it = conns_.find(key);
  if (it == conns_.end()) return;
  ConnEntry& e = *it->second;
  QF_DEBUG(kTarget, "connection ended", qf::log::kv("conn", key),
           qf::log::kv("reason", e.q->error() ? e.q->error()->message() : std::string("closed")));
  poll_ops(e.ops);
  if (e.handed_out && !e.released) ended_[key] = e.q->error().value_or(Error("connection closed"));
  for (auto rit = routes_.begin(); rit != routes_.end();) {
    if (rit->second == &e) rit = routes_.erase(rit);
    else ++rit;
  }
  forget_path(e.vindex);
  e.timer->cancel();
  std::erase(accept_queue_, key);
  conns_.erase(it);
}

Connection EndpointCore::make_connection(ConnEntry& e) {
  e.handed_out = true;
  auto a = anchor.lock();
  Connection c;
  c.state_ = std::make_shared<ConnState>(a, e.key, *PublicKey::from_bytes(*e.q->peer_key()), e.q->alpn());
  return c;
}

BiStream EndpointCore::make_stream(const std::shared_ptr<ConnState>& conn, std::int64_t id) {
  auto ref = std::make_shared<StreamRef>();
  ref->conn = conn;
  ref->id = id;
  BiStream b;
  b.send.ref_ = ref;
  b.recv.ref_ = ref;
  return b;
}

void EndpointCore::start_connect(const EndpointAddr& addr, std::string alpn,
                                 std::shared_ptr<Completion<Result<Connection>>> c) {
  std::string detail = fmt::format("dialled {} with ALPN \"{}\"", addr.debug_text(), alpn);
  auto fail = [&](std::string why) { c->complete(Error(detail).context(std::move(why))); };
  if (anchor.expired()) return fail("endpoint closed");
  if (addr.relay_urls.empty() && addr.direct_addresses.empty() && !config_.discovery.lookups.empty()) {
    const auto n = next_lookup_++;
    QF_DEBUG(kTarget, "looking the peer up", qf::log::kv("peer", addr.id.fmt_short()));
    lookups_[n] = discovery::resolve(
        ctx.get_executor(), config_.discovery.lookups, addr.id,
        [this, n, c, detail, alpn](Result<EndpointAddr> found) mutable {
          lookups_.erase(n);
          if (c->done) return;
          if (shut_) return c->complete(Error(detail).context("endpoint closed"));
          if (!found.ok() || (found->relay_urls.empty() && found->direct_addresses.empty())) {
            std::string why = found.ok() ? "its record names no address" : found.error().message();
            return c->complete(Error(detail).context("the peer's address could not be discovered: " + why));
          }
          start_connect(*found, std::move(alpn), c);
        });
    // A caller that gives up ends the lookup.
    c->on_cancel = [this, n] {
      if (auto it = lookups_.find(n); it != lookups_.end()) {
        auto cancel = std::move(it->second);
        lookups_.erase(it);
        cancel();
      }
    };
    return;
  }
  // The peer's relay is the first it lists.
  const bool via_relay = !addr.relay_urls.empty() && relays_ != nullptr;
  if (addr.direct_addresses.empty() && !via_relay) {
    return fail(addr.relay_urls.empty() ? "no direct address and no relay to reach the peer at"
                                        : "no direct address to reach the peer at, and relays are disabled");
  }
  std::vector<asio::ip::udp::endpoint> usable;
  for (const auto& a : addr.direct_addresses)
    if (socket_for(a) != nullptr) usable.push_back(a);
  if (usable.empty() && !via_relay) return fail("no socket can reach any of the peer's addresses");
  std::uint32_t vindex = paths_.for_dial(addr.id.as_bytes(), usable, via_relay);
  schedule_paths();
  if (via_relay) {
    auto [it, added] = relay_routes_.try_emplace(vindex, RelayRoute{addr.relay_urls.front(), addr.id});
    if (!added) it->second.url = addr.relay_urls.front();
  }
  auto settings = settings_for({alpn}, all_loopback(usable));
  settings.expected_peer = addr.id.as_bytes();
  auto q = QuicConn::client(settings, VirtualAddr{vindex}, now_ns());
  if (!q) {
    forget_path(vindex);
    return fail(q.error().message());
  }
  ConnEntry& e = add_conn(std::move(*q), vindex);
  e.dial_detail = detail;
  QF_DEBUG(kTarget, "dialling", qf::log::kv("peer", addr.id.fmt_short()), qf::log::kv("alpn", alpn),
           qf::log::kv("conn", e.key));
  auto key = e.key;
  wait_until(e.ops, c, [this, key]() -> std::optional<Result<Connection>> {
    auto* x = entry(key);
    if (x == nullptr) return Result<Connection>(Error("connection closed"));
    if (x->q->established()) return Result<Connection>(make_connection(*x));
    if (x->q->ended()) {
      Error why = x->q->error().value_or(Error("connection closed"));
      return Result<Connection>(Error(x->dial_detail).context(why.message()));
    }
    return std::nullopt;
  });
  // A caller that gives up takes the half-open connection with it.
  auto prev = c->on_cancel;
  c->on_cancel = [this, key, prev] {
    if (prev) prev();
    if (auto* x = entry(key); x != nullptr && !x->handed_out) {
      x->q->close(0, "", now_ns());
      service(*x);
    }
  };
  service(e);
}

void EndpointCore::start_accept(std::shared_ptr<Completion<Result<Connection>>> c) {
  wait_until(endpoint_ops_, c, [this]() -> std::optional<Result<Connection>> {
    while (!accept_queue_.empty()) {
      auto key = accept_queue_.front();
      accept_queue_.pop_front();
      auto* x = entry(key);
      if (x == nullptr || !x->q->established()) continue;
      if (anchor.expired()) return Result<Connection>(Error("endpoint closed"));
      return Result<Connection>(make_connection(*x));
    }
    if (shut_) return Result<Connection>(Error("endpoint closed"));
    return std::nullopt;
  });
}

void EndpointCore::start_addr_wait(EndpointAddr known, std::shared_ptr<Completion<Result<EndpointAddr>>> c) {
  wait_until(endpoint_ops_, c, [this, known]() -> std::optional<Result<EndpointAddr>> {
    if (shut_) return Result<EndpointAddr>(Error("endpoint closed"));
    auto now = addr();
    if (now != known) return Result<EndpointAddr>(now);
    return std::nullopt;
  });
}

void EndpointCore::release_conn(std::uint64_t key) {
  ended_.erase(key);
  auto* e = entry(key);
  if (e == nullptr) return;
  e->released = true;
  service(*e);
}

void EndpointCore::release_stream(std::uint64_t key, std::int64_t id) {
  auto* e = entry(key);
  if (e == nullptr) return;
  // A stream let go without finish ends cleanly; one not read to the end is stopped.
  (void)e->q->finish(id);
  e->q->stop(id, 0);
  e->q->release(id);
  service(*e);
}

void EndpointCore::shutdown() {
  if (shut_) return;
  std::vector<std::uint64_t> keys;
  for (auto& [k, e] : conns_) keys.push_back(k);
  for (auto k : keys) {
    if (auto* e = entry(k)) {
      e->q->close(0, "endpoint closed", now_ns());
      poll_ops(e->ops);
      flush(*e);
    }
  }
  shut_ = true;
  closed_flag_ = true;
  poll_ops(endpoint_ops_);
  for (auto k : keys) {
    if (auto* e = entry(k)) {
      poll_ops(e->ops);
      if (e->handed_out && !e->released) ended_[k] = e->q->error().value_or(Error("endpoint closed"));
      e->timer->cancel();
    }
  }
  conns_.clear();
  routes_.clear();
  accept_queue_.clear();
  relay_routes_.clear();
  relay_touched_.clear();
  if (rescan_) rescan_->cancel();
  if (path_timer_) path_timer_->cancel();
  // The mapping goes away on the mapper's thread; nothing here waits for it.
  if (mapper_) mapper_->stop();
  if (publisher_) publisher_->stop();
  auto lookups = std::move(lookups_);
  for (auto& [n, cancel] : lookups) cancel();
  if (relays_) relays_->close();
  if (probe_timer_) probe_timer_->cancel();
  if (resolver_) resolver_->cancel();
  for (auto& s : sockets_) {
    asio::error_code ec;
    s->sock->close(ec);
  }
  QF_DEBUG(kTarget, "endpoint closed", qf::log::kv("id", id().fmt_short()));
}

// ---- relays ----

void EndpointCore::start_relays() {
  if (config_.relay_mode.is_disabled()) return;
  auto map = config_.relay_mode.relays();
  RelayLinks::Callbacks cb;
  cb.on_datagram = [this](const std::string& url, const EndpointId& from, std::span<const std::uint8_t> d) {
    on_relay_datagram(url, from, d);
  };
  cb.on_home = [this](const std::optional<RelayNode>& home) { on_home_relay(home); };
  // Even without relays of our own, peers homed at a relay are reached through it.
  relays_ = std::make_unique<RelayLinks>(ctx.get_executor(), config_.secret_key, std::move(map), std::move(cb));
  relays_->start();
}

void EndpointCore::on_relay_datagram(const std::string& url, const EndpointId& from, std::span<const std::uint8_t> d) {
  if (shut_) return;
  RelayOrigin origin{url, from};
  DatagramSource source{{}, &origin};
  std::vector<ConnEntry*> touched;
  handle_datagram(d, source, touched);
  // Keys, not entries: a connection may end before the pass below.
  for (auto* e : touched)
    if (std::find(relay_touched_.begin(), relay_touched_.end(), e->key) == relay_touched_.end())
      relay_touched_.push_back(e->key);
  if (relay_service_posted_ || relay_touched_.empty()) return;
  relay_service_posted_ = true;
  // Serve after the datagrams already queued have been taken in, as a socket read does.
  asio::post(ctx, [this] {
    relay_service_posted_ = false;
    auto keys = std::move(relay_touched_);
    relay_touched_.clear();
    if (shut_) return;
    for (auto k : keys)
      if (auto* e = entry(k)) service(*e);
  });
}

bool EndpointCore::send_via_relay(const EndpointId& peer, std::span<const std::uint8_t> bytes) {
  if (!relays_) return false;
  for (const auto& [vindex, route] : relay_routes_)
    if (route.peer == peer) return relays_->send(route.url, peer, bytes);
  if (const auto& home = relays_->home()) return relays_->send(home->url, peer, bytes);
  return false;
}

std::optional<RelayRoute> EndpointCore::relay_route_for(std::uint32_t vindex) const {
  if (!relays_) return std::nullopt;
  if (auto it = relay_routes_.find(vindex); it != relay_routes_.end()) return it->second;
  // A connection that joined a peer known through a relay has no route of its own.
  auto id = paths_.id(vindex);
  if (!id) return std::nullopt;
  for (const auto& [other, route] : relay_routes_)
    if (route.peer.as_bytes() == *id) return route;
  const auto& home = relays_->home();
  auto key = PublicKey::from_bytes(*id);
  if (!home || !key) return std::nullopt;
  return RelayRoute{home->url, *key};
}

void EndpointCore::forget_path(std::uint32_t vindex) {
  paths_.forget(vindex);
  if (!paths_.known(vindex)) relay_routes_.erase(vindex);
}

void EndpointCore::on_home_relay(const std::optional<RelayNode>& home) {
  if (shut_) return;
  {
    std::lock_guard lock(addr_mutex_);
    addr_.relay_urls.clear();
    if (home) addr_.relay_urls.push_back(home->url);
  }
  QF_DEBUG(kTarget, "endpoint address changed", qf::log::kv("addr", addr().debug_text()));
  poll_ops(endpoint_ops_);
  addr_published();
  probe_target_.reset();
  probes_.clear();
  if (probe_timer_) probe_timer_->cancel();
  if (home) probe_home_relay(*home);
}

// Asks the home relay's UDP service, from every socket, which address it sees.
void EndpointCore::probe_home_relay(RelayNode node) {
  auto url = relay::parse_relay_url(node.url);
  if (!url.ok()) return;
  const std::uint16_t port = node.quic_port != 0 ? node.quic_port : relay::kDefaultProbePort;
  if (!resolver_) resolver_ = std::make_unique<asio::ip::udp::resolver>(ctx);
  resolver_->async_resolve(
      url->host, std::to_string(port),
      [this, node](asio::error_code ec, asio::ip::udp::resolver::results_type results) {
        auto* relays = relays_.get();
        // The home relay may have changed while the name resolved.
        if (ec || shut_ || relays == nullptr || !relays->home() || relays->home()->url != node.url) return;
        if (results.empty()) return;
        probe_target_ = results.begin()->endpoint();
        send_probes(*probe_target_);
        if (!probe_timer_) probe_timer_ = std::make_unique<asio::steady_timer>(ctx);
        probe_timer_->expires_after(kProbeEvery);
        probe_timer_->async_wait([this, node](asio::error_code tec) {
          if (tec || shut_) return;
          if (relays_ && relays_->home() && relays_->home()->url == node.url) probe_home_relay(node);
        });
      });
}

void EndpointCore::send_probes(const asio::ip::udp::endpoint& target) {
  for (auto& s : sockets_) {
    if (s->v6 != target.address().is_v6()) continue;
    relay::ProbeTxId txid;
    randombytes_buf(txid.data(), txid.size());
    if (probes_.size() >= 16) probes_.erase(probes_.begin());
    probes_.push_back(txid);
    auto request = relay::encode_probe_request(txid);
    asio::error_code ec;
    s->sock->send_to(asio::buffer(request), target, 0, ec);
    if (ec) QF_DEBUG(kTarget, "address probe not sent", qf::log::kv("error", ec.message()));
  }
}

void EndpointCore::on_probe_response(std::span<const std::uint8_t> d, const asio::ip::udp::endpoint& from) {
  if (!probe_target_ || from != *probe_target_) return;
  auto response = relay::parse_probe_response(d);
  if (!response) return;
  auto it = std::find(probes_.begin(), probes_.end(), response->txid);
  if (it == probes_.end()) return;
  probes_.erase(it);
  const auto& seen = response->observed;
  {
    std::lock_guard lock(addr_mutex_);
    auto& known = addr_.direct_addresses;
    if (std::find(known.begin(), known.end(), seen) != known.end()) return;
    if (std::find(bound_.begin(), bound_.end(), seen) != bound_.end()) return;
  }
  if (std::find(discovered_.begin(), discovered_.end(), seen) != discovered_.end()) return;
  QF_INFO(kTarget, "the relay sees this endpoint at another address",
          qf::log::kv("addr", socket_address_text(seen)));
  discovered_.push_back(seen);
  refresh_addr();
}

void EndpointCore::end_loop() {
  post([this] {
    shutdown();
    work_.reset();
  });
}

void EndpointCore::release_anchor() { end_loop(); }

}  // namespace detail

// ---- Endpoint ----

Result<Endpoint> Endpoint::bind(EndpointConfig config) {
  auto core = std::make_shared<EndpointCore>(std::move(config));
  QF_TRY(core->open());
  Endpoint ep;
  ep.anchor_ = std::make_shared<detail::Anchor>();
  ep.anchor_->core = core;
  core->anchor = ep.anchor_;
  core->start_thread();
  QF_DEBUG(detail::kTarget, "endpoint bound", qf::log::kv("id", core->id().fmt_short()),
           qf::log::kv("addr", core->addr().debug_text()));
  return ep;
}

const EndpointId& Endpoint::id() const { return anchor_->core->id(); }
EndpointAddr Endpoint::addr() const { return anchor_->core->addr(); }
std::vector<asio::ip::udp::endpoint> Endpoint::bound_sockets() const { return anchor_->core->bound(); }
bool Endpoint::is_closed() const { return anchor_->core->closed(); }

asio::awaitable<Result<EndpointAddr>> Endpoint::addr_changed(const EndpointAddr& known) {
  auto* core = anchor_->core.get();
  auto fn = 
      [core, known](std::shared_ptr<Completion<Result<EndpointAddr>>> c) { core->start_addr_wait(known, c); };
  co_return co_await core->call<Result<EndpointAddr>>(std::move(fn));
}

asio::awaitable<Result<Connection>> Endpoint::connect(const EndpointAddr& addr, std::string alpn) {
  auto* core = anchor_->core.get();
  auto fn = 
      [core, addr, alpn = std::move(alpn)](std::shared_ptr<Completion<Result<Connection>>> c) {
        core->start_connect(addr, alpn, c);
      };
  co_return co_await core->call<Result<Connection>>(std::move(fn));
}

asio::awaitable<Result<Connection>> Endpoint::accept() {
  auto* core = anchor_->core.get();
  auto fn = 
      [core](std::shared_ptr<Completion<Result<Connection>>> c) { core->start_accept(c); };
  co_return co_await core->call<Result<Connection>>(std::move(fn));
}

asio::awaitable<void> Endpoint::close() {
  auto* core = anchor_->core.get();
  auto fn = [core](std::shared_ptr<Completion<Result<void>>> c) {
    core->shutdown();
    // The loop ends once the work in flight is done; calls made after that are
    // answered at once ("endpoint closed").
    core->on_loop_end([c] { c->complete(Result<void>()); });
    core->end_loop();
  };
  (void)co_await core->call<Result<void>>(std::move(fn));
  detail::LoopThreads::instance().join(core->thread_number());
}

// ---- Connection ----

const EndpointId& Connection::remote_id() const { return state_->remote; }
const std::string& Connection::alpn() const { return state_->alpn; }

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto st = state_;
  auto* core = st->core;
  auto poll = [core, st](detail::ConnEntry& x) -> std::optional<Result<BiStream>> {
    auto r = x.q->open_bi();
    if (!r) return Result<BiStream>(std::move(r).error());
    if (!*r) return std::nullopt;
    return Result<BiStream>(core->make_stream(st, **r));
  };
  co_return co_await core->call_on_conn<Result<BiStream>>(st->key, std::move(poll), true);
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto st = state_;
  auto* core = st->core;
  auto poll = [core, st](detail::ConnEntry& x) -> std::optional<Result<BiStream>> {
    if (auto id = x.q->take_incoming_bi()) return Result<BiStream>(core->make_stream(st, *id));
    if (x.q->ended()) return Result<BiStream>(x.q->error().value_or(Error("connection closed")));
    return std::nullopt;
  };
  co_return co_await core->call_on_conn<Result<BiStream>>(st->key, std::move(poll), false);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto st = state_;
  st->core->post([st, code, reason = std::string(reason)] {
    auto* e = st->core->entry(st->key);
    if (e == nullptr) return;
    e->q->close(code, reason, detail::now_ns());
    st->core->service(*e);
  });
}

asio::awaitable<Error> Connection::closed() {
  auto st = state_;
  auto poll = [](detail::ConnEntry& x) -> std::optional<Result<int>> {
    if (x.q->ended()) return Result<int>(x.q->error().value_or(Error("connection closed")));
    return std::nullopt;
  };
  auto r = co_await st->core->call_on_conn<Result<int>>(st->key, std::move(poll), false);
  co_return r ? Error("connection closed") : r.error();
}

// ---- Streams ----

asio::awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  auto ref = ref_;
  std::size_t offset = 0;
  auto poll = [ref, data, offset](detail::ConnEntry& x) mutable -> std::optional<Result<void>> {
    auto w = x.q->write(ref->id, data.subspan(offset));
    if (!w) return Result<void>(std::move(w).error());
    offset += *w;
    if (offset == data.size()) return Result<void>();
    return std::nullopt;
  };
  co_return co_await ref->conn->core->call_on_conn<Result<void>>(ref->conn->key, std::move(poll), true);
}

asio::awaitable<Result<void>> SendStream::finish() {
  auto ref = ref_;
  auto poll = [ref](detail::ConnEntry& x) -> std::optional<Result<void>> { return x.q->finish(ref->id); };
  co_return co_await ref->conn->core->call_on_conn<Result<void>>(ref->conn->key, std::move(poll), true);
}

void SendStream::reset(std::uint64_t code) {
  auto ref = ref_;
  ref->conn->core->post([ref, code] {
    auto* e = ref->conn->core->entry(ref->conn->key);
    if (e == nullptr) return;
    e->q->reset(ref->id, code);
    ref->conn->core->service(*e);
  });
}

asio::awaitable<Result<std::optional<std::size_t>>> RecvStream::read(std::span<std::uint8_t> out) {
  using R = Result<std::optional<std::size_t>>;
  if (out.empty()) co_return R(std::optional<std::size_t>(0));
  auto ref = ref_;
  auto poll = [ref, out](detail::ConnEntry& x) -> std::optional<R> {
    auto r = x.q->read(ref->id, out);
    if (r.n > 0) return R(std::optional<std::size_t>(r.n));
    if (r.fin) return R(std::optional<std::size_t>());
    if (r.error) return R(*r.error);
    return std::nullopt;
  };
  // Reading returned credit to the peer: servicing lets it know.
  co_return co_await ref->conn->core->call_on_conn<R>(ref->conn->key, std::move(poll), true);
}

asio::awaitable<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = co_await read(out.subspan(got));
    if (!r) co_return std::move(r).error();
    if (!*r) co_return Error("early eof");
    got += **r;
  }
  co_return Result<void>();
}

asio::awaitable<Result<std::vector<std::uint8_t>>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    auto r = co_await read(chunk);
    if (!r) co_return std::move(r).error();
    if (!*r) co_return data;
    if (data.size() + **r > limit) co_return Error(fmt::format("stream longer than {} bytes", limit));
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(**r));
  }
}

void RecvStream::stop(std::uint64_t code) {
  auto ref = ref_;
  ref->conn->core->post([ref, code] {
    auto* e = ref->conn->core->entry(ref->conn->key);
    if (e == nullptr) return;
    e->q->stop(ref->id, code);
    ref->conn->core->service(*e);
  });
}

}  // namespace qf::p2p
