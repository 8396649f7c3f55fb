/*
 * Builds the error texts that a page receives when a command fails. The functions keep no state,
 * and apart from the JSON form with a kind they return plain sentences.
 */
#include "platform/shell/command.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace qf::shell {

std::string Responder::kind_error_text(std::string_view kind, std::string_view message) {
  nlohmann::json error = {{"kind", kind}, {"message", message}};
  // Without the replace handler, dump would throw on a message that is not valid UTF-8; bad bytes
  // become U+FFFD instead. The indent of -1 keeps the object on one line.
  return error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string plugin_not_found_text(std::string_view plugin) {
  return "plugin " + std::string(plugin) + " not found";
}

std::string not_allowed_text(std::string_view full_command) {
  return "Command " + std::string(full_command) + " not allowed by ACL";
}

std::string missing_argument_text(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

}  // namespace qf::shell
