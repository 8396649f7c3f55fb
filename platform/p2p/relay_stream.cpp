#include "platform/p2p/relay_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "platform/runtime/sync.hpp"

namespace qf::p2p::relay {
namespace {

// TLS 1.3 only: every relay is ours, so there is no older peer to talk to.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

Error tls_error(std::string_view what, int rc) {
  return Error(fmt::format("{}: {}", what, gnutls_strerror(rc)));
}

// Frames are cut out of a read before the next await, so one buffer per
// thread serves every connection it runs.
std::span<std::uint8_t> read_scratch() {
  thread_local std::vector<std::uint8_t> scratch(kReadChunk);
  return scratch;
}

asio::ip::tcp::endpoint unmapped(asio::ip::tcp::endpoint ep) {
  const auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), ep.port()};
  }
  return ep;
}

}  // namespace

struct TlsServerCredentials::Impl {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

TlsServerCredentials::TlsServerCredentials(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServerCredentials::~TlsServerCredentials() = default;

Result<std::shared_ptr<TlsServerCredentials>> TlsServerCredentials::load(
    const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
  auto impl = std::make_unique<Impl>();
  int rc = gnutls_certificate_allocate_credentials(&impl->cred);
  if (rc < 0) return tls_error("TLS credentials", rc);
  rc = gnutls_certificate_set_x509_key_file(impl->cred, cert_file.c_str(), key_file.c_str(),
                                            GNUTLS_X509_FMT_PEM);
  if (rc < 0) {
    return tls_error(fmt::format("cannot load certificate \"{}\" with key \"{}\"", cert_file.string(),
                                 key_file.string()),
                     rc);
  }
  return std::make_shared<TlsServerCredentials>(std::move(impl));
}

struct Stream::Impl {
  explicit Impl(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  ~Impl() {
    if (session) gnutls_deinit(session);
    if (client_cred) gnutls_certificate_free_credentials(client_cred);
  }

  asio::ip::tcp::socket socket;
  // TLS only.
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t client_cred = nullptr;
  std::shared_ptr<TlsServerCredentials> server_cred;  // kept alive for the session
  std::vector<std::uint8_t> in;                       // ciphertext received, not yet given to GnuTLS
  std::size_t in_start = 0;
  std::vector<std::uint8_t> out;  // ciphertext produced, not yet written
  runtime::AsyncMutex write_lock;
  bool eof = false;

  static ssize_t push(gnutls_transport_ptr_t ptr, const void* data, size_t size) {
    auto* self = static_cast<Impl*>(ptr);
    const auto* p = static_cast<const std::uint8_t*>(data);
    self->out.insert(self->out.end(), p, p + size);
    return static_cast<ssize_t>(size);
  }
  static ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t size) {
    auto* self = static_cast<Impl*>(ptr);
    const std::size_t available = self->in.size() - self->in_start;
    if (available == 0) {
      if (self->eof) return 0;
      gnutls_transport_set_errno(self->session, EAGAIN);
      return -1;
    }
    const std::size_t n = std::min(available, size);
    std::memcpy(data, self->in.data() + self->in_start, n);
    self->in_start += n;
    if (self->in_start == self->in.size()) {
      self->in.clear();
      self->in_start = 0;
    }
    return static_cast<ssize_t>(n);
  }
  static int pull_timeout(gnutls_transport_ptr_t ptr, unsigned int) {
    auto* self = static_cast<Impl*>(ptr);
    return self->in.size() > self->in_start || self->eof ? 1 : 0;
  }

  Result<void> start_session(unsigned flags) {
    int rc = gnutls_init(&session, flags | GNUTLS_NO_TICKETS);
    if (rc < 0) return tls_error("TLS session", rc);
    rc = gnutls_priority_set_direct(session, kPriority, nullptr);
    if (rc < 0) return tls_error("TLS priority", rc);
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_push_function(session, &push);
    gnutls_transport_set_pull_function(session, &pull);
    gnutls_transport_set_pull_timeout_function(session, &pull_timeout);
    // Time limits belong to the caller, which owns the clock.
    gnutls_handshake_set_timeout(session, 0);
    return {};
  }

  // Reads more ciphertext from the socket.
  runtime::Task<Result<void>> fill() {
    for (;;) {
      auto op = socket.async_wait(asio::ip::tcp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
      auto [wait_ec] = co_await std::move(op);
      if (wait_ec) co_return Error(fmt::format("relay connection: {}", wait_ec.message()));
      auto chunk = read_scratch();
      std::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(chunk.data(), chunk.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec == asio::error::eof) {
        eof = true;
        co_return Result<void>{};
      }
      if (ec) co_return Error(fmt::format("relay connection: {}", ec.message()));
      if (in_start == in.size()) {
        in.clear();
        in_start = 0;
        // Let go of a buffer a burst grew.
        if (in.capacity() > kReadChunk) in.shrink_to_fit();
      }
      in.insert(in.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      co_return Result<void>{};
    }
  }

  // Writes what the socket takes right now; the rest is left to write().
  // An asynchronous write that completes at once still hands its completion
  // to the I/O threads, waking one of them per write: while traffic flows the
  // socket nearly always takes the whole batch, so it is offered first.
  Result<std::size_t> write_now(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      std::error_code ec;
      const std::size_t n = socket.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::interrupted) continue;
      if (ec) return Error(fmt::format("relay connection: {}", ec.message()));
      done += n;
    }
    return done;
  }

  // Writes all of `bytes`: what the socket takes at once, then the rest as
  // the socket drains.
  runtime::Task<Result<void>> write(std::span<const std::uint8_t> bytes) {
    auto now = write_now(bytes);
    if (!now.ok()) co_return now.error();
    if (*now == bytes.size()) co_return Result<void>{};
    const auto rest = bytes.subspan(*now);
    auto op = asio::async_write(socket, asio::buffer(rest.data(), rest.size()),
                                asio::experimental::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    if (ec) co_return Error(fmt::format("relay connection: {}", ec.message()));
    co_return Result<void>{};
  }

  // Writes everything GnuTLS has produced so far.
  runtime::Task<Result<void>> flush() {
    auto lock_op = write_lock.lock();
    auto guard = co_await std::move(lock_op);
    while (!out.empty()) {
      std::vector<std::uint8_t> pending;
      pending.swap(out);
      auto op = write(pending);
      QF_CO_TRY(co_await std::move(op));
    }
    co_return Result<void>{};
  }

  runtime::Task<Result<void>> handshake() {
    for (;;) {
      const int rc = gnutls_handshake(session);
      auto flushed_op = flush();
      auto flushed = co_await std::move(flushed_op);
      if (!flushed.ok()) co_return flushed.error();
      if (rc == GNUTLS_E_SUCCESS) co_return Result<void>{};
      if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED && gnutls_error_is_fatal(rc)) {
        co_return tls_error("TLS handshake failed", rc);
      }
      if (rc == GNUTLS_E_AGAIN) {
        if (eof) co_return Error("TLS handshake failed: the connection closed");
        auto filled_op = fill();
        auto filled = co_await std::move(filled_op);
        if (!filled.ok()) co_return filled.error();
      }
    }
  }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;

std::unique_ptr<Stream> Stream::plain(asio::ip::tcp::socket socket) {
  std::error_code ignored;  // a socket the peer already reset fails on first use instead
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // QUIC inside the stream already controls its rate end to end. A pacing
  // congestion control (BBR) under it would also arm a timer per burst of
  // segments: on loopback that cost a quarter of the relay's CPU and a fifth
  // of its throughput. Where cubic is not allowed the system's choice stays.
  static constexpr char kUnpaced[] = "cubic";
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, kUnpaced, sizeof kUnpaced - 1);
  // read_now() reads without waiting.
  socket.non_blocking(true, ignored);
  return std::unique_ptr<Stream>(new Stream(std::make_unique<Impl>(std::move(socket))));
}

runtime::Task<Result<std::unique_ptr<Stream>>> Stream::tls_server(
    asio::ip::tcp::socket socket, std::shared_ptr<TlsServerCredentials> credentials) {
  auto stream = plain(std::move(socket));
  Impl& s = *stream->impl_;
  s.server_cred = std::move(credentials);
  QF_CO_TRY(s.start_session(GNUTLS_SERVER));
  const int rc = gnutls_credentials_set(s.session, GNUTLS_CRD_CERTIFICATE, s.server_cred->impl().cred);
  if (rc < 0) co_return tls_error("TLS credentials", rc);
  auto hs_op = s.handshake();
  QF_CO_TRY(co_await std::move(hs_op));
  co_return std::move(stream);
}

runtime::Task<Result<std::unique_ptr<Stream>>> Stream::tls_client(
    asio::ip::tcp::socket socket, std::string host, std::optional<std::filesystem::path> ca_file) {
  auto stream = plain(std::move(socket));
  Impl& s = *stream->impl_;
  int rc = gnutls_certificate_allocate_credentials(&s.client_cred);
  if (rc < 0) co_return tls_error("TLS credentials", rc);
  if (ca_file) {
    rc = gnutls_certificate_set_x509_trust_file(s.client_cred, ca_file->c_str(), GNUTLS_X509_FMT_PEM);
    if (rc <= 0) {
      co_return Error(fmt::format("cannot load trusted certificates from \"{}\"", ca_file->string()))
          .context("relay TLS setup failed");
    }
  } else {
    rc = gnutls_certificate_set_x509_system_trust(s.client_cred);
    if (rc < 0) co_return tls_error("cannot load the system's trusted certificates", rc);
  }
  QF_CO_TRY(s.start_session(GNUTLS_CLIENT));
  rc = gnutls_credentials_set(s.session, GNUTLS_CRD_CERTIFICATE, s.client_cred);
  if (rc < 0) co_return tls_error("TLS credentials", rc);
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (ec) {
    // Server name indication is for names only, never for literal addresses.
    rc = gnutls_server_name_set(s.session, GNUTLS_NAME_DNS, host.data(), host.size());
    if (rc < 0) co_return tls_error("TLS server name", rc);
  }
  // Checks the chain and that the certificate names `host` (IP addresses
  // against the certificate's IP entries).
  gnutls_session_set_verify_cert(s.session, host.c_str(), 0);
  auto hs_op = s.handshake();
  QF_CO_TRY(co_await std::move(hs_op));
  co_return std::move(stream);
}

runtime::Task<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buffer) {
  Impl& s = *impl_;
  if (!s.session) {
    auto op = s.socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                       asio::experimental::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Error(fmt::format("relay connection: {}", ec.message()));
    co_return n;
  }
  for (;;) {
    const ssize_t n = gnutls_record_recv(s.session, buffer.data(), buffer.size());
    if (!s.out.empty()) {
      auto flushed_op = s.flush();
      QF_CO_TRY(co_await std::move(flushed_op));
    }
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (n == GNUTLS_E_AGAIN) {
      if (s.eof) co_return Error("relay connection: closed without TLS close_notify");
      auto filled_op = s.fill();
      QF_CO_TRY(co_await std::move(filled_op));
      continue;
    }
    if (n == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(static_cast<int>(n))) continue;
    co_return tls_error("relay connection", static_cast<int>(n));
  }
}

runtime::Task<Result<void>> Stream::write_all(std::span<const std::uint8_t> bytes) {
  Impl& s = *impl_;
  if (!s.session) {
    auto op = s.write(bytes);
    co_return co_await std::move(op);
  }
  while (!bytes.empty()) {
    const ssize_t n = gnutls_record_send(s.session, bytes.data(), bytes.size());
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) co_return tls_error("relay connection", static_cast<int>(n));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  auto flushed_op = s.flush();
  co_return co_await std::move(flushed_op);
}

runtime::Task<Result<void>> Stream::wait_readable() {
  Impl& s = *impl_;
  if (s.session) {
    if (gnutls_record_check_pending(s.session) > 0 || s.in.size() > s.in_start || s.eof) co_return Result<void>{};
    auto filled_op = s.fill();
    co_return co_await std::move(filled_op);
  }
  auto op = s.socket.async_wait(asio::ip::tcp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(op);
  if (ec) co_return Error(fmt::format("relay connection: {}", ec.message()));
  co_return Result<void>{};
}

Result<std::size_t> Stream::read_now(std::span<std::uint8_t> buffer) {
  Impl& s = *impl_;
  if (!s.session) {
    std::error_code ec;
    const std::size_t n = s.socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
    if (ec == asio::error::eof) return Error("relay connection closed");
    if (ec) return Error(fmt::format("relay connection: {}", ec.message()));
    return n;
  }
  // Whole records while they last: each call gives at most one.
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = gnutls_record_recv(s.session, buffer.data() + got, buffer.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      if (got > 0) break;  // the end is reported by the next call
      return Error("relay connection closed");
    }
    if (n == GNUTLS_E_AGAIN) {
      if (s.eof && got == 0) return Error("relay connection: closed without TLS close_notify");
      break;
    }
    if (n == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(static_cast<int>(n))) break;
    return tls_error("relay connection", static_cast<int>(n));
  }
  return got;
}

runtime::Task<Result<void>> Stream::flush() {
  if (!impl_->session || impl_->out.empty()) co_return Result<void>{};
  auto op = impl_->flush();
  co_return co_await std::move(op);
}

Result<void> Stream::move_to(const asio::any_io_executor& executor) {
  auto& socket = impl_->socket;
  std::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return Error(fmt::format("relay connection: {}", ec.message()));
  // The descriptor is registered with the reactor of the executor the socket
  // was made on; only a socket made anew waits on the new one's.
  const auto fd = socket.release(ec);
  if (ec) return Error(fmt::format("relay connection: {}", ec.message()));
  asio::ip::tcp::socket moved(executor);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Error(fmt::format("relay connection: {}", ec.message()));
  }
  moved.non_blocking(true, ec);
  if (ec) return Error(fmt::format("relay connection: {}", ec.message()));
  socket = std::move(moved);
  return {};
}

std::optional<asio::ip::tcp::endpoint> Stream::remote_endpoint() const {
  std::error_code ec;
  auto ep = impl_->socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return unmapped(ep);
}

runtime::Task<Result<Message>> FrameConn::read() {
  for (;;) {
    auto next = decoder_.next();
    if (!next.ok()) co_return next.error();
    if (*next) co_return std::move(**next);
    auto wait_op = stream_->wait_readable();
    QF_CO_TRY(co_await std::move(wait_op));
    auto scratch = read_scratch();
    auto n = stream_->read_now(scratch);
    if (!n.ok()) co_return n.error();
    decoder_.feed(scratch.first(*n));
    auto flush_op = stream_->flush();
    QF_CO_TRY(co_await std::move(flush_op));
  }
}

Result<bool> FrameConn::hand_over_left_behind(const FrameHandler& on_frame) {
  if (decoder_.buffered() == 0) return false;
  bool handed = false;
  QF_TRY(decoder_.consume({}, [&](std::uint8_t type, std::span<const std::uint8_t> payload) {
    handed = true;
    return on_frame(type, payload);
  }));
  return handed;
}

runtime::Task<Result<void>> FrameConn::read_frames(const FrameHandler& on_frame) {
  // Frames a read() left behind go first, on their own: they came before
  // anything still to be read, which may be a long time coming.
  auto left = hand_over_left_behind(on_frame);
  if (!left.ok()) co_return left.error();
  if (*left) co_return Result<void>{};
  // While traffic flows the next bytes are usually there already: reading
  // first saves a trip through the reactor per batch.
  auto n = stream_->read_now(read_scratch());
  if (n.ok() && *n == 0) {
    auto wait_op = stream_->wait_readable();
    QF_CO_TRY(co_await std::move(wait_op));
    n = stream_->read_now(read_scratch());
  }
  if (!n.ok()) co_return n.error();
  auto scratch = read_scratch();
  QF_CO_TRY(decoder_.consume(scratch.first(*n), on_frame));
  auto flush_op = stream_->flush();
  co_return co_await std::move(flush_op);
}

runtime::Task<Result<void>> FrameConn::write(std::span<const std::uint8_t> frame) {
  auto op = stream_->write_all(frame);
  co_return co_await std::move(op);
}

FrameQueue::FrameQueue(std::size_t max_frames, std::size_t max_bytes)
    : max_frames_(max_frames), max_bytes_(max_bytes) {
  auto [tx, rx] = runtime::channel<char>(1);
  bell_tx_ = std::move(tx);
  bell_rx_ = std::move(rx);
}

void FrameQueue::make_room(std::size_t more) {
  const std::size_t need = pending_.size() + more;
  if (need <= pending_.capacity()) return;
  // Doubling its way up to the bound, a buffer copied everything queued into
  // fresh memory at each step, page fault by page fault, right while a
  // transfer was getting up to speed. A burst gets its room at once instead
  // (only the pages it fills are ever touched), and no buffer outgrows the
  // bound.
  std::size_t target = std::max(need, 2 * pending_.capacity());
  if (need > kBulkBytes) target = std::max(target, std::min(max_bytes_, kBulkRoom));
  pending_.reserve(std::min(target, max_bytes_));
}

template <class Append>
bool FrameQueue::append(std::size_t size, Append&& write) {
  bool was_empty = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || frames_ >= max_frames_ || pending_.size() + size > max_bytes_) return false;
    was_empty = pending_.empty();
    make_room(size);
    write(pending_);
    ++frames_;
    pushed_ = true;
  }
  if (was_empty) (void)bell_tx_.try_send('\0');
  return true;
}

bool FrameQueue::push(std::span<const std::uint8_t> frame) {
  return append(frame.size(), [&](runtime::ByteBuffer& out) {
    // Grown, then copied into: inserting would construct the bytes one at a time.
    const std::size_t at = out.size();
    out.resize(at + frame.size());
    if (!frame.empty()) std::memcpy(out.data() + at, frame.data(), frame.size());
  });
}

bool FrameQueue::push_datagram(FrameType type, const RawId& id, std::span<const std::uint8_t> data) {
  if (data.size() > kMaxDatagramSize) return false;
  return append(kFrameHeaderSize + id.size() + data.size(),
                [&](runtime::ByteBuffer& out) { append_datagram(out, type, id, data); });
}

std::size_t FrameQueue::push_datagrams(FrameType type, const RawId& id, std::span<const std::uint8_t> data,
                                       std::span<const std::size_t> sizes) {
  std::size_t queued = 0;
  bool was_empty = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    was_empty = pending_.empty();
    std::size_t off = 0;
    for (const auto size : sizes) {
      if (size > kMaxDatagramSize || off + size > data.size()) break;
      if (frames_ >= max_frames_ || pending_.size() + kFrameHeaderSize + id.size() + size > max_bytes_) break;
      make_room(kFrameHeaderSize + id.size() + size);
      append_datagram(pending_, type, id, data.subspan(off, size));
      off += size;
      ++frames_;
      ++queued;
    }
    if (queued > 0) pushed_ = true;
  }
  if (queued > 0 && was_empty) (void)bell_tx_.try_send('\0');
  return queued;
}

runtime::Task<bool> FrameQueue::take(runtime::ByteBuffer& out) {
  // A writer aborted while it waits takes its buffer with it.
  struct Forget {
    FrameQueue& q;
    ~Forget() {
      std::lock_guard lock(q.mu_);
      q.waiting_out_ = nullptr;
    }
  } forget{*this};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      waiting_out_ = nullptr;
      if (closed_) co_return false;
      if (!pending_.empty()) {
        out.clear();
        out.swap(pending_);
        frames_ = 0;
        co_return true;
      }
      waiting_out_ = &out;
    }
    auto op = bell_rx_.recv();
    if (!co_await std::move(op)) {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
  }
}

bool FrameQueue::taker_waits() const {
  std::lock_guard lock(mu_);
  return waiting_out_ != nullptr;
}

void FrameQueue::trim_if_idle() {
  std::lock_guard lock(mu_);
  if (std::exchange(pushed_, false) || !pending_.empty()) return;
  pending_ = {};
  if (waiting_out_) *waiting_out_ = {};
}

std::size_t FrameQueue::close() {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped = pending_.size();
    pending_ = {};
    frames_ = 0;
  }
  bell_tx_.close();
  return dropped;
}

bool FrameQueue::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t FrameQueue::bytes() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

runtime::Task<Error> write_frames(FrameConn& conn, FrameQueue& queue) {
  runtime::ByteBuffer batch;
  for (;;) {
    auto op = queue.take(batch);
    if (!co_await std::move(op)) co_return Error("relay connection closed");
    auto w_op = conn.write(batch);
    auto written = co_await std::move(w_op);
    if (!written.ok()) co_return written.error();
  }
}

}  // namespace qf::p2p::relay
