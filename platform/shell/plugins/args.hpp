#pragma once
// Reading a plugin command's arguments with the shell's argument errors.

#include <optional>
#include <string>

#include "platform/runtime/result.hpp"
#include "platform/shell/command.hpp"

namespace qf::shell::plugins {

template <class T>
bool json_holds(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, bool>) return value.is_boolean();
  else if constexpr (std::is_same_v<T, std::string>) return value.is_string();
  else return value.is_number();
}

// The argument `key`, or the missing-key error.
template <class T>
Result<T> required_arg(const CommandCall& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return Error(missing_argument_text(call.name, key));
  if (!json_holds<T>(*it)) return Error(invalid_argument_text(call.name, key, "wrong type"));
  return it->get<T>();
}

// The argument `key` when present (null counts as absent).
template <class T>
Result<std::optional<T>> optional_arg(const CommandCall& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<T>();
  if (!json_holds<T>(*it)) return Error(invalid_argument_text(call.name, key, "wrong type"));
  return std::optional<T>(it->get<T>());
}

}  // namespace qf::shell::plugins
