/*
 * Answers short requests about the user, windows, paths and shared state. The window functions
 * look a window up by its label and create one from its spec only when none exists. The path
 * functions check the path with stat first, and the size is then summed on the blocking pool. The
 * state functions each take the lock, copy or take one field and release the lock on return.
 * parse_position yields the Position that toggle_tray_popup takes.
 */
#include "src/commands/small_commands.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/outbound/path_size.hpp"
#include "core/text.hpp"
#include "src/desktop/windows.hpp"

namespace quillferry_lib::commands {

std::string get_os_username() {
  for (const char* name : {"USER", "USERNAME"}) {
    const char* value = std::getenv(name);
    // A value that is not valid UTF-8 is passed over and the next name is tried.
    if (value != nullptr && quillferry_core::core::is_valid_utf8(value)) return value;
  }
  return "User";
}

void close_tray_popup(const qf::shell::ApplicationHandlePtr& app) {
  if (auto popup = app->window("tray-popup")) (void)popup->hide();
}

void toggle_dropzone(const qf::shell::ApplicationHandlePtr& app, bool show) {
  if (auto zone = app->window("dropzone")) {
    if (show) {
      (void)zone->show();
      (void)zone->set_focus();
    } else {
      (void)zone->hide();
    }
    return;
  }
  // A request to hide a window that does not exist must not create it.
  if (!show) return;
  qf::shell::WindowSpec spec = window_spec("dropzone");
  spec.visible = true;
  (void)app->create_window(spec);
}

qf::Result<Position> parse_position(const nlohmann::json& value) {
  // Whole numbers pass as well as fractions, so 3 becomes 3.0, but a quoted "3" is refused as a
  // string.
  auto number = [](const nlohmann::json& v, const char* field) -> qf::Result<double> {
    if (!v.is_number()) {
      return qf::Error("invalid type: " + std::string(v.type_name()) + ", expected f64 for field `" + field + "`");
    }
    return v.get<double>();
  };
  if (value.is_array()) {
    if (value.size() != 2) {
      return qf::Error("invalid length " + std::to_string(value.size()) + ", expected an array of 2 numbers");
    }
    auto x = number(value[0], "x");
    if (!x) return std::move(x).error();
    auto y = number(value[1], "y");
    if (!y) return std::move(y).error();
    return Position{*x, *y};
  }
  if (!value.is_object()) return qf::Error("invalid type: " + std::string(value.type_name()) + ", expected a position");
  Position out;
  // x is looked up first, so an empty object reports x as missing. Other keys are ignored.
  for (auto [field, slot] : {std::pair{"x", &out.x}, std::pair{"y", &out.y}}) {
    auto it = value.find(field);
    if (it == value.end()) return qf::Error(std::string("missing field `") + field + "`");
    auto n = number(*it, field);
    if (!n) return std::move(n).error();
    *slot = *n;
  }
  return out;
}

std::int32_t physical_coordinate(double value) {
  // NaN compares false with both limits below and would otherwise reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves away from zero
  // The limits are checked before the cast because converting a double outside the 32-bit range is
  // undefined. For example, -2.5 gives -3, while 3000000000 gives 2147483647; infinities end at
  // the limits too.
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

void toggle_tray_popup(const qf::shell::ApplicationHandlePtr& app, Position at) {
  if (auto popup = app->window("tray-popup")) {
    auto visible = popup->is_visible();
    // When the visibility query fails, the pop-up is treated as hidden, so it is moved and shown.
    if (visible.ok() && *visible) {
      (void)popup->hide();
      return;
    }
    (void)popup->set_position(physical_coordinate(at.x), physical_coordinate(at.y));
    (void)popup->show();
    (void)popup->set_focus();
    return;
  }
  qf::shell::WindowSpec spec = tray_popup_window_spec();
  spec.visible = true;
  // A new window takes the coordinates as they came, without the rounding and clamping applied to
  // an existing one.
  spec.x = at.x;
  spec.y = at.y;
  (void)app->create_window(spec);
}

namespace {
// Metadata after following links, as the path questions read it.
bool stat_follow(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }
}  // namespace

qf::runtime::Task<qf::Result<std::uint64_t>> get_file_size(std::string path) {
  struct stat st {};
  // Any failure of stat gives this answer, a dangling link included, and no job is started.
  if (!stat_follow(path, st)) co_return qf::Error(PATH_DOES_NOT_EXIST);
  // Walking a large folder can take long and would hold up a runtime thread. The job owns its copy
  // of the path.
  auto job = qf::runtime::spawn_blocking(
      [p = std::filesystem::path(path)] { return quillferry_core::core::outbound::path_size(p); });
  auto joining = job.join();
  auto joined = co_await std::move(joining);
  if (!joined.ok()) co_return qf::Error("Task join error: " + joined.error().description);
  // The outer result covers the job itself, the inner one the size calculation.
  if (!joined->ok()) co_return qf::Error(joined->error().message());
  co_return joined->value();
}

qf::Result<std::string> check_path_type(const std::string& path) {
  struct stat st {};
  if (!stat_follow(path, st)) return qf::Error(PATH_DOES_NOT_EXIST);
  if (S_ISDIR(st.st_mode)) return std::string("directory");
  if (S_ISREG(st.st_mode)) return std::string("file");
  // Reached by sockets, pipes and devices, for example.
  return qf::Error(NEITHER_FILE_NOR_DIRECTORY);
}

qf::runtime::Task<std::optional<std::string>> get_sharing_status(app_state::AppStateHandle state) {
  auto locking = state->lock();
  auto guard = co_await std::move(locking);
  // A share still being prepared is not recorded yet, so it also answers none.
  if (!guard->share) co_return std::nullopt;
  co_return guard->share->ticket_text;
}

qf::runtime::Task<bool> get_transport_status(app_state::AppStateHandle state) {
  auto locking = state->lock();
  auto guard = co_await std::move(locking);
  co_return guard->transport_status;
}

qf::runtime::Task<std::optional<std::string>> check_launch_intent(app_state::AppStateHandle state) {
  auto locking = state->lock();
  auto guard = co_await std::move(locking);
  // Reading and clearing happen under one lock, so two callers cannot both receive the same
  // intent.
  co_return std::exchange(guard->pending_launch_intent, std::nullopt);
}

}  // namespace quillferry_lib::commands
