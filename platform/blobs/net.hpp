#pragma once
// The blob protocol over the peer layer's QUIC connections.
//
// Provider side: `BlobProtocolHandler` is the router's handler for
// BLOB_PROTOCOL_ALPN. It serves every bi stream a getter opens as one request
// (transfer.hpp's reading and serving) on a task of its own, and reports to a
// bounded channel of ProviderEvent items. An event is sent (awaited) on the
// task of the request it belongs to before that request is served, so a slow
// reader of the channel holds back new requests instead of losing events;
// nothing waits for channel room on the endpoint's thread. Events leave in the
// order the provider made them.
//
// Getter side: every request runs on a fresh bi stream of the connection.
// Failures map to DownloadErrorKind: opening the stream is the initial
// connection, sending the request is "sending over rpc", a response that does
// not end cleanly after its last part is "at closing"; the kinds in between
// come from the decoder.

#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/blobs/protocol.hpp"
#include "platform/blobs/transfer.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/router.hpp"
#include "platform/runtime/buffer.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace qf::blobs {

// Stream reset / stop code when a request is abandoned.
inline constexpr std::uint64_t kStreamAbandoned = 1;

// One bi stream as the Stream of transfer.hpp. Reads go through a buffer of
// `read_buffer` bytes (0: none), so a getter asking for 16 KiB groups does not
// cross to the endpoint's thread for each of them; while that buffer is
// consumed, the next one is read by a task of its own. Dropped before it ended
// cleanly (`mark_done`), it resets its sending side and stops its receiving
// one, which also ends a read still running ahead.
class QuicStream {
 public:
  explicit QuicStream(p2p::BiStream bi, std::size_t read_buffer = 0);
  // A moved-from stream owns nothing and abandons nothing when dropped.
  QuicStream(QuicStream&& other) noexcept
      : bi_(std::move(other.bi_)),
        buf_(std::move(other.buf_)),
        pos_(other.pos_),
        len_(other.len_),
        read_at_least_(other.read_at_least_),
        done_(std::exchange(other.done_, true)) {}
  ~QuicStream();

  runtime::Task<Result<std::size_t>> read(std::span<std::uint8_t> out);
  // The next bytes read, where they lie: valid until the next read of this
  // stream; empty at the end of the stream. Spares the getter a copy of
  // every byte it receives.
  runtime::Task<Result<std::span<const std::uint8_t>>> read_chunk();
  runtime::Task<Result<void>> write_all(std::span<const std::uint8_t> data);
  // Buffers to fill and hand over whole (see transfer.hpp's BufferStream).
  static std::vector<std::uint8_t> take_buffer() { return p2p::SendStream::take_buffer(); }
  runtime::Task<Result<void>> write_buffers(std::deque<std::vector<std::uint8_t>> buffers);
  runtime::Task<Result<void>> finish();
  // See p2p::SendStream: the peer's acknowledgements of what was written,
  // and the wait until it has everything.
  void on_acknowledged(std::function<void(std::uint64_t)> fn) { bi_.send.on_acknowledged(std::move(fn)); }
  runtime::Task<Result<void>> delivered();
  void reset(std::uint64_t code);
  // Both directions ended as agreed: nothing to abandon on drop.
  void mark_done() { done_ = true; }

 private:
  // Makes `buf_` hold unread bytes unless the stream ended; false at its end.
  runtime::Task<Result<bool>> refill();
  // How much the next read ahead waits for: little at first, more with each.
  std::size_t next_read_at_least();

  p2p::BiStream bi_;
  runtime::ByteBuffer buf_;
  std::size_t pos_ = 0, len_ = 0;
  std::size_t read_at_least_ = 0;  // what the next read ahead waits for (0: the first's)
  bool done_ = false;
  bool ended_ = false;  // the peer's side ended: nothing more to read ahead
  // The read running ahead into `ahead_buf_`, owned with it so that a read
  // outliving this stream writes into memory of its own.
  std::shared_ptr<runtime::ByteBuffer> ahead_buf_;
  std::optional<runtime::JoinHandle<Result<std::size_t>>> ahead_;
};

// The router's handler of BLOB_PROTOCOL_ALPN over one store.
class BlobProtocolHandler : public p2p::ProtocolHandler,
                            public std::enable_shared_from_this<BlobProtocolHandler> {
 public:
  // `events` may be empty (nothing is reported); it should hold room for
  // SHARE_EVENT_CAPACITY items. The handler keeps its sender for its life.
  static std::shared_ptr<BlobProtocolHandler> create(std::shared_ptr<Store> store,
                                                     std::optional<runtime::Sender<ProviderEvent>> events,
                                                     ProviderEventMask mask);

  // Serves one connection until the peer closes it: "connection opened",
  // then its requests side by side, then "connection closed" once every
  // request of it has ended.
  asio::awaitable<Result<void>> accept(p2p::Connection connection) override;

  struct Shared;  // opaque; shared with the request tasks

 private:
  explicit BlobProtocolHandler(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The size fetch over a fresh stream of `connection`: the hash sequence `hash`
// (at most `max_hash_seq_size` bytes: "size too large", kind BadRequest, when
// larger) and the proven size of each child; what it received stays in `store`.
// With `first_child_whole` the first child comes whole too (see
// GetRequest::sizes_and_first).
runtime::Task<Result<SizeFetch, DownloadError>> get_sizes(p2p::Connection connection, std::shared_ptr<Store> store,
                                                          Hash hash,
                                                          std::uint64_t max_hash_seq_size = MAX_HASH_SEQ_SIZE,
                                                          bool first_child_whole = false);

// A download running on a task of its own. Its items come in order: progress
// (the running count of verified bytes of the whole request, at most one per
// group; steps are skipped while the reader lags, never reordered), then one
// final item, done with the statistics or failed. Dropping the download stops
// it; what verified so far stays in the store for a later resume (stop()
// waits until it is recorded).
class Download {
 public:
  Download(runtime::Receiver<DownloadItem> items, runtime::JoinHandle<void> task)
      : items_(std::move(items)), task_(std::move(task)) {}
  Download(Download&&) noexcept = default;
  Download& operator=(Download&&) = delete;
  ~Download() { task_.abort(); }

  // The next item; nullopt once the stream has ended.
  runtime::Task<std::optional<DownloadItem>> next() { return items_.recv(); }
  // Stops the download and waits until its task has unwound: what verified is
  // then recorded in the store (dropping stops it without waiting).
  runtime::Task<void> stop();

 private:
  runtime::Receiver<DownloadItem> items_;
  runtime::JoinHandle<void> task_;
};

// Starts downloading what `request` asks for (GetRequest::missing of the
// store's local information, typically) over a fresh stream of `connection`
// into `store`, on `executor`.
Download start_download(const asio::any_io_executor& executor, p2p::Connection connection,
                        std::shared_ptr<Store> store, GetRequest request);

}  // namespace qf::blobs
