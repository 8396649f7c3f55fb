/*
 * Prepares the application at start: setup_app_with sweeps leftover folders, starts the local
 * server, creates the hidden tray pop-up and installs the tray icon, in that order. The sweep
 * touches only directories, or links to directories, whose names begin with one of two known
 * prefixes. A server or tray failure is returned to the caller, while sweep and pop-up failures
 * let the setup go on.
 */
#include "src/lib/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

#include "core/inbound/receive.hpp"
#include "core/text.hpp"
#include "platform/blobs/folder_claim.hpp"
#include "platform/log/log.hpp"
#include "src/api/share.hpp"
#include "src/tray_menu/tray_menu.hpp"

namespace quillferry_lib {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quillferry_lib";

bool is_leftover_name(std::string_view name) {
  return name.starts_with(api::SEND_DIR_PREFIX) ||
         name.starts_with(quillferry_core::core::inbound::RECV_DIR_PREFIX);
}

void sweep_entry(const fs::path& path) {
  struct stat target {};
  // stat follows links, so plain files and dangling links are left alone here; lstat below then
  // tells a link to a directory from a real one.
  if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return;
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return;
  std::error_code ec;
  if (S_ISLNK(own.st_mode)) {
    // Only the link goes; what it points to stays.
    fs::remove(path, ec);
  } else {
    // The claim comes before the deletion and stays in scope until it is over.
    auto claim = qf::blobs::claim_for_removal(path);
    if (!claim) return;  // a running copy's store
    fs::remove_all(path, ec);
  }
  if (ec) QF_WARN(kTarget, "Failed to clean up orphaned directory " + path.string() + ": " + ec.message());
}

}  // namespace

qf::shell::WindowSpec tray_popup_window_spec() {
  qf::shell::WindowSpec spec;
  spec.label = "tray-popup";
  spec.url = "tray";
  spec.title = "Quill Tray";
  spec.width = 320;
  spec.height = 480;
  spec.skip_taskbar = true;
  spec.resizable = false;
  spec.visible = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.always_on_top = true;
  return spec;
}

qf::shell::TraySpec tray_spec(const qf::shell::ApplicationHandlePtr& app) {
  qf::shell::TraySpec spec;
  spec.tooltip = "QuillFerry";
  spec.icon = app->default_window_icon();
  spec.items = {{"open", "Open QuillFerry"}, {"update", "Check for Updates..."}, {"quit", "Quit QuillFerry"}};
  spec.on_menu = tray_menu::handle_tray_menu_event;
  return spec;
}

std::vector<fs::path> sweep_places() {
  std::vector<fs::path> places;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) places.push_back(std::move(cwd));
  // The call resets the error code, so a failed lookup of the working directory does not keep the
  // temporary directory out of the list.
  fs::path temp = fs::temp_directory_path(ec);
  if (!ec) places.push_back(std::move(temp));
  return places;
}

void sweep_orphaned_temp_dirs(const std::vector<fs::path>& places) {
  for (const fs::path& place : places) {
    std::error_code ec;
    fs::directory_iterator it(place, ec);
    // A place that cannot be opened is skipped, and the others are still swept.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!quillferry_core::core::is_valid_utf8(name) || !is_leftover_name(name)) continue;
      sweep_entry(it->path());
    }
  }
}

qf::Result<void> setup_app_with(const qf::shell::ApplicationHandlePtr& app, const SetupServices& services) {
  sweep_orphaned_temp_dirs(services.sweep_places);
  QF_DEBUG(kTarget, "File drop support enabled via dragDropEnabled config");

  auto port = services.start_local_server(app);
  // Leaving here means that neither the pop-up window nor the tray icon is created.
  if (!port) return std::move(port).error();
  QF_INFO(kTarget, "Local HTTP server started on port " + std::to_string(*port));

  // Without the pop-up window the tray still works; toggle_tray_popup makes it
  // when it finds none.
  (void)app->create_window(tray_popup_window_spec());

  return services.install_tray(app, tray_spec(app));
}

}  // namespace quillferry_lib
