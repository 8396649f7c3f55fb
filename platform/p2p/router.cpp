#include "platform/p2p/router.hpp"

#include <mutex>
#include <tuple>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "platform/log/log.hpp"
#include "platform/runtime/sync.hpp"

namespace qf::p2p {
namespace {
constexpr const char* kTarget = "quillferry_p2p::router";
}  // namespace

struct Router::State {
  explicit State(Endpoint ep) : endpoint(std::move(ep)) {
    std::tie(serving, all_served) = runtime::channel<char>(1);
  }
  Endpoint endpoint;
  std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
  asio::any_io_executor executor;
  std::mutex mutex;
  bool stopping = false;
  std::uint64_t next = 0;
  std::unordered_map<std::uint64_t, Connection> live;  // connections being served
  // Each serving task holds a copy of `serving` until its frame is gone; the
  // channel closes once the router's own copy and all of theirs are dropped.
  runtime::Sender<char> serving;
  runtime::Receiver<char> all_served;
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<Router::State> st, std::uint64_t slot, Connection conn,
                            std::shared_ptr<ProtocolHandler> handler, runtime::Sender<char> /*serving*/) {
  auto alpn = conn.alpn();
  auto peer = conn.remote_id().fmt_short();
  Result<void> r = co_await handler->accept(conn);
  if (!r) {
    QF_WARN(kTarget, "protocol handler failed", qf::log::kv("alpn", alpn), qf::log::kv("peer", peer),
            qf::log::kv("error", r.error().detailed()));
  }
  std::lock_guard lock(st->mutex);
  st->live.erase(slot);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Router::State> st) {
  for (;;) {
    auto conn = co_await st->endpoint.accept();
    if (!conn) break;  // the endpoint closed
    auto it = st->handlers.find(conn->alpn());
    if (it == st->handlers.end()) {
      // The handshake only lets registered ALPNs through; anything else is a bug elsewhere.
      conn->close(0, "no handler");
      continue;
    }
    std::uint64_t slot;
    runtime::Sender<char> serving;
    {
      std::lock_guard lock(st->mutex);
      if (st->stopping) {
        conn->close(0, "shutting down");
        continue;
      }
      slot = st->next++;
      st->live.emplace(slot, *conn);
      serving = st->serving;
    }
    // A strand per connection: handlers may race waits against each other
    // (time-outs, races), which needs their completions serialised even on a
    // multi-thread executor.
    asio::co_spawn(asio::make_strand(st->executor), serve(st, slot, *conn, it->second, std::move(serving)),
                   asio::detached);
  }
  QF_DEBUG(kTarget, "router stopped accepting");
}

}  // namespace

Router Router::Builder::spawn(asio::any_io_executor executor) {
  Router r;
  r.state_ = std::make_shared<State>(endpoint_);
  r.state_->handlers = handlers_;
  r.state_->executor = executor;
  asio::co_spawn(asio::make_strand(executor), accept_loop(r.state_), asio::detached);
  return r;
}

const Endpoint& Router::endpoint() const { return state_->endpoint; }

asio::awaitable<Result<void>> Router::shutdown() {
  std::unordered_map<std::uint64_t, Connection> live;
  runtime::Sender<char> serving;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    live = state_->live;
    serving = std::move(state_->serving);
  }
  for (auto& [slot, conn] : live) conn.close(0, "shutting down");
  co_await state_->endpoint.close();
  // The handlers end with their closed connections: waited for, so that none
  // still holds the endpoint (or waits inside it) once the router is down.
  serving = runtime::Sender<char>();
  auto served = state_->all_served.recv();
  (void)co_await std::move(served);
  co_return Result<void>();
}

}  // namespace qf::p2p
