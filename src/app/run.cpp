#include "src/app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "platform/shell/builder.hpp"
#include "platform/shell/gtk/plugins.hpp"
#include "platform/shell/plugins/services.hpp"
#include "plugins/native-utils/src/lib/plugin.hpp"
#include "src/app_state/app_state.hpp"
#include "src/app/app_context.hpp"
#include "src/commands/command_table.hpp"
#include "src/desktop/downloads.hpp"
#include "src/desktop/launch_intent.hpp"
#include "src/app/setup.hpp"
#include "src/desktop/window_events.hpp"

namespace quillferry_lib {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

struct ContextJob {
  qf::shell::EmbeddedAssetTable assets;
  std::optional<qf::shell::AppContext> context;
  std::string failure;
};

void* build_context(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->context.emplace(generate_app_context(std::move(job->assets)));
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown exception";
  }
  return nullptr;
}

// The context is large: built on a thread with a stack of its own, waited for.
qf::shell::AppContext generate_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  ContextJob job{embedded_web_assets(), std::nullopt, {}};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "gen-app-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated context panicked during creation: %s\n", job.failure.c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

[[noreturn]] void run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qf::shell::Builder builder;
  // The store's folder and the updater's feed and key come from the context.
  auto context = generate_context_on_big_stack();
  const std::string identifier = context.config.identifier;
  const std::string version = context.config.version;
  nlohmann::json updater_settings = nlohmann::json::object();
  if (context.config.plugins.contains("updater")) {
    updater_settings = nlohmann::json::parse(context.config.plugins["updater"].dump());
  }

  // The shell's own window and folder commands.
  builder.plugin(qf::shell::plugins::make_window_plugin());
  builder.plugin(qf::shell::make_path_plugin(identifier));
  // The plugins, in the order the application registers them.
  builder.plugin(qf::shell::make_store_plugin(qf::shell::app_data_dir(identifier)));
  const char* multi = std::getenv("QUILLFERRY_ALLOW_MULTI_INSTANCE");
  if (multi == nullptr || std::string_view(multi) != "1") builder.single_instance(handle_second_instance);
  builder.plugin(qf::shell::plugins::make_dialog_plugin());
  builder.plugin(qf::shell::plugins::make_opener_plugin());
  builder.plugin(qf::shell::plugins::make_notification_plugin());
  builder.plugin(qf::shell::make_os_plugin());
  // No http and no shell plugin: the pages use neither, and no window is
  // granted their commands.
  builder.plugin(quillferry_native_utils::make_plugin());
  builder.plugin(qf::shell::make_updater_plugin(std::move(updater_settings), version));
  builder.plugin(qf::shell::make_process_plugin());

  for (std::size_t i = 1; i < args.size(); ++i) {
    // WebDriver drives this copy (an option, so never a launch intent).
    if (args[i] == "--automation") builder.automation(true);
  }
  auto state = app_state::make_app_state(launch_intent_from_args(args));
  builder.manage(state);

  // The window events need the handle, which exists once the application is built.
  auto handle = std::make_shared<qf::shell::ApplicationHandlePtr>();
  builder.invoke_handler(dispatch_command);
  builder.setup(setup_app);
  builder.on_window_event([handle](qf::shell::Window& window, qf::shell::WindowEvent& event) {
    if (*handle) handle_window_event(*handle, window, event);
  });
  builder.on_download([](const std::string&, const std::string& suggested_name) {
    return desktop::reserve_download(qf::shell::downloads_folder(), suggested_name);
  });

  auto app = builder.build(std::move(context));
  if (!app.ok()) fatal("error while running QuillFerry application: " + app.error().message());
  *handle = app.value()->handle();
  int code = app.value()->run();
  // Nothing else of the program's own runs at exit: no share is stopped, no
  // receive cancelled; only what a running share keeps on disk goes.
  app_state::remove_share_files_at_exit(state);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace quillferry_lib
