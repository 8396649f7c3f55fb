#pragma once
// Reading a plugin call's arguments with the shell's argument errors.

#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/result.hpp"
#include "platform/shell/command.hpp"

namespace qf::shell::plugin_args {

// Whether `value` holds a T (bool, std::string, or a number type).
template <class T>
bool holds(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, bool>) return value.is_boolean();
  else if constexpr (std::is_same_v<T, std::string>) return value.is_string();
  else return value.is_number();
}

template <class T>
const char* expected_type() {
  if constexpr (std::is_same_v<T, bool>) return "invalid type: expected a boolean";
  else if constexpr (std::is_same_v<T, std::string>) return "invalid type: expected a string";
  else return "invalid type: expected a number";
}

// The argument `key` when present (null counts as absent).
template <class T>
Result<std::optional<T>> optional_arg(const CommandCall& call, std::string_view key) {
  const auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<T>();
  if (!holds<T>(*it)) return Error(invalid_argument_text(call.name, key, expected_type<T>()));
  return std::optional<T>(it->get<T>());
}

// The argument `key`, or the missing-key error.
template <class T>
Result<T> required_arg(const CommandCall& call, std::string_view key) {
  auto value = optional_arg<T>(call, key);
  if (!value.ok()) return value.error();
  if (!value.value()) return Error(missing_argument_text(call.name, key));
  return std::move(*value.value());
}

inline Result<std::string> string_arg(const CommandCall& call, std::string_view key) {
  return required_arg<std::string>(call, key);
}

inline Result<nlohmann::json> any_arg(const CommandCall& call, std::string_view key) {
  const auto it = call.args.find(key);
  if (it == call.args.end()) return Error(missing_argument_text(call.name, key));
  return *it;
}

// Answers the call with `result`: its value, or its error's text.
template <class T>
void answer(CommandCall& call, Result<T> result) {
  if (result.ok()) {
    if constexpr (std::is_void_v<T>) {
      call.responder->resolve(nullptr);
    } else {
      call.responder->resolve(nlohmann::json(std::move(result).value()));
    }
  } else {
    call.responder->reject(result.error().message());
  }
}

}  // namespace qf::shell::plugin_args
