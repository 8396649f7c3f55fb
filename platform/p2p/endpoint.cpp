/*
 * Gives callers coroutine calls on endpoints, connections and streams, while the work itself runs
 * on the endpoint's own thread. Calls that wait hand the core a function with a completion to
 * fulfil, or a poll that answers nullopt until it has a result. Closing a connection and resetting
 * or stopping a stream only post work and return. Work on a connection finds it by key when it
 * runs, and posted work does nothing if the entry is gone. Large writes and handed-over read
 * buffers are copied in the caller's coroutine, to keep that load off the shared thread.
 */
#include "platform/p2p/endpoint.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/p2p/endpoint_core.hpp"
#include "platform/p2p/loop_threads.hpp"

namespace qf::p2p {

using detail::Completion;
using detail::EndpointCore;

// ---- Endpoint ----

Result<Endpoint> Endpoint::bind(EndpointConfig config) {
  auto core = std::make_shared<EndpointCore>(std::move(config));
  // A failure returns here, before the thread is started.
  QF_TRY(core->open());
  Endpoint ep;
  ep.anchor_ = std::make_shared<detail::Anchor>();
  ep.anchor_->core = core;
  // Core and anchor are tied to each other before the thread starts, so work on the loop never
  // sees the anchor unset.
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

// Shuts the core down, waits until the loop has ended, then joins its thread. The result of the
// call is ignored on purpose: if the loop is already gone the call is answered with an error, and
// the join must still happen.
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
  // The poll captures this copy, so running it later does not touch the Connection object.
  auto st = state_;
  auto* core = st->core;
  auto poll = [core, st](detail::ConnEntry& x) -> std::optional<Result<BiStream>> {
    auto r = x.q->open_bi();
    if (!r) return Result<BiStream>(std::move(r).error());
    // No error but no stream either: none can be opened yet, so the poll is left to run again.
    if (!*r) return std::nullopt;
    return Result<BiStream>(core->make_stream(st, **r));
  };
  co_return co_await core->call_on_conn<Result<BiStream>>(st->key, std::move(poll), true);
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto st = state_;
  auto* core = st->core;
  auto poll = [core, st](detail::ConnEntry& x) -> std::optional<Result<BiStream>> {
    // Waiting streams are taken before the end is looked at, so those that arrived before the
    // connection ended are still handed out.
    if (auto id = x.q->take_incoming_bi()) return Result<BiStream>(core->make_stream(st, *id));
    // A connection can end without an error of its own; the caller still gets one, so it never
    // mistakes the end for a stream.
    if (x.q->ended()) return Result<BiStream>(x.q->error().value_or(Error("connection closed")));
    return std::nullopt;
  };
  co_return co_await core->call_on_conn<Result<BiStream>>(st->key, std::move(poll), false);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto st = state_;
  // The reason is copied because this call may return, and the caller's text be gone, before the
  // work runs.
  st->core->post([st, code, reason = std::string(reason)] {
    auto* e = st->core->entry(st->key);
    // The connection is already gone, so there is nothing left to close.
    if (e == nullptr) return;
    e->q->close(code, reason, detail::now_ns());
    st->core->service(*e);
  });
}

asio::awaitable<Error> Connection::closed() {
  auto st = state_;
  // The int carries nothing: this poll only ever answers with an error, which is the reason the
  // connection ended.
  auto poll = [](detail::ConnEntry& x) -> std::optional<Result<int>> {
    if (x.q->ended()) return Result<int>(x.q->error().value_or(Error("connection closed")));
    return std::nullopt;
  };
  auto r = co_await st->core->call_on_conn<Result<int>>(st->key, std::move(poll), false);
  co_return r ? Error("connection closed") : r.error();
}

// ---- Streams ----

static_assert(SendStream::kBufferSize == detail::ChunkPool::kChunkSize);

// write_all fills such a buffer by appending, up to its capacity.
std::vector<std::uint8_t> SendStream::take_buffer() { return detail::ChunkPool::shared().take(kBufferSize); }

asio::awaitable<Result<void>> SendStream::write_buffers(std::deque<std::vector<std::uint8_t>> buffers) {
  auto ref = ref_;
  // Shared so that progress survives between polls: write_chunks works on this deque itself, and
  // what it leaves is offered again at the next poll. The write is complete when the deque is
  // empty.
  auto filled = std::make_shared<std::deque<std::vector<std::uint8_t>>>(std::move(buffers));
  auto poll = [ref, filled](detail::ConnEntry& x) -> std::optional<Result<void>> {
    auto w = x.q->write_chunks(ref->id, *filled);
    if (!w) return Result<void>(std::move(w).error());
    if (filled->empty()) return Result<void>();
    return std::nullopt;
  };
  co_return co_await ref->conn->core->call_on_conn<Result<void>>(ref->conn->key, std::move(poll), true);
}

asio::awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  auto ref = ref_;
  // Large writes are copied into the stream's buffers here, on the caller's
  // thread, a batch at a time: the endpoint's thread, which encrypts and sends
  // every byte of every connection, then only moves the buffers in.
  constexpr std::size_t kCopyHere = 64 * 1024, kBatch = 4 * 1024 * 1024;
  // A write of 10 MiB goes out as batches of 4, 4 and 2 MiB. A rest under 64 KiB, like a small
  // write, skips this loop and is written directly from `data` below.
  while (data.size() >= kCopyHere) {
    std::deque<std::vector<std::uint8_t>> filled;
    const auto batch = data.first(std::min(data.size(), kBatch));
    for (std::size_t at = 0; at < batch.size();) {
      auto chunk = take_buffer();
      // Staying within the capacity means the insert does not reallocate, so the buffer keeps its
      // size.
      const std::size_t n = std::min(chunk.capacity(), batch.size() - at);
      chunk.insert(chunk.end(), batch.begin() + static_cast<std::ptrdiff_t>(at),
                   batch.begin() + static_cast<std::ptrdiff_t>(at + n));
      filled.push_back(std::move(chunk));
      at += n;
    }
    // Waiting for each batch before filling the next limits the copies this call makes ahead to
    // one batch.
    auto r = co_await write_buffers(std::move(filled));
    if (!r) co_return r;
    data = data.subspan(batch.size());
  }
  if (data.empty()) co_return Result<void>();
  std::size_t offset = 0;
  // `data` is only a view, so the caller's bytes must stay valid until this call completes. The
  // poll is mutable because its own offset remembers how much earlier rounds wrote; a partial
  // write of 10 out of 30 bytes continues at byte 10.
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

// Returns without waiting and reports nothing back; the reset happens when the endpoint's thread
// reaches it.
void SendStream::reset(std::uint64_t code) {
  auto ref = ref_;
  ref->conn->core->post([ref, code] {
    auto* e = ref->conn->core->entry(ref->conn->key);
    if (e == nullptr) return;
    e->q->reset(ref->id, code);
    ref->conn->core->service(*e);
  });
}

asio::awaitable<Result<void>> SendStream::delivered() {
  auto ref = ref_;
  auto poll = [ref](detail::ConnEntry& x) -> std::optional<Result<void>> { return x.q->delivery(ref->id); };
  co_return co_await ref->conn->core->call_on_conn<Result<void>>(ref->conn->key, std::move(poll), false);
}

void SendStream::on_acknowledged(std::function<void(std::uint64_t)> fn) {
  auto ref = ref_;
  ref->conn->core->post([ref, fn = std::move(fn)]() mutable {
    // If the connection is gone by now, fn is dropped here without being called.
    if (auto* e = ref->conn->core->entry(ref->conn->key)) e->q->on_acknowledged(ref->id, std::move(fn));
  });
}

asio::awaitable<Result<std::optional<std::size_t>>> RecvStream::read(std::span<std::uint8_t> out) {
  co_return co_await read_at_least(out, 1);
}

namespace {

// What a read answers, with the buffers it took over (see QuicConn::Handed).
struct ReadAnswer {
  // The count, or an empty optional at the end of the stream.
  Result<std::optional<std::size_t>> result;
  detail::QuicConn::Handed handed;
  ReadAnswer(Error e) : result(std::move(e)) {}
  ReadAnswer(Result<std::optional<std::size_t>> r, detail::QuicConn::Handed h)
      : result(std::move(r)), handed(std::move(h)) {}
};

}  // namespace

// Waits for stream data on the endpoint's thread and answers how many bytes were read. `out` is
// written to while the read waits, so it must stay valid until the read completes or is cancelled.
asio::awaitable<Result<std::optional<std::size_t>>> RecvStream::read_at_least(std::span<std::uint8_t> out,
                                                                              std::size_t at_least) {
  using R = Result<std::optional<std::size_t>>;
  // Zero, not an empty optional, which would tell the caller the stream had ended.
  if (out.empty()) co_return R(std::optional<std::size_t>(0));
  auto ref = ref_;
  auto poll = [ref, out, at_least](detail::ConnEntry& x) -> std::optional<ReadAnswer> {
    auto r = x.q->read_or_wait(ref->id, out, at_least, true);
    // Bytes come before end and error, so data that arrived ahead of either is delivered first and
    // the next read reports the rest.
    if (r.n > 0) return ReadAnswer(R(std::optional<std::size_t>(r.n)), std::move(r.handed));
    if (r.fin) return ReadAnswer(R(std::optional<std::size_t>()), {});
    if (r.error) return ReadAnswer(*r.error);
    return std::nullopt;
  };
  auto* core = ref->conn->core;
  const auto key = ref->conn->key;
  // While the read waits, arriving bytes go straight into `out`; a read given
  // up hands them back to the stream.
  auto fn = [core, key, ref, out, poll = std::move(poll)](std::shared_ptr<detail::Completion<ReadAnswer>> c) mutable {
    // Reading returned credit to the peer: servicing lets it know.
    core->wait_on_conn(key, c, std::move(poll), true);
    // Answered by the first poll already, so there is no wait to cancel.
    if (c->done) return;
    // Wraps the cancel function that is already set, if any: the wait is forgotten first, then the
    // stream is told to stop using `out`. Without the second step, bytes arriving later could be
    // written into memory the caller has released.
    c->on_cancel = [core, key, ref, out, forget = std::move(c->on_cancel)] {
      if (forget) forget();
      if (auto* e = core->entry(key)) e->q->cancel_wait(ref->id, out);
    };
  };
  auto answer = co_await core->call<ReadAnswer>(std::move(fn));
  // Done here and not in the poll, so the copy runs in the caller's coroutine and does not hold up
  // the endpoint's thread.
  answer.handed.copy_into(out);
  co_return std::move(answer.result);
}

// Repeats read until `out` is full: for 10 bytes, a read of 4 is followed by one into the
// remaining 6. An empty `out` succeeds without reading. If the stream ends early the call fails,
// though the bytes read so far are already in `out`.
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
    // Checked before appending, so `data` never grows past the limit. With a limit of 100, chunks
    // of 60 and 50 fail at 110, while a stream of exactly 100 bytes passes, because its end
    // arrives as an empty optional.
    if (data.size() + **r > limit) co_return Error(fmt::format("stream longer than {} bytes", limit));
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(**r));
  }
}

// Like SendStream::reset, this only posts the request: a read in progress is not waited for, and
// the caller learns nothing of the outcome.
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
