#pragma once
// The preview record of a share, served to receivers as JSON and handed to
// the web interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillferry_core::core {

struct FileMetadata {
  std::string file_name;
  std::uint64_t size = 0;
  std::optional<std::string> thumbnail;  // JPEG, standard base64 without prefix
  std::optional<std::string> mime_type;
  std::optional<std::string> device_name;
  std::optional<std::string> device_os;
  std::optional<std::string> app_version;

  // "FileMetadata { file_name: "a", size: 1, thumbnail: None, ... }" for logs;
  // a thumbnail shows only its length.
  std::string debug_text() const;

  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

// Compact JSON: "file_name", "size", then each present optional field in
// declaration order; absent ones are left out. Cannot fail: text that is not
// valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string serialize_file_metadata(const FileMetadata& record);

// Reads a JSON object. Members may come in any order; unknown members are
// skipped; optional members may be null. Fails for text that is not JSON, a
// value that is not an object, a missing or duplicated member, or a value of
// the wrong type.
CoreResult<FileMetadata> parse_file_metadata(std::string_view json_text);

}  // namespace quillferry_core::core
