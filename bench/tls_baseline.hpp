#pragma once
// The TCP + TLS 1.3 baseline of the benchmarks that move bytes between two
// parties on loopback: GnuTLS with raw Ed25519 keys (the same kind of keys the
// endpoints use), blocking sockets, one thread per side.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include "bench/loopback_quic.hpp"
#include "platform/p2p/keys.hpp"

namespace qf::bench {

inline gnutls_certificate_credentials_t rawpk_credentials(const EndpointSecretKey& key) {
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

inline gnutls_session_t tls_session(bool server, gnutls_certificate_credentials_t cred, int fd) {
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

// Writes bytes into the connection; false when the connection failed.
using TlsWrite = std::function<bool(std::span<const char>)>;

// One TLS connection over loopback TCP: `produce` writes on the client side
// and then the client ends its side; `consume` sees every received chunk on
// the server side. Answers the wall time from before the handshake to the
// server's end of stream, and the CPU time of this process meanwhile.
inline Figures tls_transfer(const std::function<void(const TlsWrite&)>& produce,
                            const std::function<void(std::span<const char>)>& consume) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  listen(lfd, 1);
  auto server_cred = rawpk_credentials(qf::p2p::EndpointSecretKey::generate());
  auto client_cred = rawpk_credentials(qf::p2p::EndpointSecretKey::generate());
  auto cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  std::thread server([&] {
    int fd = accept(lfd, nullptr, nullptr);
    auto s = tls_session(true, server_cred, fd);
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto n = gnutls_record_recv(s, buf.data(), buf.size());
      if (n <= 0) break;
      consume(std::span<const char>(buf.data(), static_cast<std::size_t>(n)));
    }
    gnutls_deinit(s);
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  auto s = tls_session(false, client_cred, fd);
  produce([s](std::span<const char> data) {
    while (!data.empty()) {
      auto n = gnutls_record_send(s, data.data(), data.size());
      if (n <= 0) return false;
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
  });
  gnutls_bye(s, GNUTLS_SHUT_WR);
  close(fd);
  server.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.cpu = cpu_seconds() - cpu0;
  gnutls_deinit(s);
  close(lfd);
  return f;
}

}  // namespace qf::bench
