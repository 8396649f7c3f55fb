/*
 * Converts a share's preview record to and from compact JSON and renders it as text for logs.
 * Writing and reading both walk the optional members through one key table and a matching array of
 * pointers, so the two directions agree on keys and order. Reading parses the whole text first,
 * then checks for repeated keys, then the required members, then the optional ones, and stops at
 * the first error. Errors come back as values; the JSON library's exceptions are caught inside the
 * parser.
 */
#include "core/file_metadata.hpp"

#include <array>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillferry_core::core {
namespace {

using nlohmann::json;

// Paired by index with the arrays from optional_fields: a new optional member must go at the same
// position in this table and in both overloads, or values land under the wrong key.
constexpr std::array<std::string_view, 5> kOptionalKeys{"thumbnail", "mime_type", "device_name",
                                                        "device_os", "app_version"};

// The pointers refer into `m` itself, so the parser can fill the members through them; they must
// not outlive `m`.
std::array<std::optional<std::string>*, 5> optional_fields(FileMetadata& m) {
  return {&m.thumbnail, &m.mime_type, &m.device_name, &m.device_os, &m.app_version};
}
std::array<const std::optional<std::string>*, 5> optional_fields(const FileMetadata& m) {
  return {&m.thumbnail, &m.mime_type, &m.device_name, &m.device_os, &m.app_version};
}

// Gives the text quoted and escaped, ready to be placed in JSON. The replace handler matters: with
// the library's default, dump throws on invalid UTF-8.
std::string json_string(std::string_view text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// How an unexpected value shows in an error: its kind, and the value itself
// when it is short.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

CoreError invalid_type(const json& v, std::string_view expected) {
  return CoreError(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

}  // namespace

std::string FileMetadata::debug_text() const {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? fmt::format("Some({})", json_string(*v)) : std::string("None");
  };
  return fmt::format(
      "FileMetadata {{ file_name: {}, size: {}, thumbnail: {}, mime_type: {}, device_name: {}, "
      "device_os: {}, app_version: {} }}",
      json_string(file_name), size,
      thumbnail ? fmt::format("Some(<{} characters>)", thumbnail->size()) : std::string("None"),
      opt(mime_type), opt(device_name), opt(device_os), opt(app_version));
}

std::string serialize_file_metadata(const FileMetadata& record) {
  std::string out = "{\"file_name\":" + json_string(record.file_name) +
                    ",\"size\":" + std::to_string(record.size);
  const auto fields = optional_fields(record);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Tests for presence, not content: an empty string that is present is still written, as
    // `"device_os":""`.
    if (!*fields[i]) continue;
    out += fmt::format(",\"{}\":{}", kOptionalKeys[i], json_string(**fields[i]));
  }
  out += '}';
  return out;
}

CoreResult<FileMetadata> parse_file_metadata(std::string_view json_text) {
  // A key given twice is an error, so the parser reports every key of the
  // top-level object as it reads it.
  std::set<std::string> seen;
  // The parsed object keeps one value per key, so a repeat can be noticed only during parsing.
  // Depth 1 limits the check to the outer object; keys of nested objects may repeat its names.
  std::optional<std::string> duplicate;
  auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) duplicate = key;
    }
    // Returning false would drop the element from the result.
    return true;
  };
  json doc;
  try {
    doc = json::parse(json_text.begin(), json_text.end(), on_event);
  } catch (const json::parse_error& e) {
    // Must precede the handler for json::exception, its base class, which would otherwise take
    // syntax errors too.
    return CoreError(fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const json::exception&) {
    // A number beyond the range of a double, for one.
    return CoreError("invalid JSON: number out of range");
  }
  // Checked before any lookup: find on an array or number just returns end, and the error would
  // wrongly be a missing field.
  if (!doc.is_object()) return invalid_type(doc, "struct FileMetadata");
  if (duplicate) {
    // Only the known members are records of ours; an unknown one given twice
    // is skipped like any unknown member.
    const bool known = *duplicate == "file_name" || *duplicate == "size" ||
                       std::find(kOptionalKeys.begin(), kOptionalKeys.end(), *duplicate) !=
                           kOptionalKeys.end();
    if (known) return CoreError(fmt::format("duplicate field `{}`", *duplicate));
  }

  FileMetadata m;
  const auto name = doc.find("file_name");
  if (name == doc.end()) return CoreError("missing field `file_name`");
  if (!name->is_string()) return invalid_type(*name, "a string");
  m.file_name = name->get<std::string>();

  const auto size = doc.find("size");
  if (size == doc.end()) return CoreError("missing field `size`");
  // The library stores integers without a minus sign as unsigned, so this branch takes the usual
  // sizes, up to the full 64 bits. The signed branch below still accepts `-0`; `-1` is an invalid
  // value, while `1.5` is an invalid type.
  if (size->is_number_unsigned()) {
    m.size = size->get<std::uint64_t>();
  } else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
    m.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
  } else if (size->is_number_integer()) {
    return CoreError(fmt::format("invalid value: {}, expected u64", describe(*size)));
  } else {
    return invalid_type(*size, "u64");
  }

  const auto fields = optional_fields(m);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto it = doc.find(kOptionalKeys[i]);
    // Null reads the same as absent, so writing the record again leaves that member out.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return invalid_type(*it, "a string");
    *fields[i] = it->get<std::string>();
  }
  return m;
}

}  // namespace quillferry_core::core
