#pragma once
// The preview of a ticket: ask the sender for its FileMetadata from a
// short-lived endpoint of our own, with up to three attempts 300 ms apart;
// the last goes through the ticket's relay alone when it names one. The
// answer is then checked against what the ticket verifies (preview_check.hpp).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/inbound/metadata_client.hpp"
#include "core/inbound/preview_check.hpp"
#include "core/inbound/receive_options.hpp"
#include "platform/p2p/addr.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_core::core::inbound {

inline constexpr unsigned kMetadataAttempts = 3;

struct MetadataAttempt {
  std::string label;  // "default" or "relay-only"
  unsigned number = 0;
  qf::p2p::EndpointAddr addr;
};

struct AttemptFailure {
  std::string label;
  unsigned number = 0;
  std::string error;  // the error's outermost message
};

// Attempts 1 and 2 dial the full address; attempt 3 dials the identity with
// only its relay URLs ("relay-only") when there is at least one, else the
// full address again.
std::vector<MetadataAttempt> plan_metadata_attempts(const qf::p2p::EndpointAddr& ticket_addr);

// "#1(default): e1 | #2(default): e2 | #3(relay-only): e3".
std::string metadata_failure_summary(const std::vector<AttemptFailure>& failures);

struct PreviewTiming {
  MetadataClientLimits limits;
  std::chrono::milliseconds pause{300};
  PreviewCheckLimits check;
  // Awaited after the pause that follows a failed attempt (given its number),
  // before the next attempt dials with `limits`, which it may change. Lets a
  // test put the sender in place between two attempts without racing the
  // pause.
  std::function<qf::runtime::Task<void>(unsigned failed_attempt, MetadataClientLimits& limits)> before_retry;
};

// Fails with the ticket decoder's, the key's or the bind's error before any
// attempt; after three failed attempts with the third attempt's error,
// unchanged (the summary of all three goes to the log only). A record that
// arrived is answered as check_metadata leaves it, or with its error when the
// check cannot be made.
qf::runtime::Task<CoreResult<FileMetadata>> fetch_metadata(std::string ticket, ReceiveOptions options,
                                                           PreviewTiming timing = {});

}  // namespace quillferry_core::core::inbound
