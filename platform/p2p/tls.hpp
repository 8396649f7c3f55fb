#pragma once
// TLS 1.3 with raw Ed25519 public keys in both directions (internal).
//
// Both sides present their endpoint key as the "certificate" and check the
// other's. A dialler pins the key it expects; an acceptor records whatever key
// the dialler proved it holds (CertificateVerify proves possession, so the raw
// key alone is the identity).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/result.hpp"

typedef struct gnutls_session_int* gnutls_session_t;

namespace qf::p2p::detail {

using KeyBytes = std::array<std::uint8_t, 32>;

// The local identity as GnuTLS credentials; shared by every session of one endpoint.
class TlsIdentity {
 public:
  // `seed` is the 32-byte Ed25519 secret key, `public_key` the matching public key.
  static Result<std::shared_ptr<TlsIdentity>> create(const KeyBytes& seed, const KeyBytes& public_key);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  void* credentials() const { return cred_; }

 private:
  TlsIdentity() = default;
  void* cred_ = nullptr;  // gnutls_certificate_credentials_t
  struct Owned;
  std::unique_ptr<Owned> owned_;
};

// What the identity check saw; filled in during the handshake.
struct PeerCheck {
  std::optional<KeyBytes> expected;  // dialler: the id it dialled
  std::optional<KeyBytes> peer_key;  // the key the peer presented
  bool mismatch = false;             // the peer presented a key other than `expected`
  bool missing = false;              // the peer presented no raw public key
};

// Builds a session for one QUIC connection. `app_ptr` is what
// gnutls_session_get_ptr answers (the ngtcp2 connection reference); `check`
// must outlive the session. A client offers `alpns` (one entry in practice);
// a server accepts only an entry of `alpns` and fails the handshake otherwise.
Result<gnutls_session_t> make_session(bool server, const TlsIdentity& identity,
                                      const std::vector<std::string>& alpns, void* app_ptr,
                                      PeerCheck* check);
// The session's PeerCheck (stored beside the application pointer).
PeerCheck* peer_check_of(gnutls_session_t session);
void free_session(gnutls_session_t session);
// The negotiated ALPN, empty if none.
std::string selected_alpn(gnutls_session_t session);

}  // namespace qf::p2p::detail
