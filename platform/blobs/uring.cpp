#include "platform/blobs/uring.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qf::blobs {
namespace {

// Whether the system gives this process rings: not yet known, yes, or no
// for good.
enum : int { kUnknown, kUsable, kOff };
std::atomic<int> g_rings{kUnknown};
// Turned off for a test or a measurement, whatever the system gives.
std::atomic<bool> g_turned_off{false};

bool rings_turned_off() {
  static const bool by_environment = [] {
    const char* v = std::getenv("QF_NO_IO_URING");
    return v && *v && std::strcmp(v, "0") != 0;
  }();
  return by_environment || g_turned_off.load(std::memory_order_relaxed) ||
         g_rings.load(std::memory_order_relaxed) == kOff;
}

#if defined(__linux__)

// Files of one submission: each holds a slot of the ring's file table from
// its open to its close, and takes three entries of the queue.
constexpr unsigned kFilesPerBatch = 32;
constexpr unsigned kOpsPerFile = 3;
constexpr unsigned kEntries = 128;
static_assert(kEntries >= kFilesPerBatch * kOpsPerFile);
enum : unsigned { kOpen, kRead, kClose };

// One ring, used by the thread that made it only: the kernel then runs the
// completions' work when that thread waits for them, not at interrupts of it.
class Ring {
 public:
  // The ring, or nothing with `error` set to why it could not be made.
  static std::unique_ptr<Ring> make(int& error) {
    // Taken before a half-made ring is undone, which may change errno.
    const auto fail = [&error](int why) {
      error = why;
      return nullptr;
    };
    io_uring_params params{};
    // SINGLE_ISSUER (6.0) also vouches for what the batches need of older
    // additions: opening into the ring's own file table (5.15), and a read
    // that uses the file its linked open just made (5.18).
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL;
    const int fd = static_cast<int>(::syscall(__NR_io_uring_setup, kEntries, &params));
    if (fd < 0) return fail(errno);
    auto ring = std::unique_ptr<Ring>(new Ring(fd));
    constexpr unsigned kNeeded = IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP | IORING_FEAT_LINKED_FILE;
    if ((params.features & kNeeded) != kNeeded || params.sq_entries < kFilesPerBatch * kOpsPerFile ||
        params.cq_entries < kFilesPerBatch * kOpsPerFile) {
      return fail(EINVAL);
    }
    const std::size_t sq_size = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    const std::size_t cq_size = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    ring->rings_size_ = std::max(sq_size, cq_size);
    void* rings = ::mmap(nullptr, ring->rings_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                         IORING_OFF_SQ_RING);
    if (rings == MAP_FAILED) return fail(errno);
    ring->rings_ = rings;
    ring->sqes_size_ = params.sq_entries * sizeof(io_uring_sqe);
    void* sqes = ::mmap(nullptr, ring->sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                        IORING_OFF_SQES);
    if (sqes == MAP_FAILED) return fail(errno);
    ring->sqes_ = static_cast<io_uring_sqe*>(sqes);

    auto* base = static_cast<char*>(rings);
    ring->sq_head_ = reinterpret_cast<unsigned*>(base + params.sq_off.head);
    ring->sq_tail_ = reinterpret_cast<unsigned*>(base + params.sq_off.tail);
    ring->sq_mask_ = *reinterpret_cast<unsigned*>(base + params.sq_off.ring_mask);
    auto* array = reinterpret_cast<unsigned*>(base + params.sq_off.array);
    for (unsigned i = 0; i < params.sq_entries; ++i) array[i] = i;
    ring->cq_head_ = reinterpret_cast<unsigned*>(base + params.cq_off.head);
    ring->cq_tail_ = reinterpret_cast<unsigned*>(base + params.cq_off.tail);
    ring->cq_mask_ = *reinterpret_cast<unsigned*>(base + params.cq_off.ring_mask);
    ring->cqes_ = reinterpret_cast<io_uring_cqe*>(base + params.cq_off.cqes);

    // An empty file table: a file's slot is filled by its open and emptied
    // by its close, so the files never take a descriptor of the process.
    int slots[kFilesPerBatch];
    std::fill(std::begin(slots), std::end(slots), -1);
    if (::syscall(__NR_io_uring_register, fd, IORING_REGISTER_FILES, slots, kFilesPerBatch) < 0) return fail(errno);
    return ring;
  }

  // Reads up to kFilesPerBatch files; false (none of it to be trusted)
  // when the ring failed as a whole.
  bool read(std::span<WholeFileRead> files) {
    const auto n = static_cast<unsigned>(files.size());
    unsigned tail = *sq_tail_;
    for (unsigned j = 0; j < n; ++j) {
      // Open into slot j, linked to the read of that slot: a failed open
      // cancels the read. The read is linked to the close even when it
      // fails or comes back short, so the slot is always emptied again.
      io_uring_sqe* open = next_entry(tail, IORING_OP_OPENAT, AT_FDCWD, files[j].path, j * kOpsPerFile + kOpen);
      open->open_flags = O_RDONLY;
      open->file_index = j + 1;  // slot j; 0 would ask for a descriptor of the process
      open->flags = IOSQE_IO_LINK;

      io_uring_sqe* read =
          next_entry(tail, IORING_OP_READ, static_cast<int>(j), files[j].out.data(), j * kOpsPerFile + kRead);
      read->flags = IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
      read->len = static_cast<unsigned>(files[j].out.size());
      read->off = 0;

      io_uring_sqe* close = next_entry(tail, IORING_OP_CLOSE, 0, nullptr, j * kOpsPerFile + kClose);
      close->file_index = j + 1;
    }
    const bool whole = run(tail, n * kOpsPerFile);
    for (unsigned j = 0; j < n; ++j) {
      const int opened = res_[j * kOpsPerFile + kOpen];
      files[j].result = opened < 0 ? opened : res_[j * kOpsPerFile + kRead];
    }
    return whole;
  }

  // The metadata of up to kEntries names in `folder`, as lstat gives it.
  bool stat(int folder, std::span<NameStat> names) {
    const auto n = static_cast<unsigned>(names.size());
    unsigned tail = *sq_tail_;
    for (unsigned j = 0; j < n; ++j) {
      io_uring_sqe* e = next_entry(tail, IORING_OP_STATX, folder, names[j].name, j);
      e->len = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME;
      e->statx_flags = AT_SYMLINK_NOFOLLOW;
      e->off = reinterpret_cast<std::uintptr_t>(names[j].out);
    }
    const bool whole = run(tail, n);
    for (unsigned j = 0; j < n; ++j) names[j].result = res_[j];
    return whole;
  }

  // A thread's ring ends with the thread (a store's pool is stopped with
  // its store): its mappings and its descriptor go back, and the kernel
  // empties its file table with it.
  ~Ring() {
    if (sqes_) ::munmap(sqes_, sqes_size_);
    if (rings_) ::munmap(rings_, rings_size_);
    ::close(fd_);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

 private:
  explicit Ring(int fd) : fd_(fd) {}

  // The next free entry, cleared, for `opcode` on `fd` and `addr`; its
  // completion answers `user_data`.
  io_uring_sqe* next_entry(unsigned& tail, unsigned opcode, int fd, const void* addr, std::uint64_t user_data) {
    io_uring_sqe* e = &sqes_[tail & sq_mask_];
    std::memset(e, 0, sizeof(*e));
    ++tail;
    e->opcode = static_cast<std::uint8_t>(opcode);
    e->fd = fd;
    e->addr = reinterpret_cast<std::uintptr_t>(addr);
    e->user_data = user_data;
    return e;
  }

  // Submits the `n` entries queued up to `tail` and waits for their
  // completions: every entry gets exactly one, a cancelled one too. False
  // when the ring failed as a whole.
  bool run(unsigned tail, unsigned n) {
    __atomic_store_n(sq_tail_, tail, __ATOMIC_RELEASE);
    for (unsigned i = 0; i < n; ++i) res_[i] = -ECANCELED;
    unsigned to_submit = n;
    unsigned to_reap = n;
    bool whole = true;
    while (to_reap > 0) {
      const long r = ::syscall(__NR_io_uring_enter, fd_, to_submit, to_reap, IORING_ENTER_GETEVENTS, nullptr, 0);
      if (r >= 0) {
        to_submit -= static_cast<unsigned>(r);
      } else if (errno != EINTR && errno != EAGAIN && errno != EBUSY) {
        // Entries the kernel has not taken are taken back. What it has
        // taken still writes into the callers' memory and must be waited
        // for; a ring that cannot even wait cannot be left safely.
        whole = false;
        if (to_submit > 0) {
          __atomic_store_n(sq_tail_, __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
          to_reap -= to_submit;
          to_submit = 0;
        } else {
          std::abort();
        }
      }
      reap(to_reap);
    }
    return whole;
  }

  void reap(unsigned& to_reap) {
    unsigned head = *cq_head_;
    const unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) {
      const io_uring_cqe& c = cqes_[head & cq_mask_];
      res_[c.user_data] = c.res;
      --to_reap;
    }
    __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
  }

  int fd_;
  void* rings_ = nullptr;
  std::size_t rings_size_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  std::size_t sqes_size_ = 0;
  unsigned* sq_head_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  int res_[kEntries] = {};  // by entry of the batch
};

struct ThreadRing {
  bool tried = false;
  std::unique_ptr<Ring> ring;
};

Ring* this_threads_ring() {
  if (rings_turned_off()) return nullptr;
  thread_local ThreadRing mine;
  if (!mine.tried) {
    mine.tried = true;
    int error = 0;
    mine.ring = Ring::make(error);
    if (mine.ring) {
      int unknown = kUnknown;
      g_rings.compare_exchange_strong(unknown, kUsable, std::memory_order_relaxed);
    } else if (error == ENOSYS || error == EPERM || error == EINVAL || error == EACCES || error == EOPNOTSUPP) {
      // The system does not give rings (at all, or of the kind used here):
      // no other thread asks again. A shortage (of memory, of descriptors)
      // leaves only this thread without one.
      g_rings.store(kOff, std::memory_order_relaxed);
    }
  }
  return mine.ring.get();
}

#endif

}  // namespace

bool file_ring_ready() {
#if defined(__linux__)
  return this_threads_ring() != nullptr;
#else
  return false;
#endif
}

bool read_whole_files(std::span<WholeFileRead> files) {
#if defined(__linux__)
  Ring* ring = this_threads_ring();
  if (!ring) return false;
  for (std::size_t at = 0; at < files.size(); at += kFilesPerBatch) {
    if (!ring->read(files.subspan(at, std::min<std::size_t>(kFilesPerBatch, files.size() - at)))) return false;
  }
  return true;
#else
  (void)files;
  return false;
#endif
}

bool stat_names(int folder, std::span<NameStat> names) {
#if defined(__linux__)
  Ring* ring = this_threads_ring();
  if (!ring) return false;
  for (std::size_t at = 0; at < names.size(); at += kEntries) {
    if (!ring->stat(folder, names.subspan(at, std::min<std::size_t>(kEntries, names.size() - at)))) return false;
  }
  return true;
#else
  (void)folder;
  (void)names;
  return false;
#endif
}

void turn_file_rings_off(bool off) { g_turned_off.store(off, std::memory_order_relaxed); }

}  // namespace qf::blobs
