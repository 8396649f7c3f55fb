// 1 GiB over one QUIC stream between two endpoints on loopback, against the
// same bytes over TCP + TLS 1.3 (GnuTLS, the same kind of raw Ed25519 keys).
// Prints CPU seconds per GiB (both sides together) and the throughput ratio.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include "bench/loopback_quic.hpp"
#include "platform/p2p/endpoint.hpp"

using namespace qf::p2p;
using qf::bench::cpu_seconds;
using qf::bench::Figures;
using qf::bench::quic_run;

namespace {

std::uint64_t total_bytes() {
  const char* v = std::getenv("QF_BENCH_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (1ull << 30);
}

// TCP + TLS 1.3 with raw public keys, blocking sockets, one thread per side.
gnutls_certificate_credentials_t rawpk_credentials(const EndpointSecretKey& key) {
  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  auto seed = key.to_bytes();
  auto pub = key.public_key().as_bytes();
  gnutls_datum_t x{pub.data(), 32}, k{seed.data(), 32};
  gnutls_privkey_t priv;
  gnutls_privkey_init(&priv);
  gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  gnutls_pubkey_t pk;
  gnutls_pubkey_init(&pk);
  gnutls_pubkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  auto* pcert = new gnutls_pcert_st;  // owned by the credentials for the process's life
  gnutls_pcert_import_rawpk(pcert, pk, 0);
  gnutls_certificate_set_key(cred, nullptr, 0, pcert, 1, priv);
  return cred;
}

gnutls_session_t tls_session(bool server, gnutls_certificate_credentials_t cred, int fd) {
  gnutls_session_t s;
  gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK);
  gnutls_priority_set_direct(s,
                             "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                             "+CHACHA20-POLY1305:-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:"
                             "+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK",
                             nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_transport_set_int(s, fd);
  int rv;
  do rv = gnutls_handshake(s);
  while (rv < 0 && !gnutls_error_is_fatal(rv));
  if (rv < 0) {
    std::fprintf(stderr, "TLS handshake failed: %s\n", gnutls_strerror(rv));
    std::exit(1);
  }
  return s;
}

Figures tls_run(std::uint64_t bytes) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  listen(lfd, 1);
  auto server_cred = rawpk_credentials(EndpointSecretKey::generate());
  auto client_cred = rawpk_credentials(EndpointSecretKey::generate());
  auto cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  std::uint64_t got = 0;
  std::thread server([&] {
    int fd = accept(lfd, nullptr, nullptr);
    auto s = tls_session(true, server_cred, fd);
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto n = gnutls_record_recv(s, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    gnutls_deinit(s);
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  auto s = tls_session(false, client_cred, fd);
  std::vector<char> chunk(1 << 20, 0x5a);
  for (std::uint64_t sent = 0; sent < bytes;) {
    auto n = gnutls_record_send(s, chunk.data(), chunk.size());
    if (n <= 0) break;
    sent += static_cast<std::uint64_t>(n);
  }
  gnutls_bye(s, GNUTLS_SHUT_WR);
  close(fd);
  server.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.cpu = cpu_seconds() - cpu0;
  gnutls_deinit(s);
  close(lfd);
  if (got < bytes) {
    std::fprintf(stderr, "tls transfer incomplete\n");
    std::exit(1);
  }
  return f;
}

}  // namespace

int main() {
  const std::uint64_t bytes = total_bytes();
  const double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
  const double mb = static_cast<double>(bytes) / 1e6;
  auto quic = quic_run(bytes);
  auto tls = tls_run(bytes);
  double q = mb / quic.seconds, t = mb / tls.seconds;
  std::printf("bytes=%llu quic_s=%.3f tls_tcp_s=%.3f\n", static_cast<unsigned long long>(bytes), quic.seconds,
              tls.seconds);
  std::printf("quic_cpu_s_per_GiB=%.2f tls_tcp_cpu_s_per_GiB=%.2f (both sides)\n", quic.cpu / gib, tls.cpu / gib);
  std::printf("quic_MBps=%.0f tls_tcp_MBps=%.0f ratio=%.2f\n", q, t, q / t);
  return 0;
}
