#include "platform/blobs/net.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <asio/this_coro.hpp>

#include "platform/blobs/reader.hpp"
#include "platform/log/log.hpp"

namespace qf::blobs {
namespace {

constexpr const char* kTarget = "quillferry_blobs::net";
// Enough for many groups per crossing to the endpoint's thread: each crossing
// wakes threads, which on a busy machine costs more than the bytes it moves
// (4 MiB reads fetch a large blob about 1.5 times as fast as 1 MiB ones).
constexpr std::size_t kGetterReadBuffer = 4 * 1024 * 1024;
// A read ahead answers once this much arrived (or the response ended): every
// hand-over to the reader and on to the decoder wakes threads, and partly
// filled reads made the get take several times as many of them.
constexpr std::size_t kGetterReadAtLeast = 2 * 1024 * 1024;
// ... except the first reads of a stream, which answer once this much
// arrived, each next one twice the last up to kGetterReadAtLeast: a provider
// starts a response with small batches (many small blobs are opened, read and
// checked before their first byte goes out), and the decoder gets to work on
// them meanwhile rather than wait for the first 2 MiB.
constexpr std::size_t kGetterFirstReadAtLeast = 64 * 1024;
// Room for progress items between the download task and its reader.
constexpr std::size_t kDownloadItemRoom = 64;
// Stream reset code of a provider whose shared file no longer holds the bytes
// it was shared with (kStreamAbandoned for every other failure); the getter's
// read then fails with "the shared file changed".
constexpr std::uint64_t kSourceChanged = 2;

}  // namespace

// ---- stream ----

QuicStream::QuicStream(p2p::BiStream bi, std::size_t read_buffer)
    : bi_(std::move(bi)),
      buf_(read_buffer),
      ahead_buf_(read_buffer > 0 ? std::make_shared<runtime::ByteBuffer>(read_buffer) : nullptr) {}

QuicStream::~QuicStream() {
  if (done_) return;
  bi_.send.reset(kStreamAbandoned);
  bi_.recv.stop(kStreamAbandoned);
}

namespace {

// The peer layer reports a reset as text with its code; the one code that
// carries a meaning of this protocol becomes an error the receiver can show.
Error from_peer(Error e) {
  if (e.message() == fmt::format("stream reset by peer: code {}", kSourceChanged)) {
    return Error("the shared file changed");
  }
  return e;
}

// One read into `buf` that answers once `at_least` bytes arrived, 0 at the
// end of the stream.
runtime::Task<Result<std::size_t>> read_into(p2p::RecvStream recv, std::shared_ptr<runtime::ByteBuffer> buf,
                                             std::size_t at_least) {
  auto reading = recv.read_at_least(*buf, at_least);
  auto r = co_await std::move(reading);
  if (!r) co_return std::move(r).error();
  co_return r->value_or(0);
}

}  // namespace

runtime::Task<Result<bool>> QuicStream::refill() {
  if (ended_) co_return false;
  if (!ahead_) {
    auto ex = co_await asio::this_coro::executor;
    ahead_ = runtime::spawn(ex, read_into(bi_.recv, ahead_buf_, next_read_at_least()));
  }
  auto joining = ahead_->join();
  auto joined = co_await std::move(joining);
  ahead_.reset();
  if (!joined) co_return Error("reading the stream was cancelled");
  if (!*joined) co_return from_peer(std::move(*joined).error());
  if (**joined == 0) {
    ended_ = true;
    co_return false;
  }
  std::swap(buf_, *ahead_buf_);
  pos_ = 0;
  len_ = **joined;
  // The next bytes come in while these are consumed.
  auto ex = co_await asio::this_coro::executor;
  ahead_ = runtime::spawn(ex, read_into(bi_.recv, ahead_buf_, next_read_at_least()));
  co_return true;
}

std::size_t QuicStream::next_read_at_least() {
  const std::size_t most = std::min(kGetterReadAtLeast, ahead_buf_->size());
  const std::size_t now = std::min(std::max(read_at_least_, kGetterFirstReadAtLeast), most);
  read_at_least_ = std::min(2 * now, most);
  return now;
}

runtime::Task<Result<std::span<const std::uint8_t>>> QuicStream::read_chunk() {
  if (pos_ == len_) {
    if (buf_.empty()) {
      // A stream made without a read buffer reads into one of its own.
      buf_ = runtime::ByteBuffer(kGetterReadAtLeast);
      ahead_buf_ = std::make_shared<runtime::ByteBuffer>(kGetterReadAtLeast);
    }
    auto filling = refill();
    auto filled = co_await std::move(filling);
    if (!filled) co_return std::move(filled).error();
    if (!*filled) co_return std::span<const std::uint8_t>();
  }
  const auto chunk = std::span<const std::uint8_t>(buf_.data() + pos_, len_ - pos_);
  pos_ = len_;
  co_return chunk;
}

runtime::Task<Result<std::size_t>> QuicStream::read(std::span<std::uint8_t> out) {
  if (pos_ == len_) {
    if (ended_) co_return std::size_t{0};
    if (buf_.empty()) {
      auto reading = bi_.recv.read(out);
      auto r = co_await std::move(reading);
      if (!r) co_return from_peer(std::move(r).error());
      co_return r->value_or(0);
    }
    auto filling = refill();
    auto filled = co_await std::move(filling);
    if (!filled) co_return std::move(filled).error();
    if (!*filled) co_return std::size_t{0};
  }
  const std::size_t n = std::min(out.size(), len_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

runtime::Task<Result<void>> QuicStream::write_all(std::span<const std::uint8_t> data) {
  auto writing = bi_.send.write_all(data);
  auto r = co_await std::move(writing);
  co_return r;
}

runtime::Task<Result<void>> QuicStream::write_buffers(std::deque<std::vector<std::uint8_t>> buffers) {
  auto writing = bi_.send.write_buffers(std::move(buffers));
  auto r = co_await std::move(writing);
  co_return r;
}

runtime::Task<Result<void>> QuicStream::finish() {
  auto finishing = bi_.send.finish();
  auto r = co_await std::move(finishing);
  co_return r;
}

runtime::Task<Result<void>> QuicStream::delivered() {
  auto waiting = bi_.send.delivered();
  auto r = co_await std::move(waiting);
  co_return r;
}

void QuicStream::reset(std::uint64_t code) {
  done_ = true;
  bi_.send.reset(code);
  bi_.recv.stop(code);
}

// ---- provider ----

struct BlobProtocolHandler::Shared {
  Shared(std::shared_ptr<Store> store, std::optional<runtime::Sender<ProviderEvent>> ev, ProviderEventMask mask)
      : events(std::move(ev)),
        provider(std::move(store), events ? EventSender([this](ProviderEvent e) { hold(std::move(e)); }) : EventSender(),
                 mask) {}

  // The provider's sender: it runs inside the provider's calls, which happen
  // with `reporting` held, and only queues; flush() then awaits channel room.
  void hold(ProviderEvent e) {
    std::lock_guard lock(pending_mu);
    pending.push_back(std::move(e));
  }
  std::vector<ProviderEvent> take() {
    std::lock_guard lock(pending_mu);
    return std::exchange(pending, {});
  }

  std::optional<runtime::Sender<ProviderEvent>> events;
  std::mutex pending_mu;
  std::vector<ProviderEvent> pending;
  Provider provider;
  runtime::AsyncMutex reporting;  // events leave in the order the provider made them
  std::atomic<std::uint64_t> next_connection{0};
};

namespace {

using Shared = BlobProtocolHandler::Shared;

runtime::Task<void> flush_events(std::shared_ptr<Shared> sh) {
  auto events = sh->take();
  for (auto& e : events) {
    auto sending = sh->events->send(std::move(e));
    auto sent = co_await std::move(sending);
    (void)sent;  // closed: nobody watches this share any more
  }
}

runtime::Task<void> report_connection(std::shared_ptr<Shared> sh, std::uint64_t id,
                                      std::optional<EndpointId> opened_by) {
  if (!sh->events) co_return;
  auto locking = sh->reporting.lock();
  auto guard = co_await std::move(locking);
  if (opened_by) {
    sh->provider.on_connection_opened(id, *opened_by);
  } else {
    sh->provider.on_connection_closed(id);
  }
  auto flushing = flush_events(sh);
  co_await std::move(flushing);
}

runtime::Task<void> serve_request(std::shared_ptr<Shared> sh, std::uint64_t connection_id, p2p::BiStream bi) {
  QuicStream stream(std::move(bi));
  auto reading = read_request(stream);
  auto request = co_await std::move(reading);
  if (!request) {
    QF_DEBUG(kTarget, "request not read", log::kv("conn", connection_id), log::kv("error", request.error().detailed()));
    co_return;  // the stream is reset as it goes
  }
  if (!*request) {
    stream.mark_done();
    co_return;
  }
  std::optional<RequestHandling> handling;
  if (sh->events) {
    auto locking = sh->reporting.lock();
    auto guard = co_await std::move(locking);
    handling.emplace(sh->provider.on_request(connection_id, (*request)->header, (*request)->body));
    auto flushing = flush_events(sh);
    co_await std::move(flushing);
  } else {
    handling.emplace(sh->provider.on_request(connection_id, (*request)->header, (*request)->body));
  }
  auto sending = send_handling(stream, *handling);
  auto served = co_await std::move(sending);
  if (served) {
    stream.mark_done();
  } else if (is_source_changed(served.error())) {
    // Said on both sides: here in the log, and to the getter by the code.
    QF_WARN(kTarget, "the shared file changed; request ended", log::kv("conn", connection_id),
            log::kv("error", served.error().detailed()));
    stream.reset(kSourceChanged);
  } else {
    // The getter went away or stopped reading, or our data no longer matches
    // its hash: the response was aborted and the stream is reset.
    QF_DEBUG(kTarget, "request aborted", log::kv("conn", connection_id), log::kv("error", served.error().detailed()));
  }
}

// The request tasks of one connection; those still running when the
// connection's task goes are aborted.
class RequestTasks {
 public:
  RequestTasks() = default;
  RequestTasks(const RequestTasks&) = delete;
  RequestTasks& operator=(const RequestTasks&) = delete;
  ~RequestTasks() {
    for (auto& t : tasks_) t.abort();
  }
  void add(runtime::JoinHandle<void> task) {
    std::erase_if(tasks_, [](const runtime::JoinHandle<void>& t) { return t.is_finished(); });
    tasks_.push_back(std::move(task));
  }
  std::vector<runtime::JoinHandle<void>>& all() { return tasks_; }

 private:
  std::vector<runtime::JoinHandle<void>> tasks_;
};

}  // namespace

std::shared_ptr<BlobProtocolHandler> BlobProtocolHandler::create(std::shared_ptr<Store> store,
                                                                 std::optional<runtime::Sender<ProviderEvent>> events,
                                                                 ProviderEventMask mask) {
  auto shared = std::make_shared<Shared>(std::move(store), std::move(events), mask);
  return std::shared_ptr<BlobProtocolHandler>(new BlobProtocolHandler(std::move(shared)));
}

asio::awaitable<Result<void>> BlobProtocolHandler::accept(p2p::Connection connection) {
  auto sh = shared_;
  const std::uint64_t id = sh->next_connection.fetch_add(1);
  EndpointId peer{};
  std::copy(connection.remote_id().as_bytes().begin(), connection.remote_id().as_bytes().end(), peer.begin());
  auto opening = report_connection(sh, id, peer);
  co_await std::move(opening);

  auto ex = co_await asio::this_coro::executor;
  RequestTasks tasks;
  for (;;) {
    auto accepting = connection.accept_bi();
    auto bi = co_await std::move(accepting);
    if (!bi) break;  // the connection ended
    tasks.add(runtime::spawn(ex, serve_request(sh, id, std::move(*bi))));
  }
  for (auto& t : tasks.all()) {
    auto joining = t.join();
    auto joined = co_await std::move(joining);
    (void)joined;
  }
  auto closing = report_connection(sh, id, std::nullopt);
  co_await std::move(closing);
  co_return Result<void>();
}

// ---- getter ----

namespace {

// After the last part the provider finishes the stream: anything else means
// the request did not close cleanly.
runtime::Task<Result<void, DownloadError>> end_of_response(QuicStream& stream) {
  std::uint8_t extra[1];
  auto reading = stream.read(extra);
  auto n = co_await std::move(reading);
  if (!n) co_return DownloadError{DownloadErrorKind::AtClosing, std::move(n).error()};
  if (*n != 0) co_return DownloadError{DownloadErrorKind::AtClosing, Error("data after the end of the response")};
  stream.mark_done();
  co_return Result<void, DownloadError>{};
}

// Requests that fetch again what a store had recorded and no longer held,
// after the request itself, at most.
constexpr int kRepairRounds = 2;

runtime::Task<Result<DownloadStats, DownloadError>> download_over(p2p::Connection& connection,
                                                                  std::shared_ptr<Store> store,
                                                                  const GetRequest& request,
                                                                  const runtime::Sender<DownloadItem>& items) {
  DownloadStats total;
  std::optional<GetRequest> repair;
  std::uint64_t before = 0;  // verified bytes of the rounds before this one
  for (int round = 0; round <= kRepairRounds; ++round) {
    const GetRequest& asked = repair ? *repair : request;
    auto opening = connection.open_bi();
    auto bi = co_await std::move(opening);
    if (!bi) co_return DownloadError{DownloadErrorKind::InitialConnection, std::move(bi).error()};
    QuicStream stream(std::move(*bi), kGetterReadBuffer);
    GetDecoder decoder(store, asked);
    // A lagging reader misses steps; each item carries the running count.
    auto on_group = [&items, before](std::uint64_t offset) {
      (void)items.try_send(DownloadItem{DownloadProgress{before + offset}});
    };
    auto getting = run_get(stream, asked, decoder, on_group);
    auto got = co_await std::move(getting);
    if (!got) co_return std::move(got).error();
    auto closing = end_of_response(stream);
    auto closed = co_await std::move(closing);
    if (!closed) co_return std::move(closed).error();
    const DownloadStats stats = decoder.stats();
    total.bytes_written += stats.bytes_written;
    total.bytes_read += stats.bytes_read;
    total.elapsed += stats.elapsed;
    // Groups the store had recorded whose bytes turned out lost or damaged
    // (a crash, a torn file) are asked for once more.
    repair = decoder.repair();
    if (!repair) break;
    QF_DEBUG(kTarget, "fetching recorded groups that no longer match", log::kv("hash", request.hash.to_hex()));
    before += decoder.offset();
  }
  co_return total;
}

runtime::Task<void> run_download(p2p::Connection connection, std::shared_ptr<Store> store, GetRequest request,
                                 runtime::Sender<DownloadItem> items) {
  auto downloading = download_over(connection, store, request, items);
  auto outcome = co_await std::move(downloading);
  DownloadItem last = outcome ? DownloadItem{DownloadDone{*outcome}} : DownloadItem{DownloadFailed{outcome.error()}};
  auto sending = items.send(std::move(last));
  auto sent = co_await std::move(sending);
  (void)sent;  // the reader is gone
}

}  // namespace

runtime::Task<Result<SizeFetch, DownloadError>> get_sizes(p2p::Connection connection, std::shared_ptr<Store> store,
                                                          Hash hash, std::uint64_t max_hash_seq_size,
                                                          bool first_child_whole) {
  QF_DEBUG(kTarget, "fetching sizes", log::kv("hash", hash.to_hex()));
  auto opening = connection.open_bi();
  auto bi = co_await std::move(opening);
  if (!bi) co_return DownloadError{DownloadErrorKind::InitialConnection, std::move(bi).error()};
  QuicStream stream(std::move(*bi), kGetterReadBuffer);
  auto fetching = fetch_sizes(stream, store, hash, max_hash_seq_size, first_child_whole);
  auto sizes = co_await std::move(fetching);
  if (!sizes) {
    QF_DEBUG(kTarget, "size fetch failed", log::kv("error", sizes.error().detailed()));
    co_return std::move(sizes).error();
  }
  auto closing = end_of_response(stream);
  auto closed = co_await std::move(closing);
  if (!closed) co_return std::move(closed).error();
  QF_DEBUG(kTarget, "fetched sizes", log::kv("children", sizes->sizes.size()));
  co_return sizes;
}

runtime::Task<void> Download::stop() {
  task_.abort();
  auto joining = task_.join();
  auto joined = co_await std::move(joining);
  (void)joined;  // cancelled, or it had ended already
}

Download start_download(const asio::any_io_executor& executor, p2p::Connection connection,
                        std::shared_ptr<Store> store, GetRequest request) {
  auto [tx, rx] = runtime::channel<DownloadItem>(kDownloadItemRoom);
  auto task = runtime::spawn(executor, run_download(std::move(connection), std::move(store), std::move(request), tx));
  return Download(std::move(rx), std::move(task));
}

}  // namespace qf::blobs
