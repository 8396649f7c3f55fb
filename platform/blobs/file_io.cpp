/*
 * Thin wrappers over POSIX file calls that turn a failure into a Result error carrying the
 * system's reason. Reads and writes take an explicit offset instead of relying on the descriptor's
 * position. The one state kept between calls is the export mode, worked out on first use.
 */
#include "platform/blobs/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace qf::blobs {

// Call it right after the failing call, since anything run in between may overwrite errno.
Error os_error(const std::string& what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

Result<UniqueFd> open_file(const std::filesystem::path& p, int flags, mode_t mode) {
  const int fd = retry_eintr([&] { return ::open(p.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return os_error(p.string());
  return UniqueFd(fd);
}

mode_t exported_file_mode() {
  // The umask is read where it can be without changing it for a moment
  // (which would race with files made on other threads meanwhile).
  static const mode_t mode = [] {
    // Stands when the status file can't be opened or has no Umask line.
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned value = 0;
        // Parsed as octal: "0027" gives 027, and 0644 & ~027 is 0640.
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
          mask = static_cast<mode_t>(value);
          break;
        }
      }
      std::fclose(f);
    }
    return static_cast<mode_t>(0644 & ~mask);
  }();
  return mode;
}

Result<void> pread_exact(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  const ssize_t n = pread_full(fd, out.data(), out.size(), offset);
  if (n < 0) return os_error("read");
  if (static_cast<std::size_t>(n) != out.size()) return Error("file is shorter than its recorded size");
  return {};
}

Result<void> pwrite_all(int fd, std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  // A write may take less than its slice, so `done` advances by the count returned. 300 KiB goes
  // out as 128, 128 and 44 KiB if none falls short; empty data makes no call.
  while (done < data.size()) {
    const std::size_t slice = std::min(data.size() - done, kWriteSliceMax);
    const ssize_t n =
        retry_eintr([&] { return ::pwrite(fd, data.data() + done, slice, static_cast<off_t>(offset + done)); });
    if (n < 0) return os_error("write");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::int64_t mtime_ns(const struct stat& st) {
  // Widened before multiplying, so the product is 64-bit even where time_t is narrower.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace qf::blobs
