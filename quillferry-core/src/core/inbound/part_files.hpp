#pragma once
// Part files: every file of an export is written under a hidden part name
// and gets its own name only once it is complete. A part name says which
// process wrote it, so that a later receive into the same folder removes
// those of processes that have ended and leaves those of running ones.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/blobs/store.hpp"

namespace quillferry_core::core::inbound {

// The prefix of the hidden names files are written under until they are
// complete: "<PART_PREFIX><pid>-<process start>-<n>". A receive into a folder
// removes those of processes that have ended.
inline constexpr std::string_view PART_PREFIX = ".quillferry-part-";

// A fresh part name for this process.
std::string part_name();

// When a process started, in clock ticks since boot: with its id, it names
// one process for good, where the id alone is soon reused. None when no such
// process runs.
std::optional<std::uint64_t> process_start(pid_t pid);

// The fields of a part name "<PART_PREFIX><pid>-<start>-<n>"; none for any
// other name, the prefix with anything else after it too.
struct PartNameFields {
  unsigned long long pid = 0;
  unsigned long long start = 0;
  unsigned long long n = 0;
};
std::optional<PartNameFields> parse_part_name(std::string_view name);

// Which of the folder entries `names` a sweep removes, in their order: the
// part names of processes that have ended, by `start_of` (the start of the
// running process with that id, if one runs; asked once per id). Names that
// begin with `own_prefix` (this process's) and names that are not part names
// stay.
std::vector<std::string> stale_parts(const std::vector<std::string>& names, std::string_view own_prefix,
                                     const std::function<std::optional<std::uint64_t>(pid_t)>& start_of);

// Removes the part files (and staging folders) inside the open folder `dir`
// that processes which have ended left behind; those of running processes stay.
void sweep_parts(int dir);

// Removes the folder `name` inside `parent` with all it holds; links inside
// are removed, never followed.
void remove_tree(int parent, const std::string& name);

// An error's text, saying first that the disk is full when that is its kind.
std::string disk_text(const std::string& text, qf::ErrorKind kind);

// The one step that puts an entry's bytes into its folder: a new file under a
// part name, synced unless `sync` leaves that to the caller. Answers the part
// name; nothing of a failed attempt stays. (`shown` names the file in errors.)
CoreResult<std::string> write_part(qf::blobs::Store& store, qf::blobs::BlobReader& reader, int dir,
                                   const std::filesystem::path& shown, qf::blobs::ExportSync sync);

}  // namespace quillferry_core::core::inbound
