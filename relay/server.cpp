#include "relay/server.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

#include "platform/log/log.hpp"
#include "platform/p2p/addr.hpp"
#include "platform/p2p/relay_stream.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace qf::relay {

namespace proto = p2p::relay;
using Frame = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

struct Client {
  proto::RawId id{};
  std::uint64_t conn_id = 0;
  runtime::Sender<Frame> tx;
};

struct Authed {
  std::unique_ptr<proto::FrameConn> conn;
  p2p::EndpointId id;
};

std::string text(const asio::ip::tcp::endpoint& ep) {
  return p2p::socket_address_text(asio::ip::udp::endpoint(ep.address(), ep.port()));
}


}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  State(const asio::any_io_executor& ex, ServerOptions opts)
      : executor(ex), options(std::move(opts)), acceptor(ex) {}

  asio::any_io_executor executor;
  ServerOptions options;
  std::shared_ptr<proto::TlsServerCredentials> tls;
  asio::ip::tcp::acceptor acceptor;
  std::optional<asio::ip::udp::socket> probe_socket;
  asio::ip::tcp::endpoint tcp_local;
  std::optional<asio::ip::udp::endpoint> probe_local;

  std::atomic<std::size_t> unauthenticated{0};

  mutable std::mutex clients_mu;
  std::unordered_map<proto::RawId, std::shared_ptr<Client>, proto::RawIdHash> clients;

  std::mutex tasks_mu;
  bool stopped = false;
  std::uint64_t next_conn_id = 1;
  std::map<std::uint64_t, runtime::TaskAbortHandle> tasks;  // connections
  std::vector<runtime::TaskAbortHandle> services;           // accept and probe loops
  std::unique_ptr<DiscoveryService> discovery;

  // Replaces the client of the same id, if any, and closes its queue (its
  // connection then ends).
  void register_client(const std::shared_ptr<Client>& client) {
    std::shared_ptr<Client> old;
    {
      std::lock_guard lock(clients_mu);
      auto& slot = clients[client->id];
      old = std::exchange(slot, client);
    }
    if (old) {
      QF_INFO(kLogTarget, "client replaced by a newer connection",
              qf::log::kv("endpoint", p2p::PublicKey::from_bytes(client->id)->fmt_short()));
      old->tx.close();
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
    const auto ok_frame = proto::encode(proto::AuthOk{});
    auto ok_op = conn->write(ok_frame);
    QF_CO_TRY(co_await std::move(ok_op));
    co_return Authed{std::move(conn), auth->id};
  }

  // Reads the client's frames and routes them until the connection fails.
  runtime::Task<void> read_loop(proto::FrameConn& conn, const Client& self, Clock::time_point& last_rx) {
    for (;;) {
      auto r_op = conn.read();
      auto message = co_await std::move(r_op);
      if (!message.ok()) {
        QF_DEBUG(kLogTarget, "closing client", qf::log::kv("reason", message.error().message()));
        co_return;
      }
      last_rx = Clock::now();
      if (auto* d = std::get_if<proto::SendDatagram>(&*message)) {
        if (auto peer = find(d->to)) {
          // Full queue: the datagram is dropped, as the network would.
          (void)peer->tx.try_send(proto::encode_datagram(proto::FrameType::RecvDatagram, self.id, d->data));
        } else {
          (void)self.tx.try_send(proto::encode(proto::PeerGone{d->to}));
        }
      } else if (auto* ping = std::get_if<proto::Ping>(&*message)) {
        (void)self.tx.try_send(proto::encode(proto::Pong{ping->nonce}));
      } else if (!std::holds_alternative<proto::Pong>(*message)) {
        QF_DEBUG(kLogTarget, "closing client: unexpected frame");
        co_return;
      }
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

  runtime::Task<void> serve(asio::ip::tcp::socket socket, std::uint64_t conn_id) {
    auto self = shared_from_this();
    std::error_code ec;
    const auto peer_addr = text(socket.remote_endpoint(ec));
    std::optional<Result<Authed>> authed;
    {
      // The slot of an unauthenticated connection is held until this block ends.
      struct Slot {
        std::atomic<std::size_t>& count;
        ~Slot() { --count; }
      } slot{unauthenticated};
      auto a_op = runtime::timeout(options.auth_timeout, authenticate(std::move(socket)));
      auto outcome = co_await std::move(a_op);
      if (!outcome.ok()) {
        QF_DEBUG(kLogTarget, "authentication timed out", qf::log::kv("peer", peer_addr));
      } else if (!outcome->ok()) {
        QF_DEBUG(kLogTarget, "authentication failed", qf::log::kv("peer", peer_addr),
                 qf::log::kv("reason", outcome->error().message()));
      } else {
        authed.emplace(std::move(*outcome));
      }
    }
    if (authed) co_await run_client(std::move(**authed), conn_id);
    std::lock_guard lock(tasks_mu);
    tasks.erase(conn_id);
  }

  runtime::Task<void> run_client(Authed authed, std::uint64_t conn_id) {
    auto& conn = *authed.conn;
    auto [tx, rx] = runtime::channel<Frame>(options.client_queue);
    auto client = std::make_shared<Client>(Client{authed.id.as_bytes(), conn_id, tx});
    const auto observed = conn.stream().remote_endpoint();
    if (observed) {
      const asio::ip::udp::endpoint as_udp(observed->address(), observed->port());
      (void)tx.try_send(proto::encode(proto::ObservedAddr{as_udp}));
    }
    register_client(client);
    QF_DEBUG(kLogTarget, "client connected", qf::log::kv("endpoint", authed.id.fmt_short()));
    auto last_rx = Clock::now();
    auto writer_and_watch = runtime::race(proto::write_frames(conn, std::move(rx)), idle_watch(last_rx));
    auto all = runtime::race(read_loop(conn, *client, last_rx), std::move(writer_and_watch));
    (void)co_await std::move(all);
    unregister_client(*client);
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
      if (unauthenticated.load() >= options.max_unauthenticated) {
        QF_DEBUG(kLogTarget, "too many unauthenticated connections; closing a new one");
        std::error_code ignored;
        socket.close(ignored);
        continue;
      }
      ++unauthenticated;
      std::lock_guard lock(tasks_mu);
      if (stopped) co_return;
      const auto id = next_conn_id++;
      auto handle = runtime::spawn(executor, serve(std::move(socket), id));
      tasks.emplace(id, handle.abort_handle());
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
  auto st = std::make_shared<State>(executor, std::move(options));
  if (st->options.tls_cert) {
    auto creds = proto::TlsServerCredentials::load(*st->options.tls_cert, *st->options.tls_key);
    if (!creds.ok()) return std::move(creds).error();
    st->tls = std::move(*creds);
  }
  std::error_code ec;
  const auto& listen = st->options.listen;
  st->acceptor.open(listen.protocol(), ec);
  if (!ec) st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) st->acceptor.bind(listen, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(fmt::format("cannot listen on {}: {}", text(listen), ec.message()));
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
  {
    std::lock_guard lock(st->tasks_mu);
    st->services.push_back(runtime::spawn(executor, st->accept_loop()).abort_handle());
    if (st->probe_socket) st->services.push_back(runtime::spawn(executor, st->probe_loop()).abort_handle());
  }
  return std::unique_ptr<Server>(new Server(std::move(st)));
}

Server::~Server() { stop(); }

void Server::stop() {
  std::vector<runtime::TaskAbortHandle> to_abort;
  {
    std::lock_guard lock(state_->tasks_mu);
    if (state_->stopped) return;
    state_->stopped = true;
    to_abort = std::move(state_->services);
    for (auto& [id, handle] : state_->tasks) to_abort.push_back(handle);
    state_->tasks.clear();
  }
  for (auto& handle : to_abort) handle.abort();
  if (state_->discovery) state_->discovery->stop();
  // Closing the queues also wakes the writers waiting on them, so their
  // tasks unwind even when the executor is torn down right after this.
  std::unordered_map<proto::RawId, std::shared_ptr<Client>, proto::RawIdHash> clients;
  {
    std::lock_guard lock(state_->clients_mu);
    clients.swap(state_->clients);
  }
  for (auto& [id, client] : clients) client->tx.close();
  // Waits for the tasks to unwind, so nothing of theirs is left suspended
  // should the executor go away next.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (const auto& handle : to_abort) {
    while (!handle.is_finished() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
std::size_t Server::unauthenticated_count() const { return state_->unauthenticated.load(); }

}  // namespace qf::relay
