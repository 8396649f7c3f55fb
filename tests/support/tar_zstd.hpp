/*
 * Turns archive entries into compressed streams and back, with whole strings in memory at each
 * stage. Building goes from TarEntry records through write_tar to zstd_compress; checking goes the
 * other way, through zstd_decompress to read_tar. The two layers are independent, so a test can
 * also alter or inspect the plain tar bytes between them.
 */
#pragma once
// Test helpers for ".tar.zst" streams: decode one into its entries, and build
// one from hand-made entries (also ones our own writer never makes).

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf::testing {

inline std::string zstd_decompress(const std::string& compressed) {
  std::string out;
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::vector<char> buf(ZSTD_DStreamOutSize());
  // Zero from zstd means a frame is fully decoded and flushed. The loop goes on past that while
  // input remains, so frames laid end to end are joined in the output.
  size_t rc = 1;
  while (in.pos < in.size || rc != 0) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    rc = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(rc)) {
      ZSTD_freeDCtx(d);
      throw std::runtime_error(ZSTD_getErrorName(rc));
    }
    out.append(buf.data(), o.pos);
    // Input ran out inside a frame and nothing is left to flush. A cut-off stream therefore
    // answers the part decoded so far instead of throwing, and empty input answers an empty
    // string.
    if (in.pos == in.size && o.pos == 0 && rc != 0) break;
  }
  ZSTD_freeDCtx(d);
  return out;
}

inline std::string zstd_compress(const std::string& plain, int window_log = 0) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  // Zero keeps the window that the compression level implies; other values are the base-2
  // logarithm of the window size, so 20 asks for 1 MiB.
  if (window_log != 0) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  std::string out;
  std::vector<char> buf(ZSTD_CStreamOutSize());
  ZSTD_inBuffer in{plain.data(), plain.size(), 0};
  // Fed as a stream of unknown size, so the frame declares the window it was
  // given rather than one fitted to the content.
  for (ZSTD_EndDirective mode : {ZSTD_e_continue, ZSTD_e_end}) {
    size_t rc = 1;
    // The first mode runs until the input is consumed; the end mode runs until zstd reports 0,
    // since closing the frame can take more than one output buffer.
    while (mode == ZSTD_e_end ? rc != 0 : in.pos < in.size) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      rc = ZSTD_compressStream2(c, &o, &in, mode);
      if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
      out.append(buf.data(), o.pos);
    }
  }
  ZSTD_freeCCtx(c);
  return out;
}

struct TarEntry {
  std::string name;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, ...
  std::string content;
  unsigned perm = 0644;
  // Seconds since the epoch; a fixed default keeps entries independent of the clock.
  std::int64_t mtime = 1'700'000'000;
  std::string link;       // symlink target
  std::string hard_link;  // hard link target
  unsigned uid = 0;
  unsigned gid = 0;
};

// Entries come back in stream order. Link targets are not copied, so link and hard_link stay empty
// even for link entries.
inline std::vector<TarEntry> read_tar(const std::string& tar) {
  std::vector<TarEntry> entries;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, tar.data(), tar.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    throw std::runtime_error("not a tar stream");
  }
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    TarEntry t;
    t.name = archive_entry_pathname(e);
    t.type = archive_entry_filetype(e);
    t.perm = archive_entry_perm(e);
    t.mtime = archive_entry_mtime(e);
    t.uid = static_cast<unsigned>(archive_entry_uid(e));
    t.gid = static_cast<unsigned>(archive_entry_gid(e));
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) t.content.append(buf, static_cast<size_t>(n));
    entries.push_back(std::move(t));
  }
  archive_read_free(a);
  // Any status but a regular end of archive, a libarchive warning included, discards the entries
  // already read. The reader is freed first, so throwing here does not leak it.
  if (rc != ARCHIVE_EOF) throw std::runtime_error("damaged tar stream");
  return entries;
}

inline std::string write_tar(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Leaves the final block at its real length instead of padding it to the full block size.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        // Answering n tells libarchive that the whole block was taken.
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, t.name.c_str());
    archive_entry_set_filetype(e, t.type);
    archive_entry_set_perm(e, t.perm);
    archive_entry_set_mtime(e, t.mtime, 0);
    if (!t.link.empty()) archive_entry_copy_symlink(e, t.link.c_str());
    if (!t.hard_link.empty()) archive_entry_copy_hardlink(e, t.hard_link.c_str());
    if (t.type == AE_IFCHR) {
      // TarEntry has no device field, so each character device gets the same numbers.
      archive_entry_set_rdevmajor(e, 1);
      archive_entry_set_rdevminor(e, 3);
    }
    // The size goes into the header, ahead of the data, so it must be set before the header is
    // written.
    archive_entry_set_size(e, t.type == AE_IFREG ? static_cast<la_int64_t>(t.content.size()) : 0);
    archive_write_header(a, e);
    if (t.type == AE_IFREG && t.hard_link.empty()) archive_write_data(a, t.content.data(), t.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive marker and flushes what is still buffered into out, so it
  // must come before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace qf::testing
