/*
 * Builds GnuTLS sessions for QUIC in which both ends prove an Ed25519 raw public key instead of a
 * certificate chain. TlsIdentity::create wraps a seed and public key in credentials and installs
 * verify_peer on them; make_session then ties those credentials to a session together with a
 * PeerCheck. During the handshake verify_peer finds that PeerCheck through peer_check_of and
 * writes the peer's key or the cause of refusal into it. Sessions are released with free_session.
 */
#include "platform/p2p/tls.hpp"

#include <cstring>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace qf::p2p::detail {
namespace {

// TLS 1.3 only, AEADs QUIC can use, Ed25519 signatures and raw public keys on both sides.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "%DISABLE_TLS13_COMPAT_MODE";

Error tls_error(const char* what, int rv) {
  return Error(std::string(what) + ": " + gnutls_strerror(rv));
}

// A borrowed view: GnuTLS wants a non-const pointer even for input, and `bytes` must outlive the
// call that reads it.
gnutls_datum_t datum(const KeyBytes& bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// Called by GnuTLS once the peer's Certificate message arrived; a non-zero
// answer fails the handshake with a bad-certificate alert.
int verify_peer(gnutls_session_t session) {
  auto* check = peer_check_of(session);
  // Without a place to record the key the handshake fails rather than going on unchecked.
  if (check == nullptr) return -1;
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    check->missing = true;
    return -1;
  }
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (peers == nullptr || count == 0) {
    check->missing = true;
    return -1;
  }
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) < 0) return -1;
  gnutls_datum_t x{nullptr, 0};
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  // A raw public key arrives as a DER SubjectPublicKeyInfo, not as an X.509 certificate, so it is
  // imported directly as a public key.
  int rv = gnutls_pubkey_import(pub, &peers[0], GNUTLS_X509_FMT_DER);
  if (rv == 0) rv = gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, 0);
  gnutls_pubkey_deinit(pub);
  // `missing` also covers a key of another kind: an Ed25519 point is exactly 32 bytes, which the
  // memcpy below relies on. `x` may already be allocated when the curve is wrong, so it is freed
  // here too.
  if (rv < 0 || curve != GNUTLS_ECC_CURVE_ED25519 || x.size != 32) {
    if (x.data != nullptr) gnutls_free(x.data);
    check->missing = true;
    return -1;
  }
  KeyBytes key;
  std::memcpy(key.data(), x.data, 32);
  gnutls_free(x.data);
  // Stored before the comparison, so after a mismatch the caller can still see which key the peer
  // showed. With no `expected` key, any Ed25519 key is accepted.
  check->peer_key = key;
  if (check->expected && *check->expected != key) {
    check->mismatch = true;
    return -1;
  }
  return 0;
}

}  // namespace

struct TlsIdentity::Owned {
  gnutls_pcert_st pcert{};
  bool pcert_set = false;
};

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::create(const KeyBytes& seed,
                                                         const KeyBytes& public_key) {
  std::shared_ptr<TlsIdentity> id(new TlsIdentity());
  id->owned_ = std::make_unique<Owned>();
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return tls_error("allocating TLS credentials", rv);
  // Handed over at once, so that each later error return frees the credentials through the
  // destructor. `priv` and `pub` have no such owner and are released by hand until they change
  // hands.
  id->cred_ = cred;

  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_datum_t x = datum(public_key);
  gnutls_datum_t k = datum(seed);
  if ((rv = gnutls_privkey_init(&priv)) < 0) return tls_error("creating the private key", rv);
  if ((rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) < 0) {
    gnutls_privkey_deinit(priv);
    return tls_error("importing the endpoint key", rv);
  }
  if ((rv = gnutls_pubkey_init(&pub)) < 0 ||
      (rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr)) < 0 ||
      (rv = gnutls_pcert_import_rawpk(&id->owned_->pcert, pub, 0)) < 0) {
    if (pub != nullptr) gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return tls_error("importing the endpoint public key", rv);
  }
  // The pcert now owns `pub`; the credentials own the key and the certificate from here.
  if ((rv = gnutls_certificate_set_key(cred, nullptr, 0, &id->owned_->pcert, 1, priv)) < 0) {
    // Frees `pub` as well, which is why it is not released separately.
    gnutls_pcert_deinit(&id->owned_->pcert);
    gnutls_privkey_deinit(priv);
    return tls_error("installing the endpoint key", rv);
  }
  gnutls_certificate_set_verify_function(cred, verify_peer);
  return id;
}

// Freeing the credentials also frees the key and certificate given to them, so the pcert is not
// released again here.
TlsIdentity::~TlsIdentity() {
  if (cred_ != nullptr)
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

Result<gnutls_session_t> make_session(bool server, const TlsIdentity& identity,
                                      const std::vector<std::string>& alpns, void* app_ptr,
                                      PeerCheck* check) {
  gnutls_session_t s = nullptr;
  // Raw public keys stay disabled unless the session is created with this flag, whatever the
  // priority string says. QUIC does not use the EndOfEarlyData message.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  if (server) flags |= GNUTLS_NO_AUTO_SEND_TICKET;
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return tls_error("creating a TLS session", rv);
  // Reads `rv` by reference when called, so it must hold a GnuTLS code by then. The ngtcp2 helpers
  // give only 0 or -1, hence the code set before their failures.
  auto fail = [&](const char* what) -> Result<gnutls_session_t> {
    gnutls_deinit(s);
    return tls_error(what, rv);
  };
  if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) < 0) return fail("setting TLS priorities");
  // The session keeps a pointer to the credentials, not a copy: `identity` must outlive it.
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, identity.credentials())) < 0)
    return fail("setting TLS credentials");
  if (server) {
    // Makes authentication mutual: a client that sends no key fails the handshake.
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) {
      rv = GNUTLS_E_INTERNAL_ERROR;
      return fail("configuring the QUIC server session");
    }
  } else if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) {
    rv = GNUTLS_E_INTERNAL_ERROR;
    return fail("configuring the QUIC client session");
  }
  if (!alpns.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& a : alpns)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                        static_cast<unsigned>(a.size())});
    // GnuTLS copies the names, so `protos` may go afterwards. A server offering "a" fails the
    // handshake with a client that offers just "b".
    if ((rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                        server ? GNUTLS_ALPN_MANDATORY : 0)) < 0)
      return fail("setting ALPN");
  }
  gnutls_session_set_ptr(s, app_ptr);
  // The session pointer is taken by `app_ptr`, so the check travels in the database pointer. It is
  // borrowed and must stay valid while the handshake can run verify_peer.
  gnutls_db_set_ptr(s, check);
  return s;
}

PeerCheck* peer_check_of(gnutls_session_t session) {
  return static_cast<PeerCheck*>(gnutls_db_get_ptr(session));
}

void free_session(gnutls_session_t session) {
  if (session != nullptr) gnutls_deinit(session);
}

// Copies the name, since its bytes belong to the session; empty when no protocol has been agreed.
std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0 || proto.data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace qf::p2p::detail
