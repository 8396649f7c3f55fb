#pragma once
// The verified reader's inside, shared with the export. Internal to platform/blobs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/blobs/arena.hpp"
#include "platform/blobs/store.hpp"
#include "platform/runtime/fd.hpp"

namespace qf::blobs {

// A forward read cache over one file: sequential reads of small pieces become large reads.
struct CachedFile {
  UniqueFd fd;
  std::vector<std::uint8_t> buf;
  std::uint64_t buf_start = 0;
  std::uint64_t file_size = 0;
  InlineBytes held;  // a blob kept in memory: read in place, no file

  Result<std::span<const std::uint8_t>> read(std::uint64_t offset, std::size_t len);
};

// A referenced file whose bytes (or size) no longer match its import, and
// the test for that error (also under added context).
Error source_changed(const std::string& path);
bool is_source_changed(const Error& e);

struct BlobReader::Impl {
  Hash hash;
  std::uint64_t size = 0;
  std::optional<std::string> external;
  bool size_unchecked = false;  // a referenced file whose size read_sized() checks
  CachedFile data;
  CachedFile outboard;
  std::optional<TreeWalk> walk;
};

}  // namespace qf::blobs
