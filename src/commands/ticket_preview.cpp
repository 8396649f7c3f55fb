#include "src/commands/ticket_preview.hpp"

#include "core/inbound/preview.hpp"
#include "core/text.hpp"
#include "platform/log/log.hpp"

namespace quillferry_lib::commands {
namespace {

constexpr const char* kLogTarget = "quillferry_lib::api";

}  // namespace

quillferry_core::core::inbound::ReceiveOptions ticket_preview_options() {
  quillferry_core::core::inbound::ReceiveOptions options;
  options.relay.value = quillferry_core::core::RelayChoice::Default{};
  return options;
}

qf::runtime::Task<qf::Result<std::string>> fetch_ticket_metadata(std::string ticket) {
  return fetch_ticket_metadata_in(std::move(ticket), ticket_preview_options());
}

qf::runtime::Task<qf::Result<std::string>> fetch_ticket_metadata_in(
    std::string ticket, quillferry_core::core::inbound::ReceiveOptions options) {
  namespace inbound = quillferry_core::core::inbound;
  QF_INFO(kLogTarget, "fetch_ticket_metadata called", qf::log::kv("ticket_len", ticket.size()));
  auto fetch = inbound::fetch_metadata(std::move(ticket), std::move(options));
  auto record = co_await std::move(fetch);
  if (!record) {
    // Reasons in it may come from the sender.
    std::string message = "Failed to fetch metadata: " + quillferry_core::core::escape_peer_text(record.error().message());
    co_return std::move(record).error().context(std::move(message));
  }
  QF_INFO(kLogTarget, "fetch_ticket_metadata succeeded", qf::log::kv("file_name_len", record->file_name.size()),
          qf::log::kv("size", record->size), qf::log::kv("has_thumbnail", record->thumbnail.has_value()));
  co_return quillferry_core::core::serialize_file_metadata(*record);
}

}  // namespace quillferry_lib::commands
