#include "src/app_state/app_state.hpp"

#include <atomic>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"

namespace quillferry_lib::app_state {
namespace {
constexpr const char* kTarget = "quillferry_lib::app_state";
std::atomic<bool> g_close_to_tray{false};
}  // namespace

void set_close_to_tray(bool enabled) { g_close_to_tray.store(enabled, std::memory_order_relaxed); }
bool close_to_tray() { return g_close_to_tray.load(std::memory_order_relaxed); }

ShareSession::ShareSession(quillferry_core::core::outbound::ShareHandle h, std::string ticket,
                           std::filesystem::path dir)
    : handle(std::move(h)), ticket_text(std::move(ticket)), blobs_dir(std::move(dir)) {}

ShareSession::ShareSession(ShareSession&& other) noexcept
    : handle(std::move(other.handle)),
      ticket_text(std::move(other.ticket_text)),
      blobs_dir(std::move(other.blobs_dir)),
      packed(std::move(other.packed)),
      owns_(std::exchange(other.owns_, false)) {}

ShareSession& ShareSession::operator=(ShareSession&& other) noexcept {
  if (this != &other) {
    end();
    handle = std::move(other.handle);
    ticket_text = std::move(other.ticket_text);
    blobs_dir = std::move(other.blobs_dir);
    packed = std::move(other.packed);
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

ShareSession::~ShareSession() { end(); }

void ShareSession::end() {
  if (!std::exchange(owns_, false)) return;
  std::filesystem::path dir = blobs_dir;
  std::filesystem::path copy = std::move(packed);
  // The share lets go of its store before the folder goes, so nothing writes
  // into the folder while it is being removed.
  handle = {};
  ticket_text.clear();
  // On the runtime's blocking pool, which the runtime joins when it shuts
  // down; a removal still queued then is left to the next start's sweep.
  qf::runtime::spawn_blocking([dir = std::move(dir), copy = std::move(copy)] {
    remove_blobs_dir(dir);
    if (!copy.empty()) remove_blobs_dir(copy);
  });
}

AppStateHandle make_app_state(std::optional<std::string> pending_launch_intent) {
  AppState initial;
  initial.pending_launch_intent = std::move(pending_launch_intent);
  return std::make_shared<qf::runtime::AsyncMutexed<AppState>>(std::move(initial));
}

namespace {

qf::runtime::Task<void> shut_share_router_down(ShareSession& session) {
  // The shutdown runs as a task of its own: when the deadline passes it is
  // abandoned where it stands, not waited for.
  auto shutdown = session.handle.spawn_router_shutdown();
  auto join = shutdown.join();
  auto bounded = qf::runtime::timeout(STOP_DEADLINE, std::move(join));
  auto outcome = co_await std::move(bounded);
  if (!outcome.ok()) {
    QF_WARN(kTarget, "Router shutdown timeout after 2 seconds");
    co_return;
  }
  if (!outcome->ok()) {
    QF_WARN(kTarget, "Router shutdown error: " + outcome->error().description);
    co_return;
  }
  if (!outcome->value().ok()) {
    QF_WARN(kTarget, "Router shutdown error: " + outcome->value().error().message());
  }
}

}  // namespace

qf::runtime::Task<void> stop_share(ShareSession& session) {
  auto router = shut_share_router_down(session);
  co_await std::move(router);
  // The event watcher is ended, not only asked to end: a task still waiting
  // on its channel when the process exits would never be freed. Aborted, it
  // ends at its wait at once.
  const auto& events = session.handle.event_task;
  if (!events.is_finished()) {
    events.abort();
    auto ended = events.join();
    (void)co_await std::move(ended);
  }
}

void remove_share_files_at_exit(const AppStateHandle& state) {
  auto taking = [](AppStateHandle s) -> qf::runtime::Task<std::vector<std::filesystem::path>> {
    auto locking = qf::runtime::timeout(std::chrono::seconds(1), s->lock());
    auto locked = co_await std::move(locking);
    std::vector<std::filesystem::path> out;
    if (!locked || !(*locked)->share) co_return out;
    const ShareSession& share = *(*locked)->share;
    out.push_back(share.blobs_dir);
    if (!share.packed.empty()) out.push_back(share.packed);
    co_return out;
  };
  for (const auto& path : qf::runtime::Runtime::global().block_on(taking(state))) remove_blobs_dir(path);
}

}  // namespace quillferry_lib::app_state
