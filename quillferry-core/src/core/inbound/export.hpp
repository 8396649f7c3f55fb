#pragma once
// The export of a received collection out of the receive's blob store into
// the folder the user chose.
//
// The names come from another computer. Every component is checked before
// anything of its entry is written; folders on the way are opened without
// following links (an existing link inside the export folder is refused, not
// entered), so nothing is ever written outside the export folder; and every
// file is created exclusively under a name at which nothing exists, so no
// existing file is ever replaced.
//
// The parts of it: the names (export_naming), the part files and their sweep
// (part_files), the folders (export_folders), syncing and naming
// (durability), the staging folder (staging) and the writing ahead of the
// export while the download runs (write_ahead).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/collection.hpp"
#include "core/error.hpp"
#include "core/inbound/durability.hpp"
#include "core/inbound/events.hpp"
#include "core/inbound/export_folders.hpp"
#include "core/inbound/export_naming.hpp"
#include "core/inbound/part_files.hpp"
#include "core/inbound/receive_options.hpp"
#include "core/inbound/write_ahead.hpp"
#include "platform/blobs/store.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_core::core::inbound {

// Reads the collection whose hash sequence is `hash` from the store (blocking).
// Fails with the store's error, the hash sequence's or the names' decoding
// error, or "names and links length mismatch".
CoreResult<Collection> load_collection(qf::blobs::Store& store, const ContentHash& hash);

// The payload of "quill:receive-file-names": the names as a compact JSON
// array, in collection order and unchanged; "[]" should writing it fail.
std::string file_names_payload(const Collection& collection);

// Exports one entry below `folder` (blocking) and answers the file written.
// Every failure, a refused name too, is "error exporting <name>: <cause>".
// The file is synced and given its name before this returns, unless
// `pending` is given and the file is small: it then waits there, under its
// part name, for place_pending (and the answer is the name it asks for).
CoreResult<std::filesystem::path> export_entry(qf::blobs::Store& store, const std::filesystem::path& folder,
                                               const CollectionEntry& entry, PendingFiles* pending = nullptr);
// The same with the folders opened for earlier entries of the same export.
CoreResult<std::filesystem::path> export_entry(qf::blobs::Store& store, ExportFolders& folders,
                                               const CollectionEntry& entry, PendingFiles* pending = nullptr);

// What an export saved: the folder, and the names it gave the collection's
// top-level files and folders there, in the collection's order (a name that
// was taken gives way to "name (n).ext").
struct ExportedCollection {
  std::filesystem::path folder;
  std::vector<std::string> saved_names;
};

// Loads the collection of `hash`, announces its names (when there is one),
// exports every entry in order (the entries below a folder at the top into
// that folder's staging folder, which then arrives whole, see TopFolders),
// runs `after` (when it has a `run`) and emits "quill:receive-completed".
// The first failure ends it; files already exported at the top stay, a
// staging folder goes, and no completion event is sent. Entries in `ahead`
// are already written and only get their names.
qf::runtime::Task<CoreResult<ExportedCollection>> export_collection(
    std::shared_ptr<qf::blobs::Store> store, ContentHash hash,
    std::optional<std::filesystem::path> output_folder, EventSinkPtr sink,
    std::shared_ptr<WrittenAhead> ahead = nullptr, AfterExport after = {});

}  // namespace quillferry_core::core::inbound
