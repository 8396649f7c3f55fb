#pragma once
// The one record of shared, changing application state, and the running share
// it holds. One AppState exists per process, behind one asynchronous mutex;
// every command that needs it receives a clone of the same shared handle.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/outbound/share.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace quillferry_lib::app_state {

// The active share. Move-only; ending it (destroying it) releases the share
// and then removes `blobs_dir` on the runtime's blocking pool (of the calling
// thread's runtime, else the global one), without waiting for it.
class ShareSession {
 public:
  ShareSession(quillferry_core::core::outbound::ShareHandle handle, std::string ticket_text,
               std::filesystem::path blobs_dir);
  ShareSession(ShareSession&& other) noexcept;
  ShareSession& operator=(ShareSession&& other) noexcept;
  ~ShareSession();

  quillferry_core::core::outbound::ShareHandle handle;
  std::string ticket_text;
  std::filesystem::path blobs_dir;  // ".quillferry-send-..." in the temporary directory
  // The packed copy this program made to be shared (a folder's archive or a
  // bundle of several items, in the temporary directory), or empty: it goes
  // with the share, after `blobs_dir`.
  std::filesystem::path packed;

 private:
  void end();
  bool owns_ = true;  // false once moved from
};

// Where a running receive stands, as its command and `cancel_receive` agree
// on it: a cancel stops only a receive still `Running`, and a receive
// finishes (unpacks what it received and reports completion) only when no
// cancel came first.
enum class ReceiveStage : int { Running = 0, Cancelling = 1, Finishing = 2 };

// One receive started by `receive_file`, until it ends.
struct RunningReceive {
  std::uint64_t serial = 0;        // order of start: a cancel without id takes the newest
  std::optional<std::string> id;   // the caller's `receiveId`
  qf::runtime::TaskAbortHandle task;
  std::shared_ptr<std::atomic<ReceiveStage>> stage;
};

struct AppState {
  std::optional<ShareSession> share;
  // The receives running now; each removes only its own entry when it ends.
  std::vector<RunningReceive> receives;
  bool share_starting = false;
  std::optional<std::string> pending_launch_intent;
  bool transport_status = false;  // nothing sets it
};

using AppStateHandle = std::shared_ptr<qf::runtime::AsyncMutexed<AppState>>;

// A fresh state with the initial values and the launch intent taken from the
// process arguments.
AppStateHandle make_app_state(std::optional<std::string> pending_launch_intent = std::nullopt);

// The process-wide close-to-tray flag: off at every start, set by the
// interface from the user's setting, read on every close request.
void set_close_to_tray(bool enabled);
bool close_to_tray();

// Shuts the share's router down, waiting at most STOP_DEADLINE (a failure or
// the deadline is logged as a warning, never reported), then ends the share's
// event watcher and waits for its end.
inline constexpr std::chrono::seconds STOP_DEADLINE{2};
qf::runtime::Task<void> stop_share(ShareSession& session);

using quillferry_core::core::outbound::remove_blobs_dir;

// At quit: the running share's temporary folder and packed copy are removed
// now (the share itself is not stopped: the process ends right after). A
// state held by someone else for longer than a second is left to the next
// start's sweep.
void remove_share_files_at_exit(const AppStateHandle& state);

}  // namespace quillferry_lib::app_state
