#include "core/outbound/metadata_protocol.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace quillferry_core::core::outbound {
namespace {

constexpr const char* kLogTarget = "quillferry_core::core::outbound";

using qf::runtime::Task;

}  // namespace

std::array<std::uint8_t, 4> encode_metadata_length(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

std::uint32_t decode_metadata_length(const std::array<std::uint8_t, 4>& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

std::string MetadataProtocol::debug_text() const {
  return fmt::format("MetadataProtocol {{ metadata: {} }}",
                     metadata_ ? "Some(" + metadata_->debug_text() + ")" : std::string("None"));
}

namespace {

// One exchange. Takes its own copies, so it may outlive the handler call
// that started it by the moment its waits take to end.
Task<CoreResult<void>> serve_metadata(qf::p2p::Connection connection, std::optional<FileMetadata> metadata,
                                      MetadataServerLimits limits) {
  // Awaitables are kept in named locals: g++ 12 destroys temporaries of a
  // co_await expression twice.
  auto accept_bi = qf::runtime::timeout(limits.accept_bi, connection.accept_bi());
  auto stream = co_await std::move(accept_bi);
  if (!stream) {
    QF_DEBUG(kLogTarget, "metadata accept_bi timeout (benign)");
    co_return CoreResult<void>();
  }
  if (!*stream) co_return std::move(*stream).error();
  auto bi = std::move(*stream).value();
  QF_INFO(kLogTarget, "metadata protocol bi stream accepted");

  std::array<std::uint8_t, 1> marker{};
  auto read_marker = qf::runtime::timeout(limits.request_read, bi.recv.read_exact(marker));
  auto marker_read = co_await std::move(read_marker);
  if (!marker_read) co_return CoreError("metadata request read timeout");
  QF_CO_TRY(*marker_read);
  if (marker[0] != METADATA_REQUEST_MARKER)
    co_return CoreError(fmt::format("invalid metadata request marker: {}", marker[0]));
  QF_DEBUG(kLogTarget, "metadata request marker received");

  if (!metadata) co_return CoreError("metadata unavailable");
  // Written afresh for every request; the record itself never changes.
  const std::string json = serialize_file_metadata(*metadata);
  if (json.size() > METADATA_MAX_LEN)
    co_return CoreError(fmt::format("metadata payload too large: {} bytes", json.size()));

  const auto length = encode_metadata_length(static_cast<std::uint32_t>(json.size()));
  auto write_length = qf::runtime::timeout(limits.length_write, bi.send.write_all(length));
  auto length_written = co_await std::move(write_length);
  if (!length_written) co_return CoreError("metadata length write timeout");
  QF_CO_TRY(*length_written);

  const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  auto write_body = qf::runtime::timeout(limits.body_write, bi.send.write_all(body));
  auto body_written = co_await std::move(write_body);
  if (!body_written) co_return CoreError("metadata body write timeout");
  QF_CO_TRY(*body_written);

  auto finish = bi.send.finish();
  QF_CO_TRY(co_await std::move(finish));

  // Holding the stream until the client has read the answer keeps its bytes
  // from being abandoned; how the wait ends does not matter.
  std::array<std::uint8_t, 1> tail{};
  auto client_end = qf::runtime::timeout(limits.client_close, bi.recv.read(tail));
  (void)co_await std::move(client_end);

  QF_INFO(kLogTarget, "metadata sent", qf::log::kv("bytes", json.size()));
  co_return CoreResult<void>();
}

// Stops the exchange when the handler call is dropped (the router shutting down).
struct AbortOnExit {
  qf::runtime::TaskAbortHandle task;
  ~AbortOnExit() { task.abort(); }
};

}  // namespace

Task<CoreResult<void>> MetadataProtocol::accept(qf::p2p::Connection connection) {
  // The bounded waits race a timer inside the exchange, which needs a strand
  // of its own; a router may run its handlers on a bare multi-thread
  // executor, so the exchange runs as a task of its own.
  auto executor = co_await asio::this_coro::executor;
  auto exchange = qf::runtime::spawn(executor, serve_metadata(std::move(connection), metadata_, limits_));
  AbortOnExit guard{exchange.abort_handle()};
  auto join = exchange.join();
  auto outcome = co_await std::move(join);
  if (!outcome) co_return CoreError("metadata exchange ended: " + outcome.error().description);
  co_return std::move(outcome).value();
}

}  // namespace quillferry_core::core::outbound
