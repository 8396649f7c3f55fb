#include "core/inbound/metadata_client.hpp"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/outbound/metadata_protocol.hpp"
#include "platform/log/log.hpp"

namespace quillferry_core::core::inbound {
namespace {

constexpr const char* kLogTarget = "quillferry_core::core::inbound";

using qf::runtime::Task;

}  // namespace

Task<CoreResult<FileMetadata>> receive_metadata(qf::p2p::RecvStream& recv) {
  std::array<std::uint8_t, 4> prefix{};
  auto read_prefix = recv.read_exact(prefix);
  auto prefix_read = co_await std::move(read_prefix);
  if (!prefix_read) co_return CoreError("metadata read length failed: " + prefix_read.error().message());
  const std::uint32_t n = outbound::decode_metadata_length(prefix);
  QF_DEBUG(kLogTarget, "receive_metadata: length prefix received", qf::log::kv("meta_len", n));
  // Checked before the buffer exists: a hostile length allocates nothing.
  if (n == 0 || n > outbound::METADATA_MAX_LEN) co_return CoreError(fmt::format("invalid metadata length: {}", n));

  std::vector<std::uint8_t> body(n);
  auto read_body = recv.read_exact(body);
  auto body_read = co_await std::move(read_body);
  if (!body_read) co_return CoreError("metadata read body failed: " + body_read.error().message());
  QF_DEBUG(kLogTarget, "receive_metadata: body received", qf::log::kv("bytes", n));

  auto record = parse_file_metadata(std::string_view(reinterpret_cast<const char*>(body.data()), n));
  if (!record) co_return CoreError("metadata json decode failed: " + record.error().message());
  co_return std::move(record).value();
}

// g++ 12 at -O2 inlines asio's coroutine frame allocation and then flags its
// matching sized delete as mismatched (a known false positive of that
// compiler); the frames are allocated and freed by asio's own operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<CoreResult<FileMetadata>> fetch_metadata_attempt(qf::p2p::Endpoint& endpoint, unsigned attempt,
                                                      std::string label, const qf::p2p::EndpointAddr& addr,
                                                      MetadataClientLimits limits) {
  const std::string& path = label;
  // Awaitables are kept in named locals: g++ 12 destroys temporaries of a
  // co_await expression twice.
  auto connect = qf::runtime::timeout(limits.connect, endpoint.connect(addr, std::string(outbound::METADATA_ALPN)));
  auto connected = co_await std::move(connect);
  // The sender's endpoint did not take the connection: it is gone, or its share ended.
  constexpr auto kUnreachable = qf::ErrorKind::Unreachable;
  if (!connected) co_return CoreError(kUnreachable, "metadata connect timeout");
  if (!*connected) co_return std::move(*connected).error().with_kind(kUnreachable);
  auto connection = std::move(*connected).value();
  QF_DEBUG(kLogTarget, "fetch_metadata: connection established", qf::log::kv("attempt", attempt),
           qf::log::kv("path", path));

  auto open = qf::runtime::timeout(limits.open_bi, connection.open_bi());
  auto opened = co_await std::move(open);
  if (!opened) co_return CoreError(kUnreachable, "metadata open_bi timeout");
  if (!*opened) co_return std::move(*opened).error();
  auto bi = std::move(*opened).value();
  QF_DEBUG(kLogTarget, "fetch_metadata: bi stream opened", qf::log::kv("attempt", attempt),
           qf::log::kv("path", path));

  // The send side stays open until the answer is in: finishing first would
  // tell the server the client is gone.
  const std::array<std::uint8_t, 1> request{outbound::METADATA_REQUEST_MARKER};
  auto write = qf::runtime::timeout(limits.request_write, bi.send.write_all(request));
  auto written = co_await std::move(write);
  if (!written) co_return CoreError("metadata request write timeout");
  QF_CO_TRY(*written);
  QF_DEBUG(kLogTarget, "fetch_metadata: request marker sent", qf::log::kv("attempt", attempt),
           qf::log::kv("path", path));

  auto read = qf::runtime::timeout(limits.read, receive_metadata(bi.recv));
  auto received = co_await std::move(read);
  if (!received) co_return CoreError("metadata read timeout");
  if (!*received) co_return std::move(*received).error();

  auto finish = bi.send.finish();
  (void)co_await std::move(finish);
  co_return std::move(*received).value();
}

#pragma GCC diagnostic pop

}  // namespace quillferry_core::core::inbound
