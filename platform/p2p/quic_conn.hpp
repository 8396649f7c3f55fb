#pragma once
// One QUIC connection as a plain engine (internal): packets, a path and a
// timestamp go in, packets and state come out. It owns no socket, clock or
// thread; the endpoint feeds it on its own thread, and tests can drive two of
// them against each other directly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/p2p/tls.hpp"
#include "platform/runtime/result.hpp"

struct ngtcp2_conn;

namespace qf::p2p::detail {

// A QUIC connection id. Every endpoint issues ids of one fixed length.
struct Cid {
  std::uint8_t len = 0;
  std::array<std::uint8_t, 20> data{};
  std::span<const std::uint8_t> bytes() const { return {data.data(), len}; }
  static Cid from(std::span<const std::uint8_t> b);
  friend bool operator==(const Cid& a, const Cid& b) {
    return a.len == b.len && std::equal(a.data.begin(), a.data.begin() + a.len, b.data.begin());
  }
};
struct CidHash {
  std::size_t operator()(const Cid& c) const;
};
inline constexpr std::size_t kCidLen = 16;

// What the first bytes of a datagram say about it, before any decryption.
struct PacketHeader {
  Cid dcid;
  Cid scid;  // long headers only
  std::uint32_t version = 0;
  bool long_header = false;
};
// Parses the unprotected part of a QUIC packet; nullopt for anything that is no
// QUIC packet of ours (too short, fixed bit clear, id longer than allowed).
std::optional<PacketHeader> parse_packet_header(std::span<const std::uint8_t> pkt);
// Is this a client's first packet that may start a new connection?
bool is_initial_packet(std::span<const std::uint8_t> pkt);

// Virtual addresses QUIC sees: one per peer, never a real socket address.
struct VirtualAddr {
  std::uint32_t index = 0;  // 0 is the local side
};

struct ConnSettings {
  std::shared_ptr<TlsIdentity> identity;
  std::vector<std::string> alpns;   // client: the one ALPN it offers; server: those it accepts
  std::optional<KeyBytes> expected_peer;  // client: the id it dials
  std::size_t max_payload = 1452;   // largest UDP payload we send
  std::uint64_t idle_timeout_ns = 30'000'000'000ull;
  std::uint64_t keep_alive_ns = 5'000'000'000ull;
  std::uint64_t handshake_timeout_ns = 10'000'000'000ull;
  std::uint64_t stream_window = 8u << 20;  // per-stream receive credit
  std::uint64_t conn_window = 24u << 20;   // connection-wide receive credit
  std::size_t send_buffer = 8u << 20;      // unacknowledged bytes a stream may hold
  // Packets are spaced out over the round trip. Off on loopback: there is no
  // link to queue at, and the pacer's timers would cost more than they spare.
  bool paced = true;
  // Largest packet while the path runs through a relay (0: max_payload). The
  // relay link is a reliable stream with no MTU to keep under, so fewer,
  // larger packets carry the same data for far less CPU; the peer's
  // max_udp_payload_size still bounds them. Relayed packets are not paced:
  // the stream under them queues and paces by itself.
  std::size_t relay_payload = 0;
};

// Stream buffers of every connection: memory freed and taken again would be
// handed back to the kernel and faulted in afresh, page by page, at the
// data's full rate. Shared by the endpoint threads and the threads that fill
// buffers for them, so it takes a lock.
class ChunkPool {
 public:
  static constexpr std::size_t kChunkSize = 256 * 1024;
  static ChunkPool& shared();
  // An empty buffer with room for at least `at_least` bytes (kChunkSize or more).
  std::vector<std::uint8_t> take(std::size_t at_least = kChunkSize);
  void give(std::vector<std::uint8_t>&& c);

 private:
  // As many as a full send buffer holds: acknowledgements free chunks in bursts.
  static constexpr std::size_t kSpare = 32;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

class QuicConn {
 public:
  enum class State { Handshaking, Established, Closing, Draining, Closed };

  // Whole receive buffers a read takes over instead of copying them on the
  // endpoint thread: their bytes, from `from` on in the first, belong in the
  // reader's buffer at `at`. The reader copies them there on its own thread.
  struct Handed {
    std::deque<std::vector<std::uint8_t>> chunks;
    std::size_t from = 0, at = 0;
    // Copies the bytes into `out` and gives the buffers back to ChunkPool.
    void copy_into(std::span<std::uint8_t> out);
  };

  struct ReadResult {
    std::size_t n = 0;     // bytes read, `handed` ones included
    bool fin = false;      // the peer's data ended cleanly and everything was read
    std::optional<Error> error;
    Handed handed;
  };

  static Result<std::unique_ptr<QuicConn>> client(const ConnSettings& s, VirtualAddr remote,
                                                  std::uint64_t now);
  // Accepts a client's Initial packet; `pkt` is fed to the new connection by the caller.
  static Result<std::unique_ptr<QuicConn>> server(const ConnSettings& s, VirtualAddr remote,
                                                  std::span<const std::uint8_t> initial,
                                                  std::uint64_t now);
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  bool is_server() const { return server_; }
  VirtualAddr remote() const { return remote_; }
  State state() const { return state_; }
  bool established() const { return state_ == State::Established; }
  bool ended() const { return state_ >= State::Closing; }
  // Why the connection ended (set once it left Handshaking/Established).
  const std::optional<Error>& error() const { return error_; }
  const std::optional<KeyBytes>& peer_key() const { return check_.peer_key; }
  const std::string& alpn() const { return alpn_; }

  // Feeds one received packet; true when it proved to come from the peer (it
  // passed decryption, even if what it said then ended the connection).
  // Forged or damaged packets are dropped and answer false, so they must not
  // count as signs of the peer.
  bool on_packet(std::span<const std::uint8_t> pkt, std::uint64_t now);
  // Produces up to `max_packets` packets into `buf`, one after the other;
  // `sizes` gets each packet's size. All packets but the last are full-size
  // unless a smaller one ends a burst early.
  std::size_t write_packets(std::span<std::uint8_t> buf, std::size_t max_packets, std::uint64_t now,
                            std::vector<std::size_t>& sizes);
  // The next instant on_expiry must run (UINT64_MAX: none).
  std::uint64_t expiry() const;
  void on_expiry(std::uint64_t now);
  // Ends a connection still in its handshake with `why`, sending nothing:
  // the peer is known not to be there.
  void give_up(Error why, std::uint64_t now);
  // Closes with an application code; the close packet goes out with the next write.
  void close(std::uint64_t code, std::string_view reason, std::uint64_t now);
  // The largest packet for the path in use (see set_relayed); the handshake
  // keeps to max_payload.
  std::size_t max_payload() const;
  // Whether the path under the connection runs through a relay now; packets
  // written from then on are sized and paced for it. Packets already sent
  // stay as they are: lost data is resent in packets of the new size.
  void set_relayed(bool relayed) { relayed_ = relayed; }
  bool relayed() const { return relayed_; }

  // Starts a key update now. Tests use it: a connection does it by itself
  // only after millions of packets.
  bool update_keys(std::uint64_t now);

  // Connection ids this connection wants routed to it (added) or no longer (removed).
  std::vector<Cid> take_added_cids();
  std::vector<Cid> take_removed_cids();

  // Streams. Ids are QUIC stream ids.
  // A new bidirectional stream, or nullopt while the peer's stream limit is reached.
  Result<std::optional<std::int64_t>> open_bi();
  std::optional<std::int64_t> take_incoming_bi();
  // Copies as much of `data` as the send buffer takes (0 when full); an error
  // once the stream can no longer send.
  Result<std::size_t> write(std::int64_t id, std::span<const std::uint8_t> data);
  // The same for data already copied into buffers of ChunkPool: whole buffers
  // move from the front of `filled` into the stream while the send buffer has
  // room (none when it is full); answers the bytes taken.
  Result<std::size_t> write_chunks(std::int64_t id, std::deque<std::vector<std::uint8_t>>& filled);
  Result<void> finish(std::int64_t id);
  void reset(std::int64_t id, std::uint64_t code);
  ReadResult read(std::int64_t id, std::span<std::uint8_t> out);
  // read(), except that it answers only once `at_least` bytes (at most
  // out.size() and half the stream's window) are in `out`, or the stream
  // ended or failed; until then `out` is the stream's target: data arriving
  // goes straight into it, and a later read_or_wait with the same `out`
  // answers. The caller keeps `out` alive until then, or takes it back with
  // cancel_wait. With `hand_over`, a read that answers at once may hand
  // whole buffers over rather than copy them (see Handed): `out` is complete
  // only once the caller copied those in.
  ReadResult read_or_wait(std::int64_t id, std::span<std::uint8_t> out, std::size_t at_least = 1,
                          bool hand_over = false);
  // `out` stops being the target; what it received goes back to the stream, unread.
  void cancel_wait(std::int64_t id, std::span<std::uint8_t> out);
  void stop(std::int64_t id, std::uint64_t code);
  // Every byte written was acknowledged (or the stream ended otherwise).
  bool send_drained(std::int64_t id) const;
  // The same for every stream of the connection.
  bool all_send_drained() const;
  // Whether the peer has everything written to the stream and its end: once
  // it acknowledged them all, or closed the connection without an error after
  // they were all sent. An error once that can no longer happen; nullopt
  // while it may.
  std::optional<Result<void>> delivery(std::int64_t id) const;
  // `fn` learns each advance of the bytes the peer acknowledged from the
  // start of the stream on (at once when some already were). It runs inside
  // the packet handling: it must neither block nor call into this connection.
  void on_acknowledged(std::int64_t id, std::function<void(std::uint64_t)> fn);
  // The application no longer holds this stream; its state goes once QUIC is done with it.
  void release(std::int64_t id);

 private:
  struct Stream;
  struct Callbacks;
  QuicConn() = default;
  Result<void> init_common(const ConnSettings& s, VirtualAddr remote, std::uint64_t now);
  // Joins the TLS session to a new ngtcp2 connection; `routed` are the ids to route to it.
  Result<void> attach_tls(std::initializer_list<Cid> routed);
  Stream* find(std::int64_t id);
  const Stream* find(std::int64_t id) const;
  Stream& add_stream(std::int64_t id);
  void fail(Error e, std::uint64_t now, bool send_close);
  void after_ngtcp2_call();
  void finish_handshake();
  void maybe_erase(std::int64_t id);
  void enter_closing(std::uint64_t now);
  // Stream buffers come from and return to ChunkPool.
  static std::vector<std::uint8_t> take_chunk(std::size_t at_least);
  static void give_chunk(std::vector<std::uint8_t>&& c);
  static void drop_chunks(std::deque<std::vector<std::uint8_t>>& chunks);
  static constexpr std::size_t kChunkSize = ChunkPool::kChunkSize;

  bool server_ = false;
  State state_ = State::Handshaking;
  ConnSettings settings_;
  VirtualAddr remote_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  struct Ref;
  std::unique_ptr<Ref> ref_;
  PeerCheck check_;
  std::string alpn_;
  std::optional<Error> error_;
  bool decrypted_ = false;  // a packet passed authentication during the current read
  std::uint64_t close_deadline_ = 0;
  std::vector<std::uint8_t> close_packet_;
  bool close_pending_send_ = false;
  bool handshake_done_event_ = false;
  bool relayed_ = false;

  std::unordered_map<std::int64_t, std::unique_ptr<Stream>> streams_;
  std::deque<std::int64_t> incoming_;
  std::deque<std::int64_t> sendq_;
  std::uint64_t pending_conn_credit_ = 0;
  std::vector<std::pair<std::int64_t, std::uint64_t>> pending_stream_credit_;
  std::vector<Cid> added_cids_, removed_cids_;
};

}  // namespace qf::p2p::detail
