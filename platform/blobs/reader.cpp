// Reading complete blobs, every part checked against the hash tree before it
// is handed out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/blobs/file_io.hpp"
#include "platform/blobs/reader.hpp"
#include "platform/blobs/store_state.hpp"

namespace qf::blobs {
namespace fs = std::filesystem;
using detail::StoreState;

namespace {
constexpr std::string_view kSourceChangedText = "file changed since import: ";
}  // namespace

Error source_changed(const std::string& path) { return Error(fmt::format("{}{}", kSourceChangedText, path)); }

bool is_source_changed(const Error& e) {
  return std::any_of(e.chain().begin(), e.chain().end(),
                     [](const std::string& m) { return m.starts_with(kSourceChangedText); });
}

Result<std::span<const std::uint8_t>> CachedFile::read(std::uint64_t offset, std::size_t len) {
  if (held) {
    if (offset > held.size() || len > held.size() - offset) return Error("file is shorter than its recorded size");
    return held.span().subspan(static_cast<std::size_t>(offset), len);
  }
  if (offset < buf_start || offset + len > buf_start + buf.size()) {
    const std::uint64_t avail = file_size > offset ? file_size - offset : 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(len, kReadAhead), avail));
    if (n < len) return Error("file is shorter than its recorded size");
    buf.resize(n);
    buf_start = offset;
    QF_TRY(pread_exact(fd.get(), offset, buf));
  }
  return std::span<const std::uint8_t>(buf.data() + (offset - buf_start), len);
}

BlobReader::BlobReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlobReader::BlobReader(BlobReader&&) noexcept = default;
BlobReader& BlobReader::operator=(BlobReader&&) noexcept = default;
BlobReader::~BlobReader() = default;
const Hash& BlobReader::hash() const { return impl_->hash; }
std::uint64_t BlobReader::size() const { return impl_->size; }

void BlobReader::start(const RangeSet& groups) { impl_->walk.emplace(impl_->size, groups, impl_->hash); }

Result<std::optional<BlobReader::Part>> BlobReader::next() {
  auto& m = *impl_;
  if (!m.walk) return std::optional<Part>();
  auto item = m.walk->next();
  if (!item) return std::optional<Part>();
  const TreeNode& node = item->node;
  if (!node.is_leaf()) {
    auto pair = m.outboard.read(node.index * kParentSize, kParentSize);
    if (!pair) return std::move(pair).error().context("reading outboard");
    const Hash l = Hash::from_bytes(pair->subspan(0, 32));
    const Hash r = Hash::from_bytes(pair->subspan(32, 32));
    if (hash_parent(l, r, node.is_root) != item->expected) return Error("outboard does not match the hash");
    m.walk->set_children(l, r);
    return std::optional<Part>(Part{node, *pair});
  }
  if (m.size_unchecked) QF_TRY(read_sized());
  const auto len = static_cast<std::size_t>(group_len(m.size, node.start));
  auto bytes = m.data.read(node.start * kGroupSize, len);
  if (!bytes) {
    if (m.external) return source_changed(*m.external);
    return bytes.error();
  }
  if (hash_group(*bytes, node.start, node.is_root) != item->expected) {
    if (m.external) return source_changed(*m.external);
    return Error("stored data does not match its hash");
  }
  return std::optional<Part>(Part{node, *bytes});
}

Result<void> BlobReader::read_unverified(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset > impl_->size || out.size() > impl_->size - offset) return Error("read beyond the end of the blob");
  auto bytes = impl_->data.read(offset, out.size());
  if (!bytes) return bytes.error();
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return {};
}

Result<void> BlobReader::read_sized() {
  auto& m = *impl_;
  if (!m.size_unchecked) return {};
  CachedFile& data = m.data;
  // One byte more than the size is asked for: a file that is no longer that
  // size reads short or fills it. A regular file reads short only at its
  // end, so one read that brings exactly the size settles it.
  data.buf.resize(static_cast<std::size_t>(m.size) + 1);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::pread(data.fd.get(), data.buf.data() + got, data.buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got >= m.size) break;
  }
  if (got != m.size) {
    data.buf.clear();
    return source_changed(*m.external);
  }
  data.buf.resize(got);
  data.buf_start = 0;
  m.size_unchecked = false;
  return {};
}

void BlobReader::swap_read_buffer(std::vector<std::uint8_t>& buffer) {
  CachedFile& data = impl_->data;
  buffer.clear();
  std::swap(data.buf, buffer);
  data.buf_start = 0;
  buffer.clear();
}

Result<BlobReader> Store::open_reader(const Hash& hash) {
  auto readers = open_readers(std::span(&hash, 1));
  return std::move(readers.front());
}

std::vector<Result<BlobReader>> Store::open_readers(std::span<const Hash> hashes, SizeCheck check) {
  auto& st = *state_;
  // What the index says of each blob, looked up under one hold of the lock.
  struct Found {
    std::optional<Row> row;
    Result<InlineBytes> bytes = InlineBytes{};
  };
  std::vector<Found> found(hashes.size());
  {
    std::lock_guard lock(st.mu);
    if (auto open = st.check_open(); !open) {
      std::vector<Result<BlobReader>> failed;
      for (std::size_t i = 0; i < hashes.size(); ++i) failed.emplace_back(open.error());
      return failed;
    }
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      found[i].row = st.load_row(hashes[i]);
      if (found[i].row && found[i].row->complete && found[i].row->in_index) {
        found[i].bytes = st.load_inline(hashes[i]);
      }
    }
  }
  // Opening the files needs no lock.
  auto open_one = [&st, check](const Hash& hash, const std::optional<Row>& row,
                        Result<InlineBytes> inline_bytes) -> Result<BlobReader> {
    if (!row) return Error(fmt::format("blob {} not found", hash.to_hex()));
    if (!row->complete) return Error(fmt::format("blob {} is not complete", hash.to_hex()));
    auto impl = std::make_unique<BlobReader::Impl>();
    impl->hash = hash;
    impl->size = row->size;
    impl->external = row->external;
    if (row->in_index) {
      // Kept in the index: the reader's cache holds the whole blob.
      if (!inline_bytes) return std::move(inline_bytes).error();
      if (inline_bytes->size() != row->size) return Error("file is shorter than its recorded size");
      impl->data.held = std::move(*inline_bytes);
      impl->data.file_size = row->size;
      return BlobReader(std::move(impl));
    }
    // A referenced file is opened by its path each time, so a file replaced
    // by another one (an editor's atomic save) is read as it now is.
    const fs::path data_path = row->external ? fs::path(*row->external) : st.data_path(hash);
    Result<UniqueFd> data = UniqueFd();
    if (row->moved) {
      // Moved out by an export: the same file wherever it went, checked
      // against the hash like any file the store does not own.
      const int fd = ::fcntl(row->moved->get(), F_DUPFD_CLOEXEC, 0);
      data = fd >= 0 ? Result<UniqueFd>(UniqueFd(fd)) : Result<UniqueFd>(os_error(*row->external));
    } else if (row->given_up_folder) {
      // Kept in memory until an export wrote it out: read from that file,
      // which is checked below as a referenced file is.
      const int fd = ::openat(row->given_up_folder->get(), row->given_up_name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      data = fd >= 0 ? Result<UniqueFd>(UniqueFd(fd)) : Result<UniqueFd>(os_error(*row->external));
    } else {
      data = open_file(data_path, O_RDONLY);
    }
    if (!data) {
      if (row->external) return source_changed(*row->external);
      return data.error();
    }
    if (row->external && !row->moved && check == SizeCheck::ByRead && group_count(row->size) == 1) {
      impl->size_unchecked = true;  // read_sized() checks it
    } else if (row->external && !row->moved) {
      // Only the size decides here. New times or a new inode say nothing
      // about the bytes: every group is checked against the tree as it is
      // read, so a touched or rewritten file with the same bytes is still
      // served, and one whose bytes differ fails at the first changed group.
      struct stat now {};
      if (::fstat(data->get(), &now) != 0 || static_cast<std::uint64_t>(now.st_size) != row->size) {
        return source_changed(*row->external);
      }
    }
    impl->data.fd = std::move(*data);
    impl->data.file_size = row->size;
    if (group_count(row->size) > 1) {
      auto ob = open_file(st.outboard_path(hash), O_RDONLY);
      if (!ob) return ob.error();
      impl->outboard.fd = std::move(*ob);
      impl->outboard.file_size = outboard_size(row->size);
    }
    return BlobReader(std::move(impl));
  };
  std::vector<Result<BlobReader>> readers;
  readers.reserve(hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    readers.push_back(open_one(hashes[i], found[i].row, std::move(found[i].bytes)));
  }
  return readers;
}

Result<std::vector<std::uint8_t>> Store::get_bytes(const Hash& hash, std::uint64_t max_size) {
  auto reader = open_reader(hash);
  if (!reader) return reader.error();
  if (reader->size() > max_size) return Error("blob too large");
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(reader->size()));
  reader->start(RangeSet::all(group_count(reader->size())));
  for (;;) {
    auto part = reader->next();
    if (!part) return part.error();
    if (!*part) break;
    if ((*part)->node.is_leaf()) out.insert(out.end(), (*part)->bytes.begin(), (*part)->bytes.end());
  }
  return out;
}
}  // namespace qf::blobs
