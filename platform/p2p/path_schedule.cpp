/*
 * Sends the path messages that paths_ has ready and arms one timer for its next wakeup.
 * schedule_paths() queues at most one pass on ctx at a time; run_paths() sends each message by
 * relay or socket, then asks next_wakeup() when to run again. path_schedule_ holds the posted
 * flag, the timer and the time it is armed for.
 */
#include "platform/p2p/endpoint_core.hpp"

#include <algorithm>

#include "platform/log/log.hpp"

namespace qf::p2p::detail {

void EndpointCore::schedule_paths() {
  if (path_schedule_.posted || shut_) return;
  path_schedule_.posted = true;
  // After the datagrams and calls already queued: one pass serves them all.
  asio::post(ctx, [this] {
    path_schedule_.posted = false;
    run_paths();
  });
}

void EndpointCore::run_paths() {
  if (shut_) return;
  std::uint64_t now = now_ns();
  for (const auto& m : paths_.poll(now)) {
    if (!m.to) {
      if (auto peer = PublicKey::from_bytes(m.peer)) (void)send_via_relay(*peer, m.datagram);
      continue;
    }
    auto* s = socket_for(*m.to);
    if (s == nullptr || dropped(*m.to)) continue;
    // The socket does not block: a full send buffer loses the probe, as the network may.
    asio::error_code ec;
    s->sock->send_to(asio::buffer(m.datagram), *m.to, 0, ec);
    if (ec) QF_TRACE(kTarget, "path message not sent", qf::log::kv("to", socket_address_text(*m.to)),
                     qf::log::kv("error", ec.message()));
  }
  std::uint64_t at = paths_.next_wakeup();
  if (at == UINT64_MAX) {
    path_schedule_.at = UINT64_MAX;
    if (path_schedule_.timer) path_schedule_.timer->cancel();
    return;
  }
  // A wakeup that is already due still waits 1 ms, so passes cannot chase each other without
  // pause.
  at = std::max(at, now + 1'000'000);
  if (at == path_schedule_.at) return;
  if (!path_schedule_.timer) path_schedule_.timer = std::make_unique<asio::steady_timer>(ctx);
  path_schedule_.at = at;
  path_schedule_.timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  path_schedule_.timer->async_wait([this, at](asio::error_code ec) {
    // A handler already queued when the timer was moved or cancelled arrives without an error; the
    // differing time gives it away.
    if (ec || shut_ || path_schedule_.at != at) return;
    path_schedule_.at = UINT64_MAX;
    run_paths();
  });
}

}  // namespace qf::p2p::detail
