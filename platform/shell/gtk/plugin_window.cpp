// "window": operations a page asks of its own window.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "platform/shell/gtk/main_thread.hpp"
#include "platform/shell/gtk/shell.hpp"
#include "platform/shell/plugins/plugin_args.hpp"
#include "platform/shell/gtk/plugins.hpp"

namespace qf::shell::plugins {

namespace {

// Rounds to the nearest integer, halves away from zero: 2.5 gives 3 and -2.5 gives -3. Values
// outside the range are clamped, so 1e12 gives 2147483647, because casting them directly would be
// undefined. NaN and the infinities give 0.
std::int32_t to_physical(double v) {
  if (!std::isfinite(v)) return 0;
  double r = std::round(v);
  if (r < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (r > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

class WindowPlugin final : public Plugin {
 public:
  std::string name() const override { return "window"; }

  // Runs one command on the window the call came from. Plain operations pass their result to
  // plugin_args::answer; those with arguments check them first and reject with the first error.
  bool handle(CommandCall& call) override {
    const std::string& c = call.name;
    // Unknown names are turned away before the window lookup, so they return false rather than
    // "window not found". A new command needs both an entry here and a branch below: with only the
    // entry it would be claimed but get no answer from this method.
    static const char* const kKnown[] = {"show", "hide", "unminimize", "minimize", "set_focus", "close",
                                         "start_dragging", "set_size", "set_resizable", "set_position",
                                         "is_visible"};
    if (std::find(std::begin(kKnown), std::end(kKnown), c) == std::end(kKnown)) return false;
    auto window = gtk::shell_of(call.app) ? gtk::shell_of(call.app)->web_window(call.window_label) : nullptr;
    if (!window) {
      call.responder->reject("window not found");
      return true;
    }
    if (c == "show") plugin_args::answer(call, window->show());
    else if (c == "hide") plugin_args::answer(call, window->hide());
    else if (c == "unminimize") plugin_args::answer(call, window->unminimize());
    else if (c == "minimize") plugin_args::answer(call, window->minimize());
    else if (c == "set_focus") plugin_args::answer(call, window->set_focus());
    else if (c == "start_dragging") plugin_args::answer(call, window->start_dragging());
    else if (c == "close") {
      // Closing may destroy the page that is calling: answer first, close
      // once the call has returned.
      call.responder->resolve(nullptr);
      // post never runs the closure inline, even on the GTK thread, so the close waits for a later
      // turn of the event loop. Its result is dropped because the call has already been answered.
      gtk::main_thread::post([window] { (void)window->close(); });
    } else if (c == "is_visible") {
      plugin_args::answer(call, window->is_visible());
    } else if (c == "set_size") {
      // Both arguments are read before either is checked; if both are bad, the width error is the
      // one reported.
      auto width = plugin_args::required_arg<double>(call, "width");
      auto height = plugin_args::required_arg<double>(call, "height");
      if (!width.ok()) return call.responder->reject(width.error().message()), true;
      if (!height.ok()) return call.responder->reject(height.error().message()), true;
      plugin_args::answer(call, window->set_size(width.value(), height.value()));
    } else if (c == "set_resizable") {
      auto value = plugin_args::required_arg<bool>(call, "value");
      if (!value.ok()) return call.responder->reject(value.error().message()), true;
      plugin_args::answer(call, window->set_resizable(value.value()));
    } else if (c == "set_position") {
      auto x = plugin_args::required_arg<double>(call, "x");
      auto y = plugin_args::required_arg<double>(call, "y");
      if (!x.ok()) return call.responder->reject(x.error().message()), true;
      if (!y.ok()) return call.responder->reject(y.error().message()), true;
      // Positions are whole numbers, hence the conversion; set_size above takes the doubles
      // unchanged.
      plugin_args::answer(call, window->set_position(to_physical(x.value()), to_physical(y.value())));
    }
    return true;
  }
};

}  // namespace

PluginPtr make_window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace qf::shell::plugins
