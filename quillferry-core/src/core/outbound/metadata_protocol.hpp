#pragma once
// The metadata protocol: a receiver asks a share for its FileMetadata before
// it downloads, to show a preview. Served beside the blob protocol on the
// share's endpoint.
//
// One exchange per connection, on one bidirectional stream the client opens:
//   client -> server: METADATA_REQUEST_MARKER (one byte, 0x01)
//   server -> client: N as an unsigned 32-bit big-endian length, N bytes of
//                     FileMetadata JSON (N <= METADATA_MAX_LEN), end of stream
// Nothing is sent when a request fails; the connection is simply dropped.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_metadata.hpp"
#include "platform/p2p/router.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_core::core::outbound {

inline constexpr std::string_view METADATA_ALPN = "quillferry/metadata/1";
inline constexpr std::uint8_t METADATA_REQUEST_MARKER = 0x01;
// The largest body the server sends and the client accepts.
inline constexpr std::uint32_t METADATA_MAX_LEN = 8 * 1024 * 1024;

// Every wait of one exchange is bounded, so that a client that stalls cannot
// hold a server task for longer than these add up to.
struct MetadataServerLimits {
  std::chrono::milliseconds accept_bi{std::chrono::seconds(30)};    // ACCEPT_BI_TIMEOUT
  std::chrono::milliseconds request_read{std::chrono::seconds(10)}; // REQUEST_READ_TIMEOUT
  std::chrono::milliseconds length_write{std::chrono::seconds(10)}; // LENGTH_WRITE_TIMEOUT
  std::chrono::milliseconds body_write{std::chrono::seconds(20)};   // BODY_WRITE_TIMEOUT
  std::chrono::milliseconds client_close{std::chrono::seconds(30)}; // CLIENT_CLOSE_WAIT
};

class MetadataProtocol final : public qf::p2p::ProtocolHandler {
 public:
  explicit MetadataProtocol(std::optional<FileMetadata> metadata, MetadataServerLimits limits = {})
      : metadata_(std::move(metadata)), limits_(limits) {}

  // Answers the one request of `connection`. A client that opens no stream
  // within the accept limit ends the run quietly; every other failure is an
  // error for the router to log.
  qf::runtime::Task<CoreResult<void>> accept(qf::p2p::Connection connection) override;

  const std::optional<FileMetadata>& metadata() const { return metadata_; }

  // "MetadataProtocol { metadata: Some(FileMetadata { ... }) }" or "... None }".
  std::string debug_text() const;

 private:
  // Read-only after construction; shared by every connection's run.
  const std::optional<FileMetadata> metadata_;
  const MetadataServerLimits limits_;
};

// The 4-byte big-endian length prefix of a body of `n` bytes.
std::array<std::uint8_t, 4> encode_metadata_length(std::uint32_t n);
std::uint32_t decode_metadata_length(const std::array<std::uint8_t, 4>& bytes);

}  // namespace quillferry_core::core::outbound
