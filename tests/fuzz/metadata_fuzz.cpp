// Any input is a FileMetadata JSON text. Reading must answer a record or an
// error, never throw or crash; a record read must write and read back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/file_metadata.hpp"

namespace ob = quillferry_core::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = ob::parse_file_metadata(text);
  if (record.ok()) {
    auto again = ob::parse_file_metadata(ob::serialize_file_metadata(*record));
    if (!again.ok() || !(*again == *record)) __builtin_trap();
    (void)record->debug_text();
  } else if (record.error().message().empty()) {
    __builtin_trap();
  }
  return 0;
}
