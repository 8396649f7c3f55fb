#pragma once
// Puts a share's files into its blob store and stores the collection that a
// receiver downloads first (see core/collection.hpp for its two blobs).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/collection.hpp"
#include "core/error.hpp"
#include "core/outbound/entries.hpp"
#include "platform/blobs/store.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_core::core::outbound {

// What a share's import answers. `root_tag` keeps the hash sequence, the names
// blob and every file in the store while it is held; its hash is the hash the
// ticket carries.
struct ShareImport {
  qf::blobs::TempTag root_tag;
  std::uint64_t total_size = 0;  // sum of the sizes the store reported
  Collection collection;         // sorted bytewise by name
};

// How many files are imported at once: the processors this process may run
// on, read once per share.
std::size_t IMPORT_PARALLELISM();

// One imported file, while its import is gathered with the others.
struct ImportedFile {
  std::string name;
  std::shared_ptr<qf::blobs::TempTag> tag;
  std::uint64_t size = 0;
};

// Follows the progress items of one file's import. Fails with "error importing
// <name>: <store error>", or with "import stream ended without a tag" when the
// items end before a done item.
class ImportTracker {
 public:
  explicit ImportTracker(std::string name) : name_(std::move(name)) {}
  // Logs the item at trace level; answers the outcome once the import ended.
  std::optional<CoreResult<ImportedFile>> take(const qf::blobs::ImportProgress& item);
  CoreResult<ImportedFile> end_of_stream() const;

 private:
  std::string name_;
  std::uint64_t size_ = 0;
};

// The import of one file by the store (try-reference, raw), reporting progress.
using FileImporter = std::function<qf::Result<qf::blobs::ImportOutcome>(
    const std::filesystem::path&, const qf::blobs::Store::ProgressFn&)>;

// Imports every entry (at most IMPORT_PARALLELISM() at once), sorts them by
// name, and stores the names blob and the hash sequence. All imports run to
// their end; if any failed, the first to fail (in the order they ended) is the
// answer and every tag obtained is released.
qf::runtime::Task<CoreResult<ShareImport>> import_share_entries(std::shared_ptr<qf::blobs::Store> store,
                                                                std::vector<ShareEntry> entries);

// The same with a given number of imports in flight and a given file import
// (for tests that observe the bound or inject failures).
qf::runtime::Task<CoreResult<ShareImport>> import_share_entries(std::shared_ptr<qf::blobs::Store> store,
                                                                std::vector<ShareEntry> entries,
                                                                std::size_t parallelism,
                                                                FileImporter importer);

}  // namespace quillferry_core::core::outbound
