#pragma once
// Reading a plugin call's arguments with the shell's argument errors.

#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/result.hpp"
#include "platform/shell/command.hpp"

namespace qf::shell::plugin_args {

inline Result<std::string> string_arg(const CommandCall& call, std::string_view key) {
  const auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return Error(missing_argument_text(call.name, key));
  if (!it->is_string()) {
    return Error(invalid_argument_text(call.name, key, "invalid type: expected a string"));
  }
  return it->get<std::string>();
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
