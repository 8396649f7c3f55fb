#pragma once
// Windows as the rest of the program sees them: the settings a window is
// created with, and the operations on a running one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/result.hpp"

namespace qf::shell {

// How a window is created. Sizes and positions are logical pixels. The
// defaults are the shell's defaults; a window only sets what differs.
struct WindowSpec {
  std::string label;
  // Page inside the application: "index.html" is the root page, anything
  // else is a path joined onto the application's origin ("/dropzone", "tray").
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x;  // no position: centred when `center`, else the system places it
  std::optional<double> y;
  // The smallest size the user may give the window (logical pixels); none: no limit.
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool create = true;  // created at start (configured windows only)
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
};

// A running window. Every operation may be called from any thread: off the
// GTK thread it is carried out there and waited for. Operations on a window
// that has been destroyed fail with "window destroyed".
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<bool> is_visible() = 0;
  // Physical pixels (logical times the scale factor).
  virtual Result<void> set_position(std::int32_t x, std::int32_t y) = 0;
  virtual Result<void> set_size(double width, double height) = 0;  // logical
  virtual Result<void> set_resizable(bool resizable) = 0;
  // Asks the window to close, as the window manager's close button does: the
  // window-event handler sees a close request and may prevent it.
  virtual Result<void> close() = 0;
  // Destroys the window without asking.
  virtual Result<void> destroy() = 0;
};

using WindowPtr = std::shared_ptr<Window>;

// Events of a window that the application's window-event handler receives.
// Only a close request can be acted on: `prevent_close` keeps the window.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  Kind kind = Kind::CloseRequested;

  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

}  // namespace qf::shell
