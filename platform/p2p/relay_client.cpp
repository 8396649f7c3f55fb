#include "platform/p2p/relay_client.hpp"

#include <array>
#include <mutex>
#include <unordered_map>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/p2p/relay_proto.hpp"
#include "platform/p2p/relay_stream.hpp"
#include "platform/runtime/sync.hpp"

namespace qf::p2p {

namespace proto = relay;
using Clock = std::chrono::steady_clock;

struct RelayClient::State {
  std::string url;
  std::chrono::milliseconds keepalive{};
  std::unique_ptr<proto::FrameQueue> queue;
  RelayDatagramSink sink;
  runtime::Receiver<RelayEvent> events;
  runtime::TaskAbortHandle io;

  mutable std::mutex mu;
  std::optional<asio::ip::udp::endpoint> observed;
  std::optional<Error> close_reason;
  bool closed = false;

  void set_closed(Error why) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      close_reason = std::move(why);
    }
    queue->close();
  }
};

namespace {

struct Connected {
  std::unique_ptr<proto::FrameConn> conn;
  asio::ip::udp::endpoint observed;
};

runtime::Task<Result<Connected>> establish(const RelayClientOptions& options, const EndpointSecretKey& key) {
  auto url = proto::parse_relay_url(options.url);
  if (!url.ok()) co_return url.error();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto resolve_op = resolver.async_resolve(url->host, std::to_string(url->port),
                                           asio::experimental::as_tuple(asio::use_awaitable));
  auto [resolve_ec, results] = co_await std::move(resolve_op);
  if (resolve_ec) co_return Error(fmt::format("cannot resolve {}: {}", url->host, resolve_ec.message()));
  asio::ip::tcp::socket socket(ex);
  auto connect_op = asio::async_connect(socket, results, asio::experimental::as_tuple(asio::use_awaitable));
  auto [connect_ec, connected_to] = co_await std::move(connect_op);
  if (connect_ec) co_return Error(fmt::format("cannot connect: {}", connect_ec.message()));

  std::unique_ptr<proto::Stream> stream;
  if (url->tls) {
    auto tls_op = proto::Stream::tls_client(std::move(socket), url->host, options.ca_file);
    auto tls = co_await std::move(tls_op);
    if (!tls.ok()) co_return tls.error();
    stream = std::move(*tls);
  } else {
    stream = proto::Stream::plain(std::move(socket));
  }
  auto conn = std::make_unique<proto::FrameConn>(std::move(stream), proto::kMaxFramePayload);

  auto challenge_op = conn->read();
  auto challenge = co_await std::move(challenge_op);
  if (!challenge.ok()) co_return challenge.error();
  const auto* c = std::get_if<proto::Challenge>(&*challenge);
  if (!c) co_return Error("the relay did not start with a challenge");
  const auto auth = proto::encode(proto::answer_challenge(*c, key));
  auto auth_op = conn->write(auth);
  QF_CO_TRY(co_await std::move(auth_op));

  auto verdict_op = conn->read();
  auto verdict = co_await std::move(verdict_op);
  if (!verdict.ok()) co_return verdict.error();
  if (const auto* failed = std::get_if<proto::AuthFailed>(&*verdict)) {
    co_return Error(fmt::format("the relay refused authentication: {}", failed->reason));
  }
  if (!std::holds_alternative<proto::AuthOk>(*verdict)) co_return Error("unexpected answer to authentication");

  auto addr_op = conn->read();
  auto addr = co_await std::move(addr_op);
  if (!addr.ok()) co_return addr.error();
  const auto* observed = std::get_if<proto::ObservedAddr>(&*addr);
  if (!observed) co_return Error("the relay did not report the observed address");
  co_return Connected{std::move(conn), observed->addr};
}

// Ids the relay reports are keys it has authenticated; remembering the
// checked ones saves a curve check per datagram.
class IdCache {
 public:
  std::optional<EndpointId> get(std::span<const std::uint8_t, 32> bytes) {
    // Traffic comes in runs from one peer: the last id answers most calls.
    if (last_ && std::equal(bytes.begin(), bytes.end(), last_->first.begin())) return last_->second;
    proto::RawId raw;
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    auto it = ids_.find(raw);
    if (it == ids_.end()) {
      auto id = PublicKey::from_bytes(raw);
      if (!id.ok()) return std::nullopt;
      if (ids_.size() >= 4096) ids_.clear();
      it = ids_.emplace(raw, *id).first;
    }
    last_ = *it;
    return it->second;
  }

 private:
  std::unordered_map<proto::RawId, EndpointId, proto::RawIdHash> ids_;
  std::optional<std::pair<proto::RawId, EndpointId>> last_;
};

// The datagrams of one read, at most: a whole read of frames and the part
// of a frame the read before it left behind.
constexpr std::size_t kBatchBytes = proto::kReadChunk + proto::kFrameHeaderSize + proto::kMaxFramePayload;

// A batch the sink gave in exchange comes back with its room; a new one gets
// all of it at once: grown datagram by datagram, it copied itself into fresh
// pages several times per read.
void ready_batch(RelayDatagramBatch& batch) {
  if (batch.bytes.capacity() >= kBatchBytes) return;
  batch.bytes.reserve(kBatchBytes);
}

runtime::Task<Error> read_loop(proto::FrameConn& conn, RelayClient::State& st,
                               const runtime::Sender<RelayEvent>& events, Clock::time_point& last_rx) {
  IdCache ids;
  RelayDatagramBatch batch;
  const proto::FrameConn::FrameHandler on_frame = [&](std::uint8_t type,
                                                      std::span<const std::uint8_t> payload) -> Result<void> {
    if (type == static_cast<std::uint8_t>(proto::FrameType::RecvDatagram)) {
      // Datagrams skip decoding into a message: they are most of the traffic.
      if (payload.size() < 32) return Error("relay frame datagram: wrong size");
      const auto from = ids.get(payload.first<32>());
      if (!from) return {};
      const auto data = payload.subspan(32);
      if (st.sink) {
        batch.items.push_back({*from, batch.bytes.size(), data.size()});
        batch.bytes.insert(batch.bytes.end(), data.begin(), data.end());
      } else {
        // A full queue drops the datagram, as a full socket buffer would.
        (void)events.try_send(RelayEvent(RelayDatagram{*from, std::vector<std::uint8_t>(data.begin(), data.end())}));
      }
      return {};
    }
    auto message = proto::decode(type, payload);
    if (!message.ok()) return message.error();
    if (auto* gone = std::get_if<proto::PeerGone>(&*message)) {
      if (auto peer = ids.get(gone->id)) (void)events.try_send(RelayEvent(RelayPeerGone{*peer}));
    } else if (auto* ping = std::get_if<proto::Ping>(&*message)) {
      (void)st.queue->push(proto::encode(proto::Pong{ping->nonce}));
    } else if (auto* observed = std::get_if<proto::ObservedAddr>(&*message)) {
      std::lock_guard lock(st.mu);
      st.observed = observed->addr;
    } else if (!std::holds_alternative<proto::Pong>(*message)) {
      return Error("unexpected frame from the relay");
    }
    return {};
  };
  for (;;) {
    if (st.sink) ready_batch(batch);
    auto op = conn.read_frames(on_frame);
    auto read = co_await std::move(op);
    // What arrived before a failure is still delivered.
    if (!batch.empty()) {
      st.sink(batch);
      batch.clear();
    }
    if (!read.ok()) co_return read.error();
    last_rx = Clock::now();
  }
}

// The relay answers every ping: it is taken for gone once nothing at all has
// come from it since the ping sent three rounds ago. Counted in pings, not in
// time since the last frame: after this process stalls, the timer may fire
// before the reader has taken the answers already waiting in the socket, and
// a plain deadline would then blame a relay that did answer.
runtime::Task<Error> keepalive_loop(RelayClient::State& st, const Clock::time_point& last_rx) {
  std::uint64_t nonce = 0;
  std::array<Clock::time_point, 3> sent{};  // when the last three pings were queued, oldest first
  for (;;) {
    auto op = runtime::sleep_for(st.keepalive);
    co_await std::move(op);
    if (nonce >= sent.size() && last_rx < sent[0]) co_return Error("the relay stopped answering");
    st.queue->trim_if_idle();
    (void)st.queue->push(proto::encode(proto::Ping{++nonce}));
    sent = {sent[1], sent[2], Clock::now()};
  }
}

runtime::Task<void> run_io(std::shared_ptr<RelayClient::State> st, std::unique_ptr<proto::FrameConn> conn,
                           runtime::Sender<RelayEvent> events) {
  auto last_rx = Clock::now();
  auto writer_and_keepalive = runtime::race(proto::write_frames(*conn, *st->queue), keepalive_loop(*st, last_rx));
  auto all = runtime::race(read_loop(*conn, *st, events, last_rx), std::move(writer_and_keepalive));
  auto outcome = co_await std::move(all);
  Error why = outcome.index() == 0 ? std::get<0>(std::move(outcome))
                                   : std::visit([](Error e) { return e; }, std::get<1>(std::move(outcome)));
  st->set_closed(std::move(why).context(fmt::format("relay {}", st->url)));
  // `events` goes with this frame, so recv() ends once the queue is drained.
}

}  // namespace

runtime::Task<Result<std::shared_ptr<RelayClient>>> RelayClient::connect(RelayClientOptions options,
                                                                         EndpointSecretKey key) {
  return connect(std::move(options), std::move(key), nullptr);
}

runtime::Task<Result<std::shared_ptr<RelayClient>>> RelayClient::connect(RelayClientOptions options,
                                                                         EndpointSecretKey key,
                                                                         RelayDatagramSink sink) {
  auto attempt_op = runtime::timeout(options.connect_timeout, establish(options, key));
  auto attempt = co_await std::move(attempt_op);
  const auto context = fmt::format("cannot connect to relay {}", options.url);
  if (!attempt.ok()) co_return Error("timed out").context(context);
  if (!attempt->ok()) co_return std::move(*attempt).error().context(context);
  auto connected = std::move(**attempt);

  auto st = std::make_shared<State>();
  st->url = options.url;
  st->keepalive = options.keepalive;
  st->observed = connected.observed;
  st->queue = std::make_unique<proto::FrameQueue>(std::max<std::size_t>(1, options.send_queue),
                                                  options.send_queue_bytes);
  st->sink = std::move(sink);
  auto [events_tx, events_rx] = runtime::channel<RelayEvent>(std::max<std::size_t>(1, options.recv_queue));
  st->events = events_rx;
  auto ex = co_await asio::this_coro::executor;
  if (options.io_executor) {
    auto moved = connected.conn->stream().move_to(*options.io_executor);
    if (!moved.ok()) co_return std::move(moved).error().context(context);
    ex = *options.io_executor;
  }
  auto io = runtime::spawn(ex, run_io(st, std::move(connected.conn), std::move(events_tx)));
  st->io = io.abort_handle();
  co_return std::shared_ptr<RelayClient>(new RelayClient(std::move(st)));
}

RelayClient::~RelayClient() { close(); }

const std::string& RelayClient::url() const { return state_->url; }

std::optional<asio::ip::udp::endpoint> RelayClient::observed_address() const {
  std::lock_guard lock(state_->mu);
  return state_->observed;
}

bool RelayClient::send(const EndpointId& to, std::span<const std::uint8_t> data) {
  return state_->queue->push_datagram(proto::FrameType::SendDatagram, to.as_bytes(), data);
}

std::size_t RelayClient::send_many(const EndpointId& to, std::span<const std::uint8_t> data,
                                  std::span<const std::size_t> sizes) {
  return state_->queue->push_datagrams(proto::FrameType::SendDatagram, to.as_bytes(), data, sizes);
}

runtime::Task<std::optional<RelayEvent>> RelayClient::recv() {
  auto st = state_;
  auto op = st->events.recv();
  co_return co_await std::move(op);
}

void RelayClient::close() {
  state_->set_closed(Error(fmt::format("relay {}: closed", state_->url)));
  state_->io.abort();
}

bool RelayClient::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

bool RelayClient::finished() const { return state_->io.is_finished(); }

std::optional<Error> RelayClient::close_reason() const {
  std::lock_guard lock(state_->mu);
  return state_->close_reason;
}

}  // namespace qf::p2p
