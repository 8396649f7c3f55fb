#pragma once
// Reading many small files with few system calls: each file's open, read and
// close go to the kernel through an io_uring ring of the calling thread, a
// batch of files in one call. On a machine where every system call traps,
// that is a third of the time of one call each.
//
// Where no ring can be had (a kernel without io_uring or too old for what is
// used here, io_uring disabled by sysctl, refused by a sandbox) nothing is
// read and the caller reads with plain calls; that is decided once per
// process.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace qf::blobs {

// A file to read from its start: `path` (absolute, or relative to the
// working folder) into `out`, asking for `out.size()` bytes in one read.
struct WholeFileRead {
  const char* path = nullptr;
  std::span<std::uint8_t> out;
  // After the call: the bytes read, or the negated errno of the open or the
  // read that failed. One read: a file that is longer than `out` gives
  // `out.size()`, one that is shorter gives its length.
  std::int64_t result = 0;
};

// Whether this thread can read through a ring; the first call on a thread
// sets its ring up.
bool file_ring_ready();

// Reads every file of `files` through this thread's ring and fills in each
// result. False when there is no ring here: then nothing was read.
bool read_whole_files(std::span<WholeFileRead> files);

// A name in a folder whose metadata is read as lstat reads it (a link is
// not followed), into `out` (type, mode, size and last change at least).
struct NameStat {
  const char* name = nullptr;
  struct statx* out = nullptr;
  // After the call: 0, or the negated errno of the failure.
  std::int32_t result = 0;
};

// Reads the metadata of every name of `names` in the open folder `folder`
// through this thread's ring. False when there is no ring here: then
// nothing was read.
bool stat_names(int folder, std::span<NameStat> names);

// For tests and measurements: while off, this process reads with plain
// calls, as where the system refuses a ring. The environment variable
// QF_NO_IO_URING=1 keeps them off from the start.
void turn_file_rings_off(bool off);

}  // namespace qf::blobs
