// The plugin's 18 commands. Each runs as a task of its own; arguments are read
// (and can fail the call) before anything else, also where the answer is the
// not-supported failure.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.hpp"
#include "platform/shell/command_args.hpp"
#include "plugins/native-utils/src/lib/plugin.hpp"

namespace quillferry_native_utils {
namespace {

namespace args = qf::shell::args;
using qf::shell::CommandCall;
using Answer = qf::Result<nlohmann::json>;

// The fixed desktop answer of a command, chosen per row of kCommands and turned into a result by
// answer().
enum class Reply { Null, NotSupported, Granted, DownloadDir };

// One argument to check before replying. An empty key marks an unused slot, which answer() skips.
struct Argument {
  std::string_view key;
  bool required = false;
};

struct Command {
  std::string_view name;
  Reply reply;
  std::array<Argument, 2> arguments{};
};

// Names are matched exactly. The array size must match the number of rows: a spare slot would be a
// command with an empty name that replies Null. Running tasks keep pointers to these rows, so the
// table needs static storage.
constexpr std::array<Command, 18> kCommands = {{
    {"select_download_folder", Reply::NotSupported},
    {"select_send_document", Reply::NotSupported},
    {"select_send_folder", Reply::NotSupported},
    {"start_foreground_service", Reply::Null, {{{"title", false}, {"text", false}}}},
    {"stop_foreground_service", Reply::Null},
    {"get_fcm_token", Reply::Null},
    {"set_firebase_user_id", Reply::Null, {{{"userId", true}, {}}}},
    {"open_notification_settings", Reply::Null},
    {"share_image_bytes", Reply::NotSupported, {{{"base64Png", true}, {"text", false}}}},
    {"share_text", Reply::NotSupported, {{{"text", true}, {"title", false}}}},
    {"read_clipboard", Reply::NotSupported},
    {"check_pending_intent", Reply::Null},
    {"check_storage_permission", Reply::Granted},
    {"request_storage_permission", Reply::Null},
    {"get_safe_download_dir", Reply::DownloadDir},
    {"request_audio_permission", Reply::Granted},
    {"start_shake_detection", Reply::Null},
    {"stop_shake_detection", Reply::Null},
}};

// Reads the declared arguments only to check them and drops their values; the first one that fails
// becomes the answer. So share_text without its "text" reports the argument error, not
// NOT_SUPPORTED.
Answer answer(const Command& command, const CommandCall& call) {
  for (const Argument& a : command.arguments) {
    if (a.key.empty()) continue;
    if (a.required) {
      auto value = args::string(call, a.key);
      if (!value) return std::move(value).error();
    } else {
      // Being optional does not spare an argument the check: an error from reading it still fails
      // the call.
      auto value = args::optional_string(call, a.key);
      if (!value) return std::move(value).error();
    }
  }
  switch (command.reply) {
    case Reply::Null:
      return nlohmann::json(nullptr);
    case Reply::NotSupported:
      return qf::Error(std::string(NOT_SUPPORTED));
    case Reply::Granted:
      return nlohmann::json{{"granted", true}};
    case Reply::DownloadDir:
      return nlohmann::json{{"path", safe_download_dir()}};
  }
  return nlohmann::json(nullptr);
}

// Takes the call by value because the task may outlive handle(), whose reference would then
// dangle. The command may stay a pointer, since it points into kCommands.
qf::runtime::Task<void> run_command(const Command* command, CommandCall call) {
  Answer a = answer(*command, call);
  if (a.ok()) {
    call.responder->resolve(std::move(a).value());
  } else {
    call.responder->reject(a.error().message());
  }
  co_return;
}

class Plugin final : public qf::shell::Plugin {
 public:
  std::string name() const override { return std::string(PLUGIN_NAME); }

  // The state wraps the handle in a weak pointer, so managing it creates no ownership cycle.
  void setup(const std::shared_ptr<qf::shell::ApplicationHandle>& app) override {
    if (app) app->manage(std::make_shared<NativeUtils>(NativeUtils{app}));
  }

  // True means the command was found and its task started, not that it succeeded; errors reach the
  // caller through the responder. An unknown name returns false with no task started and no answer
  // sent.
  bool handle(CommandCall& call) override {
    for (const Command& command : kCommands) {
      if (command.name != call.name) continue;
      qf::runtime::spawn(run_command(&command, call));
      return true;
    }
    return false;
  }
};

}  // namespace

qf::shell::PluginPtr make_plugin() { return std::make_unique<Plugin>(); }

}  // namespace quillferry_native_utils
