#include "relay/server.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <sys/resource.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

#include "platform/log/log.hpp"
#include "platform/p2p/addr.hpp"
#include "platform/p2p/relay_stream.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"
#include "relay/task_set.hpp"
#include "relay/token_bucket.hpp"

namespace qf::relay {

namespace proto = p2p::relay;
using Clock = std::chrono::steady_clock;

// A datagram frame's payload: the peer's id, then the datagram.
constexpr std::size_t kIdSize = std::tuple_size_v<proto::RawId>;

namespace {

struct Client {
  Client(std::size_t max_frames, std::size_t max_bytes) : queue(max_frames, max_bytes) {}
  proto::RawId id{};
  std::uint64_t conn_id = 0;
  proto::FrameQueue queue;
  // When a frame was last refused for a full queue with no frame taken out
  // since (steady clock ticks); 0 while the queue drains.
  std::atomic<Clock::rep> full_since{0};
};

// A limit's log line, at most once a minute, with how often it bit in between.
class LimitLog {
 public:
  explicit LimitLog(const char* message) : message_(message) {}
  void bite(const std::string& detail) {
    const auto now = Clock::now().time_since_epoch().count();
    ++bites_;
    auto next = next_.load();
    if (now < next || !next_.compare_exchange_strong(next, now + kEvery.count())) return;
    QF_WARN(kLogTarget, message_, qf::log::kv("detail", detail), qf::log::kv("times", bites_.exchange(0)));
  }

 private:
  static constexpr auto kEvery = std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1));
  const char* message_;
  std::atomic<Clock::rep> next_{0};
  std::atomic<std::uint64_t> bites_{0};
};

// Authentication attempts by source address, by network block or by site.
class AttemptRate {
 public:
  AttemptRate(double rate, double burst) : buckets_(rate, std::max(burst, 1.0), kKeep) {}
  bool take(const std::string& from, double now) {
    std::lock_guard lock(mu_);
    return buckets_.take(from, now);
  }

 private:
  static constexpr std::size_t kKeep = 4096;
  std::mutex mu_;
  TokenBuckets buckets_;
};

struct Authed {
  std::unique_ptr<proto::FrameConn> conn;
  p2p::EndpointId id;
};

// Nothing when the peer is gone already.
std::optional<Source> source_of_peer(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return source_of(remote.address());
}

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  State(const asio::any_io_executor& ex, ServerOptions opts)
      : executor(ex),
        options(std::move(opts)),
        acceptor(ex),
        limits{options.max_unauthenticated,
               options.max_unauthenticated_per_address,
               options.max_unauthenticated_per_block,
               std::chrono::duration<double>(options.eviction_floor).count(),
               options.max_clients,
               options.max_clients_per_block},
        attempts(options.auth_rate, options.auth_burst),
        block_attempts(options.block_auth_rate, options.block_auth_burst),
        site_attempts(kSiteShare * options.block_auth_rate, kSiteShare * options.block_auth_burst) {}

  asio::any_io_executor executor;
  ServerOptions options;
  std::shared_ptr<proto::TlsServerCredentials> tls;
  asio::ip::tcp::acceptor acceptor;
  std::optional<asio::ip::udp::socket> probe_socket;
  asio::ip::tcp::endpoint tcp_local;
  std::optional<asio::ip::udp::endpoint> probe_local;

  double now() const { return options.clock ? options.clock() : steady_seconds(); }

  // The connections held, authenticating or authenticated, and the tasks
  // authenticating them (so that making room can end one).
  const AdmissionLimits limits;
  mutable std::mutex table_mu;
  ConnectionTable table;                                                 // under table_mu
  std::unordered_map<std::uint64_t, runtime::TaskAbortHandle> auth_tasks;  // under table_mu
  AttemptRate attempts;
  AttemptRate block_attempts;
  AttemptRate site_attempts;
  std::atomic<std::size_t> queued_total{0};
  std::atomic<std::uint64_t> routed_datagrams{0};
  std::atomic<std::uint64_t> routed_bytes{0};

  LimitLog unauthenticated_limit{"too many unauthenticated connections; closing new ones"};
  LimitLog per_address_limit{"too many unauthenticated connections from one address; closing new ones"};
  LimitLog per_block_limit{"too many unauthenticated connections from one network block; closing new ones"};
  LimitLog per_site_limit{"too many unauthenticated connections from one site; closing new ones"};
  LimitLog rate_limit{"too many authentication attempts from one address; closing new connections"};
  LimitLog block_rate_limit{"too many authentication attempts from one network block; closing new connections"};
  LimitLog site_rate_limit{"too many authentication attempts from one site; closing new connections"};
  LimitLog eviction_limit{"unauthenticated connections at their bound; closing one from the fullest block to make room"};
  LimitLog clients_limit{"relay full: refusing new clients"};
  LimitLog clients_per_block_limit{"too many clients from one network block or site: refusing new ones"};
  LimitLog client_queue_limit{"a client's queue is full; dropping datagrams to it"};
  LimitLog budget_limit{"queue memory budget reached; dropping datagrams"};
  LimitLog blocked_limit{"closing a client that stopped reading"};

  mutable std::mutex clients_mu;
  std::unordered_map<proto::RawId, std::shared_ptr<Client>, proto::RawIdHash> clients;

  // The accept and probe loops, the connections and their authentications.
  TaskSet tasks;
  std::uint64_t next_conn_id = 1;  // accept loop only
  std::unique_ptr<DiscoveryService> discovery;

  // Makes the connection of `client` (authenticated as its id) a client:
  // replaces the client of the same id, if any, and closes its queue (its
  // connection then ends). Answers the limit that refused it, if one did;
  // Limit::none when the connection was closed to make room meanwhile.
  std::optional<Limit> register_client(const std::shared_ptr<Client>& client) {
    std::shared_ptr<Client> old;
    {
      // Both locks at once, so that the table and the clients agree on
      // which connection of an id is the client.
      std::lock_guard lock(clients_mu);
      {
        std::lock_guard table_lock(table_mu);
        const auto decision = admit_client(table, client->conn_id, client->id, limits);
        if (decision.verdict == Decision::Verdict::refuse) return decision.limit;
        if (decision.verdict == Decision::Verdict::admit_closing) table.remove(decision.close);
        table.authenticate(client->conn_id, client->id);
        auth_tasks.erase(client->conn_id);
      }
      old = std::exchange(clients[client->id], client);
    }
    if (old) {
      QF_INFO(kLogTarget, "client replaced by a newer connection",
              qf::log::kv("endpoint", p2p::PublicKey::from_bytes(client->id)->fmt_short()));
      close_queue(*old);
    }
    return std::nullopt;
  }

  // Queues a frame of `size` bytes for `client` (`push` puts it in its
  // queue) unless that would pass the client's bound or the budget of all
  // queues; a refused frame is dropped, as the network would drop a datagram.
  template <class Push>
  bool enqueue(Client& client, std::size_t size, Push&& push) {
    if (queued_total.fetch_add(size) + size > options.queue_budget_bytes) {
      queued_total -= size;
      if (client.queue.is_closed()) return false;
      budget_limit.bite(fmt::format("budget {} bytes", options.queue_budget_bytes));
      // Its queue counts as full: a client that does not read is closed
      // even when the budget, not its own bound, refused it.
      mark_full(client);
      return false;
    }
    if (!push(client.queue)) {
      queued_total -= size;
      return client.queue.is_closed() ? false : refuse_full(client);
    }
    return true;
  }

  bool enqueue(Client& client, std::span<const std::uint8_t> frame) {
    return enqueue(client, frame.size(), [&](proto::FrameQueue& q) { return q.push(frame); });
  }

  bool enqueue_datagram(Client& client, const proto::RawId& from, std::span<const std::uint8_t> data) {
    return enqueue(client, proto::kFrameHeaderSize + from.size() + data.size(), [&](proto::FrameQueue& q) {
      return q.push_datagram(proto::FrameType::RecvDatagram, from, data);
    });
  }

  // Closes a client's queue (its writer then ends) and takes what was left
  // in it off the account.
  void close_queue(Client& client) { queued_total -= client.queue.close(); }

  static void mark_full(Client& client) {
    Clock::rep unset = 0;
    client.full_since.compare_exchange_strong(unset, Clock::now().time_since_epoch().count());
  }

  bool refuse_full(Client& client) {
    mark_full(client);
    client_queue_limit.bite(fmt::format("{} bytes or {} frames per client", options.client_queue_bytes,
                                        options.client_queue));
    return false;
  }

  // Writes the client's queue. Frames count against the budget until they
  // are written: a client that does not read holds them in a blocked write.
  runtime::Task<void> write_queue(proto::FrameConn& conn, Client& client) {
    struct Written {
      std::atomic<std::size_t>& total;
      std::size_t n = 0;
      ~Written() { total -= n; }
    };
    runtime::ByteBuffer batch;
    for (;;) {
      auto op = client.queue.take(batch);
      if (!co_await std::move(op)) co_return;
      client.full_since = 0;
      Written account{queued_total, batch.size()};
      auto w_op = conn.write(batch);
      auto written = co_await std::move(w_op);
      if (!written.ok()) co_return;
    }
  }

  // Ends when the client's queue has stayed full for the blocked time.
  // Meanwhile lets go of the queue's buffers once the client goes quiet.
  runtime::Task<void> blocked_watch(Client& client) {
    const auto limit = options.blocked_timeout;
    const auto step = std::max<Clock::duration>(std::chrono::milliseconds(10), limit / 4);
    for (;;) {
      const auto since = client.full_since.load();
      if (since != 0 && Clock::now() - Clock::time_point(Clock::duration(since)) >= limit) {
        blocked_limit.bite(fmt::format("queue full for {} ms",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
        co_return;
      }
      client.queue.trim_if_idle();
      auto s_op = runtime::sleep_for(step);
      co_await std::move(s_op);
    }
  }

  void unregister_client(const Client& client) {
    std::lock_guard lock(clients_mu);
    auto it = clients.find(client.id);
    if (it != clients.end() && it->second->conn_id == client.conn_id) clients.erase(it);
  }

  std::shared_ptr<Client> find(const proto::RawId& id) const {
    std::lock_guard lock(clients_mu);
    auto it = clients.find(id);
    return it == clients.end() ? nullptr : it->second;
  }

  runtime::Task<Result<Authed>> authenticate(asio::ip::tcp::socket socket) {
    std::unique_ptr<proto::Stream> stream;
    if (tls) {
      auto hs_op = proto::Stream::tls_server(std::move(socket), tls);
      auto hs = co_await std::move(hs_op);
      if (!hs.ok()) co_return hs.error();
      stream = std::move(*hs);
    } else {
      stream = proto::Stream::plain(std::move(socket));
    }
    auto conn = std::make_unique<proto::FrameConn>(std::move(stream), options.max_frame_payload);
    const auto challenge = proto::make_challenge();
    const auto challenge_frame = proto::encode(challenge);
    auto w_op = conn->write(challenge_frame);
    QF_CO_TRY(co_await std::move(w_op));
    auto r_op = conn->read();
    auto message = co_await std::move(r_op);
    if (!message.ok()) co_return message.error();
    const auto* auth = std::get_if<proto::ClientAuth>(&*message);
    if (!auth || !proto::verify_auth(challenge, *auth)) {
      const auto failed = proto::encode(proto::AuthFailed{"authentication failed"});
      auto f_op = conn->write(failed);
      (void)co_await std::move(f_op);
      co_return Error(auth ? "bad signature" : "expected an authentication frame");
    }
    co_return Authed{std::move(conn), auth->id};
  }

  // Reads the client's frames and routes them until the connection fails.
  // Datagrams are routed as they lie in the read buffer: each is copied once,
  // into its destination's queue, with the sender's id in place of the
  // destination's.
  runtime::Task<void> read_loop(proto::FrameConn& conn, Client& self, Clock::time_point& last_rx) {
    // Traffic comes in runs to one peer: the last destination answers most lookups.
    proto::RawId last_to{};
    std::shared_ptr<Client> last_peer;
    // Counted per read, not per datagram: the counters are shared by every connection.
    std::uint64_t datagrams = 0, bytes = 0;
    const proto::FrameConn::FrameHandler on_frame = [&](std::uint8_t type,
                                                        std::span<const std::uint8_t> payload) -> Result<void> {
      if (type == static_cast<std::uint8_t>(proto::FrameType::SendDatagram)) {
        if (payload.size() < kIdSize || payload.size() - kIdSize > proto::kMaxDatagramSize) {
          return Error("relay frame datagram: wrong size");
        }
        const auto to = payload.first<kIdSize>();
        if (!last_peer || last_peer->queue.is_closed() || !std::equal(to.begin(), to.end(), last_to.begin())) {
          std::copy(to.begin(), to.end(), last_to.begin());
          last_peer = find(last_to);
        }
        if (last_peer) {
          if (enqueue_datagram(*last_peer, self.id, payload.subspan(kIdSize))) {
            ++datagrams;
            bytes += payload.size() - kIdSize;
          }
        } else {
          (void)enqueue(self, proto::encode(proto::PeerGone{last_to}));
        }
        return {};
      }
      auto message = proto::decode(type, payload);
      if (!message.ok()) return message.error();
      if (auto* ping = std::get_if<proto::Ping>(&*message)) {
        (void)enqueue(self, proto::encode(proto::Pong{ping->nonce}));
      } else if (!std::holds_alternative<proto::Pong>(*message)) {
        return Error("unexpected frame");
      }
      return {};
    };
    for (;;) {
      auto r_op = conn.read_frames(on_frame);
      auto read = co_await std::move(r_op);
      if (datagrams > 0) {
        routed_datagrams.fetch_add(std::exchange(datagrams, 0), std::memory_order_relaxed);
        routed_bytes.fetch_add(std::exchange(bytes, 0), std::memory_order_relaxed);
      }
      if (!read.ok()) {
        QF_DEBUG(kLogTarget, "closing client", qf::log::kv("reason", read.error().message()));
        co_return;
      }
      last_rx = Clock::now();
    }
  }

  // Ends when the client has been silent for the idle time.
  runtime::Task<void> idle_watch(const Clock::time_point& last_rx) {
    const auto idle = options.idle_timeout;
    for (;;) {
      const auto deadline = last_rx + idle;
      const auto now = Clock::now();
      if (now >= deadline) {
        QF_DEBUG(kLogTarget, "closing idle client");
        co_return;
      }
      auto s_op = runtime::sleep_for(deadline - now);
      co_await std::move(s_op);
    }
  }

  // Forgets the connection: its place in the table, and its authentication.
  void release(std::uint64_t conn_id) {
    std::lock_guard lock(table_mu);
    table.remove(conn_id);
    auth_tasks.erase(conn_id);
  }

  // Takes a place for the new connection `conn_id` from `source`, or answers
  // false (and logs the limit that bit). At the overall bound the place of
  // another connection still authenticating may be given to it.
  bool admit(const Source& source, std::uint64_t conn_id) {
    const double at = now();
    if (!attempts.take(source.address, at)) {
      rate_limit.bite(fmt::format("{}: more than {} a second", source.address, options.auth_rate));
      return false;
    }
    if (!block_attempts.take(source.block, at)) {
      block_rate_limit.bite(fmt::format("{}: more than {} a second", source.block, options.block_auth_rate));
      return false;
    }
    if (!source.site.empty() && !site_attempts.take(source.site, at)) {
      site_rate_limit.bite(fmt::format("{}: more than {} a second", source.site, kSiteShare * options.block_auth_rate));
      return false;
    }
    Decision decision;
    runtime::TaskAbortHandle to_close;
    {
      std::lock_guard lock(table_mu);
      decision = admit_connection(table, source, at, limits);
      if (decision.verdict == Decision::Verdict::admit_closing) {
        table.remove(decision.close);
        if (auto it = auth_tasks.find(decision.close); it != auth_tasks.end()) {
          to_close = std::move(it->second);
          auth_tasks.erase(it);
        }
      }
      if (decision.verdict != Decision::Verdict::refuse) table.add(conn_id, source, at);
    }
    to_close.abort();
    switch (decision.limit) {
      case Limit::none:
        break;
      case Limit::unauthenticated:
        (decision.verdict == Decision::Verdict::refuse ? unauthenticated_limit : eviction_limit)
            .bite(fmt::format("{} at once", options.max_unauthenticated));
        break;
      case Limit::unauthenticated_per_address:
        per_address_limit.bite(fmt::format("{}: {} at once", source.address, options.max_unauthenticated_per_address));
        break;
      case Limit::unauthenticated_per_block:
        per_block_limit.bite(fmt::format("{}: {} at once", source.block, options.max_unauthenticated_per_block));
        break;
      default:
        per_site_limit.bite(
            fmt::format("{}: {} at once", source.site, kSiteShare * options.max_unauthenticated_per_block));
        break;
    }
    return decision.verdict != Decision::Verdict::refuse;
  }

  // Notes the task that authenticates `conn_id`; false when the connection
  // was closed to make room meanwhile (the caller then ends it).
  bool attach_authentication(std::uint64_t conn_id, runtime::TaskAbortHandle auth) {
    std::lock_guard lock(table_mu);
    if (!table.find(conn_id)) return false;
    auth_tasks[conn_id] = std::move(auth);
    return true;
  }

  static runtime::Task<Result<Authed>> authenticate_held(std::shared_ptr<State> self, asio::ip::tcp::socket socket) {
    auto op = self->authenticate(std::move(socket));
    co_return co_await std::move(op);
  }

  runtime::Task<void> serve(asio::ip::tcp::socket socket, std::uint64_t conn_id) {
    auto self = shared_from_this();
    std::error_code ec;
    const auto peer_addr = endpoint_text(socket.remote_endpoint(ec));
    // The connection's place is held until this task ends; ending the task
    // early ends its authentication too.
    struct Place {
      State& state;
      std::uint64_t conn_id;
      runtime::TaskAbortHandle auth;
      ~Place() {
        auth.abort();
        state.release(conn_id);
      }
    } place{*this, conn_id, {}};
    std::optional<Result<Authed>> authed;
    {
      // Authentication runs as a task of its own, so that making room can
      // end it without touching a connection that has authenticated since.
      auto auth =
          tasks.spawn(executor, runtime::timeout(options.auth_timeout, authenticate_held(self, std::move(socket))));
      place.auth = auth.abort_handle();
      if (!attach_authentication(conn_id, place.auth)) place.auth.abort();
      auto j_op = auth.join();
      auto joined = co_await std::move(j_op);
      if (!joined.ok()) {
        QF_DEBUG(kLogTarget, "connection closed while authenticating, to make room", qf::log::kv("peer", peer_addr));
      } else if (auto& outcome = *joined; !outcome.ok()) {
        QF_DEBUG(kLogTarget, "authentication timed out", qf::log::kv("peer", peer_addr));
      } else if (!outcome->ok()) {
        QF_DEBUG(kLogTarget, "authentication failed", qf::log::kv("peer", peer_addr),
                 qf::log::kv("reason", outcome->error().message()));
      } else {
        authed.emplace(std::move(*outcome));
      }
    }
    if (authed) co_await run_client(std::move(**authed), conn_id);
  }

  runtime::Task<void> run_client(Authed authed, std::uint64_t conn_id) {
    auto& conn = *authed.conn;
    auto client = std::make_shared<Client>(options.client_queue, options.client_queue_bytes);
    client->id = authed.id.as_bytes();
    client->conn_id = conn_id;
    const auto observed = conn.stream().remote_endpoint();
    if (observed) {
      const asio::ip::udp::endpoint as_udp(observed->address(), observed->port());
      (void)enqueue(*client, proto::encode(proto::ObservedAddr{as_udp}));
    }
    if (const auto refused = register_client(client)) {
      close_queue(*client);
      if (*refused == Limit::none) {
        QF_DEBUG(kLogTarget, "connection closed while authenticating, to make room",
                 qf::log::kv("endpoint", authed.id.fmt_short()));
        co_return;
      }
      if (*refused == Limit::clients) {
        clients_limit.bite(fmt::format("{} clients", options.max_clients));
      } else {
        clients_per_block_limit.bite(fmt::format("{} clients a block", options.max_clients_per_block));
      }
      const auto full = proto::encode(proto::AuthFailed{"relay is full"});
      auto f_op = conn.write(full);
      (void)co_await std::move(f_op);
      co_return;
    }
    const auto ok_frame = proto::encode(proto::AuthOk{});
    auto ok_op = conn.write(ok_frame);
    if (!(co_await std::move(ok_op)).ok()) {
      unregister_client(*client);
      close_queue(*client);
      co_return;
    }
    QF_DEBUG(kLogTarget, "client connected", qf::log::kv("endpoint", authed.id.fmt_short()));
    auto last_rx = Clock::now();
    auto watches = runtime::race(idle_watch(last_rx), blocked_watch(*client));
    auto writer_and_watch = runtime::race(write_queue(conn, *client), std::move(watches));
    auto all = runtime::race(read_loop(conn, *client, last_rx), std::move(writer_and_watch));
    (void)co_await std::move(all);
    unregister_client(*client);
    close_queue(*client);
    QF_DEBUG(kLogTarget, "client disconnected", qf::log::kv("endpoint", authed.id.fmt_short()));
  }

  runtime::Task<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto op = acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      auto [ec, socket] = co_await std::move(op);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: pause instead of spinning.
        QF_WARN(kLogTarget, "accept failed", qf::log::kv("error", ec.message()));
        auto s_op = runtime::sleep_for(std::chrono::milliseconds(100));
        co_await std::move(s_op);
        continue;
      }
      const auto source = source_of_peer(socket);
      if (tasks.aborted()) co_return;
      const auto id = next_conn_id++;
      if (!source || !admit(*source, id)) {
        std::error_code ignored;
        socket.close(ignored);
        continue;
      }
      tasks.spawn(executor, serve(std::move(socket), id));
    }
  }

  runtime::Task<void> probe_loop() {
    auto self = shared_from_this();
    std::array<std::uint8_t, 64> buffer;
    asio::ip::udp::endpoint from;
    for (;;) {
      auto op = probe_socket->async_receive_from(asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(op);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;  // e.g. an ICMP error from an earlier answer
      auto txid = proto::parse_probe_request(std::span<const std::uint8_t>(buffer.data(), n));
      if (!txid) continue;
      const auto answer = proto::encode_probe_response(*txid, from);
      std::error_code ignored;
      probe_socket->send_to(asio::buffer(answer), from, 0, ignored);
    }
  }
};

Result<std::unique_ptr<Server>> Server::start(const asio::any_io_executor& executor, ServerOptions options) {
  if (options.tls_cert.has_value() != options.tls_key.has_value()) {
    return Error("a TLS certificate needs its key, and a key its certificate");
  }
  if (options.client_queue == 0) return Error("the client queue needs room for at least one frame");
  if (options.client_queue_bytes < options.max_frame_payload + 5) {
    return Error("the client queue needs room in bytes for at least one frame of the largest size");
  }
  derive_bounds(options, descriptor_limit());
  auto st = std::make_shared<State>(executor, std::move(options));
  if (st->options.tls_cert) {
    auto creds = proto::TlsServerCredentials::load(*st->options.tls_cert, *st->options.tls_key);
    if (!creds.ok()) return std::move(creds).error();
    st->tls = std::move(*creds);
  }
  const auto& listen = st->options.listen;
  std::error_code ec = listen_on(st->acceptor, listen);
  if (ec) return Error(fmt::format("cannot listen on {}: {}", endpoint_text(listen), ec.message()));
  st->tcp_local = st->acceptor.local_endpoint();
  if (st->options.probe) {
    st->probe_socket.emplace(executor);
    st->probe_socket->open(st->options.probe->protocol(), ec);
    if (!ec) st->probe_socket->bind(*st->options.probe, ec);
    if (ec) {
      return Error(fmt::format("cannot bind the probe service to {}: {}",
                               p2p::socket_address_text(*st->options.probe), ec.message()));
    }
    st->probe_local = st->probe_socket->local_endpoint();
  }
  if (st->options.discovery) {
    auto service = DiscoveryService::start(executor, *st->options.discovery, st->tls);
    if (!service.ok()) return std::move(service).error();
    st->discovery = std::move(*service);
  }
  st->tasks.spawn(executor, st->accept_loop());
  if (st->probe_socket) st->tasks.spawn(executor, st->probe_loop());
  return std::unique_ptr<Server>(new Server(std::move(st)));
}

Server::~Server() { stop(); }

void Server::stop() {
  if (!state_->tasks.abort_all()) return;
  if (state_->discovery) state_->discovery->stop();
  // Closing the queues also wakes the writers waiting on them, so their
  // tasks unwind even when the executor is torn down right after this.
  std::unordered_map<proto::RawId, std::shared_ptr<Client>, proto::RawIdHash> clients;
  {
    std::lock_guard lock(state_->clients_mu);
    clients.swap(state_->clients);
  }
  for (auto& [id, client] : clients) state_->close_queue(*client);
  // Waits for the tasks to unwind, so nothing of theirs is left suspended
  // should the executor go away next.
  (void)state_->tasks.wait_until(Clock::now() + std::chrono::seconds(5));
}

asio::ip::tcp::endpoint Server::tcp_endpoint() const { return state_->tcp_local; }
std::optional<asio::ip::udp::endpoint> Server::probe_endpoint() const { return state_->probe_local; }
std::optional<asio::ip::tcp::endpoint> Server::discovery_endpoint() const {
  if (!state_->discovery) return std::nullopt;
  return state_->discovery->endpoint();
}

std::size_t Server::authenticated_count() const {
  std::lock_guard lock(state_->clients_mu);
  return state_->clients.size();
}
std::size_t Server::unauthenticated_count() const {
  std::lock_guard lock(state_->table_mu);
  return state_->table.unauthenticated();
}
std::size_t Server::queued_bytes() const { return state_->queued_total.load(); }
std::size_t Server::max_clients() const { return state_->options.max_clients; }
std::size_t Server::max_unauthenticated() const { return state_->options.max_unauthenticated; }
Server::Routed Server::routed() const {
  return {state_->routed_datagrams.load(std::memory_order_relaxed), state_->routed_bytes.load(std::memory_order_relaxed)};
}

std::size_t descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

void derive_bounds(ServerOptions& options, std::size_t descriptors) {
  // Listeners, the probe and discovery sockets, the discovery service's own
  // connections, logs, and the descriptors a library may open.
  constexpr std::size_t kHeadroom = 256;
  if (options.max_unauthenticated == 0) {
    options.max_unauthenticated = std::clamp<std::size_t>(descriptors / 4, 1, kMaxUnauthenticated);
  }
  if (options.max_clients == 0) {
    options.max_clients = descriptors > options.max_unauthenticated + kHeadroom + 16
                              ? descriptors - options.max_unauthenticated - kHeadroom
                              : std::max<std::size_t>(1, descriptors / 2);
  }
  if (options.max_clients_per_block == 0) {
    options.max_clients_per_block = std::max<std::size_t>(16, options.max_clients / 64);
  }
}

}  // namespace qf::relay
