#pragma once

// A byte vector whose new elements are left as they are instead of being
// zeroed: for large buffers that are always written before they are read, so
// that making one does not touch (and fault in) all of its pages at once.
// Buffers of several MiB (stream read buffers, datagram batches) are placed
// where the system can back them with large pages: on a virtual machine a
// fault of a small page costs microseconds, and a fresh 4 MiB buffer filled
// at network speed took a thousand of them.

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace qf::runtime {

// Faults in the whole pages of [p, p + n) in one call, where the system can:
// for a buffer about to be filled at once, one trip into the kernel instead
// of one fault per page (on a virtual machine a fault cost ~15 us, and a
// 40 MB stream's buffers took 10,000 of them).
inline void prefault(void* p, std::size_t n) noexcept {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it and fault as before
#endif
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kPage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  static constexpr std::size_t kLargePage = std::size_t{2} << 20;
  static constexpr std::size_t round_up(std::size_t bytes) { return (bytes + kLargePage - 1) / kLargePage * kLargePage; }

  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;

  T* allocate(std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kLargePage) {
      const std::size_t len = round_up(bytes);
      // Twice the room, cut down to a piece aligned to a large page.
      void* p = ::mmap(nullptr, len + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      auto* raw = static_cast<std::uint8_t*>(p);
      const auto addr = reinterpret_cast<std::uintptr_t>(raw);
      auto* aligned = raw + (kLargePage - addr % kLargePage) % kLargePage;
      if (aligned > raw) ::munmap(raw, static_cast<std::size_t>(aligned - raw));
      auto* tail = aligned + len;
      if (tail < raw + len + kLargePage) ::munmap(tail, static_cast<std::size_t>(raw + len + kLargePage - tail));
      (void)::madvise(aligned, len, MADV_HUGEPAGE);
      return reinterpret_cast<T*>(aligned);
    }
#endif
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (n * sizeof(T) >= kLargePage) {
      ::munmap(static_cast<void*>(p), round_up(n * sizeof(T)));
      return;
    }
#endif
    std::allocator<T>::deallocate(p, n);
  }
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace qf::runtime
