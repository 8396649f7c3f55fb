/*
 * Binds an endpoint's UDP sockets, runs its single asio loop on a thread of its own, answers
 * dials, accepts and address waits there, and takes it all down again. open() and then
 * start_thread() prepare everything before run_loop() enters the loop; from then on connection
 * state is touched on that thread without a lock, and other threads reach it through post(). The
 * start_ calls register a poll function in a wait list, and later events poll it until it yields
 * an answer. end_loop() runs shutdown() and drops the work guard, which lets the loop run dry, and
 * the gate mutex orders late callers against that end.
 */
#include "platform/p2p/endpoint_core.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/loop_threads.hpp"

namespace qf::p2p::detail {

// The loopback flag picks 63000-byte unpaced packets instead of 1280-byte paced ones. The relay
// payload is set whenever relays are enabled, even for a dial with only direct addresses, since
// its path may still move to a relay.
ConnSettings EndpointCore::settings_for(std::vector<std::string> alpns, bool loopback) const {
  ConnSettings s;
  s.identity = identity_;
  s.alpns = std::move(alpns);
  s.max_payload = loopback ? kLoopbackPayload : kPayload;
  s.paced = !loopback;
  if (!config_.relay_mode.is_disabled()) s.relay_payload = kRelayPayload;
  return s;
}

Result<void> EndpointCore::open() {
  auto seed = config_.secret_key.to_bytes();
  auto tls = TlsIdentity::create(seed, config_.secret_key.public_key().as_bytes());
  // The local copy of the secret seed is wiped before the result is checked, so the failure return
  // leaves none behind either.
  std::fill(seed.begin(), seed.end(), 0);
  if (!tls) return std::move(tls).error().context("failed to set up the endpoint's TLS identity");
  identity_ = *tls;
  // 16 bursts of 65536 bytes make 1 MiB, allocated once; a burst is at most 64000 bytes, so a full
  // flush fits.
  send_.buf.resize(kBurstsPerFlush * 65536);

  // Each step runs only while ec is clear, so the first failure is the one reported. An optional
  // socket that fails counts as success but is not added, leaving sockets_ with IPv4 alone.
  auto bind_one = [&](asio::ip::udp::endpoint at, bool v6, bool required) -> Result<void> {
    auto s = std::make_unique<Socket>();
    s->v6 = v6;
    s->sock = std::make_unique<asio::ip::udp::socket>(ctx);
    asio::error_code ec;
    s->sock->open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    // Must come before bind: a dual-stack wildcard socket would also claim the IPv4 side of its
    // port and could clash with the IPv4 socket.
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
    // Asks for 8 MiB each way. The results are ignored because the kernel may grant less, and the
    // endpoint works with smaller buffers.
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
    std::lock_guard lock(published_.mu);
    published_.addr = make_addr(id());
  }
  refresh_addr();
  return {};
}

// Runs on the caller's thread while no loop is running yet, so setting up loop-owned state here
// races with nothing. The loop must be started last.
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
  // The stop function holds only a weak reference; a strong one would keep the core alive for as
  // long as the function is registered.
  std::weak_ptr<EndpointCore> weak = weak_from_this();
  gate_.thread = LoopThreads::instance().start(
      // The thread holds the core until its loop ends; whoever drops it last frees it.
      [self = shared_from_this()]() mutable {
        self->run_loop();
        self.reset();
      },
      [weak] {
        if (auto self = weak.lock()) self->end_loop();
      });
}

// ctx.run() returns once end_loop() has dropped the work guard and no handler is left. Two flags
// mark the end: ended makes post() run calls inline, finished says the mapper is gone too and
// waiters may be told.
void EndpointCore::run_loop() {
  gate_.loop_thread = std::this_thread::get_id();
  ctx.run();
  {
    // Held across the poll so that other threads' posts wait until the queue is drained. The mutex
    // is recursive because a drained handler may itself call post(), which then runs its function
    // inline. restart() is needed since a context that ran out of work would make poll() return at
    // once.
    std::lock_guard lock(gate_.mu);
    gate_.ended = true;
    // Calls posted while the loop ran out of work still run, on this thread.
    ctx.restart();
    ctx.poll();
  }
  // The mapper's thread is joined here, off every caller's executor; the
  // endpoint is shut, so nothing else touches the mapper any more.
  mapper_.reset();
  std::lock_guard lock(gate_.mu);
  gate_.finished = true;
  for (auto& w : std::exchange(gate_.waiters, {})) w();
}

// Checking finished and queueing happen under the lock run_loop() holds while it drains the
// waiters, so a callback is neither lost nor called twice. It runs with the gate held and must not
// wait for another thread that posts.
void EndpointCore::on_loop_end(std::function<void()> done) {
  std::lock_guard lock(gate_.mu);
  if (!gate_.finished) {
    gate_.waiters.push_back(std::move(done));
    return;
  }
  done();
}

// Calling it again is harmless: shutdown() returns early and the guard is already released.
void EndpointCore::end_loop() {
  post([this] {
    shutdown();
    work_.reset();
  });
}

void EndpointCore::release_anchor() { end_loop(); }

// Runs on the endpoint thread. An address with only an id goes through discovery first and comes
// back here with the result; that happens at most once, because a result without any address is
// refused before the second call.
void EndpointCore::start_connect(const EndpointAddr& addr, std::string alpn,
                                 std::shared_ptr<Completion<Result<Connection>>> c) {
  std::string detail = fmt::format("dialled {} with ALPN \"{}\"", addr.debug_text(), alpn);
  auto fail = [&](std::string why) { c->complete(Error(detail).context(std::move(why))); };
  if (anchor.expired()) return fail("endpoint closed");
  if (addr.relay_urls.empty() && addr.direct_addresses.empty() && !config_.discovery.lookups.empty()) {
    const auto n = lookups_.next++;
    QF_DEBUG(kTarget, "looking the peer up", qf::log::kv("peer", addr.id.fmt_short()));
    lookups_.cancels[n] = discovery::resolve(
        ctx.get_executor(), config_.discovery.lookups, addr.id,
        [this, n, c, detail, alpn](Result<EndpointAddr> found) mutable {
          lookups_.cancels.erase(n);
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
      if (auto it = lookups_.cancels.find(n); it != lookups_.cancels.end()) {
        // Moved out and erased before the call, since the lookup's callback erases the same entry
        // and would otherwise destroy the function while it runs.
        auto cancel = std::move(it->second);
        lookups_.cancels.erase(it);
        cancel();
      }
    };
    return;
  }
  // The peer's relay is the first it lists.
  const bool via_relay = !addr.relay_urls.empty() && relay_.links != nullptr;
  if (addr.direct_addresses.empty() && !via_relay) {
    return fail(addr.relay_urls.empty() ? "no direct address and no relay to reach the peer at"
                                        : "no direct address to reach the peer at, and relays are disabled");
  }
  std::vector<asio::ip::udp::endpoint> usable;
  for (const auto& a : addr.direct_addresses)
    if (socket_for(a) != nullptr) usable.push_back(a);
  if (usable.empty() && !via_relay) return fail("no socket can reach any of the peer's addresses");
  // The connection is only given this path number as its peer address; the path layer maps it to
  // real addresses, so the route can change underneath it.
  std::uint32_t vindex = paths_.for_dial(addr.id.as_bytes(), usable, via_relay);
  schedule_paths();
  if (via_relay) {
    auto [it, added] = relay_.routes.try_emplace(vindex, RelayRoute{addr.relay_urls.front(), addr.id});
    // A path already known keeps one route, so the relay of the latest dial replaces the earlier
    // one for everything using that path.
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
  // The closures keep the key, not the reference: the entry may be removed before they run, and
  // the lookup then yields null.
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
    // Once a handle was made the connection belongs to the caller, and a late cancel must not
    // close it.
    if (auto* x = entry(key); x != nullptr && !x->handed_out) {
      x->q->close(0, "", now_ns());
      service(*x);
    }
  };
  // Comes after the wait and its cancel hook are in place, so whatever this first round of work
  // changes finds them registered.
  service(e);
}

// Takes keys in arrival order and drops those whose connection is gone or not established. A
// dropped key is not queued again here, so keys belong in the queue only after the handshake.
void EndpointCore::start_accept(std::shared_ptr<Completion<Result<Connection>>> c) {
  wait_until(endpoint_ops_, c, [this]() -> std::optional<Result<Connection>> {
    while (!table_.accept_queue.empty()) {
      auto key = table_.accept_queue.front();
      table_.accept_queue.pop_front();
      auto* x = entry(key);
      if (x == nullptr || !x->q->established()) continue;
      if (anchor.expired()) return Result<Connection>(Error("endpoint closed"));
      return Result<Connection>(make_connection(*x));
    }
    if (shut_) return Result<Connection>(Error("endpoint closed"));
    return std::nullopt;
  });
}

// Compares against the address the caller last saw rather than waiting for an event, so a change
// made before this call is noticed too.
void EndpointCore::start_addr_wait(EndpointAddr known, std::shared_ptr<Completion<Result<EndpointAddr>>> c) {
  wait_until(endpoint_ops_, c, [this, known]() -> std::optional<Result<EndpointAddr>> {
    if (shut_) return Result<EndpointAddr>(Error("endpoint closed"));
    auto now = addr();
    if (now != known) return Result<EndpointAddr>(now);
    return std::nullopt;
  });
}

// Works in two passes. The first closes and flushes each connection while the sockets are still
// open, so the peers can be told; the second, with shut_ set, answers the remaining waits. Keys
// are copied and looked up again because entries may vanish on the way.
void EndpointCore::shutdown() {
  if (shut_) return;
  std::vector<std::uint64_t> keys;
  for (auto& [k, e] : table_.by_key) keys.push_back(k);
  for (auto k : keys) {
    if (auto* e = entry(k)) {
      e->q->close(0, "endpoint closed", now_ns());
      poll_ops(e->ops);
      flush(*e);
    }
  }
  shut_ = true;
  // The atomic twin of shut_, which closed() can read from any thread.
  closed_flag_ = true;
  poll_ops(endpoint_ops_);
  for (auto k : keys) {
    if (auto* e = entry(k)) {
      poll_ops(e->ops);
      // Handles still held can ask why their connection ended after the table is cleared, so the
      // reason is kept apart for them.
      if (e->handed_out && !e->released) table_.ended[k] = e->q->error().value_or(Error("endpoint closed"));
      e->timer->cancel();
    }
  }
  table_.by_key.clear();
  table_.by_cid.clear();
  table_.accept_queue.clear();
  relay_.routes.clear();
  relay_.touched.clear();
  if (rescan_) rescan_->cancel();
  if (path_schedule_.timer) path_schedule_.timer->cancel();
  // The mapping goes away on the mapper's thread; nothing here waits for it.
  if (mapper_) mapper_->stop();
  if (publisher_) publisher_->stop();
  // Taken out of the table first, because a cancelled lookup's callback erases its own entry and
  // would disturb this loop.
  auto lookups = std::move(lookups_.cancels);
  for (auto& [n, cancel] : lookups) cancel();
  if (relay_.links) relay_.links->close();
  if (probe_.timer) probe_.timer->cancel();
  if (probe_.resolver) probe_.resolver->cancel();
  // Closing a socket aborts its pending waits, which would otherwise keep the loop from running
  // out of work.
  for (auto& s : sockets_) {
    asio::error_code ec;
    s->sock->close(ec);
  }
  QF_DEBUG(kTarget, "endpoint closed", qf::log::kv("id", id().fmt_short()));
}

}  // namespace qf::p2p::detail
