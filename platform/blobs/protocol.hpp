#pragma once
// The blob transfer protocol over bytes: the request codec (codec.cpp), the
// provider that answers from the store (provider.cpp) and the getter's decoder
// (decoder.cpp). The code that owns the QUIC streams feeds it what it reads and
// writes what it produces (transfer.hpp); since the provider and the decoder
// read and write the store, they are called from blocking threads:
//
//   getter:   writes encode_request(...), finishes its side, then loops
//             { n = decoder.wanted(); if n == 0 break; decoder.consume(read_exact(n)); }
//   provider: reads kRequestHeaderSize bytes, then the body (bounded), hands
//             both to Provider::on_request and writes what the response's
//             next() produces until it answers false.
//
// On the wire a request is a kind byte, a little-endian u32 body length and the
// body. A response is a status byte followed, for each asked-for blob in
// request order (the root, then children by index), by the blob's size (u64
// little-endian) and its parts in tree order: parent pairs and group bytes for
// the asked-for groups. The getter checks every part against the hash before it
// writes anything into its store.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/blobs/store.hpp"
#include "platform/runtime/result.hpp"

namespace qf::blobs {

// The protocol's identifier (13 ASCII bytes, version 4).
inline constexpr std::string_view BLOB_PROTOCOL_ALPN = "/quill-blob/4";
static_assert(BLOB_PROTOCOL_ALPN.size() == 13);

// The largest hash sequence a size fetch accepts.
inline constexpr std::uint64_t MAX_HASH_SEQ_SIZE = 32ULL * 1024 * 1024;
// The largest request body a provider reads.
inline constexpr std::uint32_t kMaxRequestSize = 4U * 1024 * 1024;
inline constexpr std::size_t kRequestHeaderSize = 5;

enum class RequestKind : std::uint8_t { Get = 0, Push = 1 };

enum class ResponseStatus : std::uint8_t {
  Ok = 0,
  BadRequest = 1,  // the request could not be decoded
  Refused = 2,     // a kind of request this provider does not serve
};

// A get request: one blob, or a hash sequence and its children, each with the
// groups wanted.
struct GetRequest {
  Hash hash;
  bool hash_seq = false;
  RangeSpec root;
  RangeSpec children;  // for every child not listed in `child_ranges`
  std::vector<std::pair<std::uint64_t, RangeSpec>> child_ranges;  // strictly increasing indices

  // The whole blob.
  static GetRequest blob(const Hash& hash);
  // The whole hash sequence and every child.
  static GetRequest hash_seq_all(const Hash& hash);
  // The whole hash sequence and the last group of every child: proves the sizes.
  static GetRequest sizes(const Hash& hash);
  // The same with the first child whole: a collection's names, which a
  // receiver needs before it can write any file out.
  static GetRequest sizes_and_first(const Hash& hash);
  // What `info` reports missing of `content`.
  static GetRequest missing(const HashAndFormat& content, const LocalInfo& info);

  const RangeSpec& child(std::uint64_t index) const;
  friend bool operator==(const GetRequest&, const GetRequest&) = default;
};

// Header and body of a get request, ready to write.
std::vector<std::uint8_t> encode_request(const GetRequest& request);
// Kind and body length from the first kRequestHeaderSize bytes; a body longer
// than kMaxRequestSize is refused before anything is read or reserved.
struct RequestHeader {
  std::uint8_t kind = 0;
  std::uint32_t body_size = 0;
};
Result<RequestHeader> decode_request_header(std::span<const std::uint8_t> header);
Result<GetRequest> decode_get_request(std::span<const std::uint8_t> body);
// The size that precedes each blob's parts in a response (u64 little-endian).
void encode_blob_size(std::vector<std::uint8_t>& out, std::uint64_t size);
std::uint64_t decode_blob_size(std::span<const std::uint8_t> bytes);  // the first 8 bytes

// ---- provider ----

struct TransferStats {
  std::uint64_t bytes_sent = 0;  // group bytes
  std::uint64_t blobs = 0;
  std::chrono::nanoseconds duration{0};
};

// Updates of one get request, in the order they occur.
struct UpdateStarted {
  std::uint64_t index = 0;  // 0: the root; i + 1: child i of a hash sequence
  Hash hash;
  std::uint64_t size = 0;
};
struct UpdateProgress { std::uint64_t end_offset = 0; };  // bytes of the current blob sent so far
struct UpdateCompleted { TransferStats stats; };
struct UpdateAborted { TransferStats stats; };
using TransferUpdate = std::variant<UpdateStarted, UpdateProgress, UpdateCompleted, UpdateAborted>;

// The update stream of one get request: the provider pushes, the watcher
// reads. `on_ready` (optional) is called after a push onto an empty queue and
// at the end, so an asynchronous reader can be woken; such a reader takes
// everything queued before it waits again.
class UpdateStream {
 public:
  void push(TransferUpdate update);
  // Several updates, in order, with one wake-up of the reader.
  void push_all(std::vector<TransferUpdate>& updates);
  void close();
  // Waits for the next update; nullopt once the stream has ended.
  std::optional<TransferUpdate> pop();
  std::optional<TransferUpdate> try_pop();
  bool closed() const;
  void set_on_ready(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TransferUpdate> queue_;
  bool closed_ = false;
  std::function<void()> on_ready_;
};

using EndpointId = std::array<std::uint8_t, 32>;

struct ConnectionOpened { std::uint64_t connection_id = 0; EndpointId peer{}; };
struct ConnectionClosed { std::uint64_t connection_id = 0; };
struct GetRequestReceived {
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  GetRequest request;
  std::shared_ptr<UpdateStream> updates;  // null unless the mask asks for the transfer log
};
using ProviderEvent = std::variant<ConnectionOpened, ConnectionClosed, GetRequestReceived>;
using EventSender = std::function<void(ProviderEvent)>;

// Which notifications the provider sends. Push requests are always refused.
struct ProviderEventMask {
  enum class Connected : std::uint8_t { None, Notify };
  enum class Get : std::uint8_t { None, Notify, NotifyLog };
  Connected connected = Connected::None;
  Get get = Get::None;
};

// Produces the response to one get request from the store. Every part is
// re-checked against the tree while it is read; data that no longer matches
// (a referenced file changed since its import) aborts the request.
class ProviderResponse {
 public:
  ProviderResponse(std::shared_ptr<Store> store, GetRequest request,
                   std::shared_ptr<UpdateStream> updates);
  ProviderResponse(ProviderResponse&&) noexcept;
  ~ProviderResponse();

  // Appends the next bytes (about 64 KiB at most) to `out`; answers false once
  // every byte is out. An error means the request must be aborted.
  Result<bool> next(std::vector<std::uint8_t>& out);
  // The same, appending while `out` stays within `max_size` bytes (at least
  // kGroupSize more than it holds); only a small blob read ahead whole may
  // pass that.
  Result<bool> next_within(std::vector<std::uint8_t>& out, std::size_t max_size);
  // From now on the updates of the bytes produced are reported only once the
  // getter acknowledged them: what a transfer reports as done is what has
  // arrived, not what was queued. The answer is fed, from any thread, the
  // number of bytes of the stream acknowledged so far; `stream_base` is the
  // stream offset of the response's first byte. Without this, updates go out
  // as the bytes are produced.
  std::function<void(std::uint64_t)> acknowledgements(std::uint64_t stream_base = 0);
  // Reports the response complete once next() answered false and the caller
  // delivered every byte; a response dropped without it ends aborted.
  void complete();
  // The peer went away or the stream failed.
  void abort();
  const TransferStats& stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How one request is served: a fixed answer (refusal), or a response to run.
struct RequestHandling {
  std::vector<std::uint8_t> reply;  // bytes to send first (the status of a refusal)
  std::optional<ProviderResponse> response;
};

class Provider {
 public:
  Provider(std::shared_ptr<Store> store, EventSender sender, ProviderEventMask mask);

  void on_connection_opened(std::uint64_t connection_id, const EndpointId& peer);
  void on_connection_closed(std::uint64_t connection_id);
  // A request read from a stream of `connection_id` (header and body).
  RequestHandling on_request(std::uint64_t connection_id, const RequestHeader& header,
                             std::span<const std::uint8_t> body);

 private:
  std::shared_ptr<Store> store_;
  EventSender sender_;
  ProviderEventMask mask_;
  std::mutex mu_;
  std::uint64_t next_request_id_ = 0;
};

// ---- getter ----

enum class DownloadErrorKind : std::uint8_t {
  InitialConnection,  // opening the request's stream on the connection failed
  Connected,          // reading the start of the response failed
  ReadingBlobHeader,  // reading a blob's header failed
  Decoding,           // decoding or verifying the received data failed
  SendOverRpc,        // sending the request over its stream failed
  AtClosing,          // the stream did not end cleanly after the response
  LocalFailure,       // a failure of the store or of this side
  BadRequest,         // the request was refused as malformed
};

struct DownloadError {
  DownloadErrorKind kind = DownloadErrorKind::LocalFailure;
  Error cause;

  std::string display() const;   // one line for people
  std::string detailed() const;  // kind and the whole chain of the cause
};

struct DownloadStats {
  std::uint64_t bytes_written = 0;  // verified group bytes written into the store
  std::uint64_t bytes_read = 0;     // every byte read from the stream
  std::chrono::nanoseconds elapsed{0};
};

struct DownloadProgress { std::uint64_t offset = 0; };
struct DownloadDone { DownloadStats stats; };
struct DownloadFailed { DownloadError error; };
using DownloadItem = std::variant<DownloadProgress, DownloadDone, DownloadFailed>;

// Consumes a response and writes what verifies into the store.
class GetDecoder {
 public:
  GetDecoder(std::shared_ptr<Store> store, GetRequest request,
             std::uint64_t max_hash_seq_size = MAX_HASH_SEQ_SIZE);
  GetDecoder(GetDecoder&&) noexcept;
  ~GetDecoder();

  // Bytes needed next; 0 once the response is complete.
  std::size_t wanted() const;
  // Takes exactly wanted() bytes.
  Result<void, DownloadError> consume(std::span<const std::uint8_t> bytes);
  // Takes the whole pieces at the front of `bytes`, as consume() would one by
  // one, and answers how many bytes that was. The offset after each piece
  // that verified group bytes is added to `offsets`; on a failure, only those
  // the store kept. Verified small blobs reach the store a run of them at a
  // time, all of them before this returns.
  Result<std::size_t, DownloadError> consume_run(std::span<const std::uint8_t> bytes,
                                                 std::vector<std::uint64_t>& offsets);
  // Takes what it can of a chunk as read from a stream: whole pieces in runs
  // where they lie, a piece split between two chunks joined in `carry` first.
  // Leaves in `chunk` what it did not take (data after the end of the
  // response, or nothing); offsets as consume_run().
  Result<void, DownloadError> consume_chunk(std::span<const std::uint8_t>& chunk, std::vector<std::uint8_t>& carry,
                                            std::vector<std::uint64_t>& offsets);
  // The stream ended (or failed with `cause`) while wanted() > 0.
  DownloadError ended_early(std::optional<Error> cause = std::nullopt) const;
  // The whole response was received and verified.
  bool done() const;
  // Once done: the groups the store had recorded of the request's blobs, and
  // found no longer matching when it finished them, as a request of their
  // own; nothing when there were none.
  std::optional<GetRequest> repair() const;

  // Group bytes received and verified so far, over the whole request.
  std::uint64_t offset() const;
  DownloadStats stats() const;
  // The children of the hash sequence, once known.
  const std::vector<Hash>& children() const;
  // The proven size of child i, once its last group was verified (or it was already held).
  std::optional<std::uint64_t> child_size(std::uint64_t index) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::blobs
