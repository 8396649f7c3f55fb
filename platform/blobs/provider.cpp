// The provider: answers get requests from the store, reporting what it serves.

#include "platform/blobs/protocol.hpp"
#include "platform/blobs/reader.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

namespace qf::blobs {
namespace {

constexpr std::size_t kResponseChunk = 64 * 1024;
// The provider reports progress of a blob at most once per this many bytes (and at its end).
constexpr std::uint64_t kProgressStep = 1024 * 1024;

}  // namespace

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

void UpdateStream::push_all(std::vector<TransferUpdate>& updates) {
  if (updates.empty()) return;
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const bool was_empty = queue_.empty();
    for (auto& u : updates) queue_.push_back(std::move(u));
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
// this many ahead of the one being sent, on the store's pool: for many
// small blobs, opening files one after another would bound the response.
constexpr std::size_t kPrefetchAhead = 512;
// Children prepared by one job: their index records are looked up together.
constexpr std::size_t kPrefetchBatch = 16;
// Children whose requested part is at most this many groups are read whole
// ahead; larger ones are only looked up, and opened in their turn.
constexpr std::uint64_t kPrefetchGroups = 4;
// Room for the parent nodes that come with the groups read ahead.
constexpr std::size_t kPartsSlack = 64 * kParentSize;

// Buffers of children read ahead, kept for the next ones. Many small children
// coming and going would otherwise each take fresh memory from the
// allocator, which hands a heap's top back to the system and takes it again:
// a page fault per page of every child.
class PartsShelf {
 public:
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mu_);
    if (kept_.empty()) return {};
    std::vector<std::uint8_t> v = std::move(kept_.back());
    kept_.pop_back();
    bytes_ -= v.capacity();
    return v;
  }
  void give(std::vector<std::uint8_t> v) {
    v.clear();
    std::lock_guard lock(mu_);
    if (v.capacity() == 0 || bytes_ + v.capacity() > kMaxBytes) return;
    bytes_ += v.capacity();
    kept_.push_back(std::move(v));
  }

 private:
  static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> kept_;
  std::size_t bytes_ = 0;
};

// One child of a response, opened ahead of its turn by a job on the store's pool.
struct PreparedChild {
  std::uint64_t index = 0;  // 1-based position in the response (0 is the root)
  Hash hash;
  RangeSpec spec;
  Pending job;  // prepares this child among a batch of them

  // Filled by the job:
  bool opened = false;                // the store holds the blob
  std::optional<Error> open_error;    // why it could not be opened
  std::uint64_t size = 0;
  bool open_later = false;            // too large to read ahead: opened again in its turn
  std::vector<std::uint8_t> parts;    // the parts read ahead, as sent
  std::uint64_t leaf_bytes = 0;       // group bytes among them
  std::optional<Error> error;         // a part failed its check after `parts`

  static void prepare_all(Store& store, PartsShelf& shelf,
                          const std::vector<std::shared_ptr<PreparedChild>>& children) {
    std::vector<Hash> hashes;
    hashes.reserve(children.size());
    for (const auto& c : children) hashes.push_back(c->hash);
    // Files of one group are read whole just below: that read checks their size.
    auto readers = store.open_readers(hashes, Store::SizeCheck::ByRead);
    for (std::size_t i = 0; i < children.size(); ++i) children[i]->prepare(std::move(readers[i]), shelf);
  }

  void prepare(Result<BlobReader> r, PartsShelf& shelf) {
    if (!r) {
      open_error = std::move(r).error();
      return;
    }
    std::vector<std::uint8_t> cache = shelf.take();
    r->swap_read_buffer(cache);
    // A file that no longer has its size counts as not opened, as it would
    // when its size was checked at opening: nothing of it is sent.
    if (auto sized = r->read_sized(); !sized) {
      open_error = std::move(sized).error();
    } else {
      opened = true;
      size = r->size();
      const RangeSet groups = spec.resolve(size);
      r->start(groups);
      if (groups.count() <= kPrefetchGroups) {
        parts = shelf.take();
        parts.reserve(static_cast<std::size_t>(std::min(size, kPrefetchGroups * kGroupSize)) + kPartsSlack);
        read_parts(*r);
      } else {
        // Its files close here: many children ahead must not hold a
        // descriptor each (or two) until their turn comes.
        open_later = true;
      }
    }
    r->swap_read_buffer(cache);
    shelf.give(std::move(cache));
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
      }
    }
  }
};

}  // namespace

namespace {

// The updates of a response whose progress follows the getter's
// acknowledgements: each waits until the bytes it reports were acknowledged.
// Shared with the stream's acknowledgement callback, which runs on the
// endpoint's thread while the response is filled on the store's pool.
class AckGate {
 public:
  explicit AckGate(std::shared_ptr<UpdateStream> updates) : updates_(std::move(updates)) {}

  // Holds `updates`, each with the response offset its bytes end at, until
  // those bytes are acknowledged (at once when they are, or when no
  // acknowledgements are followed).
  void hold(std::vector<std::pair<std::uint64_t, TransferUpdate>>& updates) {
    std::lock_guard lock(mu_);
    for (auto& [at, u] : updates) {
      if (ended_) break;
      if (!gated_ || (held_.empty() && at <= acked_)) {
        release_.push_back(std::move(u));
      } else {
        held_.emplace_back(at, std::move(u));
      }
    }
    updates.clear();
    push_released();
  }
  void follow(std::uint64_t stream_base) {
    std::lock_guard lock(mu_);
    gated_ = true;
    base_ = stream_base;
  }
  // The getter acknowledged `stream_bytes` bytes of the stream.
  void acknowledged(std::uint64_t stream_bytes) {
    std::lock_guard lock(mu_);
    if (ended_ || stream_bytes < base_) return;
    acked_ = std::max(acked_, stream_bytes - base_);
    while (!held_.empty() && held_.front().first <= acked_) {
      release_.push_back(std::move(held_.front().second));
      held_.pop_front();
    }
    push_released();
  }
  // The final update: a completed response has delivered everything held; an
  // aborted one reports nothing of what the getter never acknowledged.
  void end(TransferUpdate last, bool delivered) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    if (delivered) {
      for (auto& h : held_) release_.push_back(std::move(h.second));
    }
    held_.clear();
    release_.push_back(std::move(last));
    push_released();
    if (updates_) updates_->close();
  }

 private:
  void push_released() {
    if (updates_) updates_->push_all(release_);
    release_.clear();
  }

  std::mutex mu_;
  std::shared_ptr<UpdateStream> updates_;
  std::deque<std::pair<std::uint64_t, TransferUpdate>> held_;
  std::vector<TransferUpdate> release_;
  std::uint64_t acked_ = 0;  // response bytes acknowledged
  std::uint64_t base_ = 0;
  bool gated_ = false;
  bool ended_ = false;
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
  bool drained = false;  // every byte handed out; completion not yet reported
  bool root_done = false;
  std::optional<BlobReader> seq;  // the hash sequence, for the children's hashes
  std::uint64_t child_count = 0;
  std::uint64_t child_next = 0;   // the next child to queue
  bool children_ended = false;    // no child after those queued is sent
  std::deque<std::shared_ptr<PreparedChild>> ahead;
  std::shared_ptr<PartsShelf> shelf = std::make_shared<PartsShelf>();
  std::optional<BlobReader> cur;
  // Bytes of the current blob's content sent so far, and as last reported:
  // what a request asks of a blob may be only part of it (a size fetch asks
  // for its last group alone), and progress counts what is sent.
  std::uint64_t cur_sent = 0;
  std::uint64_t cur_reported = 0;
  // Set when the response goes: jobs not started by then do nothing.
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);

  // The jobs still preparing children use the store: they end first.
  ~Impl() {
    dropped->store(true);
    for (const auto& child : ahead) child->job.wait();
  }

  // Updates are handed on together at the end of each fill, before its
  // bytes are written: many small blobs would otherwise wake the reader of
  // the updates twice each. Each carries the response offset its bytes end at.
  std::vector<std::pair<std::uint64_t, TransferUpdate>> pending_updates;
  std::shared_ptr<AckGate> gate;
  std::uint64_t produced = 0;                    // response bytes before those of `filling`
  const std::vector<std::uint8_t>* filling = nullptr;  // the buffer being filled
  std::size_t filling_from = 0;                  // its size when the fill began

  std::uint64_t offset_now() const {
    return filling == nullptr ? produced : produced + (filling->size() - filling_from);
  }
  void update(TransferUpdate u) {
    if (updates) pending_updates.emplace_back(offset_now(), std::move(u));
  }
  void flush_updates() {
    if (!updates) return;
    gate->hold(pending_updates);
  }
  void finish(bool aborted) {
    if (ended) return;
    ended = true;
    stats.duration = std::chrono::steady_clock::now() - started;
    flush_updates();
    if (!updates) return;
    if (aborted) {
      gate->end(UpdateAborted{stats}, false);
    } else {
      gate->end(UpdateCompleted{stats}, true);
    }
  }

  // Queues the next children to send, a batch at a time, until
  // kPrefetchAhead are waiting.
  void queue_children() {
    if (ahead.size() + kPrefetchBatch > kPrefetchAhead) return;
    std::vector<std::shared_ptr<PreparedChild>> batch;
    auto submit = [&] {
      if (batch.empty()) return;
      const Pending job =
          store->pool().submit([children = batch, store = store.get(), shelf = shelf, dropped = dropped] {
            if (!dropped->load()) PreparedChild::prepare_all(*store, *shelf, children);
          });
      for (auto& child : batch) child->job = job;
      batch.clear();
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
  // when this store lacks the next blob: the response then just ends). A
  // shared file that changed is an error instead: the getter must learn why
  // the blob is missing. A child whose parts were read ahead is written out
  // whole, `cur` staying empty.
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
        if (!r) return unless_changed(std::move(r).error());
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
    queue_children();  // keep the pool busy while this one is sent
    child->job.wait();
    if (!child->opened) return child->open_error ? unless_changed(std::move(*child->open_error)) : false;
    if (child->open_later) {
      auto r = store->open_reader(child->hash);
      if (!r) return unless_changed(std::move(r).error());
      cur.emplace(std::move(*r));
      cur->start(child->spec.resolve(cur->size()));
      begin_blob(child->index, child->hash, cur->size(), out);
      return true;
    }
    begin_blob(child->index, child->hash, child->size, out);
    out.insert(out.end(), child->parts.begin(), child->parts.end());
    shelf->give(std::move(child->parts));
    stats.bytes_sent += child->leaf_bytes;
    cur_sent = child->leaf_bytes;
    if (child->error) return std::move(*child->error);
    end_blob();
    return true;
  }

  static Result<bool> unless_changed(Error e) {
    if (is_source_changed(e)) return e;
    return false;
  }

  void begin_blob(std::uint64_t index, const Hash& hash, std::uint64_t size, std::vector<std::uint8_t>& out) {
    cur_sent = 0;
    cur_reported = 0;
    encode_blob_size(out, size);
    ++stats.blobs;
    update(UpdateStarted{index, hash, size});
  }
  void end_blob() {
    if (cur_sent > cur_reported) update(UpdateProgress{cur_sent});
  }

  // Appends pieces while `room(out.size())`; false once every byte is out
  // (completion is reported by complete(), after they were delivered).
  template <class Room>
  Result<bool> fill(std::vector<std::uint8_t>& out, Room room) {
    filling = &out;
    filling_from = out.size();
    auto filled = fill_pieces(out, room);
    produced = offset_now();
    filling = nullptr;
    flush_updates();
    return filled;
  }

  template <class Room>
  Result<bool> fill_pieces(std::vector<std::uint8_t>& out, Room room) {
    if (ended || drained) return false;
    if (!status_sent) {
      status_sent = true;
      out.push_back(static_cast<std::uint8_t>(ResponseStatus::Ok));
    }
    while (room(out.size())) {
      if (!cur) {
        auto opened = open_next(out);
        if (!opened) {
          finish(true);
          return std::move(opened).error();
        }
        if (!*opened) {
          drained = true;
          return false;
        }
        continue;
      }
      auto part = cur->next();
      if (!part) {
        finish(true);
        return std::move(part).error();
      }
      if (!*part) {
        end_blob();
        cur.reset();
        continue;
      }
      const auto& p = **part;
      out.insert(out.end(), p.bytes.begin(), p.bytes.end());
      if (p.node.is_leaf()) {
        stats.bytes_sent += p.bytes.size();
        cur_sent += p.bytes.size();
        if (cur_sent - cur_reported >= kProgressStep) {
          cur_reported = cur_sent;
          update(UpdateProgress{cur_sent});
        }
      }
    }
    return true;
  }
};

ProviderResponse::ProviderResponse(std::shared_ptr<Store> store, GetRequest request,
                                   std::shared_ptr<UpdateStream> updates)
    : impl_(std::make_unique<Impl>()) {
  impl_->store = std::move(store);
  impl_->req = std::move(request);
  impl_->updates = std::move(updates);
  impl_->gate = std::make_shared<AckGate>(impl_->updates);
}
ProviderResponse::ProviderResponse(ProviderResponse&&) noexcept = default;
ProviderResponse::~ProviderResponse() {
  if (impl_) impl_->finish(true);  // dropped before its end
}

Result<bool> ProviderResponse::next(std::vector<std::uint8_t>& out) {
  const std::size_t limit = out.size() + kResponseChunk;
  return impl_->fill(out, [limit](std::size_t size) { return size < limit; });
}

Result<bool> ProviderResponse::next_within(std::vector<std::uint8_t>& out, std::size_t max_size) {
  // A group is the largest piece the running blob adds at once.
  return impl_->fill(out, [max_size](std::size_t size) { return size + kGroupSize <= max_size; });
}

std::function<void(std::uint64_t)> ProviderResponse::acknowledgements(std::uint64_t stream_base) {
  impl_->gate->follow(stream_base);
  return [gate = impl_->gate](std::uint64_t acked) { gate->acknowledged(acked); };
}

void ProviderResponse::complete() {
  if (impl_->drained) impl_->finish(false);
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

}  // namespace qf::blobs
