#include "platform/p2p/quic_conn.hpp"
#include "platform/runtime/buffer.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace qf::p2p::detail {

Cid Cid::from(std::span<const std::uint8_t> b) {
  Cid c;
  c.len = static_cast<std::uint8_t>(std::min<std::size_t>(b.size(), c.data.size()));
  std::copy_n(b.begin(), c.len, c.data.begin());
  return c;
}

std::size_t CidHash::operator()(const Cid& c) const {
  std::size_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < c.len; ++i) h = (h ^ c.data[i]) * 1099511628211ull;
  return h;
}

std::optional<PacketHeader> parse_packet_header(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 1 + kCidLen) return std::nullopt;
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen);
  if (rv != 0) return std::nullopt;
  PacketHeader h;
  h.long_header = (pkt[0] & 0x80) != 0;
  h.version = vc.version;
  h.dcid = Cid::from({vc.dcid, vc.dcidlen});
  if (vc.scid != nullptr) h.scid = Cid::from({vc.scid, vc.scidlen});
  return h;
}

bool is_initial_packet(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 1200) return false;  // clients pad their first flight to 1200 bytes
  ngtcp2_pkt_hd hd{};
  return ngtcp2_accept(&hd, pkt.data(), pkt.size()) == 0;
}

namespace {

void fill_random(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_NONCE, p, n); }

sockaddr_in6 virtual_sockaddr(VirtualAddr v) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  // fd51:4646::/32, a unique-local prefix; the last 32 bits are the peer's index.
  sa.sin6_addr.s6_addr[0] = 0xfd;
  sa.sin6_addr.s6_addr[1] = 0x51;
  sa.sin6_addr.s6_addr[2] = 0x46;
  sa.sin6_addr.s6_addr[3] = 0x46;
  sa.sin6_addr.s6_addr[12] = static_cast<std::uint8_t>(v.index >> 24);
  sa.sin6_addr.s6_addr[13] = static_cast<std::uint8_t>(v.index >> 16);
  sa.sin6_addr.s6_addr[14] = static_cast<std::uint8_t>(v.index >> 8);
  sa.sin6_addr.s6_addr[15] = static_cast<std::uint8_t>(v.index);
  sa.sin6_port = htons(v.index == 0 ? 1 : 2);
  return sa;
}

std::string alert_text(unsigned alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? fmt::format("TLS alert {} ({})", alert, name) : fmt::format("TLS alert {}", alert);
}

std::string hex_short(const KeyBytes& k) {
  std::string s;
  for (int i = 0; i < 5; ++i) s += fmt::format("{:02x}", k[static_cast<std::size_t>(i)]);
  return s;
}

// The error a close frame from the peer stands for.
Error close_error_from_peer(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return Error(reason.empty() ? fmt::format("closed by peer: code {}", cc.error_code)
                                  : fmt::format("closed by peer: {} (code {})", reason, cc.error_code));
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return Error("connection timed out");
    default:
      break;
  }
  if (cc.error_code == 0) return Error("closed by peer");
  if (cc.error_code >= 0x100 && cc.error_code < 0x200) {
    auto alert = static_cast<unsigned>(cc.error_code - 0x100);
    if (alert == GNUTLS_A_NO_APPLICATION_PROTOCOL)
      return Error("handshake failed: the peer does not accept this ALPN");
    return Error("handshake failed: the peer refused the handshake with " + alert_text(alert));
  }
  return Error(fmt::format("connection lost: peer reported transport error 0x{:x}{}", cc.error_code,
                           reason.empty() ? "" : " (" + reason + ")"));
}

}  // namespace

struct QuicConn::Ref {
  ngtcp2_crypto_conn_ref conn_ref{};
  QuicConn* self = nullptr;
};

namespace {
// A writer far ahead of the packets gains nothing: its bytes wait all the same.
constexpr std::uint64_t kUnsentAhead = 2u << 20;
}  // namespace

struct QuicConn::Stream {
  std::int64_t id = 0;
  // Send side: bytes [acked, written) are held in `chunks`, starting at `base`.
  // Only the last chunk grows, and only within its capacity, which never
  // moves bytes QUIC may still point at.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t base = 0, acked = 0, sent = 0, written = 0;
  bool fin_requested = false, fin_sent = false, in_sendq = false, send_closed = false;
  std::optional<Error> send_error;
  // Everything written, its end included, was sent when the peer closed the
  // connection without an error: the peer had what it asked for.
  bool delivered_at_close = false;
  std::function<void(std::uint64_t)> on_acked;
  // Receive side. Arriving data goes into the waiting reader's `target` while
  // nothing is buffered before it (one copy instead of two), else to `rchunks`.
  std::deque<std::vector<std::uint8_t>> rchunks;
  std::size_t rpos = 0;  // read position in rchunks.front()
  std::span<std::uint8_t> target;
  std::size_t target_n = 0;  // bytes in `target`, all before those of `rchunks`
  bool fin_received = false, recv_stopped = false;
  std::optional<Error> recv_error;
  // Lifetime.
  bool closed = false;   // QUIC is done with the stream
  bool released = false; // the application no longer holds it

  bool has_unsent() const { return sent < written || (fin_requested && !fin_sent); }
  // Bytes the stream takes now: it holds at most `send_buffer` unacknowledged,
  // and at most kUnsentAhead of them not sent yet, so that the bytes are still
  // in the cache when they are copied into packets.
  std::size_t send_room(std::size_t send_buffer) const {
    const std::uint64_t held = written - acked, unsent = written - sent;
    if (held >= send_buffer || unsent >= kUnsentAhead) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(send_buffer - held, kUnsentAhead - unsent));
  }
  std::uint64_t unread() const {
    std::uint64_t n = target_n;
    for (const auto& ch : rchunks) n += ch.size();
    return n - rpos;
  }
  bool nothing_buffered() const {
    return rchunks.empty() || (rchunks.size() == 1 && rchunks.front().size() == rpos);
  }
};

namespace {
thread_local bool* t_decrypted = nullptr;
}  // namespace

// Trampolines from ngtcp2's C callbacks into the connection. None of them calls
// back into ngtcp2; work that needs ngtcp2 is queued and done after the call returns.
struct QuicConn::Callbacks {
  static QuicConn* self(void* user_data) { return static_cast<QuicConn*>(user_data); }

  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                              size_t len, void* ud, void*) {
    auto* c = self(ud);
    Stream* s = c->find(id);
    if (s == nullptr) s = &c->add_stream(id);
    if (s->recv_stopped) {
      // Nobody will read this: give the credit straight back.
      c->pending_stream_credit_.emplace_back(id, len);
      c->pending_conn_credit_ += len;
    } else if (len > 0) {
      if (s->target.data() != nullptr && s->target_n < s->target.size() && s->nothing_buffered()) {
        const std::size_t n = std::min(len, s->target.size() - s->target_n);
        std::memcpy(s->target.data() + s->target_n, data, n);
        s->target_n += n;
        data += n;
        len -= n;
      }
      // Packets join the last buffer while it has room.
      if (len > 0) {
        if (s->rchunks.empty() || s->rchunks.back().capacity() - s->rchunks.back().size() < len)
          s->rchunks.push_back(take_chunk(len));
        s->rchunks.back().insert(s->rchunks.back().end(), data, data + len);
      }
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    return 0;
  }
  static int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud,
                                      void*) {
    auto* c = self(ud);
    Stream* s = c->find(id);
    if (s == nullptr) return 0;
    const std::uint64_t before = s->acked;
    s->acked = std::max(s->acked, offset + len);
    // A last chunk with room stays: it still takes the bytes written next.
    while (!s->chunks.empty() && s->base + s->chunks.front().size() <= s->acked &&
           (s->chunks.size() > 1 || s->chunks.front().size() == s->chunks.front().capacity())) {
      s->base += s->chunks.front().size();
      give_chunk(std::move(s->chunks.front()));
      s->chunks.pop_front();
    }
    if (s->on_acked && s->acked > before) s->on_acked(s->acked);
    return 0;
  }
  static int stream_open(ngtcp2_conn*, int64_t id, void* ud) {
    auto* c = self(ud);
    // Only bidirectional streams the peer opens are offered; the peer may not open unidirectional ones.
    if ((id & 0x2) == 0 && c->find(id) == nullptr) {
      c->add_stream(id);
      c->incoming_.push_back(id);
    }
    return 0;
  }
  static int stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    auto* c = self(ud);
    if (Stream* s = c->find(id)) {
      s->closed = true;
      if (!s->fin_received && !s->recv_error && !s->recv_stopped)
        s->recv_error = Error((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                                  ? fmt::format("stream reset by peer: code {}", code)
                                  : "stream closed");
      // A sending side that did not deliver everything was stopped by the peer.
      if (!s->send_closed && !s->send_error && !(s->fin_sent && s->acked >= s->written))
        s->send_error = Error((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                                  ? fmt::format("stream stopped by peer: code {}", code)
                                  : "stream closed");
      c->maybe_erase(id);
    }
    return 0;
  }
  static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    auto* c = self(ud);
    // Once the end of the stream arrived every byte is here and in order: a reset
    // sent after the data (the peer gave up waiting for acknowledgements) takes
    // nothing away from the reader. Before that, unread data is discarded and
    // reads fail, so the reader can never mistake a cut stream for a whole one.
    if (Stream* s = c->find(id); s != nullptr && !s->fin_received) {
      if (!s->recv_error) s->recv_error = Error(fmt::format("stream reset by peer: code {}", code));
      c->drop_chunks(s->rchunks);
      s->rpos = 0;
      s->target_n = 0;
    }
    return 0;
  }
  static int handshake_completed(ngtcp2_conn*, void* ud) {
    auto* c = self(ud);
    // The acceptor has checked the dialler's key by now. The dialler waits for
    // confirmation: only then does it know the acceptor took its key.
    if (c->server_) c->handshake_done_event_ = true;
    return 0;
  }
  static int handshake_confirmed(ngtcp2_conn*, void* ud) {
    auto* c = self(ud);
    if (!c->server_) c->handshake_done_event_ = true;
    return 0;
  }
  static int decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                     const uint8_t* aad, size_t aadlen) {
    int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad,
                                      aadlen);
    // This callback gets no user data; on_packet points at its flag for the call.
    if (rv == 0 && t_decrypted != nullptr) *t_decrypted = true;
    return rv;
  }
  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    auto* c = self(ud);
    fill_random(cid->data, cidlen);
    cid->datalen = cidlen;
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    Cid id = Cid::from({cid->data, cid->datalen});
    c->added_cids_.push_back(id);
    return 0;
  }
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto* c = self(ud);
    Cid id = Cid::from({cid->data, cid->datalen});
    c->removed_cids_.push_back(id);
    return 0;
  }
};

namespace {
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ngtcp2_conn*>(ref->user_data);
}
}  // namespace

Result<void> QuicConn::init_common(const ConnSettings& s, VirtualAddr remote, std::uint64_t now) {
  settings_ = s;
  remote_ = remote;
  ref_ = std::make_unique<Ref>();
  ref_->self = this;
  ref_->conn_ref.get_conn = get_conn;
  check_.expected = s.expected_peer;
  (void)now;
  return {};
}

namespace {

struct Setup {
  ngtcp2_callbacks cb{};
  ngtcp2_settings settings{};
  ngtcp2_transport_params params{};
  sockaddr_in6 local{}, remote{};
  ngtcp2_path path{};
};

void fill_setup(Setup& st, bool server, const ConnSettings& s, VirtualAddr remote, std::uint64_t now) {
  st.cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  st.cb.encrypt = ngtcp2_crypto_encrypt_cb;
  st.cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  st.cb.update_key = ngtcp2_crypto_update_key_cb;
  st.cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  st.cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  st.cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  st.cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  if (server) {
    st.cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    st.cb.client_initial = ngtcp2_crypto_client_initial_cb;
    st.cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }

  ngtcp2_settings_default(&st.settings);
  st.settings.initial_ts = now;
  // The larger of the two path sizes: write_packets bounds each packet by the path in use.
  st.settings.max_tx_udp_payload_size = std::max(s.max_payload, s.relay_payload);
  st.settings.no_pmtud = 1;
  // Without this ngtcp2 keeps every packet at 1200 bytes until PMTUD (off, as
  // QUIC never sees the real path) raises it: packets would be short of
  // max_payload, and no two of them would form a GSO batch.
  st.settings.no_tx_udp_payload_size_shaping = 1;
  st.settings.handshake_timeout = s.handshake_timeout_ns;
  st.settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;

  ngtcp2_transport_params_default(&st.params);
  st.params.initial_max_stream_data_bidi_local = s.stream_window;
  st.params.initial_max_stream_data_bidi_remote = s.stream_window;
  st.params.initial_max_stream_data_uni = 0;
  st.params.initial_max_data = s.conn_window;
  st.params.initial_max_streams_bidi = 128;
  st.params.initial_max_streams_uni = 0;
  st.params.max_idle_timeout = s.idle_timeout_ns;
  st.params.active_connection_id_limit = 4;
  // Paths change under QUIC without QUIC noticing; it must never try to migrate.
  st.params.disable_active_migration = 1;

  st.local = virtual_sockaddr(VirtualAddr{0});
  st.remote = virtual_sockaddr(remote);
  st.path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&st.local);
  st.path.local.addrlen = sizeof(st.local);
  st.path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&st.remote);
  st.path.remote.addrlen = sizeof(st.remote);
}

}  // namespace

// Filled here because the trampolines are private members.
#define QF_SET_CALLBACKS(cb)                                                       \
  do {                                                                             \
    (cb).recv_stream_data = Callbacks::recv_stream_data;                           \
    (cb).acked_stream_data_offset = Callbacks::acked_stream_data_offset;           \
    (cb).stream_open = Callbacks::stream_open;                                     \
    (cb).stream_close = Callbacks::stream_close;                                   \
    (cb).stream_reset = Callbacks::stream_reset;                                   \
    (cb).handshake_completed = Callbacks::handshake_completed;                     \
    (cb).handshake_confirmed = Callbacks::handshake_confirmed;                     \
    (cb).decrypt = Callbacks::decrypt;                                             \
    (cb).rand = Callbacks::rand;                                                   \
    (cb).get_new_connection_id = Callbacks::get_new_connection_id;                 \
    (cb).remove_connection_id = Callbacks::remove_connection_id;                   \
  } while (0)

Result<std::unique_ptr<QuicConn>> QuicConn::client(const ConnSettings& s, VirtualAddr remote,
                                                   std::uint64_t now) {
  std::unique_ptr<QuicConn> c(new QuicConn());
  c->server_ = false;
  QF_TRY(c->init_common(s, remote, now));
  Setup st;
  fill_setup(st, false, s, remote, now);
  QF_SET_CALLBACKS(st.cb);
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  fill_random(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  fill_random(scid.data, scid.datalen);
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &st.path, NGTCP2_PROTO_VER_V1, &st.cb,
                                  &st.settings, &st.params, nullptr, c.get());
  if (rv != 0) return Error(std::string("creating the QUIC connection: ") + ngtcp2_strerror(rv));
  // The server's packets carry the id we chose as ours.
  QF_TRY(c->attach_tls({Cid::from({scid.data, scid.datalen})}));
  return c;
}

Result<std::unique_ptr<QuicConn>> QuicConn::server(const ConnSettings& s, VirtualAddr remote,
                                                   std::span<const std::uint8_t> initial,
                                                   std::uint64_t now) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, initial.data(), initial.size()) != 0) return Error("not a client's first packet");
  std::unique_ptr<QuicConn> c(new QuicConn());
  c->server_ = true;
  QF_TRY(c->init_common(s, remote, now));
  Setup st;
  fill_setup(st, true, s, remote, now);
  QF_SET_CALLBACKS(st.cb);
  st.params.original_dcid = hd.dcid;
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  fill_random(scid.data, scid.datalen);
  fill_random(st.params.stateless_reset_token, sizeof st.params.stateless_reset_token);
  st.params.stateless_reset_token_present = 1;
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &st.path, hd.version, &st.cb, &st.settings,
                                  &st.params, nullptr, c.get());
  if (rv != 0) return Error(std::string("creating the QUIC connection: ") + ngtcp2_strerror(rv));
  // The client keeps sending to the id it picked until it hears ours.
  QF_TRY(c->attach_tls({Cid::from({hd.dcid.data, hd.dcid.datalen}), Cid::from({scid.data, scid.datalen})}));
  return c;
}

Result<void> QuicConn::attach_tls(std::initializer_list<Cid> routed) {
  ref_->conn_ref.user_data = conn_;
  auto tls = make_session(server_, *settings_.identity, settings_.alpns, &ref_->conn_ref, &check_);
  if (!tls) return std::move(tls).error();
  tls_ = *tls;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, settings_.keep_alive_ns);
  for (const Cid& id : routed) added_cids_.push_back(id);
  return {};
}

QuicConn::~QuicConn() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  free_session(tls_);
}

QuicConn::Stream* QuicConn::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}
const QuicConn::Stream* QuicConn::find(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}
QuicConn::Stream& QuicConn::add_stream(std::int64_t id) {
  auto s = std::make_unique<Stream>();
  s->id = id;
  auto& ref = *s;
  streams_[id] = std::move(s);
  return ref;
}

void QuicConn::finish_handshake() {
  handshake_done_event_ = false;
  if (state_ != State::Handshaking) return;
  alpn_ = selected_alpn(tls_);
  if (alpn_.empty() || !check_.peer_key) {
    fail(Error("handshake failed: no application protocol agreed"), 0, true);
    return;
  }
  if (!server_ && (settings_.alpns.empty() || alpn_ != settings_.alpns.front())) {
    fail(Error("handshake failed: the peer chose another ALPN"), 0, true);
    return;
  }
  state_ = State::Established;
}

// Work that ngtcp2 callbacks queued because they may not call ngtcp2 themselves.
void QuicConn::after_ngtcp2_call() {
  if (handshake_done_event_) finish_handshake();
  if (conn_ == nullptr || ended()) return;
  for (auto [id, n] : pending_stream_credit_) ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  pending_stream_credit_.clear();
  if (pending_conn_credit_ > 0) ngtcp2_conn_extend_max_offset(conn_, pending_conn_credit_);
  pending_conn_credit_ = 0;
}

void QuicConn::enter_closing(std::uint64_t now) {
  close_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn_);
  // Every waiter learns the connection's end; streams fail with the same error.
  for (auto& [id, s] : streams_) {
    if (!s->send_error) s->send_error = *error_;
    if (!s->recv_error && !s->fin_received) s->recv_error = *error_;
  }
}

void QuicConn::fail(Error e, std::uint64_t now, bool send_close) {
  if (ended()) return;
  error_ = std::move(e);
  if (send_close && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error cc{};
    ngtcp2_connection_close_error_default(&cc);
    if (check_.mismatch || check_.missing) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, GNUTLS_A_BAD_CERTIFICATE, nullptr, 0);
    } else if (std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0 && state_ == State::Handshaking) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_PROTOCOL_VIOLATION, nullptr, 0);
    }
    close_packet_.resize(settings_.max_payload);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                                close_packet_.size(), &cc, now);
    if (n > 0) {
      close_packet_.resize(static_cast<std::size_t>(n));
      close_pending_send_ = true;
    } else {
      close_packet_.clear();
    }
    state_ = State::Closing;
  } else {
    state_ = send_close ? State::Draining : State::Closed;
  }
  if (state_ != State::Closed) {
    enter_closing(now);
  } else {
    for (auto& [id, s] : streams_) {
      if (!s->send_error) s->send_error = *error_;
      if (!s->recv_error && !s->fin_received) s->recv_error = *error_;
    }
  }
}

bool QuicConn::on_packet(std::span<const std::uint8_t> pkt, std::uint64_t now) {
  if (state_ == State::Closed || state_ == State::Draining) return false;
  if (state_ == State::Closing) {
    // Answer a peer that keeps talking with our close again.
    if (!close_packet_.empty()) close_pending_send_ = true;
    return false;
  }
  sockaddr_in6 local = virtual_sockaddr(VirtualAddr{0}), remote = virtual_sockaddr(remote_);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  path.local.addrlen = sizeof local;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = sizeof remote;
  ngtcp2_pkt_info pi{};
  // ngtcp2 answers 0 for packets it discards too (they fail to decrypt): the
  // decrypt callback tells whether this one passed authentication.
  decrypted_ = false;
  t_decrypted = &decrypted_;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), now);
  t_decrypted = nullptr;
  if (rv == 0) {
    after_ngtcp2_call();
    return decrypted_;
  }
  // From here on the connection fails; a packet that decrypted still came from the peer.
  handshake_done_event_ = false;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc{};
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    error_ = close_error_from_peer(cc);
    if (cc.error_code == 0 && (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ||
                               cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT)) {
      // A peer closes without an error once it read what it asked for; the
      // acknowledgement of the last packets may not have come before its close.
      for (auto& [id, st] : streams_)
        if (st->fin_sent && st->sent >= st->written && !st->send_error) st->delivered_at_close = true;
    }
    state_ = State::Draining;
    enter_closing(now);
    return decrypted_;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    fail(Error("connection lost"), now, false);
    return decrypted_;
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    if (check_.mismatch && check_.expected && check_.peer_key) {
      fail(Error(fmt::format("handshake failed: the peer is {} instead of the endpoint dialled ({})",
                             hex_short(*check_.peer_key), hex_short(*check_.expected))),
           now, true);
    } else if (check_.missing) {
      fail(Error("handshake failed: the peer presented no endpoint key"), now, true);
    } else {
      fail(Error("handshake failed: " + alert_text(ngtcp2_conn_get_tls_alert(conn_))), now, true);
    }
    return decrypted_;
  }
  fail(Error(std::string("connection lost: ") + ngtcp2_strerror(rv)), now, true);
  return decrypted_;
}

std::size_t QuicConn::write_packets(std::span<std::uint8_t> buf, std::size_t max_packets, std::uint64_t now,
                                    std::vector<std::size_t>& sizes) {
  sizes.clear();
  if (state_ == State::Closing) {
    if (close_pending_send_ && !close_packet_.empty() && buf.size() >= close_packet_.size()) {
      std::copy(close_packet_.begin(), close_packet_.end(), buf.begin());
      sizes.push_back(close_packet_.size());
      close_pending_send_ = false;
      return 1;
    }
    return 0;
  }
  if (ended()) return 0;
  const std::size_t mtu = max_payload();
  std::size_t used = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  max_packets = std::min(max_packets, std::max<std::size_t>(1, quantum / mtu));
  std::size_t blocked_seen = 0;  // streams skipped in this burst
  std::array<ngtcp2_vec, 16> vecs;

  while (sizes.size() < max_packets && buf.size() - used >= mtu) {
    Stream* s = nullptr;
    while (!sendq_.empty() && blocked_seen < sendq_.size()) {
      s = find(sendq_.front());
      if (s != nullptr && s->has_unsent() && !s->send_closed) break;
      if (s != nullptr) s->in_sendq = false;
      sendq_.pop_front();
      s = nullptr;
    }
    if (blocked_seen >= sendq_.size()) s = nullptr;
    std::int64_t sid = -1;
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s != nullptr) {
      sid = s->id;
      std::size_t idx = 0;
      std::uint64_t at = s->base;
      while (idx < s->chunks.size() && at + s->chunks[idx].size() <= s->sent) at += s->chunks[idx++].size();
      auto pos = static_cast<std::size_t>(s->sent - at);
      while (idx < s->chunks.size() && vcnt < vecs.size()) {
        auto& ch = s->chunks[idx];
        if (pos < ch.size()) {
          vecs[vcnt].base = ch.data() + pos;
          vecs[vcnt].len = ch.size() - pos;
          ++vcnt;
        }
        ++idx;
        pos = 0;
      }
      if (s->fin_requested && idx >= s->chunks.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data() + used, mtu, &ndatalen, flags, sid,
                                       vcnt ? vecs.data() : nullptr, vcnt, now);
    auto advance = [&](ngtcp2_ssize len) {
      if (s == nullptr || len < 0) return;
      s->sent += static_cast<std::uint64_t>(len);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
      if (!s->has_unsent() && !sendq_.empty() && sendq_.front() == s->id) {
        s->in_sendq = false;
        sendq_.pop_front();
      }
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        advance(ndatalen);
        continue;
      }
      if (s != nullptr && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // We neither reset nor finished this direction, so the peer's STOP_SENDING
        // shut it (ngtcp2 answers it with a reset and tells no callback): the
        // writer learns here, and the unsent data is dropped.
        s->send_closed = true;
        if (!s->send_error) s->send_error = Error("stream stopped by peer");
        drop_chunks(s->chunks);
        s->in_sendq = false;
        sendq_.pop_front();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Skip this stream for the rest of the burst; it goes to the back of the queue.
        if (!sendq_.empty()) {
          sendq_.push_back(sendq_.front());
          sendq_.pop_front();
        }
        ++blocked_seen;
        continue;
      }
      fail(Error(std::string("connection lost: ") + ngtcp2_strerror(static_cast<int>(n))), now, true);
      break;
    }
    advance(ndatalen);
    if (n == 0) break;
    sizes.push_back(static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < mtu) break;  // a short packet ends a same-size run
  }
  // The handshake's few packets are not paced: before the first round-trip
  // sample the pacer assumes a long default round trip, and one full-sized
  // Initial would hold the next flight (our Finished) back for well over 100 ms
  // even on loopback. The congestion window and the amplification limit still
  // bound what the handshake sends.
  const bool paced = settings_.paced && !(relayed_ && settings_.relay_payload > 0);
  if (!sizes.empty() && state_ != State::Handshaking && paced) ngtcp2_conn_update_pkt_tx_time(conn_, now);
  if (state_ == State::Closing && close_pending_send_ && sizes.empty()) return write_packets(buf, 1, now, sizes);
  return sizes.size();
}

std::size_t QuicConn::max_payload() const {
  // Handshake packets stay small: a datagram carrying an Initial is padded
  // to the full size asked for.
  if (!relayed_ || settings_.relay_payload == 0 || state_ != State::Established) return settings_.max_payload;
  // A packet larger than the peer takes would come out short of the size
  // asked for, and end every burst after one packet.
  std::size_t size = settings_.relay_payload;
  if (const auto* params = ngtcp2_conn_get_remote_transport_params(conn_); params != nullptr)
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, params->max_udp_payload_size));
  return std::max(size, settings_.max_payload);
}

std::uint64_t QuicConn::expiry() const {
  if (state_ == State::Closed) return UINT64_MAX;
  if (ended()) return close_deadline_;
  return ngtcp2_conn_get_expiry(conn_);
}

void QuicConn::on_expiry(std::uint64_t now) {
  if (state_ == State::Closed) return;
  if (ended()) {
    if (now >= close_deadline_) {
      state_ = State::Closed;
    }
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) {
    after_ngtcp2_call();
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail(Error(state_ == State::Handshaking ? "connection timed out: the peer did not answer"
                                            : "connection timed out"),
         now, false);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail(Error("connection timed out: the handshake did not finish"), now, false);
  } else {
    fail(Error(std::string("connection lost: ") + ngtcp2_strerror(rv)), now, true);
  }
}

void QuicConn::give_up(Error why, std::uint64_t now) {
  if (state_ == State::Handshaking) fail(std::move(why), now, false);
}

void QuicConn::close(std::uint64_t code, std::string_view reason, std::uint64_t now) {
  if (ended()) return;
  error_ = Error(reason.empty() ? fmt::format("closed locally: code {}", code)
                                : fmt::format("closed locally: {} (code {})", reason, code));
  ngtcp2_connection_close_error cc{};
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_packet_.resize(std::max<std::size_t>(settings_.max_payload, 256 + reason.size()));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(), close_packet_.size(),
                                              &cc, now);
  if (n > 0) {
    close_packet_.resize(static_cast<std::size_t>(n));
    close_pending_send_ = true;
  } else {
    close_packet_.clear();
  }
  state_ = State::Closing;
  enter_closing(now);
}

bool QuicConn::update_keys(std::uint64_t now) {
  return state_ == State::Established && ngtcp2_conn_initiate_key_update(conn_, now) == 0;
}

std::vector<Cid> QuicConn::take_added_cids() { return std::exchange(added_cids_, {}); }
std::vector<Cid> QuicConn::take_removed_cids() { return std::exchange(removed_cids_, {}); }

Result<std::optional<std::int64_t>> QuicConn::open_bi() {
  if (ended()) return *error_;
  if (state_ != State::Established) return std::optional<std::int64_t>{};
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::optional<std::int64_t>{};
  if (rv != 0) return Error(std::string("opening a stream: ") + ngtcp2_strerror(rv));
  add_stream(id);
  return std::optional<std::int64_t>{id};
}

std::optional<std::int64_t> QuicConn::take_incoming_bi() {
  if (incoming_.empty()) return std::nullopt;
  auto id = incoming_.front();
  incoming_.pop_front();
  return id;
}

Result<std::size_t> QuicConn::write(std::int64_t id, std::span<const std::uint8_t> data) {
  Stream* s = find(id);
  if (s == nullptr) return Error("stream closed");
  if (s->send_error) return *s->send_error;
  if (s->fin_requested || s->send_closed) return Error("stream already finished");
  const std::size_t room = s->send_room(settings_.send_buffer);
  const std::size_t take = std::min(data.size(), room);
  if (take == 0) return std::size_t{0};
  for (std::size_t done = 0; done < take;) {
    if (s->chunks.empty() || s->chunks.back().size() == s->chunks.back().capacity())
      s->chunks.push_back(take_chunk(kChunkSize));
    auto& last = s->chunks.back();
    const std::size_t n = std::min(take - done, last.capacity() - last.size());
    last.insert(last.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                data.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
  }
  s->written += take;
  if (!s->in_sendq) {
    s->in_sendq = true;
    sendq_.push_back(id);
  }
  return take;
}

Result<std::size_t> QuicConn::write_chunks(std::int64_t id, std::deque<std::vector<std::uint8_t>>& filled) {
  Stream* s = find(id);
  if (s == nullptr) return Error("stream closed");
  if (s->send_error) return *s->send_error;
  if (s->fin_requested || s->send_closed) return Error("stream already finished");
  std::size_t taken = 0;
  while (!filled.empty() && s->send_room(settings_.send_buffer) > 0) {
    if (filled.front().empty()) {
      filled.pop_front();
      continue;
    }
    s->written += filled.front().size();
    taken += filled.front().size();
    s->chunks.push_back(std::move(filled.front()));
    filled.pop_front();
  }
  if (taken > 0 && !s->in_sendq) {
    s->in_sendq = true;
    sendq_.push_back(id);
  }
  return taken;
}

Result<void> QuicConn::finish(std::int64_t id) {
  Stream* s = find(id);
  if (s == nullptr) return Error("stream closed");
  if (s->send_error) return *s->send_error;
  if (s->fin_requested || s->send_closed) return Error("stream already finished");
  s->fin_requested = true;
  if (!s->in_sendq) {
    s->in_sendq = true;
    sendq_.push_back(id);
  }
  return {};
}

void QuicConn::reset(std::int64_t id, std::uint64_t code) {
  Stream* s = find(id);
  if (s == nullptr || s->send_closed || ended()) return;
  s->send_closed = true;
  if (!s->send_error) s->send_error = Error("stream reset locally");
  drop_chunks(s->chunks);
  ngtcp2_conn_shutdown_stream_write(conn_, id, code);
}

QuicConn::ReadResult QuicConn::read(std::int64_t id, std::span<std::uint8_t> out) {
  ReadResult r;
  Stream* s = find(id);
  if (s == nullptr) {
    r.error = Error("stream closed");
    return r;
  }
  while (r.n < out.size() && !s->rchunks.empty()) {
    auto& ch = s->rchunks.front();
    std::size_t take = std::min(out.size() - r.n, ch.size() - s->rpos);
    std::memcpy(out.data() + r.n, ch.data() + s->rpos, take);
    r.n += take;
    s->rpos += take;
    if (s->rpos < ch.size()) break;  // `out` is full
    s->rpos = 0;
    if (s->rchunks.size() == 1) {
      ch.clear();  // the last buffer stays for the packets to come
      break;
    }
    give_chunk(std::move(ch));
    s->rchunks.pop_front();
  }
  if (r.n > 0) {
    // Reading frees receive buffer: give the peer that much more credit.
    if (!ended()) {
      ngtcp2_conn_extend_max_stream_offset(conn_, id, r.n);
      ngtcp2_conn_extend_max_offset(conn_, r.n);
    }
    return r;
  }
  if (s->unread() == 0 && s->fin_received) {
    r.fin = true;
    return r;
  }
  if (s->recv_error) r.error = *s->recv_error;
  else if (s->recv_stopped) r.error = Error("stream stopped locally");
  return r;
}

QuicConn::ReadResult QuicConn::read_or_wait(std::int64_t id, std::span<std::uint8_t> out, std::size_t at_least,
                                             bool hand_over) {
  Stream* s = find(id);
  if (s == nullptr || out.empty()) return read(id, out);
  if (s->target.data() != nullptr && (s->target.data() != out.data() || s->target.size() != out.size())) {
    return {};  // another read waits for the next bytes; this one waits behind it
  }
  if (s->target.data() == nullptr) {
    s->target = out;
    s->target_n = 0;
  }
  const std::size_t enough = std::min({std::max<std::size_t>(at_least, 1), out.size(),
                                       static_cast<std::size_t>(settings_.stream_window / 2)});
  const bool more_coming = !s->fin_received && !s->recv_error && !s->recv_stopped && !ended();
  ReadResult r;
  // A read that answers now takes the buffers that fit whole as they are:
  // the copy into `out` is then the reader's work, not this thread's, which
  // decrypts every packet of every connection.
  const std::uint64_t fits =
      std::min<std::uint64_t>(out.size() - s->target_n, s->unread() - s->target_n);
  if (hand_over && fits > 0 && (s->target_n + fits >= enough || !more_coming)) {
    r.handed.at = s->target_n;
    r.handed.from = s->rpos;
    while (!s->nothing_buffered()) {
      auto& ch = s->rchunks.front();
      const std::size_t left = ch.size() - s->rpos;
      if (left > out.size() - s->target_n) break;
      s->target_n += left;
      s->rpos = 0;
      r.handed.chunks.push_back(std::move(ch));
      s->rchunks.pop_front();
    }
  }
  // What is buffered joins the target, in order.
  while (s->target_n < out.size() && !s->nothing_buffered()) {
    auto& ch = s->rchunks.front();
    const std::size_t take = std::min(out.size() - s->target_n, ch.size() - s->rpos);
    std::memcpy(out.data() + s->target_n, ch.data() + s->rpos, take);
    s->target_n += take;
    s->rpos += take;
    if (s->rpos < ch.size()) break;
    s->rpos = 0;
    if (s->rchunks.size() == 1) {
      ch.clear();
      break;
    }
    give_chunk(std::move(ch));
    s->rchunks.pop_front();
  }
  if (s->target_n == 0 && more_coming) return {};
  if (s->target_n > 0 && s->target_n < enough && more_coming) return {};
  s->target = {};
  if (s->target_n == 0) return read(id, out);  // the end of the stream, or why it failed
  r.n = std::exchange(s->target_n, 0);
  if (!ended()) {
    // Reading frees receive buffer: give the peer that much more credit.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, r.n);
    ngtcp2_conn_extend_max_offset(conn_, r.n);
  }
  return r;
}

void QuicConn::cancel_wait(std::int64_t id, std::span<std::uint8_t> out) {
  Stream* s = find(id);
  if (s == nullptr || s->target.data() != out.data()) return;
  s->target = {};
  if (s->target_n == 0) return;
  // The bytes stay the stream's, ahead of those buffered after them.
  auto ch = take_chunk(s->target_n);
  ch.insert(ch.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(s->target_n));
  s->target_n = 0;
  if (s->nothing_buffered()) drop_chunks(s->rchunks);
  s->rchunks.push_front(std::move(ch));
  s->rpos = 0;
}

void QuicConn::stop(std::int64_t id, std::uint64_t code) {
  Stream* s = find(id);
  if (s == nullptr || s->recv_stopped) return;
  s->recv_stopped = true;
  std::uint64_t dropped = s->unread();
  drop_chunks(s->rchunks);
  s->rpos = 0;
  s->target_n = 0;
  s->target = {};
  if (!ended() && !s->closed) {
    if (dropped > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn_, id, dropped);
      ngtcp2_conn_extend_max_offset(conn_, dropped);
    }
    if (!s->fin_received) ngtcp2_conn_shutdown_stream_read(conn_, id, code);
  }
}

bool QuicConn::send_drained(std::int64_t id) const {
  const Stream* s = find(id);
  if (s == nullptr || s->send_closed || s->send_error) return true;
  return s->acked >= s->written && (!s->fin_requested || s->fin_sent);
}

std::optional<Result<void>> QuicConn::delivery(std::int64_t id) const {
  const Stream* s = find(id);
  if (s == nullptr) return Result<void>(Error("stream closed"));
  if ((s->fin_sent && s->acked >= s->written) || s->delivered_at_close) return Result<void>();
  if (s->send_error) return Result<void>(*s->send_error);
  if (s->send_closed) return Result<void>(Error("stream reset locally"));
  return std::nullopt;
}

void QuicConn::on_acknowledged(std::int64_t id, std::function<void(std::uint64_t)> fn) {
  Stream* s = find(id);
  if (s == nullptr) return;
  s->on_acked = std::move(fn);
  if (s->on_acked && s->acked > 0) s->on_acked(s->acked);
}

bool QuicConn::all_send_drained() const {
  for (const auto& [id, s] : streams_)
    if (!send_drained(id)) return false;
  return true;
}

void QuicConn::release(std::int64_t id) {
  Stream* s = find(id);
  if (s == nullptr) return;
  s->released = true;
  maybe_erase(id);
}

void QuicConn::maybe_erase(std::int64_t id) {
  Stream* s = find(id);
  if (s == nullptr || !s->released || !(s->closed || ended())) return;
  drop_chunks(s->chunks);
  drop_chunks(s->rchunks);
  streams_.erase(id);
}

void QuicConn::Handed::copy_into(std::span<std::uint8_t> out) {
  std::size_t at = this->at;
  for (auto& ch : chunks) {
    const std::size_t n = ch.size() - std::exchange(from, 0);
    std::memcpy(out.data() + at, ch.data() + ch.size() - n, n);
    at += n;
    give_chunk(std::move(ch));
  }
  chunks.clear();
}

ChunkPool& ChunkPool::shared() {
  // Never destroyed: endpoint threads may still give buffers back while the process ends.
  static auto* pool = new ChunkPool();
  return *pool;
}

std::vector<std::uint8_t> ChunkPool::take(std::size_t at_least) {
  if (at_least <= kChunkSize) {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      auto c = std::move(spare_.back());
      spare_.pop_back();
      return c;
    }
  }
  std::vector<std::uint8_t> c;
  c.reserve(std::max(kChunkSize, at_least));
  // A new chunk is filled at the data's rate right away: its pages come in
  // one call rather than a fault each.
  runtime::prefault(c.data(), c.capacity());
  return c;
}

void ChunkPool::give(std::vector<std::uint8_t>&& c) {
  if (c.capacity() != kChunkSize) return;
  c.clear();
  std::lock_guard lock(mu_);
  if (spare_.size() < kSpare) spare_.push_back(std::move(c));
}

std::vector<std::uint8_t> QuicConn::take_chunk(std::size_t at_least) { return ChunkPool::shared().take(at_least); }

void QuicConn::give_chunk(std::vector<std::uint8_t>&& c) { ChunkPool::shared().give(std::move(c)); }

void QuicConn::drop_chunks(std::deque<std::vector<std::uint8_t>>& chunks) {
  for (auto& c : chunks) give_chunk(std::move(c));
  chunks.clear();
}

}  // namespace qf::p2p::detail
