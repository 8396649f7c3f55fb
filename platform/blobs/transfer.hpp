#pragma once
// The blob protocol over one stream of a connection: thin coroutines around
// the byte-level code of protocol.hpp. `Stream` is any object with
//
//   Task<Result<std::size_t>> read(std::span<std::uint8_t>)   0 at the end of the stream
//   Task<Result<void>> write_all(std::span<const std::uint8_t>)
//   Task<Result<void>> finish()                               ends our side
//
// which is what the peer layer's QUIC streams offer. Errors come back to the
// caller, which resets the stream. The provider's response and the getter's
// decoder read and write the store: they run on the runtime's blocking pool, a
// batch of about kSendBatch / kGetBatch bytes per trip.
//
// g++ 12 miscompiles a co_await inside an if condition (the coroutine starts
// over); every co_await here stands in a statement of its own.

#include <algorithm>
#include <concepts>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/blobs/blocking.hpp"
#include "platform/blobs/protocol.hpp"
#include "platform/runtime/buffer.hpp"
#include "platform/runtime/runtime.hpp"

namespace qf::blobs {

// Reads until `out` is full or the stream ends; answers the bytes read.
template <class Stream>
runtime::Task<Result<std::size_t>> read_fully(Stream& stream, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = co_await stream.read(out.subspan(done));
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    done += *n;
  }
  co_return done;
}

// How much of a request body is made room for at a time.
inline constexpr std::size_t kRequestReadStep = 64 * 1024;

// One request as read from a stream: its header and its body.
struct IncomingRequest {
  RequestHeader header;
  std::vector<std::uint8_t> body;
};

// Reads one request (the body bounded by kMaxRequestSize) and the end of the
// getter's side. A header that does not decode is answered and the stream
// finished here: the result is then empty. An error means the caller resets
// the stream.
template <class Stream>
runtime::Task<Result<std::optional<IncomingRequest>>> read_request(Stream& stream) {
  std::uint8_t header_bytes[kRequestHeaderSize];
  auto n = co_await read_fully(stream, header_bytes);
  if (!n) co_return std::move(n).error();
  if (*n != kRequestHeaderSize) co_return Error("request ended early");
  auto header = decode_request_header(header_bytes);
  if (!header) {
    // Not const: g++ 12 may keep a constant local of a coroutine off its frame.
    std::uint8_t status[1] = {static_cast<std::uint8_t>(ResponseStatus::BadRequest)};
    auto written = co_await stream.write_all(status);
    if (!written) co_return std::move(written).error();
    auto finished = co_await stream.finish();
    if (!finished) co_return std::move(finished).error();
    co_return std::optional<IncomingRequest>();
  }
  // The body grows with what arrives: a peer announcing large bodies on many
  // streams gets no memory it did not fill.
  IncomingRequest request{*header, {}};
  while (request.body.size() < header->body_size) {
    const std::size_t have = request.body.size();
    request.body.resize(have + std::min<std::size_t>(header->body_size - have, kRequestReadStep));
    n = co_await read_fully(stream, std::span(request.body).subspan(have));
    if (!n) co_return std::move(n).error();
    if (have + *n != request.body.size()) co_return Error("request ended early");
  }
  // The getter finishes its side right after the request. Waiting for that
  // end here means a provider done with the stream never stops a getter that
  // is still finishing.
  std::uint8_t extra[1];
  n = co_await read_fully(stream, extra);
  if (!n) co_return std::move(n).error();
  if (*n != 0) co_return Error("data after the request");
  co_return std::optional<IncomingRequest>(std::move(request));
}

// Bytes of a response gathered before they are written. Every batch costs a
// trip to the blocking pool and one to the endpoint's thread, each waking a
// thread, which on a busy machine may wait a while for a processor: large
// batches keep those waits rare.
inline constexpr std::size_t kSendBatch = 4 * 1024 * 1024;
// The first batch of a response is this small and each next one twice the
// last, up to kSendBatch: the first bytes go out as soon as a few pieces are
// ready instead of after a whole batch (for many small blobs, a thousand of
// them opened, read and checked) while the peer waits.
inline constexpr std::size_t kFirstSendBatch = 64 * 1024;
// Bytes of a response a getter reads ahead of its decoder, at most.
inline constexpr std::size_t kGetBatch = 4 * 1024 * 1024;

// A stream that takes whole buffers of its own kind (QuicStream): the
// response is encoded straight into them, and they move into the stream
// without a copy.
template <class Stream>
concept BufferStream = requires(Stream& s, std::deque<std::vector<std::uint8_t>> buffers) {
  { Stream::take_buffer() } -> std::same_as<std::vector<std::uint8_t>>;
  s.write_buffers(std::move(buffers));
};

// A stream that tells what its peer acknowledged (QuicStream): progress then
// counts what arrived, and the response completes once the peer has it all.
template <class Stream>
concept AcknowledgingStream = requires(Stream& s, std::function<void(std::uint64_t)> fn) {
  s.on_acknowledged(std::move(fn));
  s.delivered();
};

namespace detail {

// A response being encoded into a stream's buffers on the blocking pool, one
// batch ahead of the one being written. Shared with the job filling it, so
// that a task aborted meanwhile leaves the job nothing that went away.
struct BufferedResponse {
  explicit BufferedResponse(ProviderResponse r) : response(std::move(r)) {}
  ProviderResponse response;
  std::deque<std::vector<std::uint8_t>> filled;
};

// Fills about `batch` bytes of whole buffers; false once the response is out.
template <class Stream>
Result<bool> fill_buffers(BufferedResponse& r, std::size_t batch) {
  std::size_t bytes = 0;
  while (bytes < batch) {
    auto buffer = Stream::take_buffer();
    auto next = r.response.next_within(buffer, buffer.capacity());
    bytes += buffer.size();
    if (!buffer.empty()) r.filled.push_back(std::move(buffer));
    if (!next || !*next) return next;
  }
  return true;
}

}  // namespace detail

// Writes the response of a buffer stream, encoding the next batch while the
// current one is written. The response is reported complete only once its
// last byte was written and the stream finished, and on a stream that tells
// its acknowledgements, once the peer has every byte; its progress then
// follows what the peer acknowledged.
template <BufferStream Stream>
runtime::Task<Result<void>> send_buffered(Stream& stream, ProviderResponse response,
                                          std::uint64_t stream_base = 0) {
  if constexpr (AcknowledgingStream<Stream>) stream.on_acknowledged(response.acknowledgements(stream_base));
  auto r = std::make_shared<detail::BufferedResponse>(std::move(response));
  std::size_t batch_size = kFirstSendBatch;
  auto fill = [r, &batch_size] {
    return [r, batch = batch_size]() -> Result<bool> { return detail::fill_buffers<Stream>(*r, batch); };
  };
  auto job = runtime::spawn_blocking(fill());
  for (;;) {
    auto joining = job.join();
    auto joined = co_await std::move(joining);
    if (!joined) co_return Error("encoding the response failed: " + joined.error().description);
    Result<bool> filled = std::move(*joined);
    if (!filled) co_return std::move(filled).error();  // the response ended aborted
    std::deque<std::vector<std::uint8_t>> batch = std::exchange(r->filled, {});
    const bool more = *filled;
    batch_size = std::min(2 * batch_size, kSendBatch);
    if (more) job = runtime::spawn_blocking(fill());
    if (!batch.empty()) {
      auto writing = stream.write_buffers(std::move(batch));
      auto written = co_await std::move(writing);
      if (!written) {
        // The job may still run: the response is its until it ends.
        if (more) {
          job.abort();
          auto ending = job.join();
          auto ended = co_await std::move(ending);
          (void)ended;
        }
        r->response.abort();
        co_return std::move(written).error();
      }
    }
    if (!more) break;
  }
  auto finishing = stream.finish();
  auto finished = co_await std::move(finishing);
  if (!finished) {
    r->response.abort();
    co_return finished;
  }
  if constexpr (AcknowledgingStream<Stream>) {
    auto delivering = stream.delivered();
    auto delivered = co_await std::move(delivering);
    if (!delivered) {
      r->response.abort();
      co_return delivered;
    }
  }
  r->response.complete();
  co_return Result<void>();
}

// Writes what the provider decided for one request and finishes the stream.
// A failed write aborts the response (its update stream ends "aborted"); it
// is reported complete only after its last byte was written.
template <class Stream>
runtime::Task<Result<void>> send_handling(Stream& stream, RequestHandling& handling) {
  if (!handling.reply.empty()) {
    auto written = co_await stream.write_all(handling.reply);
    if (!written) co_return std::move(written).error();
  }
  if constexpr (BufferStream<Stream>) {
    if (handling.response) {
      ProviderResponse response = std::move(*handling.response);
      handling.response.reset();
      auto sending = send_buffered(stream, std::move(response), handling.reply.size());
      auto sent = co_await std::move(sending);
      co_return sent;
    }
  }
  if (handling.response) {
    // Several pieces of the response per write: each write may cross to
    // another thread.
    std::vector<std::uint8_t> out;
    out.reserve(kSendBatch + 128 * 1024);
    runtime::prefault(out.data(), out.capacity());
    ProviderResponse& response = *handling.response;
    std::size_t batch = kFirstSendBatch;
    for (bool more = true; more; batch = std::min(2 * batch, kSendBatch)) {
      out.clear();
      auto filling = run_blocking([&response, &out, batch]() -> Result<bool> {
        while (out.size() < batch) {
          auto next = response.next(out);
          if (!next || !*next) return next;
        }
        return true;
      });
      auto filled = co_await std::move(filling);
      if (!filled) co_return std::move(filled).error();
      more = *filled;
      if (!out.empty()) {
        auto written = co_await stream.write_all(out);
        if (!written) {
          handling.response->abort();
          co_return std::move(written).error();
        }
      }
    }
  }
  auto finished = co_await stream.finish();
  if (!finished) {
    if (handling.response) handling.response->abort();
    co_return finished;
  }
  if (handling.response) handling.response->complete();
  co_return finished;
}

// Serves one request stream of `connection_id`: reads the request (bounded),
// answers it from the store and finishes the stream. An error (the stream
// failed, or the data no longer matches its hash) means the caller resets it.
template <class Stream>
runtime::Task<Result<void>> serve_stream(Provider& provider, std::uint64_t connection_id, Stream& stream) {
  auto request = co_await read_request(stream);
  if (!request) co_return std::move(request).error();
  if (!*request) co_return Result<void>();
  RequestHandling handling = provider.on_request(connection_id, (*request)->header, (*request)->body);
  auto served = co_await send_handling(stream, handling);
  co_return served;
}

// A stream that can lend the bytes it read where they lie (QuicStream).
template <class Stream>
concept LendingStream = requires(Stream& s) { s.read_chunk(); };

// The getter's loop over a lending stream: the decoder takes its pieces from
// the stream's own buffer, a trip to the blocking pool per chunk; only a
// piece split between two chunks is copied, into `carry`.
template <class Stream, class OnGroup>
runtime::Task<Result<void, DownloadError>> consume_chunks(Stream& stream, GetDecoder& decoder, OnGroup& on_group) {
  std::vector<std::uint8_t> carry;
  std::vector<std::uint64_t> offsets;  // after each verified group of a trip
  while (decoder.wanted() > 0) {
    auto reading = stream.read_chunk();
    auto read = co_await std::move(reading);
    if (!read) co_return decoder.ended_early(std::move(read).error());
    std::span<const std::uint8_t> chunk = *read;
    if (chunk.empty()) co_return decoder.ended_early();
    offsets.clear();
    auto consuming = run_blocking([&] { return decoder.consume_chunk(chunk, carry, offsets); });
    auto consumed = co_await std::move(consuming);
    for (const std::uint64_t offset : offsets) on_group(offset);
    if (!consumed) co_return std::move(consumed).error();
    if (decoder.wanted() == 0 && !chunk.empty()) {
      co_return DownloadError{DownloadErrorKind::AtClosing, Error("data after the end of the response")};
    }
  }
  co_return Result<void, DownloadError>{};
}

// Sends `request` on a freshly opened stream and runs `decoder` over the
// answer. `on_group` is called after each verified group with the running
// offset. Failing to send the request is a send-over-rpc error (opening the
// stream, the caller's part, is the initial connection).
template <class Stream, class OnGroup>
runtime::Task<Result<void, DownloadError>> run_get(Stream& stream, const GetRequest& request,
                                                   GetDecoder& decoder, OnGroup on_group) {
  const auto bytes = encode_request(request);
  if (bytes.size() - kRequestHeaderSize > kMaxRequestSize) {
    co_return DownloadError{DownloadErrorKind::LocalFailure, Error("request too large")};
  }
  auto written = co_await stream.write_all(bytes);
  if (!written) co_return DownloadError{DownloadErrorKind::SendOverRpc, std::move(written).error()};
  auto finished = co_await stream.finish();
  if (!finished) co_return DownloadError{DownloadErrorKind::SendOverRpc, std::move(finished).error()};
  if constexpr (LendingStream<Stream>) {
    auto consuming = consume_chunks(stream, decoder, on_group);
    auto consumed = co_await std::move(consuming);
    co_return consumed;
  }
  // Bytes read and not yet consumed lie in buf[pos, end). More is read only
  // when the decoder wants more than that; the decoder then takes every whole
  // piece the bytes hold in one trip to the blocking pool.
  runtime::ByteBuffer buf(kGetBatch);  // filled by reads before the decoder sees it
  std::size_t pos = 0, end = 0;
  std::vector<std::uint64_t> offsets;  // after each verified group of a trip
  while (std::size_t want = decoder.wanted()) {
    if (end - pos < want) {
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(pos), buf.begin() + static_cast<std::ptrdiff_t>(end),
                buf.begin());
      end -= pos;
      pos = 0;
      while (end < want) {
        auto n = co_await stream.read(std::span(buf).subspan(end));
        if (!n) co_return decoder.ended_early(std::move(n).error());
        if (*n == 0) co_return decoder.ended_early();
        end += *n;
      }
    }
    offsets.clear();
    auto consuming = run_blocking([&]() -> Result<void, DownloadError> {
      auto took = decoder.consume_run(std::span(buf).subspan(pos, end - pos), offsets);
      if (!took) return std::move(took).error();
      pos += *took;
      return {};
    });
    auto consumed = co_await std::move(consuming);
    for (const std::uint64_t offset : offsets) on_group(offset);
    if (!consumed) co_return std::move(consumed).error();
  }
  if (pos != end) {
    co_return DownloadError{DownloadErrorKind::AtClosing, Error("data after the end of the response")};
  }
  co_return Result<void, DownloadError>{};
}

// The size fetch: the hash sequence `hash` (at most `max_hash_seq_size`
// bytes, "size too large" as a bad request otherwise) and the proven size of
// each of its children, in child order.
struct SizeFetch {
  std::vector<Hash> hash_seq;
  std::vector<std::uint64_t> sizes;
};

template <class Stream>
runtime::Task<Result<SizeFetch, DownloadError>> fetch_sizes(Stream& stream, std::shared_ptr<Store> store,
                                                            Hash hash, std::uint64_t max_hash_seq_size,
                                                            bool first_child_whole = false) {
  const GetRequest request = first_child_whole ? GetRequest::sizes_and_first(hash) : GetRequest::sizes(hash);
  GetDecoder decoder(store, request, max_hash_seq_size);
  // The hash sequence and the names come first, kept in memory: that memory
  // is made while the request travels.
  store->prepare_small_blobs(false);
  auto r = co_await run_get(stream, request, decoder, [](std::uint64_t) {});
  if (!r) co_return std::move(r).error();
  SizeFetch out;
  out.hash_seq = decoder.children();
  out.sizes.reserve(out.hash_seq.size());
  for (std::uint64_t i = 0; i < out.hash_seq.size(); ++i) {
    auto size = decoder.child_size(i);
    if (!size) co_return DownloadError{DownloadErrorKind::Decoding, Error("a child's size was not proven")};
    out.sizes.push_back(*size);
  }
  co_return out;
}

// Downloads what `request` asks for into the store, reporting each step to
// `on_item`: progress (the running count of verified bytes of the whole
// request), then done with the statistics, or an error.
template <class Stream, class OnItem>
runtime::Task<void> download(Stream& stream, std::shared_ptr<Store> store, GetRequest request, OnItem on_item) {
  GetDecoder decoder(store, request);
  auto r = co_await run_get(stream, request, decoder,
                            [&on_item](std::uint64_t offset) { on_item(DownloadItem{DownloadProgress{offset}}); });
  if (!r) {
    on_item(DownloadItem{DownloadFailed{std::move(r).error()}});
    co_return;
  }
  on_item(DownloadItem{DownloadDone{decoder.stats()}});
}

}  // namespace qf::blobs
