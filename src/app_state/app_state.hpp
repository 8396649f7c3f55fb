#pragma once
// The one record of shared, changing application state, and the running share
// it holds. One AppState exists per process, behind one asynchronous mutex;
// every command that needs it receives a clone of the same shared handle.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

 private:
  void end();
  bool owns_ = true;  // false once moved from
};

struct AppState {
  std::optional<ShareSession> share;
  std::optional<qf::runtime::TaskAbortHandle> receive_task;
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

// Removes `dir` and everything in it; a failure is only logged.
void remove_blobs_dir(const std::filesystem::path& dir);

}  // namespace quillferry_lib::app_state
