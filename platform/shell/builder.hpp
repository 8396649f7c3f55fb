#pragma once
// Assembling and running the application on GTK 3 + WebKitGTK.
//
//   qf::shell::Builder builder;
//   builder.plugin(make_store_plugin(...));
//   builder.manage(state);
//   builder.invoke_handler(dispatch_command);
//   builder.setup(setup_app);
//   builder.on_window_event(handle_window_event);
//   auto app = builder.build(std::move(context));   // GTK initialised here
//   return app.value()->run();                      // the window event loop
//
// Pages talk to the shell only through WebKit's script-message channel
// "quill" (see bridge.hpp for the messages); the shell injects no script and
// no global object of its own into any page.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/result.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/command.hpp"
#include "platform/shell/context.hpp"
#include "platform/shell/window.hpp"

namespace qf::shell {

// The tray icon: a menu of items (AppIndicator on Linux: there is no click
// on the icon itself, only the menu).
struct TrayMenuItem {
  std::string id;
  std::string text;
};
struct TraySpec {
  std::string tooltip;
  std::optional<Icon> icon;
  std::vector<TrayMenuItem> items;
  std::function<void(const ApplicationHandlePtr&, const std::string& item_id)> on_menu;
};

// Second launch hand-over: the running copy receives the new start's
// arguments (program path first) and working directory.
using SecondInstanceHandler =
    std::function<void(const ApplicationHandlePtr&, std::vector<std::string> args, std::string cwd)>;

using SetupHandler = std::function<Result<void>(const ApplicationHandlePtr&)>;
// Where a download that a page started is saved: given the window's label
// and the file name the page suggested, the path of a new, empty file
// reserved for it, or why there is none. Without one, pages save nothing.
using DownloadDestination = std::function<Result<std::string>(const std::string& window_label,
                                                              const std::string& suggested_name)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

class App {
 public:
  virtual ~App() = default;
  virtual ApplicationHandlePtr handle() = 0;
  // Runs the event loop on the calling (main) thread until `exit`; returns
  // the exit code.
  virtual int run() = 0;
};

class Builder {
 public:
  Builder();
  ~Builder();

  Builder& plugin(PluginPtr plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    managed_.push_back({std::type_index(typeid(T)), std::move(value)});
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_download(DownloadDestination destination);
  // One running copy per user: a later start hands its arguments to this one
  // and exits with 0 inside `build`.
  Builder& single_instance(SecondInstanceHandler handler);
  // Lets WebKitWebDriver drive the windows (the --automation mode).
  Builder& automation(bool enabled);

  // Initialises GTK, claims the single-instance name and builds the windows'
  // shared web context. Fails without a display.
  Result<std::unique_ptr<App>> build(AppContext context);

  struct Managed {
    std::type_index type;
    std::shared_ptr<void> value;
  };

 private:
  std::vector<PluginPtr> plugins_;
  std::vector<Managed> managed_;
  CommandHandler invoke_handler_;
  SetupHandler setup_;
  WindowEventHandler window_event_;
  SecondInstanceHandler second_instance_;
  DownloadDestination download_destination_;
  bool automation_ = false;
};

// Installs the tray icon; the application keeps it until it exits.
Result<void> install_tray(const ApplicationHandlePtr& app, TraySpec spec);

}  // namespace qf::shell
