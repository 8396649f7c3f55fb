/*
 * Turns the JSON text a page posts into a typed message, splits plugin command names, and builds
 * the script that carries an event back. Parsing leaves the command name whole, so splitting it is
 * a separate step for the caller. The functions share no mutable state.
 */
#include "platform/shell/bridge.hpp"

namespace qf::shell::bridge {

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";
}

Result<Message> parse_message(std::string_view json_text) {
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception&) {
    return Error("invalid message: not JSON");
  }
  if (!message.is_object()) return Error("invalid message: not an object");
  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) {
    return Error("invalid message: missing \"kind\"");
  }
  if (*kind == "ready") return Message(ReadyMessage{});
  if (*kind != "invoke") {
    return Error("invalid message: unknown kind \"" + kind->get<std::string>() + "\"");
  }
  auto cmd = message.find("cmd");
  // The order matters: get_ref throws on a value that is not a string.
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return Error("invalid message: \"cmd\" must be a non-empty string");
  }
  InvokeMessage invoke;
  invoke.cmd = cmd->get<std::string>();
  auto args = message.find("args");
  // Absent or null args keep the default empty object, so a parsed invoke always carries an
  // object.
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object()) return Error("invalid message: \"args\" must be an object");
    invoke.args = std::move(*args);
  }
  return Message(std::move(invoke));
}

std::optional<PluginCommand> split_plugin_command(std::string_view cmd) {
  if (!cmd.starts_with(kPluginPrefix)) return std::nullopt;
  cmd.remove_prefix(kPluginPrefix.size());
  auto bar = cmd.find('|');
  // Both parts must be non-empty: "plugin:store|" leaves "store|", where bar is 5 and the size 6,
  // giving nullopt. Only the first bar splits, so "plugin:a|b|c" yields "a" and "b|c".
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == cmd.size()) return std::nullopt;
  return PluginCommand{std::string(cmd.substr(0, bar)), std::string(cmd.substr(bar + 1))};
}

std::string event_script(std::string_view event, const nlohmann::json& payload) {
  // ASCII-only JSON is valid JavaScript whatever the page's encoding, and a
  // payload with invalid UTF-8 still reaches the page (with replacements).
  nlohmann::json detail = {{"event", std::string(event)}, {"payload", payload}};
  // The default strict handler would throw on invalid UTF-8.
  return "window.dispatchEvent(new CustomEvent(\"" + std::string(kEventName) +
         "\", {detail: " + detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
         "}));";
}

}  // namespace qf::shell::bridge
