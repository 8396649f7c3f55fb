#pragma once
// File access shared by the store's parts: opening, whole reads and writes at
// an offset, with the system's reason in the error.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "platform/runtime/fd.hpp"
#include "platform/runtime/result.hpp"

namespace qf::blobs {

// `what` and the text of the current errno.
Error os_error(const std::string& what);

// Files the store makes are its user's alone.
Result<UniqueFd> open_file(const std::filesystem::path& p, int flags, mode_t mode = 0600);

// The mode a file exported for the user gets: 0644 under the process's umask.
mode_t exported_file_mode();

// Exactly `out.size()` bytes at `offset`; a file that ends sooner is an error.
Result<void> pread_exact(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

// The most one write hands the kernel. A larger write into the page cache
// makes it allocate larger folios, and on a machine whose free memory is
// fragmented (or handed back to a hypervisor) those are costly: 1 GiB written
// in 1 MiB calls took 1.35 s here, in 128 KiB calls 0.23 s.
inline constexpr std::size_t kWriteSliceMax = 128 << 10;

// All of `data` at `offset`, in slices of at most kWriteSliceMax.
Result<void> pwrite_all(int fd, std::uint64_t offset, std::span<const std::uint8_t> data);

std::int64_t mtime_ns(const struct stat& st);

}  // namespace qf::blobs
