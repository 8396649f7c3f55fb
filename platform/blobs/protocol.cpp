#include "platform/blobs/protocol.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace qf::blobs {
namespace {

constexpr std::size_t kResponseChunk = 64 * 1024;
// The provider reports progress of a blob at most once per this many bytes (and at its end).
constexpr std::uint64_t kProgressStep = 1024 * 1024;

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_u64(std::span<const std::uint8_t> in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

void encode_spec(std::vector<std::uint8_t>& out, const RangeSpec& spec) {
  out.push_back(static_cast<std::uint8_t>(spec.kind));
  if (spec.kind == RangeSpec::Kind::Groups) spec.groups.encode_to(out);
}

Result<RangeSpec> decode_spec(std::span<const std::uint8_t>& in) {
  if (in.empty()) return Error("truncated request");
  const std::uint8_t kind = in[0];
  in = in.subspan(1);
  switch (kind) {
    case 0: return RangeSpec::empty();
    case 1: return RangeSpec::all();
    case 2: return RangeSpec::last();
    case 3: {
      // Every range takes at least two bytes, which bounds the count by what is left.
      auto groups = RangeSet::decode(in, in.size() / 2);
      if (!groups) return groups.error();
      return RangeSpec::of(std::move(*groups));
    }
    default: return Error("unknown range kind");
  }
}

}  // namespace

// ---- requests ----

GetRequest GetRequest::blob(const Hash& hash) { return GetRequest{hash, false, RangeSpec::all(), {}, {}}; }

GetRequest GetRequest::hash_seq_all(const Hash& hash) {
  return GetRequest{hash, true, RangeSpec::all(), RangeSpec::all(), {}};
}

GetRequest GetRequest::sizes(const Hash& hash) {
  return GetRequest{hash, true, RangeSpec::all(), RangeSpec::last(), {}};
}

GetRequest GetRequest::missing(const HashAndFormat& content, const LocalInfo& info) {
  GetRequest r;
  r.hash = content.hash;
  r.hash_seq = content.format == BlobFormat::HashSeq;
  r.root = info.root_missing;
  if (r.hash_seq) {
    if (info.children) {
      r.child_ranges = info.children_missing;
    } else {
      r.children = RangeSpec::all();  // not known yet: everything
    }
  }
  return r;
}

const RangeSpec& GetRequest::child(std::uint64_t index) const {
  auto it = std::lower_bound(child_ranges.begin(), child_ranges.end(), index,
                             [](const auto& e, std::uint64_t i) { return e.first < i; });
  if (it != child_ranges.end() && it->first == index) return it->second;
  return children;
}

std::vector<std::uint8_t> encode_request(const GetRequest& request) {
  std::vector<std::uint8_t> body;
  body.insert(body.end(), request.hash.bytes.begin(), request.hash.bytes.end());
  body.push_back(request.hash_seq ? 1 : 0);
  encode_spec(body, request.root);
  encode_spec(body, request.children);
  put_varint(body, request.child_ranges.size());
  std::uint64_t next = 0;
  for (const auto& [index, spec] : request.child_ranges) {
    put_varint(body, index - next);
    encode_spec(body, spec);
    next = index + 1;
  }
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>(RequestKind::Get));
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<RequestHeader> decode_request_header(std::span<const std::uint8_t> header) {
  if (header.size() != kRequestHeaderSize) return Error("truncated request");
  RequestHeader h;
  h.kind = header[0];
  for (int i = 0; i < 4; ++i) h.body_size |= static_cast<std::uint32_t>(header[1 + i]) << (8 * i);
  if (h.body_size > kMaxRequestSize) return Error("request too large");
  return h;
}

Result<GetRequest> decode_get_request(std::span<const std::uint8_t> body) {
  if (body.size() < 33) return Error("truncated request");
  GetRequest r;
  r.hash = Hash::from_bytes(body.first(32));
  if (body[32] > 1) return Error("unknown request flags");
  r.hash_seq = body[32] == 1;
  body = body.subspan(33);
  auto root = decode_spec(body);
  if (!root) return root.error();
  r.root = std::move(*root);
  auto children = decode_spec(body);
  if (!children) return children.error();
  r.children = std::move(*children);
  auto n = get_varint(body);
  if (!n) return n.error();
  if (*n > body.size() / 2) return Error("too many child ranges");
  if (*n > 0 && !r.hash_seq) return Error("child ranges without a hash sequence");
  std::uint64_t next = 0;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto delta = get_varint(body);
    if (!delta) return delta.error();
    if (*delta > UINT64_MAX - 1 - next) return Error("child index overflows");
    auto spec = decode_spec(body);
    if (!spec) return spec.error();
    r.child_ranges.emplace_back(next + *delta, std::move(*spec));
    next = next + *delta + 1;
  }
  if (!body.empty()) return Error("trailing bytes after request");
  return r;
}

// ---- update stream ----

void UpdateStream::push(TransferUpdate update) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Readers take everything queued before they wait again: only the first
    // update after an empty queue needs to wake them.
    const bool was_empty = queue_.empty();
    queue_.push_back(std::move(update));
    if (!was_empty) return;
    notify = on_ready_;
  }
  cv_.notify_all();
  if (notify) notify();
}

void UpdateStream::close() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    notify = on_ready_;
  }
  cv_.notify_all();
  if (notify) notify();
}

std::optional<TransferUpdate> UpdateStream::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  auto u = std::move(queue_.front());
  queue_.pop_front();
  return u;
}

std::optional<TransferUpdate> UpdateStream::try_pop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  auto u = std::move(queue_.front());
  queue_.pop_front();
  return u;
}

bool UpdateStream::closed() const {
  std::lock_guard lock(mu_);
  return closed_ && queue_.empty();
}

void UpdateStream::set_on_ready(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_ready_ = std::move(fn);
}

// ---- provider response ----

namespace {
// Children of a hash sequence are opened (and small ones read and checked)
// this many ahead of the one being sent, on the prefetch threads: for many
// small blobs, opening files one after another would bound the response.
constexpr std::size_t kPrefetchAhead = 64;
// Children prepared by one job: their index records are looked up together.
constexpr std::size_t kPrefetchBatch = 16;
// Children whose requested part is at most this many groups are read whole
// ahead; larger ones are only opened.
constexpr std::uint64_t kPrefetchGroups = 4;

// A few threads shared by every response of the process, taking jobs in the
// order they were queued. The pool lives as long as the process: a response
// may still queue work while the process exits.
class PrefetchPool {
 public:
  static PrefetchPool& instance() {
    static PrefetchPool* pool = new PrefetchPool;
    return *pool;
  }
  void submit(std::function<void()> job) {
    if (threads_ == 0) {
      job();
      return;
    }
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  PrefetchPool() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 4, 1U, 2U);
    for (unsigned i = 0; i < n; ++i) {
      try {
        std::thread([this] { run(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        break;  // fewer threads, or none: jobs then run where they are queued
      }
    }
  }
  [[noreturn]] void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  unsigned threads_ = 0;
};

// One child of a response, opened ahead of its turn.
struct PreparedChild {
  std::uint64_t index = 0;  // 1-based position in the response (0 is the root)
  Hash hash;
  RangeSpec spec;

  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  // Filled by the prefetch thread:
  bool opened = false;                // the store holds the blob
  std::uint64_t size = 0;
  std::optional<BlobReader> reader;   // started; empty when its parts were read ahead
  std::vector<std::uint8_t> parts;    // the parts read ahead, as sent
  std::uint64_t leaf_bytes = 0;       // group bytes among them
  std::uint64_t end = 0;              // end offset of the last group among them
  std::optional<Error> error;         // a part failed its check after `parts`

  static void prepare_all(Store& store, const std::vector<std::shared_ptr<PreparedChild>>& children) {
    std::vector<Hash> hashes;
    hashes.reserve(children.size());
    for (const auto& c : children) hashes.push_back(c->hash);
    auto readers = store.open_readers(hashes);
    for (std::size_t i = 0; i < children.size(); ++i) children[i]->prepare(std::move(readers[i]));
  }

  void prepare(Result<BlobReader> r) {
    if (r) {
      opened = true;
      size = r->size();
      const RangeSet groups = spec.resolve(size);
      r->start(groups);
      if (groups.count() <= kPrefetchGroups) {
        read_parts(*r);
      } else {
        reader.emplace(std::move(*r));
      }
    }
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_all();
  }
  void read_parts(BlobReader& r) {
    for (;;) {
      auto part = r.next();
      if (!part) {
        error = std::move(part).error();
        return;
      }
      if (!*part) return;
      const auto& p = **part;
      parts.insert(parts.end(), p.bytes.begin(), p.bytes.end());
      if (p.node.is_leaf()) {
        leaf_bytes += p.bytes.size();
        end = p.node.start * kGroupSize + p.bytes.size();
      }
    }
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return ready; });
  }
};

}  // namespace

struct ProviderResponse::Impl {
  std::shared_ptr<Store> store;
  GetRequest req;
  std::shared_ptr<UpdateStream> updates;
  TransferStats stats;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool status_sent = false;
  bool ended = false;  // final update sent
  bool root_done = false;
  std::optional<BlobReader> seq;  // the hash sequence, for the children's hashes
  std::uint64_t child_count = 0;
  std::uint64_t child_next = 0;   // the next child to queue
  bool children_ended = false;    // no child after those queued is sent
  std::deque<std::shared_ptr<PreparedChild>> ahead;
  std::optional<BlobReader> cur;
  std::uint64_t cur_end = 0;
  std::uint64_t cur_reported = 0;

  void update(TransferUpdate u) {
    if (updates) updates->push(std::move(u));
  }
  void finish(bool aborted) {
    if (ended) return;
    ended = true;
    stats.duration = std::chrono::steady_clock::now() - started;
    if (aborted) update(UpdateAborted{stats}); else update(UpdateCompleted{stats});
    if (updates) updates->close();
  }

  // Queues the next children to send, a batch at a time, until
  // kPrefetchAhead are waiting.
  void queue_children() {
    if (ahead.size() + kPrefetchBatch > kPrefetchAhead) return;
    std::vector<std::shared_ptr<PreparedChild>> batch;
    auto submit = [&] {
      if (batch.empty()) return;
      PrefetchPool::instance().submit(
          [children = std::exchange(batch, {}), store = store] { PreparedChild::prepare_all(*store, children); });
    };
    while (!children_ended && ahead.size() < kPrefetchAhead) {
      if (child_next >= child_count) {
        children_ended = true;
        break;
      }
      std::uint64_t i = child_next;
      if (req.children.is_empty()) {
        // Only the listed children: jump to the next one.
        auto it = std::lower_bound(req.child_ranges.begin(), req.child_ranges.end(), i,
                                   [](const auto& e, std::uint64_t x) { return e.first < x; });
        if (it == req.child_ranges.end() || it->first >= child_count) {
          children_ended = true;
          break;
        }
        i = it->first;
      }
      child_next = i + 1;
      const RangeSpec& spec = req.child(i);
      if (spec.is_empty()) continue;
      std::uint8_t h[32];
      if (!seq->read_unverified(i * 32, h)) {
        children_ended = true;
        break;
      }
      auto child = std::make_shared<PreparedChild>();
      child->index = i + 1;
      child->hash = Hash::from_bytes(h);
      child->spec = spec;
      ahead.push_back(child);
      batch.push_back(std::move(child));
      if (batch.size() == kPrefetchBatch) submit();
    }
    submit();
  }

  // Starts the next blob to send; false when nothing more can be sent (also
  // when this store lacks the next blob: the response then just ends). A child
  // whose parts were read ahead is written out whole, `cur` staying empty.
  Result<bool> open_next(std::vector<std::uint8_t>& out) {
    if (!root_done) {
      root_done = true;
      if (req.hash_seq) {
        auto r = store->open_reader(req.hash);
        if (!r) return false;
        // A root that is no valid sequence is still sent: the getter judges it.
        child_count = r->size() % 32 == 0 ? r->size() / 32 : 0;
        seq.emplace(std::move(*r));
      }
      if (!req.root.is_empty()) {
        auto r = store->open_reader(req.hash);
        if (!r) return false;
        cur.emplace(std::move(*r));
        cur->start(req.root.resolve(cur->size()));
        begin_blob(0, req.hash, cur->size(), out);
        return true;
      }
    }
    if (!req.hash_seq) return false;
    queue_children();
    if (ahead.empty()) return false;
    const std::shared_ptr<PreparedChild> child = std::move(ahead.front());
    ahead.pop_front();
    queue_children();  // keep the prefetch threads busy while this one is sent
    child->wait();
    if (!child->opened) return false;
    begin_blob(child->index, child->hash, child->size, out);
    if (child->reader) {
      cur.emplace(std::move(*child->reader));
      return true;
    }
    out.insert(out.end(), child->parts.begin(), child->parts.end());
    stats.bytes_sent += child->leaf_bytes;
    cur_end = child->end;
    if (child->error) return std::move(*child->error);
    end_blob();
    return true;
  }

  void begin_blob(std::uint64_t index, const Hash& hash, std::uint64_t size, std::vector<std::uint8_t>& out) {
    cur_end = 0;
    cur_reported = 0;
    put_u64(out, size);
    ++stats.blobs;
    update(UpdateStarted{index, hash, size});
  }
  void end_blob() {
    if (cur_end > cur_reported) update(UpdateProgress{cur_end});
  }
};

ProviderResponse::ProviderResponse(std::shared_ptr<Store> store, GetRequest request,
                                   std::shared_ptr<UpdateStream> updates)
    : impl_(std::make_unique<Impl>()) {
  impl_->store = std::move(store);
  impl_->req = std::move(request);
  impl_->updates = std::move(updates);
}
ProviderResponse::ProviderResponse(ProviderResponse&&) noexcept = default;
ProviderResponse::~ProviderResponse() {
  if (impl_) impl_->finish(true);  // dropped before its end
}

Result<bool> ProviderResponse::next(std::vector<std::uint8_t>& out) {
  auto& m = *impl_;
  if (m.ended) return false;
  if (!m.status_sent) {
    m.status_sent = true;
    out.push_back(static_cast<std::uint8_t>(ResponseStatus::Ok));
  }
  const std::size_t limit = out.size() + kResponseChunk;
  while (out.size() < limit) {
    if (!m.cur) {
      auto opened = m.open_next(out);
      if (!opened) {
        m.finish(true);
        return std::move(opened).error();
      }
      if (!*opened) {
        m.finish(false);
        return false;
      }
      continue;
    }
    auto part = m.cur->next();
    if (!part) {
      m.finish(true);
      return std::move(part).error();
    }
    if (!*part) {
      m.end_blob();
      m.cur.reset();
      continue;
    }
    const auto& p = **part;
    out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    if (p.node.is_leaf()) {
      m.stats.bytes_sent += p.bytes.size();
      m.cur_end = p.node.start * kGroupSize + p.bytes.size();
      if (m.cur_end - m.cur_reported >= kProgressStep) {
        m.cur_reported = m.cur_end;
        m.update(UpdateProgress{m.cur_end});
      }
    }
  }
  return true;
}

void ProviderResponse::abort() { impl_->finish(true); }
const TransferStats& ProviderResponse::stats() const { return impl_->stats; }

// ---- provider ----

Provider::Provider(std::shared_ptr<Store> store, EventSender sender, ProviderEventMask mask)
    : store_(std::move(store)), sender_(std::move(sender)), mask_(mask) {}

void Provider::on_connection_opened(std::uint64_t connection_id, const EndpointId& peer) {
  if (sender_ && mask_.connected == ProviderEventMask::Connected::Notify) {
    sender_(ConnectionOpened{connection_id, peer});
  }
}

void Provider::on_connection_closed(std::uint64_t connection_id) {
  if (sender_ && mask_.connected == ProviderEventMask::Connected::Notify) {
    sender_(ConnectionClosed{connection_id});
  }
}

RequestHandling Provider::on_request(std::uint64_t connection_id, const RequestHeader& header,
                                     std::span<const std::uint8_t> body) {
  RequestHandling h;
  if (header.kind == static_cast<std::uint8_t>(RequestKind::Push)) {
    h.reply.push_back(static_cast<std::uint8_t>(ResponseStatus::Refused));
    return h;
  }
  auto request = header.kind == static_cast<std::uint8_t>(RequestKind::Get)
                     ? decode_get_request(body)
                     : Result<GetRequest>(Error("unknown request kind"));
  if (!request) {
    h.reply.push_back(static_cast<std::uint8_t>(ResponseStatus::BadRequest));
    return h;
  }
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_request_id_++;
  }
  std::shared_ptr<UpdateStream> updates;
  if (mask_.get == ProviderEventMask::Get::NotifyLog) updates = std::make_shared<UpdateStream>();
  if (sender_ && mask_.get != ProviderEventMask::Get::None) {
    sender_(GetRequestReceived{connection_id, id, *request, updates});
  }
  h.response.emplace(store_, std::move(*request), std::move(updates));
  return h;
}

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
  std::map<std::uint64_t, std::uint64_t> sizes;

  // The blob being received.
  bool cur_is_root = false;
  std::uint64_t cur_child = 0;
  Hash cur_hash;
  RangeSpec cur_spec;
  std::uint64_t cur_size = 0;
  bool cur_proves_size = false;
  std::optional<TreeWalk> walk;
  std::optional<TreeWalk::Item> item;
  std::optional<BlobWriter> writer;

  DownloadStats stats;
  std::uint64_t offset = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  using R = Result<void, DownloadError>;
  static DownloadError err(DownloadErrorKind k, std::string msg) { return DownloadError{k, Error(std::move(msg))}; }
  static DownloadError err(DownloadErrorKind k, Error e) { return DownloadError{k, std::move(e)}; }

  R load_children() {
    if (children_known) return {};
    const EntryStatus s = store->entry_status(req.hash);
    if (s.state != EntryState::Complete) {
      return err(DownloadErrorKind::LocalFailure, "the hash sequence is not complete");
    }
    if (s.size > max_seq) return err(DownloadErrorKind::BadRequest, "size too large");
    auto bytes = store->get_bytes(req.hash);
    if (!bytes) return err(DownloadErrorKind::LocalFailure, bytes.error());
    if (bytes->size() % 32 != 0) return err(DownloadErrorKind::Decoding, "invalid hash sequence");
    children.reserve(bytes->size() / 32);
    for (std::size_t i = 0; i + 32 <= bytes->size(); i += 32) {
      children.push_back(Hash::from_bytes(std::span(*bytes).subspan(i, 32)));
    }
    children_known = true;
    return {};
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
    auto opened = store->open_writer_unless_held(cur_hash, size);
    if (!opened) {
      const bool lied = opened.error().message() == "size does not match the verified size";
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
    if (writer) {
      if (auto w = writer->write_group(n.start, bytes); !w) return err(DownloadErrorKind::LocalFailure, w.error());
      stats.bytes_written += bytes.size();
    }
    offset += bytes.size();
    return {};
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
    case Impl::Phase::Header: r = m.on_header(get_u64(bytes)); break;
    case Impl::Phase::Part:
      r = m.item->node.is_leaf() ? m.on_leaf(bytes) : m.on_parent(bytes);
      if (r) r = m.advance();
      break;
    case Impl::Phase::Done: break;
  }
  if (!r) {
    m.phase = Impl::Phase::Done;
    m.failed = true;
    m.writer.reset();  // keeps what verified so far for a later resume
  }
  m.stats.elapsed = std::chrono::steady_clock::now() - m.started;
  return r;
}

DownloadError GetDecoder::ended_early(std::optional<Error> cause) const {
  Error e = cause ? *cause : Error("the stream ended early");
  switch (impl_->phase) {
    case Impl::Phase::Status: return DownloadError{DownloadErrorKind::Connected, e};
    case Impl::Phase::Header:
      return DownloadError{DownloadErrorKind::ReadingBlobHeader,
                           cause ? e : Error(fmt::format("the provider did not send blob {}", impl_->cur_hash.to_hex()))};
    default: return DownloadError{DownloadErrorKind::Decoding, e};
  }
}

bool GetDecoder::done() const { return impl_->phase == Impl::Phase::Done && !impl_->failed; }
std::uint64_t GetDecoder::offset() const { return impl_->offset; }
DownloadStats GetDecoder::stats() const { return impl_->stats; }
const std::vector<Hash>& GetDecoder::children() const { return impl_->children; }

std::optional<std::uint64_t> GetDecoder::child_size(std::uint64_t index) const {
  auto it = impl_->sizes.find(index);
  if (it == impl_->sizes.end()) return std::nullopt;
  return it->second;
}

}  // namespace qf::blobs
