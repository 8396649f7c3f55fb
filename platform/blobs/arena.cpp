#include "platform/blobs/arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace qf::blobs {
namespace {

// A chunk aligned to its size, so that the system can back it with one
// large page where it offers them: a first touch per chunk, not per page.
std::shared_ptr<std::uint8_t> make_chunk(bool touch) {
  constexpr std::size_t kChunk = SmallBlobArena::kChunk;
  void* p = ::mmap(nullptr, 2 * kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* raw = static_cast<std::uint8_t*>(p);
  const auto addr = reinterpret_cast<std::uintptr_t>(raw);
  auto* aligned = raw + ((kChunk - addr % kChunk) % kChunk);
  if (aligned > raw) ::munmap(raw, static_cast<std::size_t>(aligned - raw));
  if (aligned + kChunk < raw + 2 * kChunk) {
    ::munmap(aligned + kChunk, static_cast<std::size_t>(raw + 2 * kChunk - (aligned + kChunk)));
  }
#ifdef MADV_HUGEPAGE
  (void)::madvise(aligned, kChunk, MADV_HUGEPAGE);
#endif
  if (touch) {
    for (std::size_t off = 0; off < kChunk; off += 4096) static_cast<volatile std::uint8_t*>(aligned)[off] = 0;
  }
  return std::shared_ptr<std::uint8_t>(aligned, [](std::uint8_t* q) { ::munmap(q, kChunk); });
}

}  // namespace

SmallBlobArena::~SmallBlobArena() {
  for (const auto& a : ahead_) a.job.wait();
}

std::shared_ptr<std::uint8_t> SmallBlobArena::take(std::size_t n) {
  n = std::max<std::size_t>(n, 1);
  if (cap_ - used_ < n && !fresh_chunk()) {
    return std::shared_ptr<std::uint8_t>(new std::uint8_t[n], std::default_delete<std::uint8_t[]>());
  }
  std::shared_ptr<std::uint8_t> out(chunk_, chunk_.get() + used_);
  used_ = std::min(cap_, used_ + ((n + 15) & ~std::size_t{15}));
  return out;
}

bool SmallBlobArena::fresh_chunk() {
  std::shared_ptr<std::uint8_t> chunk;
  if (!ahead_.empty()) {
    ahead_.front().job.wait();
    chunk = std::move(*ahead_.front().slot);
    ahead_.pop_front();
  }
  if (!chunk) chunk = make_chunk(false);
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
  while (pool_ && pool_->size() > 0 && ahead_.size() < std::min(kAhead, chunks_taken_)) {
    auto slot = std::make_shared<std::shared_ptr<std::uint8_t>>();
    Pending job = pool_->submit([slot] { *slot = make_chunk(true); });
    ahead_.push_back(Ahead{std::move(slot), std::move(job)});
  }
  return true;
}

}  // namespace qf::blobs
