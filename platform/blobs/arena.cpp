#include "platform/blobs/arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "platform/runtime/buffer.hpp"

namespace qf::blobs {
namespace {

// Faults in [p, p + n) (whole pages, freshly mapped): the kernel populates
// it in one call, then a first write from this process to each page. On a
// virtual machine a page fault costs ~10-90 us; populating 2 MiB takes about
// a millisecond, but the first write to each page from user space still
// traps (~8 us) until it has been made once, so it is made here, before the
// memory is handed out, rather than by whoever fills it.
void fault_in(void* p, std::size_t n) {
  runtime::prefault(p, n);
  for (std::size_t off = 0; off < n; off += 4096) static_cast<volatile std::uint8_t*>(p)[off] = 0;
}

// A chunk, faulted in, on one large page where the system has one: 2 MiB
// of small pages took ~10-25 ms to fault in here (512 first writes, each a
// trap on a virtual machine), one large page well under a millisecond. The
// mapping is laid on a 2 MiB boundary so that the whole chunk can be one.
// Where the system must first compact memory to find a large page, the fault
// that asks for it can stall for tens of milliseconds: chunks are made ahead
// on other threads, and the arena takes whichever of them is ready first.
std::uint8_t* map_chunk() {
  constexpr std::size_t kChunk = SmallBlobArena::kChunk;
  void* m = ::mmap(nullptr, 2 * kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* base = static_cast<std::uint8_t*>(m);
  auto* p = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(base) + kChunk - 1) & ~(kChunk - 1));
  if (p > base) ::munmap(base, static_cast<std::size_t>(p - base));
  if (p + kChunk < base + 2 * kChunk) ::munmap(p + kChunk, static_cast<std::size_t>(base + 2 * kChunk - (p + kChunk)));
  (void)::madvise(p, kChunk, MADV_HUGEPAGE);  // refused: small pages, as before
  fault_in(p, kChunk);
  return p;
}

}  // namespace

SmallBlobArena::Spare::~Spare() {
  for (std::uint8_t* p : chunks) ::munmap(p, kChunk);
}

// A chunk whose last use ends goes back to `spare` while it has room, so
// that a store whose blobs are given up as they are exported fills the same
// few chunks again instead of faulting in fresh ones.
std::shared_ptr<std::uint8_t> SmallBlobArena::own_chunk(std::uint8_t* p) {
  return std::shared_ptr<std::uint8_t>(p, [spare = spare_](std::uint8_t* q) {
    {
      std::lock_guard lock(spare->mu);
      if (spare->chunks.size() < kSpareMax) {
        spare->chunks.push_back(q);
        return;
      }
    }
    ::munmap(q, kChunk);
  });
}

namespace {

// Pieces of the node pool at least this large are mapped on their own and
// faulted in at once; smaller ones come from the heap.
constexpr std::size_t kMappedPiece = 64 << 10;
constexpr std::size_t kPage = 4096;

std::size_t mapped_length(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

}  // namespace

void* NodeMemory::Pieces::do_allocate(std::size_t bytes, std::size_t align) {
  if (bytes < kMappedPiece || align > kPage) return std::pmr::new_delete_resource()->allocate(bytes, align);
  void* p = ::mmap(nullptr, mapped_length(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  fault_in(p, mapped_length(bytes));
  return p;
}

void NodeMemory::Pieces::do_deallocate(void* p, std::size_t bytes, std::size_t align) {
  if (bytes < kMappedPiece || align > kPage) {
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    return;
  }
  ::munmap(p, mapped_length(bytes));
}

// Pieces grow to 4096 nodes of a size: 10,000 entries take a few of them.
NodeMemory::NodeMemory() : pool_(std::pmr::pool_options{4096, 1024}, &pieces_) {}
NodeMemory::~NodeMemory() = default;

SmallBlobArena::~SmallBlobArena() {
  for (const auto& a : ahead_) a.job.wait();
}

std::shared_ptr<std::uint8_t> SmallBlobArena::take(std::size_t n) {
  n = std::max<std::size_t>(n, 1);
  ++taken_blobs_;
  taken_bytes_ += (n + 15) & ~std::size_t{15};
  if (expected_ && *expected_ > 0) --*expected_;
  if (cap_ - used_ < n && !fresh_chunk()) {
    return std::shared_ptr<std::uint8_t>(new std::uint8_t[n], std::default_delete<std::uint8_t[]>());
  }
  std::shared_ptr<std::uint8_t> out(chunk_, chunk_.get() + used_);
  used_ = std::min(cap_, used_ + ((n + 15) & ~std::size_t{15}));
  return out;
}

bool SmallBlobArena::fresh_chunk() {
  std::shared_ptr<std::uint8_t> chunk;
  {
    std::lock_guard lock(spare_->mu);
    if (!spare_->chunks.empty()) {
      std::uint8_t* p = spare_->chunks.back();
      spare_->chunks.pop_back();
      chunk = own_chunk(p);
    }
  }
  const bool reused = chunk != nullptr;
  if (!chunk && !ahead_.empty()) {
    // The first one made, else the oldest, waited for: one chunk's making
    // can stall far longer than the others'.
    auto it = std::find_if(ahead_.begin(), ahead_.end(), [](const Ahead& a) { return a.slot->ready.load(std::memory_order_acquire); });
    if (it == ahead_.end()) it = ahead_.begin();
    it->job.wait();
    chunk = std::move(it->slot->chunk);
    ahead_.erase(it);
  }
  if (!chunk) {
    if (std::uint8_t* p = map_chunk()) chunk = own_chunk(p);
  }
  if (!chunk) return false;
  chunk_ = std::move(chunk);
  used_ = 0;
  cap_ = kChunk;
  // The next chunks' memory is faulted in on other threads while this one
  // fills: first touches of fresh memory are a large part of the cost of
  // receiving many small blobs, and on a virtual machine one chunk's took
  // longer than filling a chunk, so one made ahead kept the getter waiting.
  // A store that takes one chunk (a hash sequence beside one large blob)
  // gets one made ahead, as many as kAhead only once it used that one too.
  ++chunks_taken_;
  // Chunks given back are filled again first: none is made ahead of them.
  if (!reused) make_ahead(std::min(kAhead, chunks_taken_));
  return true;
}

void SmallBlobArena::prepare(std::size_t n) {
  // Before the first chunk is taken, that one too.
  make_ahead(std::min(n, chunks_taken_ > 0 ? kAhead : kAhead + 1));
}

void SmallBlobArena::expect(std::size_t blobs) { expected_ = blobs; }

std::size_t SmallBlobArena::chunks_needed() const {
  if (!expected_ || taken_blobs_ == 0) return SIZE_MAX;
  const std::uint64_t to_come = *expected_ * (taken_bytes_ / taken_blobs_);
  const std::uint64_t room = cap_ - used_;
  return to_come <= room ? 0 : static_cast<std::size_t>((to_come - room + kChunk - 1) / kChunk);
}

void SmallBlobArena::make_ahead(std::size_t n) {
  n = std::min(n, chunks_needed());
  while (pool_ && pool_->size() > 0 && ahead_.size() < n) {
    auto slot = std::make_shared<Slot>();
    Pending job = pool_->submit([this, slot] {
      if (std::uint8_t* p = map_chunk()) slot->chunk = own_chunk(p);
      slot->ready.store(true, std::memory_order_release);
    });
    ahead_.push_back(Ahead{std::move(slot), std::move(job)});
  }
}

}  // namespace qf::blobs
