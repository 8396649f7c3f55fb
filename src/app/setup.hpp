#pragma once
// The setup step, run once on the main thread when the windows of the
// configuration exist: sweep of leftover temporary folders, the local
// endpoint, the tray icon and the hidden tray pop-up window.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/runtime/result.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/builder.hpp"

namespace quillferry_lib {

qf::Result<void> setup_app(const qf::shell::ApplicationHandlePtr& app);

// The tray icon: its tooltip, the three menu items and the context's icon.
qf::shell::TraySpec tray_spec(const qf::shell::ApplicationHandlePtr& app);

// How long the partial download of a receive that ended without finishing
// (the program was killed, crashed or lost power) is kept for a later receive
// of the same content to resume from.
struct LeftoverPolicy {
  // After its last recorded progress.
  std::chrono::seconds max_age{std::chrono::hours(24 * 7)};
  // While its file system keeps at least the larger of these free; below
  // that, kept downloads go, the oldest first.
  std::uint64_t min_free_bytes = std::uint64_t{1} << 30;
  double min_free_share = 0.05;
};

// Removes the ".quillferry-send-" and ".quillferry-recv-" folders that ended
// runs left in `places` (links with such names are removed as links), and the
// lock files of receive stores that no running receive holds. A folder that a
// running store or receive holds (in this process or another) is kept, and so
// is a receive's store that holds verified data of its content short of all
// of it, as `policy` allows.
void sweep_orphaned_temp_dirs(const std::vector<std::filesystem::path>& places, const LeftoverPolicy& policy = {});

// The work folder, where stores live (work_folder.hpp).
std::vector<std::filesystem::path> sweep_places();

// Removes what earlier versions left in the places where stores lived before
// (`places`): the ".quillferry-send-" and ".quillferry-recv-" folders and
// the lock files of receive stores, when they are this user's own. Links and
// anything of another user are left alone, and so is a folder that a running
// store holds.
void sweep_former_places(const std::vector<std::filesystem::path>& places);
// The working directory (when known), then the temporary directory.
std::vector<std::filesystem::path> former_sweep_places();

// What the setup step starts, replaceable in tests.
struct SetupServices {
  std::function<qf::Result<std::uint16_t>(qf::shell::ApplicationHandlePtr)> start_local_server;
  std::function<qf::Result<void>(const qf::shell::ApplicationHandlePtr&, qf::shell::TraySpec)> install_tray;
  std::vector<std::filesystem::path> sweep_places;
  std::vector<std::filesystem::path> former_sweep_places;
};
qf::Result<void> setup_app_with(const qf::shell::ApplicationHandlePtr& app, const SetupServices& services);

}  // namespace quillferry_lib
