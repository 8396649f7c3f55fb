/*
 * Fetches the metadata a ticket points to and answers it as JSON text, and remembers in process
 * memory how large the content was. The public command adds the default relay options and hands
 * over to the variant that takes options, which does the fetching. A success is recorded under the
 * ticket's content hash, and a later size lookup parses its ticket and searches the same list. The
 * list is shared state behind one mutex, which is held for the list work and not across a
 * suspension.
 */
#include "src/commands/ticket_preview.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include "core/inbound/preview.hpp"
#include "core/ticket.hpp"
#include "core/text.hpp"
#include "platform/log/log.hpp"

namespace quillferry_lib::commands {
namespace {

constexpr const char* kLogTarget = "quillferry_lib::api";

// The sizes the previews of this process showed, by the ticket's content,
// the newest last; a few are kept.
constexpr std::size_t kPreviewsKept = 64;
std::mutex previews_mu;
// The caller must hold previews_mu while it uses the returned reference.
std::deque<std::pair<quillferry_core::core::ContentHash, std::uint64_t>>& shown_sizes() {
  static std::deque<std::pair<quillferry_core::core::ContentHash, std::uint64_t>> all;
  return all;
}

void remember_shown_size(const std::string& ticket, std::uint64_t size) {
  auto parsed = quillferry_core::core::TransferTicket::parse(ticket);
  if (!parsed) return;
  std::lock_guard lock(previews_mu);
  auto& all = shown_sizes();
  // Dropping an older entry for the same hash keeps hashes unique and makes this content the
  // newest. With 64 different hashes stored, a 65th pushes out the front one.
  std::erase_if(all, [&](const auto& p) { return p.first == parsed->hash(); });
  all.emplace_back(parsed->hash(), size);
  if (all.size() > kPreviewsKept) all.pop_front();
}

}  // namespace

// Compares content hashes, not ticket text, so different tickets for the same content find the
// same size. An unparsable ticket and an unknown hash both answer nullopt.
std::optional<std::uint64_t> previewed_size(const std::string& ticket) {
  auto parsed = quillferry_core::core::TransferTicket::parse(ticket);
  if (!parsed) return std::nullopt;
  std::lock_guard lock(previews_mu);
  for (const auto& [hash, size] : shown_sizes()) {
    if (hash == parsed->hash()) return size;
  }
  return std::nullopt;
}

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
  // Copied because the fetch takes over `ticket`, while the size is recorded after it succeeds.
  const std::string ticket_text = ticket;
  auto fetch = inbound::fetch_metadata(std::move(ticket), std::move(options));
  auto record = co_await std::move(fetch);
  if (!record) {
    // Reasons in it may come from the sender.
    std::string message = "Failed to fetch metadata: " + quillferry_core::core::escape_peer_text(record.error().message());
    co_return std::move(record).error().context(std::move(message));
  }
  QF_INFO(kLogTarget, "fetch_ticket_metadata succeeded", qf::log::kv("file_name_len", record->file_name.size()),
          qf::log::kv("size", record->size), qf::log::kv("has_thumbnail", record->thumbnail.has_value()));
  remember_shown_size(ticket_text, record->size);
  co_return quillferry_core::core::serialize_file_metadata(*record);
}

}  // namespace quillferry_lib::commands
