/*
 * Packs a file or a folder into a zstd-compressed tar archive and reports progress to the
 * application. pack_archive sets up the file, the encoder and the tar writer, each feeding the one
 * before it, then adds either the single input or what the folder walk delivers. Errors travel
 * back the same way: a failed write is kept as text in the sink, passed to libarchive by the
 * callback and returned as a result. The three stages must be finished from the tar writer down to
 * the file, because each one still holds data for the next.
 */
#include "src/media/archive_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "src/media/path_names.hpp"
#include "platform/runtime/fd.hpp"
#include "src/media/compress.hpp"
#include "src/media/pack_walk.hpp"

namespace quillferry_lib::media::archive {

namespace fs = std::filesystem;
using quillferry_core::core::lossy_utf8;
using namespace packing;

namespace {

constexpr std::size_t kFileBufferSize = 8192;
constexpr std::size_t kEncoderOutputSize = 32768;
constexpr std::size_t kReadChunk = 64 * 1024;

// ---------------------------------------------------------------------------
// The output chain: tar writer → zstd encoder (32 KiB output buffer) →
// buffered writer (8 KiB) → archive file.

class ArchiveFile {
 public:
  qf::Result<void> create(const fs::path& path) {
    fd_ = qf::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd_.valid()) return qf::Error("Failed to create archive: " + errno_text(errno));
    return {};
  }

  // Buffers small writes; writes of a whole buffer or more go straight out.
  bool write(const char* data, std::size_t n) {
    // Flushing first keeps the bytes in order, also ahead of a large direct write. With 8000 bytes
    // buffered, a write of 500 would make 8500, over 8192, so the 8000 go out and the 500 start a
    // new buffer.
    if (buffered_ + n > kFileBufferSize && !flush()) return false;
    if (n >= kFileBufferSize) return write_all(data, n);
    std::memcpy(buffer_ + buffered_, data, n);
    buffered_ += n;
    return true;
  }

  bool flush() {
    if (buffered_ == 0) return true;
    const bool ok = write_all(buffer_, buffered_);
    // The buffer counts as empty even after a failed write, so a later flush does not send the
    // same bytes twice.
    buffered_ = 0;
    return ok;
  }

  // Must be called for the last buffered bytes to reach the file. The descriptor is closed even
  // when the flush failed, and the flush error, saved beforehand, takes precedence. An error from
  // close itself is reported too, since a system may announce a failed write only then.
  qf::Result<void> close() {
    const bool flushed = flush();
    const int err = flushed ? 0 : error_;
    const int rc = ::close(fd_.release());
    if (!flushed) return qf::Error("Failed to write archive: " + errno_text(err));
    if (rc != 0) return qf::Error("Failed to write archive: " + errno_text(errno));
    return {};
  }

  int error() const { return error_; }

 private:
  bool write_all(const char* data, std::size_t n) {
    error_ = qf::write_all(fd_.get(), data, n);
    return error_ == 0;
  }

  qf::UniqueFd fd_;
  int error_ = 0;
  char buffer_[kFileBufferSize];
  std::size_t buffered_ = 0;
};

// Holds the file by reference, so the file must outlive it. init() has to succeed before write()
// or finish() is used.
class ZstdSink {
 public:
  explicit ZstdSink(ArchiveFile& file) : file_(file) {}
  ~ZstdSink() { ZSTD_freeCCtx(cctx_); }

  qf::Result<void> init() {
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr) {
      return qf::Error("Failed to create zstd encoder: " +
                       std::string(ZSTD_getErrorString(ZSTD_error_memory_allocation)));
    }
    const size_t rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, COMPRESSION_LEVEL);
    if (ZSTD_isError(rc)) {
      return qf::Error("Failed to create zstd encoder: " + std::string(ZSTD_getErrorName(rc)));
    }
    return {};
  }

  // Compresses `n` bytes into the frame. On failure error() tells why.
  bool write(const void* data, std::size_t n) {
    ZSTD_inBuffer in{data, n, 0};
    // One call may take only part of the input when the output buffer fills up, hence the loop. It
    // may also yield nothing yet, because the encoder gathers data internally; drain() accepts an
    // empty output.
    while (in.pos < in.size) {
      ZSTD_outBuffer out{out_, sizeof out_, 0};
      const size_t rc = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_continue);
      if (ZSTD_isError(rc)) {
        error_ = ZSTD_getErrorName(rc);
        return false;
      }
      if (!drain(out)) return false;
    }
    return true;
  }

  // Ends the frame. The encoder returns how much it still has to flush, so the loop drains and
  // calls again until that is 0.
  qf::Result<void> finish() {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      ZSTD_outBuffer out{out_, sizeof out_, 0};
      const size_t remaining = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_end);
      if (ZSTD_isError(remaining)) {
        return qf::Error("Failed to finalize zstd: " + std::string(ZSTD_getErrorName(remaining)));
      }
      if (!drain(out)) return qf::Error("Failed to finalize zstd: " + error_);
      if (remaining == 0) return {};
      // Data is still pending but none came out: giving up here prevents an endless loop.
      if (out.pos == 0) return qf::Error("Failed to finalize zstd: incomplete frame");
    }
  }

  const std::string& error() const { return error_; }

 private:
  bool drain(const ZSTD_outBuffer& out) {
    if (out.pos == 0 || file_.write(out_, out.pos)) return true;
    error_ = errno_text(file_.error());
    return false;
  }

  ArchiveFile& file_;
  ZSTD_CCtx* cctx_ = nullptr;
  char out_[kEncoderOutputSize];
  std::string error_;
};

// Called by libarchive for each finished block. Returning the full length reports the block as
// consumed; -1 makes the running archive call fail with the text set here.
la_ssize_t tar_write_callback(struct archive* a, void* client, const void* buffer, size_t length) {
  auto* sink = static_cast<ZstdSink*>(client);
  if (!sink->write(buffer, length)) {
    archive_set_error(a, EIO, "%s", sink->error().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryDeleter>;

std::string archive_error(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? std::string(s) : std::string("unknown archive error");
}

// Header fields from the item's metadata: 644/755, or 444/555 when no write
// permission is set; owner and group 0; whole-second modification time.
EntryPtr make_entry(const std::string& name, bool is_dir, mode_t mode, std::uint64_t size,
                    std::int64_t mtime) {
  EntryPtr e(archive_entry_new());
  const bool read_only = (mode & 0222) == 0;
  archive_entry_copy_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), is_dir ? AE_IFDIR : AE_IFREG);
  // Only the write bits of the source matter, and execute bits of files are dropped: a file of
  // mode 0755 is stored as 0644, one of mode 0400 as 0444, and a folder of mode 0500 as 0555.
  archive_entry_set_perm(e.get(), is_dir ? (read_only ? 0555 : 0755) : (read_only ? 0444 : 0644));
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  archive_entry_set_size(e.get(), is_dir ? 0 : static_cast<la_int64_t>(size));
  // Times before 1970 are stored as 0.
  archive_entry_set_mtime(e.get(), std::max<std::int64_t>(mtime, 0), 0);
  return e;
}

// libarchive keeps the sink's address, so the sink must outlive this object. A constructor cannot
// return a result, so the outcome of opening is kept for opened(), to be checked before entries
// are added.
class TarWriter {
 public:
  explicit TarWriter(ZstdSink& sink) : a_(archive_write_new()) {
    archive_write_set_format_gnutar(a_.get());
    // The stream ends with its two zero blocks, not padded to a whole record.
    archive_write_set_bytes_in_last_block(a_.get(), 1);
    open_rc_ = archive_write_open(a_.get(), &sink, nullptr, tar_write_callback, nullptr);
  }

  qf::Result<void> opened() {
    if (open_rc_ != ARCHIVE_OK) return qf::Error(archive_error(a_.get()));
    return {};
  }

  qf::Result<void> add_directory(const std::string& name, mode_t mode, std::int64_t mtime) {
    EntryPtr e = make_entry(name, true, mode, 0, mtime);
    // libarchive's codes fall with severity, so a mere warning still counts as success.
    if (archive_write_header(a_.get(), e.get()) < ARCHIVE_WARN) {
      return qf::Error(archive_error(a_.get()));
    }
    return {};
  }

  // Adds an open file with exactly the size its metadata had when it was
  // opened, so the header always matches the bytes that follow it.
  qf::Result<void> add_file(const std::string& name, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return qf::Error(errno_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    EntryPtr e = make_entry(name, false, st.st_mode, size, st.st_mtim.tv_sec);
    if (archive_write_header(a_.get(), e.get()) < ARCHIVE_WARN) {
      return qf::Error(archive_error(a_.get()));
    }
    // A file of 150000 bytes is read in portions of at most 65536, 65536 and 18928. Bytes appended
    // after fstat are not read, and an end of file before the promised size is an error.
    std::uint64_t left = size;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadChunk));
      const ssize_t got = qf::retry_eintr([&] { return ::read(fd, buffer_.data(), want); });
      if (got < 0) return qf::Error(errno_text(errno));
      if (got == 0) return qf::Error("file shrank while it was being packed");
      if (archive_write_data(a_.get(), buffer_.data(), static_cast<size_t>(got)) < 0) {
        return qf::Error(archive_error(a_.get()));
      }
      left -= static_cast<std::uint64_t>(got);
    }
    return {};
  }

  // Writes the end-of-archive blocks and pushes the last partial block through the callback.
  qf::Result<void> finish() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return qf::Error(archive_error(a_.get()));
    return {};
  }

 private:
  std::unique_ptr<struct archive, ArchiveDeleter> a_;
  int open_rc_ = ARCHIVE_FATAL;
  std::vector<char> buffer_ = std::vector<char>(kReadChunk);
};

}  // namespace

// `total` serves only the progress reports; entry sizes come from the files themselves. On an
// error, what was already written stays at `archive`.
qf::Result<void> pack_archive(const qf::shell::ApplicationHandlePtr& handle, const fs::path& input,
                              const fs::path& archive, std::uint64_t total) {
  ArchiveFile file;
  QF_TRY(file.create(archive));
  ZstdSink zstd(file);
  QF_TRY(zstd.init());
  // Declared last so that it is destroyed first: freeing an unclosed archive closes it, which can
  // still call into the encoder and the file on an early return.
  TarWriter tar(zstd);
  if (auto opened = tar.opened(); !opened) {
    return qf::Error("Failed to create archive: " + opened.error().message());
  }

  if (is_folder(input)) {
    // The folder's own name heads every entry, unchanged (blanks kept).
    const std::string folder_name = last_component(input).value_or("");
    struct stat root {};
    // A folder whose metadata cannot be read is still added, as an ordinary writable one.
    if (::stat(input.c_str(), &root) != 0) root.st_mode = S_IFDIR | 0755;
    if (auto r = tar.add_directory(folder_name + "/", root.st_mode, root.st_mtim.tv_sec); !r) {
      return qf::Error("Failed to add directory to archive: " + r.error().message());
    }

    std::uint64_t processed = 0;
    std::uint64_t last_reported = 0;
    // Carries an error out of the callback, whose own return value only says whether to go on.
    qf::Result<void> failure;
    walk_folder(input, [&](const PackItem& item) {
      const std::string name = folder_name + "/" + item.relative;
      if (item.is_dir) {
        struct stat st {};
        if (::lstat(item.path.c_str(), &st) != 0) st.st_mode = S_IFDIR | 0755;
        if (auto r = tar.add_directory(name, st.st_mode, st.st_mtim.tv_sec); !r) {
          failure = qf::Error("Failed to add directory to archive: " + r.error().message());
        }
        return failure.ok();
      }
      // An item that is a symbolic link by now fails to open and is left out as well.
      const int fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return true;  // unreadable files are left out
      qf::UniqueFd closer(fd);
      // A file that cannot be read to its end would leave an entry whose
      // content is not what its header promises; stop instead of sending a
      // damaged archive.
      if (auto r = tar.add_file(name, fd); !r) {
        failure = qf::Error(fmt::format("Failed to add file to archive: {}: {}", lossy_utf8(name),
                                        r.error().message()));
        return false;
      }
      processed = saturating_add(processed, item.size);
      // Reports are spaced by more than the step, so many small files do not cause one event each;
      // reaching the total is reported regardless of the step.
      if (processed - last_reported > COMPRESS_PROGRESS_STEP || processed == total) {
        emit_quietly(handle, COMPRESS_PROGRESS_EVENT, progress_payload(processed, total));
        last_reported = processed;
      }
      return true;
    });
    QF_TRY(failure);
  } else {
    // Links are followed here, unlike inside a folder: a link given as input is packed as its
    // target's content under the link's own name.
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return qf::Error("Failed to open file: " + errno_text(errno));
    qf::UniqueFd closer(fd);
    if (auto r = tar.add_file(last_component(input).value_or(""), fd); !r) {
      return qf::Error("Failed to add file to archive: " + r.error().message());
    }
    emit_quietly(handle, COMPRESS_PROGRESS_EVENT, progress_payload(total, total));
  }

  // The order matters: closing the tar still feeds the encoder, ending the frame still feeds the
  // file buffer, and only then may the file be flushed and closed.
  if (auto r = tar.finish(); !r) return qf::Error("Failed to finalize tar: " + r.error().message());
  QF_TRY(zstd.finish());
  return file.close();
}

}  // namespace quillferry_lib::media::archive
