#pragma once
// The running application as native code sees it: events to the pages, the
// windows, the managed state and the way out. Cloning the handle (the shared
// pointer) is cheap. Every operation may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/result.hpp"
#include "platform/shell/context.hpp"
#include "platform/shell/window.hpp"

namespace qf::shell {

class ApplicationHandle {
 public:
  virtual ~ApplicationHandle() = default;

  // Sends `event` with `payload` (null when the event has none) to every
  // window. Fails when the event could not be handed to the windows.
  virtual Result<void> emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Sends `event` to the one window `label`; fails when it does not exist.
  virtual Result<void> emit_to(std::string_view label, std::string_view event,
                               const nlohmann::json& payload) {
    (void)label;
    return emit(event, payload);
  }

  // The window of that label, or null when there is none (never created, or
  // destroyed).
  virtual WindowPtr window(std::string_view label) { (void)label; return nullptr; }

  // Creates a window after start (the tray pop-up, a destroyed drop zone).
  // Fails when a window of that label exists or GTK refuses.
  virtual Result<WindowPtr> create_window(const WindowSpec& spec) {
    (void)spec;
    return Error("windows are not available");
  }

  // The context's default window icon (the tray shows it), if it has one.
  virtual std::optional<Icon> default_window_icon() const { return std::nullopt; }

  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) { (void)code; }

  // Managed state: at most one value per type; managing a second value of a
  // type already present keeps the first and drops the new one (returns false).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

 protected:
  virtual bool manage_erased(std::type_index type, std::shared_ptr<void> value) {
    (void)type; (void)value;
    return false;
  }
  virtual std::shared_ptr<void> state_erased(std::type_index type) const {
    (void)type;
    return nullptr;
  }
};

using ApplicationHandlePtr = std::shared_ptr<ApplicationHandle>;

}  // namespace qf::shell
