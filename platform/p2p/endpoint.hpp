#pragma once
// Peer endpoints: QUIC connections between Ed25519 identities.
//
// An `Endpoint` owns UDP sockets (IPv4 and IPv6) and runs all of its QUIC
// connections on one I/O thread of its own. Every asynchronous call below may
// be awaited from a coroutine on any other executor; it posts to the
// endpoint's thread and resumes on the caller's executor. Cancelling the
// awaiting coroutine (an aborted task) ends the wait cleanly.
//
// Both sides of every connection present their endpoint key as a TLS 1.3 raw
// public key: a dialler only gets a connection when the peer's key is the id
// it dialled, and an acceptor always learns the dialler's id.
//
// Handles are cheap shared references. A connection stays open while its
// `Connection` or any of its streams is held; when the last one goes, the
// connection closes (code 0) once the data written to it was acknowledged.
// An endpoint runs while any of its handles or connections is held, and until
// it is closed; its thread is joined by close(), else once the last handle is
// gone (by the next endpoint started, or at exit).

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "platform/p2p/addr.hpp"
#include "platform/p2p/endpoint_types.hpp"
#include "platform/p2p/keys.hpp"
#include "platform/runtime/result.hpp"

namespace qf::p2p {

class SendStream {
 public:
  // Queues all of `data`; waits while the stream's send buffer is full.
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
  // An empty buffer for write_buffers, with room for kBufferSize bytes. Any
  // thread may take one.
  static std::vector<std::uint8_t> take_buffer();
  static constexpr std::size_t kBufferSize = 256 * 1024;
  // Queues buffers filled by the caller as they are, without a copy; waits
  // while the stream's send buffer is full.
  asio::awaitable<Result<void>> write_buffers(std::deque<std::vector<std::uint8_t>> buffers);
  // Ends the sending direction cleanly; the peer reads end of stream after the
  // data. Fails when the direction was already finished or reset.
  asio::awaitable<Result<void>> finish();
  // Abandons the sending direction; the peer's reads fail with `code`.
  void reset(std::uint64_t code);
  // Waits until the peer has every byte written and the end of the stream
  // (see finish): it acknowledged them, or it closed the connection without
  // an error after they were all sent. Fails when the stream was stopped or
  // reset, or the connection ended otherwise.
  asio::awaitable<Result<void>> delivered();
  // Calls `fn` on the endpoint's thread with the number of bytes from the
  // start of the stream the peer has acknowledged, each time it grows (and
  // at once when some already were). `fn` must return quickly and must not
  // call into the endpoint. Set it before writing: it is set in order with
  // the calls made after it.
  void on_acknowledged(std::function<void(std::uint64_t)> fn);

 private:
  friend class Connection;
  friend class detail::EndpointCore;
  std::shared_ptr<detail::StreamRef> ref_;
};

class RecvStream {
 public:
  // Reads at least one byte (at most out.size()); nullopt at the end of the stream.
  asio::awaitable<Result<std::optional<std::size_t>>> read(std::span<std::uint8_t> out);
  // The same, but waits until `at_least` bytes are here (or the stream ended
  // or failed): one hand-over per large batch, for a reader of a peer that
  // keeps sending until it finishes. Bounded by out.size() and by the
  // stream's receive window.
  asio::awaitable<Result<std::optional<std::size_t>>> read_at_least(std::span<std::uint8_t> out,
                                                                    std::size_t at_least);
  // Fills `out` completely; "early eof" when the stream ends first.
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out);
  // Everything up to the end of the stream; fails when more than `limit` bytes come.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
  // Tells the peer to stop sending; data still arriving is discarded.
  void stop(std::uint64_t code);

 private:
  friend class Connection;
  friend class detail::EndpointCore;
  std::shared_ptr<detail::StreamRef> ref_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  const EndpointId& remote_id() const;
  const std::string& alpn() const;

  asio::awaitable<Result<BiStream>> open_bi();
  // The next stream the peer opened (visible once the peer sent on it).
  asio::awaitable<Result<BiStream>> accept_bi();
  // Closes at once; unacknowledged data is abandoned. The peer sees `code` and `reason`.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has ended and answers why.
  asio::awaitable<Error> closed();

 private:
  friend class detail::EndpointCore;
  std::shared_ptr<detail::ConnState> state_;
};

class Endpoint {
 public:
  // Binds the sockets and starts the endpoint's thread.
  static Result<Endpoint> bind(EndpointConfig config);

  const EndpointId& id() const;
  // The endpoint's current address: its id, its home relay while connected
  // to it, and the addresses its sockets can be reached at (for a wildcard
  // bind, the host's interface addresses with the bound port), followed by
  // the address the home relay sees when that is another one.
  EndpointAddr addr() const;
  // The bound socket addresses themselves.
  std::vector<asio::ip::udp::endpoint> bound_sockets() const;
  // Waits until the address differs from `known` and answers the new one.
  asio::awaitable<Result<EndpointAddr>> addr_changed(const EndpointAddr& known);

  // Dials `addr` offering `alpn`. An address with neither relay nor direct
  // address is first looked up through the configured discovery (at most
  // discovery::kLookupDeadline); the dial fails when no valid record is found.
  // Then it goes through its first relay (unless relays are
  // disabled) until ping and pong confirm one of its direct addresses, else at
  // every direct address until one is confirmed. A confirmed direct path that
  // goes silent gives way to the relay again; the connection does not notice.
  // The error's message() is its display text, detailed() adds what was dialled.
  asio::awaitable<Result<Connection>> connect(const EndpointAddr& addr, std::string alpn);
  // The next incoming connection whose handshake finished; an error once the endpoint is closed.
  asio::awaitable<Result<Connection>> accept();
  // Closes every connection (code 0), stops accepting and releases the sockets,
  // then waits for the endpoint's thread to end and joins it. What is asked of
  // the endpoint or its connections afterwards fails at once ("endpoint closed").
  asio::awaitable<void> close();
  bool is_closed() const;

 private:
  std::shared_ptr<detail::Anchor> anchor_;
};

}  // namespace qf::p2p
