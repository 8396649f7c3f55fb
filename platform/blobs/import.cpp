// Bringing files and bytes into the store: hashed, their outboard made, and
// moved or referenced in place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/blobs/file_io.hpp"
#include "platform/blobs/store_state.hpp"

namespace qf::blobs {
namespace fs = std::filesystem;

Result<ImportOutcome> Store::import_file(const fs::path& path, ImportMode mode, BlobFormat format,
                                         const ProgressFn& progress) {
  auto& st = *state_;
  std::mutex progress_mu;
  auto report = [&](ImportProgress item) {
    if (!progress) return;
    std::lock_guard lock(progress_mu);
    progress(item);
  };
  {
    std::lock_guard lock(st.mu);
    QF_TRY(st.check_open());
  }
  const fs::path source = fs::absolute(path);
  auto src = open_file(source, O_RDONLY);
  if (!src) return src.error();
  struct stat before {};
  if (::fstat(src->get(), &before) != 0) return os_error(source.string());
  if (!S_ISREG(before.st_mode)) return Error(fmt::format("{}: not a regular file", source.string()));
  const auto size = static_cast<std::uint64_t>(before.st_size);
  report(ImportSize{size});
  if (format == BlobFormat::HashSeq && size % 32 != 0) return Error("invalid hash sequence");

  // Temporary files are removed unless they are renamed into the store.
  struct TempFiles {
    std::vector<fs::path> paths;
    ~TempFiles() { std::error_code ec; for (auto& p : paths) fs::remove(p, ec); }
  } temps;

  UniqueFd copy_fd;
  fs::path copy_path;
  int hash_fd = src->get();
  if (mode == ImportMode::Copy) {
    copy_path = st.temp_path(".data");
    temps.paths.push_back(copy_path);
    auto dst = open_file(copy_path, O_RDWR | O_CREAT | O_TRUNC);
    if (!dst) return dst.error();
    std::vector<std::uint8_t> buf(kReadAhead);
    for (std::uint64_t off = 0; off < size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - off));
      QF_TRY(pread_exact(src->get(), off, std::span(buf).first(n)));
      QF_TRY(pwrite_all(dst->get(), off, std::span(buf).first(n)));
      off += n;
      report(ImportCopyProgress{off});
    }
    report(ImportCopyDone{});
    copy_fd = std::move(*dst);
    hash_fd = copy_fd.get();
  }

  UniqueFd ob_fd;
  fs::path ob_path;
  if (group_count(size) > 1) {
    ob_path = st.temp_path(".obao");
    temps.paths.push_back(ob_path);
    auto ob = open_file(ob_path, O_RDWR | O_CREAT | O_TRUNC);
    if (!ob) return ob.error();
    ob_fd = std::move(*ob);
  }
  std::atomic<std::uint64_t> hashed{0};
  ReadAt read = [&](std::uint64_t offset, std::span<std::uint8_t> out) -> Result<void> {
    QF_TRY(pread_exact(hash_fd, offset, out));
    report(ImportOutboardProgress{hashed.fetch_add(out.size()) + out.size()});
    return {};
  };
  WriteAt write = [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> Result<void> {
    return pwrite_all(ob_fd.get(), offset, bytes);
  };
  auto root = hash_tree(size, read, ob_fd.valid() ? &write : nullptr, st.hash_pool(size));
  if (!root) return std::move(root).error().context(fmt::format("hashing {}", source.string()));

  if (mode == ImportMode::TryReference) {
    struct stat after {};
    if (::fstat(src->get(), &after) != 0) return os_error(source.string());
    if (after.st_size != before.st_size || mtime_ns(after) != mtime_ns(before)) {
      return Error(fmt::format("{}: file changed while it was imported", source.string()));
    }
  }

  std::lock_guard lock(st.mu);
  QF_TRY(st.check_open());
  auto existing = st.load_row(*root);
  if (!(existing && existing->complete) && st.writing.count(*root)) {
    return Error(fmt::format("blob {} is being downloaded", root->to_hex()));
  }
  if (!(existing && existing->complete)) {
    std::error_code ec;
    if (ob_fd.valid()) {
      fs::rename(ob_path, st.outboard_path(*root), ec);
      if (ec) return Error(fmt::format("storing outboard: {}", ec.message()));
    }
    Row row;
    row.size = size;
    row.complete = true;
    row.size_proven = true;
    if (mode == ImportMode::Copy) {
      fs::rename(copy_path, st.data_path(*root), ec);
      if (ec) return Error(fmt::format("storing data: {}", ec.message()));
    } else {
      fs::remove(st.data_path(*root), ec);  // a partial download of the same content
      row.external = source.string();
      row.external_mtime = mtime_ns(before);
    }
    QF_TRY(st.save_row(*root, row));
  }
  return ImportOutcome{TempTag(st.tags, HashAndFormat{*root, format}), size};
}

Result<TempTag> Store::add_bytes(std::span<const std::uint8_t> bytes, BlobFormat format) {
  auto& st = *state_;
  if (format == BlobFormat::HashSeq && bytes.size() % 32 != 0) return Error("invalid hash sequence");
  std::vector<std::uint8_t> outboard;
  const Hash root = hash_tree(bytes, &outboard);
  {
    std::lock_guard lock(st.mu);
    QF_TRY(st.check_open());
    auto row = st.load_row(root);
    if (row && row->complete) return TempTag(st.tags, HashAndFormat{root, format});
  }
  const fs::path data_tmp = st.temp_path(".data");
  const fs::path ob_tmp = st.temp_path(".obao");
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() { std::error_code ec; fs::remove(a, ec); fs::remove(b, ec); }
  } cleanup{data_tmp, ob_tmp};
  {
    auto fd = open_file(data_tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return fd.error();
    QF_TRY(pwrite_all(fd->get(), 0, bytes));
  }
  if (!outboard.empty()) {
    auto fd = open_file(ob_tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return fd.error();
    QF_TRY(pwrite_all(fd->get(), 0, outboard));
  }
  std::lock_guard lock(st.mu);
  QF_TRY(st.check_open());
  auto row = st.load_row(root);
  if (!(row && row->complete) && st.writing.count(root)) {
    return Error(fmt::format("blob {} is being downloaded", root.to_hex()));
  }
  if (!(row && row->complete)) {
    std::error_code ec;
    fs::rename(data_tmp, st.data_path(root), ec);
    if (!ec && !outboard.empty()) fs::rename(ob_tmp, st.outboard_path(root), ec);
    if (ec) return Error(fmt::format("storing blob: {}", ec.message()));
    Row r;
    r.size = bytes.size();
    r.complete = true;
    r.size_proven = true;
    QF_TRY(st.save_row(root, r));
  }
  return TempTag(st.tags, HashAndFormat{root, format});
}

}  // namespace qf::blobs
