/*
 * Fetches the sender's description of a ticket's content, trying in turn the dials that
 * plan_metadata_attempts lays out. Ticket, key and endpoint are prepared first, and a failure
 * there returns at once. The attempts share one endpoint; the first answer goes through
 * check_metadata and ends the loop, whatever the check says. Failures are collected for the log
 * summary, while the latest error is kept for the caller. Once bound, the endpoint is closed
 * before either return.
 */
#include "core/inbound/preview.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/outbound/metadata_protocol.hpp"
#include "core/secret_key.hpp"
#include "core/text.hpp"
#include "core/ticket.hpp"
#include "platform/log/log.hpp"

namespace quillferry_core::core::inbound {
namespace {

constexpr const char* kLogTarget = "quillferry_core::core::inbound";

using qf::runtime::Task;

}  // namespace

std::vector<MetadataAttempt> plan_metadata_attempts(const qf::p2p::EndpointAddr& ticket_addr) {
  qf::p2p::EndpointAddr relay_only{ticket_addr.id, ticket_addr.relay_urls, {}};
  // Without a relay URL the reduced address would hold only the identity, so the third attempt
  // then reuses the full one.
  const bool has_relay = !relay_only.relay_urls.empty();
  return {
      {"default", 1, ticket_addr},
      {"default", 2, ticket_addr},
      has_relay ? MetadataAttempt{"relay-only", 3, std::move(relay_only)} : MetadataAttempt{"default", 3, ticket_addr},
  };
}

// Error texts go in as they are, since fetch_metadata has already escaped them; an empty list
// gives an empty string.
std::string metadata_failure_summary(const std::vector<AttemptFailure>& failures) {
  std::string out;
  for (const auto& f : failures) {
    if (!out.empty()) out += " | ";
    out += fmt::format("#{}({}): {}", f.number, f.label, f.error);
  }
  return out;
}

Task<CoreResult<FileMetadata>> fetch_metadata(std::string ticket_text, ReceiveOptions options,
                                              PreviewTiming timing) {
  auto ticket = TransferTicket::parse(ticket_text);
  if (!ticket) co_return std::move(ticket).error();
  auto key = load_or_generate_secret_key();
  if (!key) co_return std::move(key).error();

  qf::p2p::EndpointConfig config;
  config.secret_key = *key;
  config.alpns = {std::string(outbound::METADATA_ALPN)};
  config.relay_mode = endpoint_option_or_default(options.relay);
  // A ticket that names only the sender's identity can be reached only
  // through a DNS lookup of its published record.
  if (address_is_empty(ticket->addr())) qf::p2p::add_dns_lookup(config.discovery);
  config.bind_v4 = options.bind_v4;
  config.bind_v6 = options.bind_v6;
  auto bound = qf::p2p::Endpoint::bind(std::move(config));
  if (!bound) co_return std::move(bound).error();
  auto endpoint = std::move(bound).value();

  const auto plan = plan_metadata_attempts(ticket->addr());
  std::vector<AttemptFailure> failures;
  std::optional<CoreError> last_error;
  for (const auto& attempt : plan) {
    QF_INFO(kLogTarget, "fetch_metadata: connecting to sender", qf::log::kv("attempt", attempt.number),
            qf::log::kv("path", attempt.label));
    // The limits are passed by value, so a change made by `before_retry` reaches the next attempt
    // and not a running one.
    auto run = fetch_metadata_attempt(endpoint, attempt.number, attempt.label, attempt.addr, timing.limits);
    auto outcome = co_await std::move(run);
    if (outcome) {
      QF_INFO(kLogTarget, "fetch_metadata: received metadata", qf::log::kv("attempt", attempt.number),
              qf::log::kv("path", attempt.label), qf::log::kv("retries", failures.size()),
              qf::log::kv("file_name", escape_peer_text(outcome->file_name)), qf::log::kv("size", outcome->size));
      // The record is the sender's word alone: its name and size are checked
      // against what the ticket verifies, over the path that just answered.
      auto checking = check_metadata(endpoint, attempt.addr, ticket->hash(), std::move(outcome).value(), timing.check);
      // The check dials from the same endpoint, so the close has to wait for it. A failed check is
      // not retried; its error is the result.
      auto checked = co_await std::move(checking);
      auto close = endpoint.close();
      co_await std::move(close);
      co_return checked;
    }
    // True for attempts 1 and 2 and false for 3, so the default timing adds at most two pauses,
    // 600 ms in all, and none after the last failure.
    const bool will_retry = attempt.number < kMetadataAttempts;
    QF_DEBUG(kLogTarget, "fetch_metadata attempt failed", qf::log::kv("attempt", attempt.number),
             qf::log::kv("path", attempt.label), qf::log::kv("will_retry", will_retry),
             qf::log::kv("error", escape_peer_text(outcome.error().message())));
    // The message is read before the next line moves the error away. The copy kept here is escaped
    // for the log, while `last_error` keeps the original.
    failures.push_back({attempt.label, attempt.number, escape_peer_text(outcome.error().message())});
    last_error = std::move(outcome).error();
    if (will_retry) {
      auto pause = qf::runtime::sleep_for(timing.pause);
      co_await std::move(pause);
      if (timing.before_retry) {
        auto hook = timing.before_retry(attempt.number, timing.limits);
        co_await std::move(hook);
      }
    }
  }

  // Reached only when every attempt failed. The plan has three entries, so `last_error` is set and
  // holds the third one's error, which is logged before it is moved into the result.
  auto close = endpoint.close();
  co_await std::move(close);
  QF_WARN(kLogTarget, "fetch_metadata: failed to connect to sender", qf::log::kv("attempts", failures.size()),
          qf::log::kv("error", escape_peer_text(last_error->message())), qf::log::kv("failure_summary", metadata_failure_summary(failures)));
  co_return std::move(*last_error);
}

}  // namespace quillferry_core::core::inbound
