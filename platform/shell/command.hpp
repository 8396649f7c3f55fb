#pragma once
// Calls from a window's page to native code, and the plugins that answer the
// ones named "plugin:<plugin>|<command>".

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qf::shell {

class ApplicationHandle;

// The answer channel of one call. Exactly one answer reaches the page; later
// ones are ignored. Safe to use from any thread and to keep past the call
// (a task answers when it ends). Dropping the last copy unanswered rejects
// the call with "command dropped without an answer".
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(std::string message) = 0;
  // A failure the page decides by: the error carries `kind` (a short word the
  // page maps to its own text) beside `message`. See kind_error_text.
  virtual void reject_with_kind(std::string_view kind, std::string_view message) {
    reject(kind_error_text(kind, message));
  }

  // The error text of a failure with a kind: the JSON object
  // {"kind": <kind>, "message": <message>}, which the page's bridge reads back.
  static std::string kind_error_text(std::string_view kind, std::string_view message);
};

using ResponderPtr = std::shared_ptr<Responder>;

// One call, as the shell hands it to the application's command handler or to
// a plugin. `name` is the command without any plugin prefix for plugins.
struct CommandCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();  // always an object
  std::string window_label;
  std::shared_ptr<ApplicationHandle> app;
  ResponderPtr responder;
};

// The application's handler of unprefixed commands. Returns false when it
// does not know the name; the shell then answers with its not-found error.
using CommandHandler = std::function<bool(CommandCall&)>;

// The shell's error texts, shared by the shell and by tests that check them.
std::string command_not_found_text(std::string_view command);  // "Command <name> not found"
std::string plugin_not_found_text(std::string_view plugin);    // "plugin <name> not found"
std::string not_allowed_text(std::string_view full_command);   // "Command <full> not allowed by ACL"
// Argument errors: the missing-key text names the command and the key.
std::string missing_argument_text(std::string_view command, std::string_view key);
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view detail);

// A plugin: a named set of commands reached as "plugin:<name>|<command>",
// after the permission check. `setup` runs once when the application is built,
// before any page can call a command.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual void setup(const std::shared_ptr<ApplicationHandle>& app) { (void)app; }
  // Returns false when the plugin has no such command.
  virtual bool handle(CommandCall& call) = 0;
};

using PluginPtr = std::unique_ptr<Plugin>;

}  // namespace qf::shell
