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
#include <memory>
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
  runtime::Task<Result<void>> write_all(std::span<const std::uint8_t> bytes);

  // The peer's address, v4-mapped v6 addresses turned into v4; nullopt when
  // the socket no longer knows it.
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const;

  struct Impl;

 private:
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Messages over a Stream.
class FrameConn {
 public:
  FrameConn(std::unique_ptr<Stream> stream, std::size_t max_payload)
      : stream_(std::move(stream)), decoder_(max_payload) {}

  // The next message; an error on a malformed frame, on a stream error, or
  // at the end of the stream ("relay connection closed").
  runtime::Task<Result<Message>> read();
  runtime::Task<Result<void>> write(std::span<const std::uint8_t> frame);
  Stream& stream() { return *stream_; }

 private:
  std::unique_ptr<Stream> stream_;
  FrameDecoder decoder_;
  std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(64 * 1024);
};

// Writes the frames of `queue` until it closes ("relay connection closed")
// or a write fails (that error). Frames waiting together go out in one
// write, up to about 64 KiB.
runtime::Task<Error> write_frames(FrameConn& conn, runtime::Receiver<std::vector<std::uint8_t>> queue);

}  // namespace qf::p2p::relay
