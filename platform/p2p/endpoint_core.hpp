#pragma once
// The inside of an endpoint: the state its thread owns and the operations
// that run there. The parts live in files of their own: the loop and the
// calls made into it (endpoint_core.cpp), the sockets (endpoint_sockets.cpp),
// the connections and the datagrams that reach them (connection_table.cpp),
// the relay each peer is reached through (relay_routing.cpp), the endpoint's
// own addresses (address_discovery.cpp) and the path layer's timer
// (path_schedule.cpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/p2p/completion.hpp"
#include "platform/p2p/endpoint_types.hpp"
#include "platform/p2p/path.hpp"
#include "platform/p2p/portmap.hpp"
#include "platform/p2p/quic_conn.hpp"
#include "platform/p2p/relay_paths.hpp"
#include "platform/p2p/relay_proto.hpp"
#include "platform/p2p/udp_io.hpp"
#include "platform/runtime/buffer.hpp"

namespace qf::p2p::detail {

constexpr const char* kTarget = "quillferry_p2p::endpoint";
// Paths that may run through a relay keep packets small enough for its frames.
constexpr std::size_t kPayload = 1280;
// Loopback has a 64 KiB MTU: larger packets cost far less CPU, and still fit a
// relay frame. One fills a burst (kBurstBytes), the most one send takes: the
// kernel moves a burst as one buffer either way, while QUIC frames, seals and
// acknowledges each packet of it.
constexpr std::size_t kLoopbackPayload = 63000;
// Paths through a relay run over its reliable stream, where no MTU applies.
constexpr std::size_t kRelayPayload = relay::kRelayedPacketSize;
static_assert(kPayload <= relay::kMaxDatagramSize && kLoopbackPayload <= relay::kMaxDatagramSize);
// How often the address the home relay sees is asked for again.
constexpr auto kProbeEvery = std::chrono::minutes(3);
constexpr std::size_t kBurstBytes = 64000;
// A flush writes whole packets in bursts of this many bytes: at least one must fit.
static_assert(kRelayPayload <= kBurstBytes && kLoopbackPayload <= kBurstBytes);
constexpr std::size_t kBurstsPerFlush = 16;
constexpr auto kAddrRescan = std::chrono::seconds(5);

inline std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline bool all_loopback(const std::vector<asio::ip::udp::endpoint>& addrs) {
  if (addrs.empty()) return false;
  return std::all_of(addrs.begin(), addrs.end(), [](const auto& a) {
    auto ip = a.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
      return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback();
    return ip.is_loopback();
  });
}

inline EndpointAddr make_addr(const EndpointId& id) { return EndpointAddr{id, {}, {}}; }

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
  // Direct addresses that refused this connection while it was being set up.
  std::vector<asio::ip::udp::endpoint> refused;
};

struct Socket {
  std::unique_ptr<asio::ip::udp::socket> sock;
  std::unique_ptr<UdpIo> io;
  bool v6 = false;
  bool waiting_write = false;
  // Packets the socket did not take yet; sent before anything new.
  std::vector<std::uint8_t> backlog_bytes;
  std::vector<SendBatch> backlog;
};

// Space for the packets of one flush, reused by every flush.
struct SendScratch {
  runtime::ByteBuffer buf;
  std::vector<std::size_t> sizes;
};

// The connections by key and by the connection ids routed to them, the reasons
// of those that ended while a handle still held them, and the incoming ones
// not yet accepted.
struct ConnTable {
  ConnEntry* find(std::uint64_t key) const {
    auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : it->second.get();
  }
  // Why the connection `key` ended, as far as a handle may still ask.
  Error ended_error(std::uint64_t key) const {
    auto it = ended.find(key);
    return it == ended.end() ? Error("connection closed") : it->second;
  }

  std::unordered_map<std::uint64_t, std::unique_ptr<ConnEntry>> by_key;
  std::unordered_map<Cid, ConnEntry*, CidHash> by_cid;
  std::unordered_map<std::uint64_t, Error> ended;
  std::deque<std::uint64_t> accept_queue;
  std::uint64_t next_key = 1;
};

// The relay links and, per path, the relay its peer is reached through.
struct RelayRouting {
  std::unique_ptr<RelayLinks> links;
  std::unordered_map<std::uint32_t, RelayRoute> routes;
  // Relay-received datagrams are served in one pass after a run of them.
  std::vector<std::uint64_t> touched;
  bool service_posted = false;
};

// Address discovery: the home relay's probe target, the requests in flight and
// the addresses the relay saw this endpoint at.
struct AddressProbes {
  std::unique_ptr<asio::ip::udp::resolver> resolver;
  std::unique_ptr<asio::steady_timer> timer;
  std::optional<asio::ip::udp::endpoint> target;
  std::vector<relay::ProbeTxId> pending;
  std::vector<asio::ip::udp::endpoint> discovered;
};

// When the path layer wants to run next.
struct PathSchedule {
  std::unique_ptr<asio::steady_timer> timer;
  std::uint64_t at = UINT64_MAX;
  bool posted = false;
};

// Discovery lookups in flight, by number, so that closing ends them.
struct PeerLookups {
  std::map<std::uint64_t, std::function<void()>> cancels;
  std::uint64_t next = 1;
};

// Serialises posting against the end of the loop.
struct LoopGate {
  std::recursive_mutex mu;
  bool ended = false;                         // under mu
  bool finished = false;                      // under mu: the mapper is gone too
  std::vector<std::function<void()>> waiters;  // under mu
  std::uint64_t thread = 0;                   // the loop thread's number
  std::atomic<std::thread::id> loop_thread{};  // set by the loop thread as it starts
};

// The address callers read from any thread.
struct PublishedAddr {
  explicit PublishedAddr(EndpointAddr a) : addr(std::move(a)) {}
  mutable std::mutex mu;
  EndpointAddr addr;
  std::vector<asio::ip::udp::endpoint> bound;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  asio::io_context ctx{1};

  explicit EndpointCore(EndpointConfig config)
      : config_(std::move(config)),
        work_(asio::make_work_guard(ctx)),
        paths_(config_.secret_key),
        published_(make_addr(config_.secret_key.public_key())) {}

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
          using Work = asio::executor_work_guard<asio::associated_executor_t<H>>;
          auto c = std::make_shared<Completion<T>>();
          // The caller's handler and its hold on the caller's context are
          // kept on that context's list of pending calls, not here: the
          // caller may be torn down before this call is answered.
          struct Resume final : PendingCalls::Call {
            Resume(std::weak_ptr<EndpointCore> core, std::weak_ptr<Completion<T>> c, H h, Work work)
                : core(std::move(core)), c(std::move(c)), h(std::move(h)), work(std::move(work)) {}
            void end(std::function<void()> ended) override {
              auto run = [c = c, ended = std::move(ended)] {
                if (auto x = c.lock()) x->cancel(T(Error("operation cancelled")));
                ended();
              };
              auto on = core.lock();
              if (!on || on->on_loop_thread()) {
                run();  // an endpoint that is gone keeps no wait
              } else {
                on->post(std::move(run));
              }
            }
            std::weak_ptr<EndpointCore> core;
            std::weak_ptr<Completion<T>> c;
            H h;
            Work work;
          };
          auto resume = [](std::unique_ptr<PendingCalls::Call> call, T v) {
            auto& r = static_cast<Resume&>(*call);
            asio::post(r.work.get_executor(), [h = std::move(r.h), v = std::move(v)]() mutable {
              auto s = asio::get_associated_cancellation_slot(h);
              if (s.is_connected()) s.clear();
              std::move(h)(std::move(v));
            });
            // Only once the post has returned may the caller's context run
            // out of work: it may then finish and be destroyed at once.
            r.work.reset();
          };
          // A call dropped unanswered: its frame is destroyed on its own context.
          auto dispose = [](std::unique_ptr<PendingCalls::Call> call) {
            auto to = static_cast<Resume&>(*call).work.get_executor();
            asio::post(to, [gone = std::shared_ptr<PendingCalls::Call>(std::move(call))] {});
          };
          auto link = std::make_shared<PendingLink>(
              PendingCalls::of(ex), std::make_unique<Resume>(self, c, std::move(handler), asio::make_work_guard(ex)),
              dispose);
          c->deliver = [link, resume](T v) {
            link->finish([&](std::unique_ptr<PendingCalls::Call> call) { resume(std::move(call), std::move(v)); });
          };
          if (slot.is_connected()) {
            slot.assign([self, c](asio::cancellation_type) {
              self->post([c] { c->cancel(T(Error("operation cancelled"))); });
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
    std::lock_guard lock(gate_.mu);
    if (gate_.ended) {
      f();
      return;
    }
    asio::post(ctx, [self = shared_from_this(), f = std::move(f)]() mutable { f(); });
  }
  // The endpoint thread's body: the loop, then the calls that came in while it ended.
  void run_loop();
  // Calls `done` (from any thread) once the loop has ended.
  void on_loop_end(std::function<void()> done);
  std::uint64_t thread_number() const { return gate_.thread; }
  bool on_loop_thread() const { return gate_.loop_thread.load() == std::this_thread::get_id(); }

  const EndpointId& id() const { return config_.secret_key.public_key(); }
  EndpointAddr addr() const {
    std::lock_guard lock(published_.mu);
    return published_.addr;
  }
  std::vector<asio::ip::udp::endpoint> bound() const {
    std::lock_guard lock(published_.mu);
    return published_.bound;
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
  ConnEntry* entry(std::uint64_t key) { return table_.find(key); }
  Error ended_error(std::uint64_t key) const { return table_.ended_error(key); }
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
  // The loop and the calls made into it (endpoint_core.cpp).
  ConnSettings settings_for(std::vector<std::string> alpns, bool loopback) const;

  // The sockets (endpoint_sockets.cpp).
  Socket* socket_for(const asio::ip::udp::endpoint& to);
  void receive_loop(Socket& s);
  void on_readable(Socket& s);
  void on_refused(const Refusal& r);
  void flush(ConnEntry& e);
  bool send_batches(Socket& s, std::span<const SendBatch> batches);
  void wait_writable(Socket& s);
  bool dropped(const asio::ip::udp::endpoint& to) const { return config_.drop_udp_to && config_.drop_udp_to(to); }

  // The connections and the datagrams that reach them (connection_table.cpp).
  void handle_datagram(std::span<const std::uint8_t> d, const DatagramSource& from,
                       std::vector<ConnEntry*>& touched);
  void accept_new(std::span<const std::uint8_t> d, const DatagramSource& from, std::vector<ConnEntry*>& touched);
  ConnEntry& add_conn(std::unique_ptr<QuicConn> q, std::uint32_t vindex);
  void route_cids(ConnEntry& e);
  void arm_timer(ConnEntry& e);
  void remove_conn(std::uint64_t key);

  // The relay each peer is reached through (relay_routing.cpp).
  void start_relays();
  void on_relay_datagram(const std::string& url, const EndpointId& from, std::span<const std::uint8_t> d);
  void on_home_relay(const std::optional<RelayNode>& home);
  // Sends `bytes` to `peer` through a relay: the one its route names, else the home relay.
  bool send_via_relay(const EndpointId& peer, std::span<const std::uint8_t> bytes);
  // How the peer behind `vindex` is reached through a relay; nullopt without relays.
  std::optional<RelayRoute> relay_route_for(std::uint32_t vindex) const;
  void forget_path(std::uint32_t vindex);

  // The endpoint's own addresses (address_discovery.cpp).
  void refresh_addr();
  void schedule_rescan();
  void start_port_mapping();
  void probe_home_relay(RelayNode node);
  void send_probes(const asio::ip::udp::endpoint& target);
  void on_probe_response(std::span<const std::uint8_t> d, const asio::ip::udp::endpoint& from);
  void addr_published() {
    if (publisher_) publisher_->update(addr());
  }

  // The path layer: probes and punching run on the endpoint thread, on the
  // table's schedule (path_schedule.cpp).
  void schedule_paths();
  void run_paths();

  EndpointConfig config_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<TlsIdentity> identity_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  SendScratch send_;
  PathTable paths_;
  PathSchedule path_schedule_;
  ConnTable table_;
  OpList endpoint_ops_;
  bool shut_ = false;
  std::atomic<bool> closed_flag_{false};
  RelayRouting relay_;
  AddressProbes probe_;
  std::unique_ptr<asio::steady_timer> rescan_;
  std::unique_ptr<PortMapper> mapper_;
  std::optional<asio::ip::udp::endpoint> mapped_;  // endpoint thread only
  std::unique_ptr<discovery::Publisher> publisher_;
  PeerLookups lookups_;
  LoopGate gate_;
  PublishedAddr published_;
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

}  // namespace qf::p2p::detail
