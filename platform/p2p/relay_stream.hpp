#pragma once
// The byte stream under the relay protocol: a TCP connection, plain or with
// TLS 1.3 (GnuTLS, X.509 server certificate), and a frame connection on top
// of it. Shared by the relay server and the relay client.
//
// A Stream is used from one strand. One reader and one writer may be in
// flight at the same time; TLS bytes that the reading side has to send
// (post-handshake messages) are serialised with the writer's.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "platform/p2p/relay_proto.hpp"
#include "platform/runtime/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace qf::p2p::relay {

// The server's certificate chain and key, loaded once and shared by every
// connection.
class TlsServerCredentials {
 public:
  // PEM files. Fails with the file's name and GnuTLS's reason.
  static Result<std::shared_ptr<TlsServerCredentials>> load(const std::filesystem::path& cert_file,
                                                            const std::filesystem::path& key_file);
  ~TlsServerCredentials();

  struct Impl;
  explicit TlsServerCredentials(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Stream {
 public:
  // A connected socket used as it is.
  static std::unique_ptr<Stream> plain(asio::ip::tcp::socket socket);
  // Runs the server side of a TLS 1.3 handshake.
  static runtime::Task<Result<std::unique_ptr<Stream>>> tls_server(
      asio::ip::tcp::socket socket, std::shared_ptr<TlsServerCredentials> credentials);
  // Runs the client side of a TLS 1.3 handshake and checks the server's
  // certificate for `host` (a name or an IP address) against the CAs of
  // `ca_file` (PEM), or against the system's trust store when it is empty.
  static runtime::Task<Result<std::unique_ptr<Stream>>> tls_client(
      asio::ip::tcp::socket socket, std::string host, std::optional<std::filesystem::path> ca_file);

  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Some bytes, or 0 at the end of the stream.
  runtime::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
  // Waits until read_now() may have bytes to give. Holds no buffer while it
  // waits, so an idle connection costs no read buffer.
  runtime::Task<Result<void>> wait_readable();
  // The bytes that can be had without waiting (0 when none); an error at the
  // end of the stream ("relay connection closed") or when it fails. Call
  // flush() afterwards: TLS may have produced bytes for the peer.
  Result<std::size_t> read_now(std::span<std::uint8_t> buffer);
  // Writes what reading produced for the peer, if anything.
  runtime::Task<Result<void>> flush();
  runtime::Task<Result<void>> write_all(std::span<const std::uint8_t> bytes);

  // Moves the connection to `executor`: its reads and writes wait there from
  // now on. Only while no read or write is in flight.
  Result<void> move_to(const asio::any_io_executor& executor);

  // The peer's address, v4-mapped v6 addresses turned into v4; nullopt when
  // the socket no longer knows it.
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const;

  struct Impl;

 private:
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What one read of a FrameConn takes at most.
inline constexpr std::size_t kReadChunk = 256 * 1024;

// Messages over a Stream.
class FrameConn {
 public:
  FrameConn(std::unique_ptr<Stream> stream, std::size_t max_payload)
      : stream_(std::move(stream)), decoder_(max_payload) {}

  // The next message; an error on a malformed frame, on a stream error, or
  // at the end of the stream ("relay connection closed").
  runtime::Task<Result<Message>> read();
  // The hot path: waits for bytes, then hands each frame they complete to
  // `on_frame` (type and payload, undecoded; the header checked), in order,
  // before it returns. The payload lives only during the call. Fails as
  // read() does, or with the first error `on_frame` answers.
  using FrameHandler = std::function<Result<void>(std::uint8_t type, std::span<const std::uint8_t> payload)>;
  runtime::Task<Result<void>> read_frames(const FrameHandler& on_frame);
  runtime::Task<Result<void>> write(std::span<const std::uint8_t> frame);
  Stream& stream() { return *stream_; }

 private:
  // Hands over the whole frames a read() left in the decoder; true when there were any.
  Result<bool> hand_over_left_behind(const FrameHandler& on_frame);

  std::unique_ptr<Stream> stream_;
  FrameDecoder decoder_;
};

// Frames waiting for one connection's writer, kept as one run of bytes, so
// that the writer sends everything waiting in one write and queuing a frame
// costs no allocation of its own. Bounded in frames and in bytes; a frame
// that does not fit is refused (a datagram is then dropped, as UDP would).
// Thread-safe; one writer takes.
class FrameQueue {
 public:
  FrameQueue(std::size_t max_frames, std::size_t max_bytes);

  // Queues a whole frame. False when it does not fit or the queue is closed.
  bool push(std::span<const std::uint8_t> frame);
  // Queues the frame of a datagram, built in place.
  bool push_datagram(FrameType type, const RawId& id, std::span<const std::uint8_t> data);
  // Queues the frames of several datagrams under one lock: `sizes` cuts
  // `data` into them. Answers how many of the first ones fitted.
  std::size_t push_datagrams(FrameType type, const RawId& id, std::span<const std::uint8_t> data,
                             std::span<const std::size_t> sizes);
  // Waits until frames are queued, then moves all of them into `out`
  // (replacing what it held). False once the queue is closed.
  runtime::Task<bool> take(runtime::ByteBuffer& out);
  // Lets go of the buffers a burst grew when no frame came since the last
  // call: a connection that goes quiet keeps no large buffer, and one in
  // full flow reuses its buffers instead of growing them again each batch.
  // Meant to be called now and then (seconds apart).
  void trim_if_idle();
  // Refuses further frames and wakes the writer; what is queued is dropped.
  // Answers how many bytes that was (0 when already closed).
  std::size_t close();
  bool is_closed() const;
  std::size_t bytes() const;
  // A take() waits for frames now (tests wait for this before they push).
  bool taker_waits() const;

 private:
  template <class Append>
  bool append(std::size_t size, Append&& write);
  // Makes room for `more` bytes; called under the lock, within the bounds.
  void make_room(std::size_t more);

  // Past this many bytes waiting, a queue carries a bulk transfer, and its
  // buffer gets room for this much (or the bound) in one step.
  static constexpr std::size_t kBulkBytes = 256 * 1024;
  static constexpr std::size_t kBulkRoom = 4 * 1024 * 1024;

  const std::size_t max_frames_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  // A buffer of a burst's size is placed where the system can back it with
  // large pages: filled at network speed, small pages cost a fault each.
  runtime::ByteBuffer pending_;
  std::size_t frames_ = 0;
  bool closed_ = false;
  bool pushed_ = false;  // since the last trim_if_idle()
  // The writer's buffer while it waits in take().
  runtime::ByteBuffer* waiting_out_ = nullptr;
  // Rung when the queue stops being empty; a stale ring only wakes the
  // writer once for nothing.
  runtime::Sender<char> bell_tx_;
  runtime::Receiver<char> bell_rx_;
};

// Writes what `queue` holds until it closes ("relay connection closed") or a
// write fails (that error).
runtime::Task<Error> write_frames(FrameConn& conn, FrameQueue& queue);

}  // namespace qf::p2p::relay
