#pragma once
// Taking a command's arguments out of its JSON object, with the shell's
// argument errors: a missing key names the command and the key; a value of
// the wrong JSON type gives the reader's type text. Used by the application's
// dispatcher and by plugins alike.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/result.hpp"
#include "platform/shell/command.hpp"

namespace qf::shell::args {

// "invalid type: number, expected a string"
inline std::string type_text(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected);
}

inline const nlohmann::json* find(const CommandCall& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

inline Error missing(const CommandCall& call, std::string_view key) {
  return Error(missing_argument_text(call.name, key));
}

inline Error invalid(const CommandCall& call, std::string_view key, const std::string& detail) {
  return Error(invalid_argument_text(call.name, key, detail));
}

inline Result<std::string> string(const CommandCall& call, std::string_view key) {
  const nlohmann::json* v = find(call, key);
  if (v == nullptr) return missing(call, key);
  if (!v->is_string()) return invalid(call, key, type_text(*v, "a string"));
  return v->get<std::string>();
}

// Absent when the key is missing or its value is null.
inline Result<std::optional<std::string>> optional_string(const CommandCall& call, std::string_view key) {
  const nlohmann::json* v = find(call, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid(call, key, type_text(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

inline Result<bool> boolean(const CommandCall& call, std::string_view key) {
  const nlohmann::json* v = find(call, key);
  if (v == nullptr) return missing(call, key);
  if (!v->is_boolean()) return invalid(call, key, type_text(*v, "a boolean"));
  return v->get<bool>();
}

inline Result<std::vector<std::string>> string_list(const CommandCall& call, std::string_view key) {
  const nlohmann::json* v = find(call, key);
  if (v == nullptr) return missing(call, key);
  if (!v->is_array()) return invalid(call, key, type_text(*v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) return invalid(call, key, type_text(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace qf::shell::args
