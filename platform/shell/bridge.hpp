#pragma once
// The messages between a page and the shell. Pure functions, no GTK.
//
// Page to shell, through window.webkit.messageHandlers.quill.postMessage(m),
// whose promise resolves with the answer or rejects with the error text:
//   {"kind": "invoke", "cmd": "<name>", "args": {...}}   a command; args optional
//   {"kind": "ready"}                                    the page listens now
// Commands named "plugin:<plugin>|<command>" go through the permission check
// to that plugin; every other name goes to the application's handler.
//
// Shell to page, by evaluating in the page:
//   window.dispatchEvent(new CustomEvent("quill:native-event",
//       {detail: {event: "<name>", payload: <json>}}))
// Events emitted before a page reported ready are queued for it.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/runtime/result.hpp"

namespace qf::shell::bridge {

inline constexpr std::string_view kHandlerName = "quill";
inline constexpr std::string_view kEventName = "quill:native-event";

struct InvokeMessage {
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
};
struct ReadyMessage {};
using Message = std::variant<InvokeMessage, ReadyMessage>;

// Parses a message as the page sent it (its JSON text). Anything else than
// the two forms above is an error with a text for the page.
Result<Message> parse_message(std::string_view json_text);

// A plugin command's parts: "plugin:store|get" gives {"store", "get"}.
struct PluginCommand {
  std::string plugin;
  std::string command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view cmd);

// The script that delivers one event to a page.
std::string event_script(std::string_view event, const nlohmann::json& payload);

}  // namespace qf::shell::bridge
