#include "src/desktop/windows.hpp"

#include <array>
#include <cstdlib>

namespace quillferry_lib {

using qf::shell::WindowSpec;

std::span<const WindowSpec> window_table() {
  // Fields in the order WindowSpec declares them; what is left out keeps the
  // shell's default.
  static const std::array<WindowSpec, 3> table = {
      WindowSpec{.label = "main",
                 .url = "index.html",
                 .title = "QuillFerry",
                 .width = 1024,
                 .height = 680,
                 // Below this the header is cut and the footer gone.
                 .min_width = 760,
                 .min_height = 540,
                 .center = true,
                 .visible = true,
                 .decorations = true,
                 .transparent = true},
      // Hidden until the interface asks for it (toggle_dropzone).
      WindowSpec{.label = "dropzone",
                 .url = "/dropzone",
                 .title = "Quill DropZone",
                 .width = 80,
                 .height = 80,
                 .visible = false,
                 .decorations = false,
                 .transparent = true,
                 .always_on_top = true,
                 .skip_taskbar = true},
      // Hidden until the tray icon is clicked (toggle_tray_popup).
      WindowSpec{.label = "tray-popup",
                 .url = "tray",
                 .title = "Quill Tray",
                 .width = 320,
                 .height = 480,
                 .visible = false,
                 .decorations = false,
                 .transparent = true,
                 .always_on_top = true,
                 .skip_taskbar = true,
                 .resizable = false},
  };
  return table;
}

const WindowSpec& window_spec(std::string_view label) {
  for (const WindowSpec& spec : window_table()) {
    if (spec.label == label) return spec;
  }
  std::abort();
}

std::vector<WindowSpec> configured_windows() { return {window_spec("main"), window_spec("dropzone")}; }

WindowSpec tray_popup_window_spec() { return window_spec("tray-popup"); }

}  // namespace quillferry_lib
