#pragma once
// The bodies of the dispatcher's small commands: the user name, the tray
// pop-up and drop zone windows, questions about paths, and what the shared
// state holds.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "src/app_state/app_state.hpp"

namespace quillferry_lib::commands {

inline constexpr const char* PATH_DOES_NOT_EXIST = "Path does not exist";
inline constexpr const char* NEITHER_FILE_NOR_DIRECTORY = "Path is neither a file nor a directory";

// USER, else USERNAME (each only when set and valid UTF-8, an empty value
// included), else "User".
std::string get_os_username();

// Hides "tray-popup" when it exists.
void close_tray_popup(const qf::shell::ApplicationHandlePtr& app);

// Shows and focuses, or hides, "dropzone"; creates it when `show` and it is gone.
void toggle_dropzone(const qf::shell::ApplicationHandlePtr& app, bool show);

struct Position {
  double x = 0;
  double y = 0;
};
// `position` as the interface sends it: {"x": n, "y": n} or [x, y]. Fails
// with the reason for the argument error.
qf::Result<Position> parse_position(const nlohmann::json& value);
// Nearest whole number, halves away from zero, clamped to 32 bits; NaN is 0.
std::int32_t physical_coordinate(double value);
// Hides a visible tray pop-up; otherwise moves it to `at` (physical pixels),
// shows and focuses it; creates it visible at `at` (logical) when it is gone.
void toggle_tray_popup(const qf::shell::ApplicationHandlePtr& app, Position at);

// The size of a file, or of every file below a folder, computed on the pool
// for blocking work.
qf::runtime::Task<qf::Result<std::uint64_t>> get_file_size(std::string path);
// "file" or "directory" (links followed).
qf::Result<std::string> check_path_type(const std::string& path);

qf::runtime::Task<std::optional<std::string>> get_sharing_status(app_state::AppStateHandle state);
qf::runtime::Task<bool> get_transport_status(app_state::AppStateHandle state);
// Takes the waiting launch intent, leaving none.
qf::runtime::Task<std::optional<std::string>> check_launch_intent(app_state::AppStateHandle state);

}  // namespace quillferry_lib::commands
