/*
 * Runs the blob protocol's size fetch and download over a QUIC connection, each on a new
 * bidirectional stream. Both operations open the stream, wrap it in the read, write and finish
 * calls the protocol code expects, and hand it to the blob layer. When that layer reports a
 * failure, the receiving side is stopped. A build without the transport compiles the same
 * functions, but they report a local failure without touching the connection.
 */
#include "core/inbound/getter.hpp"

#include <optional>
#include <span>
#include <utility>

// The stream transport of the blob protocol is built by the blob layer; until
// a build carries it, the getter answers with a local failure.
#if __has_include("platform/blobs/transfer.hpp")
#include "platform/blobs/transfer.hpp"
#define QF_HAVE_BLOB_TRANSFER 1
#else
#define QF_HAVE_BLOB_TRANSFER 0
#endif

namespace quillferry_core::core::inbound {
namespace {

using qf::blobs::DownloadError;
using qf::blobs::DownloadErrorKind;

// A failure to open the stream is reported as InitialConnection, keeping the transport's error as
// its cause. Each awaitable here is a named local that is then moved into co_await, as in the rest
// of the code.
[[maybe_unused]] qf::runtime::Task<qf::Result<QuicBlobStream, DownloadError>> open_stream(
    qf::p2p::Connection& connection) {
  auto opening = connection.open_bi();
  auto opened = co_await std::move(opening);
  if (!opened) co_return DownloadError{DownloadErrorKind::InitialConnection, std::move(opened).error()};
  co_return QuicBlobStream{std::move(*opened)};
}

[[maybe_unused]] DownloadError unavailable() {
  return DownloadError{DownloadErrorKind::LocalFailure, qf::Error("the blob transport is not part of this build")};
}

}  // namespace

// The memory behind `out` must stay valid until the task completes, since the span does not own
// it.
qf::runtime::Task<qf::Result<std::size_t>> QuicBlobStream::read(std::span<std::uint8_t> out) {
  auto reading = stream.recv.read(out);
  auto n = co_await std::move(reading);
  if (!n) co_return std::move(n).error();
  // A read without a value is the end of the stream and becomes 0, the protocol code's end mark.
  co_return n->value_or(0);
}

qf::runtime::Task<qf::Result<void>> QuicBlobStream::write_all(std::span<const std::uint8_t> data) {
  auto writing = stream.send.write_all(data);
  auto r = co_await std::move(writing);
  co_return r;
}

qf::runtime::Task<qf::Result<void>> QuicBlobStream::finish() {
  auto finishing = stream.send.finish();
  auto r = co_await std::move(finishing);
  co_return r;
}

bool blob_getter_available() { return QF_HAVE_BLOB_TRANSFER != 0; }

// The connection and store are taken by value, so the coroutine frame holds them across every
// suspension.
qf::runtime::Task<qf::Result<FetchedSizes, DownloadError>> fetch_sizes(qf::p2p::Connection connection,
                                                                       std::shared_ptr<qf::blobs::Store> store,
                                                                       qf::blobs::Hash hash,
                                                                       std::uint64_t max_hash_seq_size) {
#if QF_HAVE_BLOB_TRANSFER
  auto opening = open_stream(connection);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  auto fetching = qf::blobs::fetch_sizes(*opened, std::move(store), hash, max_hash_seq_size);
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    // Tells the sender to stop sending, as nobody will read the rest of this stream. 0 is the QUIC
    // application error code.
    opened->stream.recv.stop(0);
    co_return std::move(fetched).error();
  }
  co_return FetchedSizes{std::move(fetched->hash_seq), std::move(fetched->sizes)};
#else
  (void)connection, (void)store, (void)hash, (void)max_hash_seq_size;
  co_return unavailable();
#endif
}

// The task itself returns nothing, so a failure reaches the caller only as a DownloadFailed item,
// including one from opening the stream.
qf::runtime::Task<void> download(qf::p2p::Connection connection, std::shared_ptr<qf::blobs::Store> store,
                                 qf::blobs::GetRequest request,
                                 std::function<void(const qf::blobs::DownloadItem&)> on_item) {
#if QF_HAVE_BLOB_TRANSFER
  auto opening = open_stream(connection);
  auto opened = co_await std::move(opening);
  if (!opened) {
    on_item(qf::blobs::DownloadFailed{std::move(opened).error()});
    co_return;
  }
  bool failed = false;
  // Passes each item on unchanged and remembers whether a failure was among them. It captures
  // locals by reference, which holds because the download is awaited before this frame ends.
  auto forward = [&on_item, &failed](const qf::blobs::DownloadItem& item) {
    failed = failed || std::holds_alternative<qf::blobs::DownloadFailed>(item);
    on_item(item);
  };
  auto downloading = qf::blobs::download(*opened, std::move(store), std::move(request), forward);
  co_await std::move(downloading);
  // Done after the download has returned, when the blob layer no longer uses the stream.
  if (failed) opened->stream.recv.stop(0);
#else
  (void)connection, (void)store, (void)request;
  on_item(qf::blobs::DownloadFailed{unavailable()});
  co_return;
#endif
}

}  // namespace quillferry_core::core::inbound
