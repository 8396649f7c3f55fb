// The getter's side: decodes a response, checks every part against the hash
// tree and writes what verifies into the store.

#include "platform/blobs/protocol.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace qf::blobs {

// ---- download errors ----

std::string DownloadError::display() const {
  switch (kind) {
    case DownloadErrorKind::InitialConnection: return "initial connection error: " + cause.message();
    case DownloadErrorKind::Connected: return "connected error: " + cause.message();
    case DownloadErrorKind::ReadingBlobHeader: return "reading blob header error: " + cause.message();
    case DownloadErrorKind::Decoding: return "decoding error: " + cause.message();
    case DownloadErrorKind::SendOverRpc: return "error sending over rpc: " + cause.message();
    case DownloadErrorKind::AtClosing: return "error at closing: " + cause.message();
    case DownloadErrorKind::LocalFailure: return "local failure " + cause.message();
    case DownloadErrorKind::BadRequest: return "bad request";
  }
  return cause.message();
}

std::string DownloadError::detailed() const {
  static constexpr const char* kNames[] = {"InitialConnection", "Connected", "ReadingBlobHeader", "Decoding",
                                           "SendOverRpc",       "AtClosing", "LocalFailure",      "BadRequest"};
  return fmt::format("DownloadError::{}({})", kNames[static_cast<int>(kind)], cause.detailed());
}

// ---- getter ----

struct GetDecoder::Impl {
  enum class Phase { Status, Header, Part, Done };
  std::shared_ptr<Store> store;
  GetRequest req;
  std::uint64_t max_seq = MAX_HASH_SEQ_SIZE;
  Phase phase = Phase::Status;
  bool failed = false;
  bool root_started = false;
  bool children_known = false;
  std::vector<Hash> children;
  std::uint64_t child_next = 0;
  // The proven size of each child, kNoSize where none was proven: one slot
  // per child rather than a node each, for sequences of many small blobs.
  static constexpr std::uint64_t kNoSize = UINT64_MAX;
  static constexpr std::size_t kManyChildren = 512;
  std::vector<std::uint64_t> sizes;
  // The hash sequence's bytes as they verify, when the response brings all
  // of them: the children are read from here rather than from the store,
  // which is then not read back right after writing them.
  std::vector<std::uint8_t> seq_bytes;
  std::uint64_t seq_verified = 0;
  bool seq_whole = false;

  // The blob being received.
  bool cur_is_root = false;
  std::uint64_t cur_child = 0;
  Hash cur_hash;
  RangeSpec cur_spec;
  std::uint64_t cur_size = 0;
  bool cur_proves_size = false;
  // The blob has one group, which comes next whole: no tree to walk and no
  // writer to keep open (see on_group_blob).
  bool cur_group_blob = false;
  std::optional<TreeWalk> walk;
  std::optional<TreeWalk::Item> item;
  std::optional<BlobWriter> writer;

  // Blobs of one group not yet handed to the store, while a run of pieces
  // is consumed (consume_run): their bytes lie in the caller's buffer, valid
  // until the run ends. They are checked against their hashes together, on
  // several threads (hashing them one after another bounded the download of
  // many small files), and only what verified is kept, in calls of at most
  // kPutMax blobs.
  bool holding = false;
  static constexpr std::size_t kHeldMax = 512;
  static constexpr std::size_t kPutMax = 128;
  // Blobs hashed by one thread at a time, and the most threads that help.
  static constexpr std::size_t kCheckSlice = 32;
  static constexpr unsigned kCheckHelpers = 3;
  std::vector<Store::VerifiedGroup> held;
  struct HeldInfo {
    std::uint64_t size;
    std::uint64_t offset_before;
  };
  std::vector<HeldInfo> held_info;
  bool held_mismatch = false;  // put_held failed on a held blob that does not match its hash

  // Recorded groups of this request's blobs that no longer matched their
  // tree when the blob was finished (see BlobWriter::dropped).
  GetRequest repair;

  DownloadStats stats;
  std::uint64_t offset = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  using R = Result<void, DownloadError>;
  static DownloadError err(DownloadErrorKind k, std::string msg) { return DownloadError{k, Error(std::move(msg))}; }
  static DownloadError err(DownloadErrorKind k, Error e) { return DownloadError{k, std::move(e)}; }

  R load_children() {
    if (children_known) return {};
    if (auto r = put_held(); !r) return r;
    const EntryStatus s = store->entry_status(req.hash);
    if (s.state != EntryState::Complete) {
      return err(DownloadErrorKind::LocalFailure, "the hash sequence is not complete");
    }
    if (s.size > max_seq) return err(DownloadErrorKind::BadRequest, "size too large");
    if (seq_whole && seq_verified == seq_bytes.size() && s.size == seq_bytes.size()) {
      read_children(seq_bytes);
      seq_bytes = {};
    } else {
      auto bytes = store->get_bytes(req.hash);
      if (!bytes) return err(DownloadErrorKind::LocalFailure, bytes.error());
      if (bytes->size() % 32 != 0) return err(DownloadErrorKind::Decoding, "invalid hash sequence");
      read_children(*bytes);
    }
    sizes.assign(children.size(), kNoSize);
    children_known = true;
    // Enough children asked for to fill a chunk of small blobs, if small they are.
    if (const std::size_t asked = asked_children(); asked >= kManyChildren) {
      store->prepare_small_blobs(true);
      store->expect_blobs(asked);
    }
    return {};
  }

  // The children the request asks anything of: a resumed download asks
  // for few of them.
  std::size_t asked_children() const {
    std::size_t listed = 0, listed_asked = 0;
    for (const auto& [i, spec] : req.child_ranges) {
      if (i >= children.size()) break;
      ++listed;
      listed_asked += spec.is_empty() ? 0 : 1;
    }
    return listed_asked + (req.children.is_empty() ? 0 : children.size() - listed);
  }

  void read_children(std::span<const std::uint8_t> bytes) {
    children.reserve(bytes.size() / 32);
    for (std::size_t i = 0; i + 32 <= bytes.size(); i += 32) children.push_back(Hash::from_bytes(bytes.subspan(i, 32)));
  }

  // Keeps verified bytes of the hash sequence, group `group` of it.
  void keep_seq_group(std::uint64_t group, std::span<const std::uint8_t> bytes) {
    if (!seq_whole || !cur_is_root || bytes.empty()) return;
    std::memcpy(seq_bytes.data() + group * kGroupSize, bytes.data(), bytes.size());
    seq_verified += bytes.size();
  }

  R select_next() {
    if (!root_started) {
      root_started = true;
      if (!req.root.is_empty()) {
        cur_is_root = true;
        cur_hash = req.hash;
        cur_spec = req.root;
        phase = Phase::Header;
        return {};
      }
    }
    if (!req.hash_seq) {
      phase = Phase::Done;
      return {};
    }
    if (auto r = load_children(); !r) return r;
    while (child_next < children.size()) {
      const std::uint64_t i = child_next++;
      const RangeSpec& spec = req.child(i);
      if (spec.is_empty()) continue;
      cur_is_root = false;
      cur_child = i;
      cur_hash = children[i];
      cur_spec = spec;
      phase = Phase::Header;
      return {};
    }
    phase = Phase::Done;
    return {};
  }

  R on_header(std::uint64_t size) {
    if (size > kMaxBlobSize) return err(DownloadErrorKind::Decoding, "size too large");
    if (cur_is_root && req.hash_seq) {
      if (size > max_seq) return err(DownloadErrorKind::BadRequest, "size too large");
      if (size % 32 != 0) return err(DownloadErrorKind::Decoding, "invalid hash sequence");
    }
    cur_size = size;
    writer.reset();
    if (cur_is_root && req.hash_seq && cur_spec.resolve(size).contains(0, group_count(size))) {
      seq_whole = true;
      seq_bytes.resize(static_cast<std::size_t>(size));
    }
    if (size > 0 && group_count(size) == 1 && cur_spec.resolve(size).contains(0)) {
      cur_group_blob = true;
      phase = Phase::Part;
      return {};
    }
    if (auto r = put_held(); !r) return r;
    auto opened = store->open_writer_unless_held(cur_hash, size);
    if (!opened) {
      // The peer claims a size other than the one this store has proven.
      const bool lied = opened.error().kind() == ErrorKind::InvalidData;
      return err(lied ? DownloadErrorKind::Decoding : DownloadErrorKind::LocalFailure, std::move(opened).error());
    }
    if (opened->held_size) {
      // Already held: the parts are checked but not written again.
      if (*opened->held_size != size) return err(DownloadErrorKind::Decoding, "size does not match the blob held");
    } else {
      writer = std::move(opened->writer);
    }
    const RangeSet groups = cur_spec.resolve(size);
    cur_proves_size = opened->held_size.has_value() || groups.contains(group_count(size) - 1);
    walk.emplace(size, groups, cur_hash);
    return advance();
  }

  R on_leaf(std::span<const std::uint8_t> bytes) {
    const TreeNode& n = item->node;
    if (hash_group(bytes, n.start, n.is_root) != item->expected) {
      return err(DownloadErrorKind::Decoding,
                 fmt::format("group {} of blob {} does not match its hash", n.start, cur_hash.to_hex()));
    }
    keep_seq_group(n.start, bytes);
    if (writer) {
      if (auto w = writer->write_group(n.start, bytes); !w) return err(DownloadErrorKind::LocalFailure, w.error());
      stats.bytes_written += bytes.size();
    }
    offset += bytes.size();
    return {};
  }

  // A blob of one group, verified against its hash and kept in one call of
  // the store: most of a collection of small files is such blobs, and a
  // writer each cost more than hashing their bytes.
  R on_group_blob(std::span<const std::uint8_t> bytes) {
    cur_group_blob = false;
    if (holding && !cur_is_root) {
      // Checked with the others held (check_held), before any is kept.
      held.push_back(Store::VerifiedGroup{cur_hash, bytes});
      held_info.push_back(HeldInfo{cur_size, offset});
      offset += bytes.size();
      sizes[cur_child] = cur_size;
      if (held.size() >= kHeldMax) {
        if (auto r = put_held(); !r) return r;
      }
      return select_next();
    }
    if (hash_group(bytes, 0, true) != cur_hash) return group_blob_mismatch(cur_hash);
    keep_seq_group(0, bytes);
    auto put = store->put_verified_group(cur_hash, bytes);
    if (auto r = check_put(put, cur_size); !r) return r;
    if (!*put) stats.bytes_written += bytes.size();
    offset += bytes.size();
    if (!cur_is_root) sizes[cur_child] = cur_size;
    return select_next();
  }

  static R check_put(Result<std::optional<std::uint64_t>>& put, std::uint64_t size) {
    if (!put) {
      const bool lied = put.error().kind() == ErrorKind::InvalidData;
      return err(lied ? DownloadErrorKind::Decoding : DownloadErrorKind::LocalFailure, std::move(put).error());
    }
    if (*put && **put != size) return err(DownloadErrorKind::Decoding, "size does not match the blob held");
    return {};
  }

  static DownloadError group_blob_mismatch(const Hash& hash) {
    return err(DownloadErrorKind::Decoding, fmt::format("group 0 of blob {} does not match its hash", hash.to_hex()));
  }

  // The position among the held blobs of the first that does not match its
  // hash, held.size() when all do.
  std::size_t check_held() {
    const std::size_t n = held.size();
    std::vector<std::uint8_t> bad(n, 0);
    std::atomic<std::size_t> next{0};
    const std::function<void()> check = [&] {
      for (;;) {
        const std::size_t first = next.fetch_add(kCheckSlice);
        if (first >= n) return;
        for (std::size_t i = first; i < std::min(n, first + kCheckSlice); ++i) {
          bad[i] = hash_group(held[i].bytes, 0, true) != held[i].hash ? 1 : 0;
        }
      }
    };
    WorkPool& pool = store->pool();
    const std::size_t slices = (n + kCheckSlice - 1) / kCheckSlice;
    if (slices > 1 && pool.size() > 0) {
      pool.run_shared(static_cast<unsigned>(std::min<std::size_t>(kCheckHelpers, slices - 1)), check);
    } else {
      check();
    }
    return static_cast<std::size_t>(std::find(bad.begin(), bad.end(), 1) - bad.begin());
  }

  // Hands the held blobs that match their hashes to the store, up to the
  // first that does not. On a failure the offset goes back to where the
  // failed blob started: what follows it was not kept.
  R put_held() {
    if (held.empty()) return {};
    const std::size_t good = check_held();
    R r;
    for (std::size_t start = 0; r && start < good; start += kPutMax) {
      const std::size_t count = std::min(kPutMax, good - start);
      auto puts = store->put_verified_groups(std::span(held).subspan(start, count));
      for (std::size_t k = 0; k < puts.size(); ++k) {
        const std::size_t i = start + k;
        r = check_put(puts[k], held_info[i].size);
        if (!r) {
          offset = held_info[i].offset_before;
          break;
        }
        if (!*puts[k]) stats.bytes_written += held[i].bytes.size();
      }
    }
    if (r && good < held.size()) {
      offset = held_info[good].offset_before;
      r = group_blob_mismatch(held[good].hash);
      held_mismatch = true;
    }
    held.clear();
    held_info.clear();
    return r;
  }

  R on_parent(std::span<const std::uint8_t> pair) {
    const TreeNode& n = item->node;
    const Hash l = Hash::from_bytes(pair.first(32));
    const Hash r = Hash::from_bytes(pair.subspan(32, 32));
    if (hash_parent(l, r, n.is_root) != item->expected) {
      return err(DownloadErrorKind::Decoding,
                 fmt::format("parent node of blob {} does not match its hash", cur_hash.to_hex()));
    }
    walk->set_children(l, r);
    if (writer) {
      if (auto w = writer->write_parent(n, pair); !w) return err(DownloadErrorKind::LocalFailure, w.error());
    }
    return {};
  }

  R advance() {
    for (;;) {
      item = walk->next();
      if (!item) return finish_blob();
      if (item->node.is_leaf() && group_len(cur_size, item->node.start) == 0) {
        if (auto r = on_leaf({}); !r) return r;  // the one empty group of an empty blob
        continue;
      }
      phase = Phase::Part;
      return {};
    }
  }

  R finish_blob() {
    if (writer) {
      auto done = writer->finish();
      if (!done) return err(DownloadErrorKind::LocalFailure, done.error());
      if (!writer->dropped().empty()) {
        if (cur_is_root) {
          repair.root = RangeSpec::of(writer->dropped());
        } else {
          repair.child_ranges.emplace_back(cur_child, RangeSpec::of(writer->dropped()));
        }
      }
      writer.reset();
    }
    if (!cur_is_root && cur_proves_size) sizes[cur_child] = cur_size;
    walk.reset();
    return select_next();
  }
};

GetDecoder::GetDecoder(std::shared_ptr<Store> store, GetRequest request, std::uint64_t max_hash_seq_size)
    : impl_(std::make_unique<Impl>()) {
  impl_->store = std::move(store);
  impl_->req = std::move(request);
  impl_->max_seq = max_hash_seq_size;
}
GetDecoder::GetDecoder(GetDecoder&&) noexcept = default;
GetDecoder::~GetDecoder() = default;

std::size_t GetDecoder::wanted() const {
  const auto& m = *impl_;
  switch (m.phase) {
    case Impl::Phase::Status: return 1;
    case Impl::Phase::Header: return 8;
    case Impl::Phase::Part:
      if (m.cur_group_blob) return static_cast<std::size_t>(m.cur_size);
      return m.item->node.is_leaf() ? static_cast<std::size_t>(group_len(m.cur_size, m.item->node.start))
                                    : kParentSize;
    case Impl::Phase::Done: return 0;
  }
  return 0;
}

Result<void, DownloadError> GetDecoder::consume(std::span<const std::uint8_t> bytes) {
  auto& m = *impl_;
  if (bytes.size() != wanted() || m.phase == Impl::Phase::Done) {
    return Impl::err(DownloadErrorKind::LocalFailure, "unexpected amount of data");
  }
  m.stats.bytes_read += bytes.size();
  Result<void, DownloadError> r;
  switch (m.phase) {
    case Impl::Phase::Status:
      switch (static_cast<ResponseStatus>(bytes[0])) {
        case ResponseStatus::Ok: r = m.select_next(); break;
        case ResponseStatus::BadRequest: r = Impl::err(DownloadErrorKind::BadRequest, "the provider refused the request as malformed"); break;
        case ResponseStatus::Refused: r = Impl::err(DownloadErrorKind::BadRequest, "the provider refused the request"); break;
        default: r = Impl::err(DownloadErrorKind::Connected, "unknown response status"); break;
      }
      break;
    case Impl::Phase::Header: r = m.on_header(decode_blob_size(bytes)); break;
    case Impl::Phase::Part:
      if (m.cur_group_blob) {
        r = m.on_group_blob(bytes);
        break;
      }
      r = m.item->node.is_leaf() ? m.on_leaf(bytes) : m.on_parent(bytes);
      if (r) r = m.advance();
      break;
    case Impl::Phase::Done: break;
  }
  if (!r) {
    // What verified before the failure is kept for a later resume. A held
    // blob that does not match its hash came before this failure: it is the
    // one reported.
    if (auto held = m.put_held(); !held && m.held_mismatch) r = std::move(held);
    m.phase = Impl::Phase::Done;
    m.failed = true;
    m.writer.reset();  // keeps what verified so far for a later resume
  }
  m.stats.elapsed = std::chrono::steady_clock::now() - m.started;
  return r;
}

Result<void, DownloadError> GetDecoder::consume_chunk(std::span<const std::uint8_t>& chunk,
                                                      std::vector<std::uint8_t>& carry,
                                                      std::vector<std::uint64_t>& offsets) {
  for (std::size_t w = wanted(); w > 0 && !chunk.empty(); w = wanted()) {
    if (carry.empty() && chunk.size() >= w) {
      // Every whole piece the chunk holds, in one run.
      auto took = consume_run(chunk, offsets);
      if (!took) return std::move(took).error();
      chunk = chunk.subspan(*took);
      continue;
    }
    const std::size_t n = std::min(w - carry.size(), chunk.size());
    carry.insert(carry.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    chunk = chunk.subspan(n);
    if (carry.size() < w) break;  // the rest of the piece is in the next chunk
    auto took = consume_run(carry, offsets);
    std::fill(carry.begin(), carry.end(), 0);  // nothing may read a joined piece after its run
    carry.clear();
    if (!took) return std::move(took).error();
  }
  return {};
}

Result<std::size_t, DownloadError> GetDecoder::consume_run(std::span<const std::uint8_t> bytes,
                                                           std::vector<std::uint64_t>& offsets) {
  auto& m = *impl_;
  m.holding = true;
  std::size_t pos = 0;
  Result<void, DownloadError> r;
  for (std::size_t w = wanted(); w > 0 && w <= bytes.size() - pos; w = wanted()) {
    const std::uint64_t before = m.offset;
    r = consume(bytes.subspan(pos, w));
    if (!r) break;
    pos += w;
    if (m.offset != before) offsets.push_back(m.offset);
  }
  m.holding = false;
  if (r) r = m.put_held();
  if (!r) {
    m.phase = Impl::Phase::Done;
    m.failed = true;
    m.writer.reset();
    while (!offsets.empty() && offsets.back() > m.offset) offsets.pop_back();
    return std::move(r).error();
  }
  return pos;
}

DownloadError GetDecoder::ended_early(std::optional<Error> cause, std::size_t unread) const {
  Error e = cause ? *cause : Error("the stream ended early");
  switch (impl_->phase) {
    case Impl::Phase::Status: return DownloadError{DownloadErrorKind::Connected, e};
    case Impl::Phase::Header: {
      if (cause) return DownloadError{DownloadErrorKind::ReadingBlobHeader, e};
      // A provider answers for content it does not hold with a response
      // that just ends: one that ends before its first blob holds none of it.
      Error missing(fmt::format("the provider did not send blob {}", impl_->cur_hash.to_hex()));
      if (impl_->stats.bytes_read == 1 && unread == 0) missing = std::move(missing).with_kind(ErrorKind::NotOffered);
      return DownloadError{DownloadErrorKind::ReadingBlobHeader, std::move(missing)};
    }
    default: return DownloadError{DownloadErrorKind::Decoding, e};
  }
}

bool GetDecoder::done() const { return impl_->phase == Impl::Phase::Done && !impl_->failed; }

std::optional<GetRequest> GetDecoder::repair() const {
  const auto& m = *impl_;
  if (m.repair.root.is_empty() && m.repair.child_ranges.empty()) return std::nullopt;
  GetRequest r = m.repair;
  r.hash = m.req.hash;
  r.hash_seq = m.req.hash_seq;
  return r;
}
std::uint64_t GetDecoder::offset() const { return impl_->offset; }
DownloadStats GetDecoder::stats() const { return impl_->stats; }
const std::vector<Hash>& GetDecoder::children() const { return impl_->children; }

std::optional<std::uint64_t> GetDecoder::child_size(std::uint64_t index) const {
  const auto& sizes = impl_->sizes;
  if (index >= sizes.size() || sizes[index] == Impl::kNoSize) return std::nullopt;
  return sizes[index];
}

}  // namespace qf::blobs

