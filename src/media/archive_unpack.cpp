#include "src/media/archive_unpack.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "src/media/path_names.hpp"
#include "platform/runtime/fd.hpp"

namespace quillferry_lib::media::archive {

namespace fs = std::filesystem;
using quillferry_core::core::lossy_utf8;

namespace {

constexpr std::size_t kReaderBufferSize = 8192;
constexpr std::size_t kCopyChunk = 64 * 1024;
// The largest window a frame may ask for (128 MiB, zstd's own default limit):
// the decoder's memory stays bounded whatever the archive claims.
constexpr int kMaxWindowLog = 27;

// The archive file through a bounded buffer, decoded frame by frame; a stream
// that ends inside a frame is an error, not a short archive.
class ZstdSource {
 public:
  explicit ZstdSource(int fd) : fd_(fd) {}
  ~ZstdSource() { ZSTD_freeDCtx(dctx_); }

  qf::Result<void> init() {
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) {
      return qf::Error("Failed to create zstd decoder: " +
                       std::string(ZSTD_getErrorString(ZSTD_error_memory_allocation)));
    }
    const size_t rc = ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kMaxWindowLog);
    if (ZSTD_isError(rc)) {
      return qf::Error("Failed to create zstd decoder: " + std::string(ZSTD_getErrorName(rc)));
    }
    in_.resize(ZSTD_DStreamInSize());
    out_.resize(ZSTD_DStreamOutSize());
    return {};
  }

  // Next decoded bytes: their count, 0 at the end, -1 on error (see error()).
  ssize_t read(const void** data) {
    for (;;) {
      if (input_.pos == input_.size && !eof_ && !refill()) return -1;
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const std::size_t before = input_.pos;
      const size_t rc = ZSTD_decompressStream(dctx_, &out, &input_);
      if (ZSTD_isError(rc)) {
        error_ = ZSTD_getErrorName(rc);
        return -1;
      }
      if (input_.pos != before || out.pos != 0) frame_open_ = rc != 0;
      if (out.pos > 0) {
        *data = out_.data();
        return static_cast<ssize_t>(out.pos);
      }
      if (input_.pos == input_.size && eof_) {
        if (frame_open_) {
          error_ = "truncated zstd stream";
          return -1;
        }
        return 0;
      }
    }
  }

  const std::string& error() const { return error_; }

 private:
  bool refill() {
    // Read through a small buffer into the decoder's input buffer.
    std::size_t filled = 0;
    while (filled < in_.size()) {
      const std::size_t want = std::min(kReaderBufferSize, in_.size() - filled);
      const ssize_t got = qf::retry_eintr([&] { return ::read(fd_, in_.data() + filled, want); });
      if (got < 0) {
        error_ = errno_text(errno);
        return false;
      }
      if (got == 0) {
        eof_ = true;
        break;
      }
      filled += static_cast<std::size_t>(got);
      if (static_cast<std::size_t>(got) < want) break;
    }
    input_ = ZSTD_inBuffer{in_.data(), filled, 0};
    return true;
  }

  int fd_;
  ZSTD_DCtx* dctx_ = nullptr;
  std::vector<char> in_;
  std::vector<char> out_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool eof_ = false;
  bool frame_open_ = false;
  std::string error_;
};

la_ssize_t tar_read_callback(struct archive* a, void* client, const void** buffer) {
  auto* source = static_cast<ZstdSource*>(client);
  const ssize_t n = source->read(buffer);
  if (n < 0) archive_set_error(a, EIO, "%s", source->error().c_str());
  return n;
}

std::string archive_error(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? std::string(s) : std::string("unknown archive error");
}

// The components an entry is unpacked under, or none when it must not be
// written: a leading root and every "." or empty component are dropped, and a
// ".." anywhere rejects the entry.
std::optional<std::vector<std::string>> entry_components(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

class Unpacker {
 public:
  Unpacker(int root, std::string entry) : root_(root), entry_(std::move(entry)) {}

  // Opens the folder made of the first `count` components, creating missing
  // ones. Existing links are never followed and a file in the way is an error,
  // so nothing can lead outside the output folder.
  qf::Result<qf::UniqueFd> open_folder(const std::vector<std::string>& parts, std::size_t count,
                             bool create) {
    qf::UniqueFd current(::dup(root_));
    if (current.get() < 0) return qf::Error(errno_text(errno));
    for (std::size_t i = 0; i < count; ++i) {
      const char* name = parts[i].c_str();
      int next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(current.get(), name, 0777) == 0) {
          created_.insert(join(parts, i + 1));
        } else if (errno != EEXIST) {
          return qf::Error(fmt::format("{}: cannot create folder {}: {}", entry_,
                                       lossy_utf8(join(parts, i + 1)), errno_text(errno)));
        }
        next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        return qf::Error(fmt::format("{}: {} is not a folder inside the output folder: {}", entry_,
                                     lossy_utf8(join(parts, i + 1)), errno_text(errno)));
      }
      current = qf::UniqueFd(next);
    }
    return current;
  }

  bool created(const std::string& relative) const { return created_.contains(relative); }
  void set_entry(std::string entry) { entry_ = std::move(entry); }

 private:
  int root_;
  std::string entry_;
  std::set<std::string> created_;
};

// What the files of one unpacking may hold in all, and what they hold so far.
struct ByteBudget {
  std::uint64_t most = 0;
  std::uint64_t written = 0;
  std::string over() const {
    return fmt::format("the archive holds more than the {} bytes it was announced with", most);
  }
};

// Writes a file entry under a name nobody uses yet in its folder: an existing
// file (or link, or folder) of that name is kept and the entry takes the next
// "name (n).ext". Counts its bytes against `budget`, a hole of a sparse entry
// too.
qf::Result<void> write_file_entry(struct archive* a, archive_entry* entry, int folder,
                                  const std::string& leaf, const std::string& display, ByteBudget& budget) {
  // An entry that says it is larger than what is left fails before it is made.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
      static_cast<std::uint64_t>(archive_entry_size(entry)) > budget.most - budget.written) {
    return qf::Error(budget.over());
  }
  const mode_t perm = archive_entry_perm(entry) & 0777;
  qf::UniqueFd out;
  for (std::uint64_t n = 0;; ++n) {
    const std::string name = n == 0 ? leaf : collision_name(leaf, n);
    const int fd =
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd >= 0) {
      out = qf::UniqueFd(fd);
      break;
    }
    if (errno != EEXIST) {
      return qf::Error(fmt::format("{}: cannot create file: {}", display, errno_text(errno)));
    }
  }

  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
    if (got < 0) return qf::Error(fmt::format("{}: {}", display, archive_error(a)));
    if (got == 0) break;
    if (static_cast<std::uint64_t>(got) > budget.most - budget.written) return qf::Error(budget.over());
    budget.written += static_cast<std::uint64_t>(got);
    if (const int err = qf::write_all(out.get(), buffer.data(), static_cast<std::size_t>(got))) {
      return qf::Error(fmt::format("{}: {}", display, errno_text(err)));
    }
  }
  if (archive_entry_mtime_is_set(entry)) {
    const timespec times[2] = {{archive_entry_mtime(entry), 0}, {archive_entry_mtime(entry), 0}};
    (void)::futimens(out.get(), times);
  }
  if (::close(out.release()) != 0) {
    return qf::Error(fmt::format("{}: {}", display, errno_text(errno)));
  }
  return {};
}

struct ReadArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

qf::Result<void> unpack_archive(int archive_fd, const fs::path& dest,
                                const std::function<void(const std::string&)>& skipped, std::uint64_t max_bytes) {
  ByteBudget budget{max_bytes, 0};
  ZstdSource source(archive_fd);
  QF_TRY(source.init());

  qf::UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return qf::Error("Failed to unpack archive: " + errno_text(errno));

  std::unique_ptr<struct archive, ReadArchiveDeleter> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &source, nullptr, tar_read_callback, nullptr) != ARCHIVE_OK) {
    return qf::Error("Failed to unpack archive: " + archive_error(a.get()));
  }

  Unpacker unpacker(root.get(), {});
  std::vector<std::pair<std::vector<std::string>, std::int64_t>> folder_times;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return qf::Error("Failed to unpack archive: " + archive_error(a.get()));

    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    const std::string name = raw != nullptr ? raw : "";
    const std::string display = lossy_utf8(name);
    unpacker.set_entry(display);

    const auto parts = entry_components(name);
    const auto type = archive_entry_filetype(entry);
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    if (!parts || hard_link || (type != AE_IFREG && type != AE_IFDIR)) {
      if (skipped) skipped(display);
      continue;
    }

    if (type == AE_IFDIR) {
      auto folder = unpacker.open_folder(*parts, parts->size(), true);
      if (!folder) return qf::Error("Failed to unpack archive: " + folder.error().message());
      if (archive_entry_mtime_is_set(entry)) folder_times.emplace_back(*parts, archive_entry_mtime(entry));
      continue;
    }

    auto folder = unpacker.open_folder(*parts, parts->size() - 1, true);
    if (!folder) return qf::Error("Failed to unpack archive: " + folder.error().message());
    if (auto r = write_file_entry(a.get(), entry, folder->get(), parts->back(), display, budget); !r) {
      return qf::Error("Failed to unpack archive: " + r.error().message());
    }
  }

  // Folder times last: writing their content changed them again. Folders that
  // were there before the unpacking keep their own times.
  for (const auto& [parts, mtime] : folder_times) {
    if (!unpacker.created(join(parts, parts.size()))) continue;
    auto folder = unpacker.open_folder(parts, parts.size(), false);
    if (!folder) continue;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    (void)::futimens(folder->get(), times);
  }
  return {};
}

}  // namespace quillferry_lib::media::archive
