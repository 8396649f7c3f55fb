#include "core/inbound/preview_check.hpp"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/collection.hpp"
#include "core/display_name.hpp"
#include "core/file_names.hpp"
#include "core/inbound/receive.hpp"
#include "core/text.hpp"
#include "core/work_folder.hpp"
#include "platform/blobs/blocking.hpp"
#include "platform/blobs/net.hpp"
#include "platform/blobs/transfer.hpp"
#include "platform/log/log.hpp"

namespace quillferry_core::core::inbound {
namespace {

namespace fs = std::filesystem;
using qf::runtime::Task;

constexpr const char* kLogTarget = "quillferry_core::core::inbound";

// A blob store of the check's own in the temporary directory. Its name starts
// like a receive's store, so the next start's sweep removes one that a crash
// left behind.
struct ScratchStore {
  fs::path dir;
  std::shared_ptr<qf::blobs::Store> store;

  ScratchStore() = default;
  ScratchStore(ScratchStore&& other) noexcept
      : dir(std::exchange(other.dir, fs::path())), store(std::move(other.store)) {}
  ScratchStore& operator=(ScratchStore&&) = delete;
  // Only when the check was aborted: it removes its store itself otherwise.
  ~ScratchStore() { remove(); }

  void remove() {
    if (store) (void)store->close_for_removal();
    store.reset();
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) QF_WARN(kLogTarget, fmt::format("Could not remove {}: {}", dir.string(), ec.message()));
    dir.clear();
  }
};

CoreResult<ScratchStore> open_scratch_store() {
  auto folder = work_folder();
  if (!folder) return std::move(folder).error();
  std::string pattern = (*folder / (std::string(RECV_DIR_PREFIX) + "preview-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return CoreError(errno_text(errno));
  ScratchStore scratch;
  scratch.dir = pattern;
  qf::blobs::StoreOptions options;
  options.throwaway = true;
  options.hash_threads = 1;
  auto loaded = qf::blobs::Store::load(scratch.dir, std::move(options));
  if (!loaded) return std::move(loaded).error();
  scratch.store = std::move(*loaded);
  return scratch;
}

// A stream that reads at most `left` bytes in all: one byte more ends it.
struct BudgetedStream {
  qf::blobs::QuicStream inner;
  std::uint64_t left = 0;
  bool over = false;

  Task<qf::Result<std::size_t>> read(std::span<std::uint8_t> out) {
    // One byte past the budget is enough to tell an answer that exceeds it.
    const std::size_t room = left >= out.size() ? out.size() : static_cast<std::size_t>(left) + 1;
    auto reading = inner.read(out.first(room));
    auto n = co_await std::move(reading);
    if (!n) co_return std::move(n).error();
    if (*n > left) {
      over = true;
      co_return qf::Error("answer larger than the check's limit");
    }
    left -= *n;
    co_return *n;
  }
  Task<qf::Result<void>> write_all(std::span<const std::uint8_t> data) {
    auto writing = inner.write_all(data);
    co_return co_await std::move(writing);
  }
  Task<qf::Result<void>> finish() {
    auto finishing = inner.finish();
    co_return co_await std::move(finishing);
  }
};

// Runs `request` on a fresh stream of `connection` through `decoder`, reading
// at most `budget` bytes (less what it read, afterwards).
Task<CoreResult<void>> fetch_within(qf::p2p::Connection& connection, const qf::blobs::GetRequest& request,
                                    qf::blobs::GetDecoder& decoder, std::uint64_t& budget, std::uint64_t limit) {
  auto opening = connection.open_bi();
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  BudgetedStream stream{qf::blobs::QuicStream(std::move(*opened)), budget};
  auto getting = qf::blobs::run_get(stream, request, decoder, [](std::uint64_t) {});
  auto got = co_await std::move(getting);
  budget = stream.left;
  if (stream.over) co_return CoreError(fmt::format("the sender's answer is larger than {} bytes", limit));
  if (!got) co_return CoreError(escape_peer_text(got.error().display()));
  // The answer ended where the decoder expected: the stream ends cleanly.
  std::uint8_t extra[1];
  auto ending = stream.inner.read(extra);
  auto ended = co_await std::move(ending);
  if (ended && *ended == 0) stream.inner.mark_done();
  co_return CoreResult<void>();
}

// The names and the proven sizes of the collection `hash`, into `store`.
Task<CoreResult<VerifiedCollection>> fetch_collection(qf::p2p::Endpoint& endpoint, qf::p2p::EndpointAddr addr,
                                                      ContentHash hash, std::shared_ptr<qf::blobs::Store> store,
                                                      std::uint64_t limit) {
  auto connecting = endpoint.connect(addr, std::string(qf::blobs::BLOB_PROTOCOL_ALPN));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::move(connected).error();
  qf::p2p::Connection connection = std::move(*connected);
  std::uint64_t budget = limit;

  qf::blobs::GetRequest sizes_request = preview_sizes_request(hash);
  qf::blobs::GetDecoder sizes(store, sizes_request, limit);
  auto sizing = fetch_within(connection, sizes_request, sizes, budget, limit);
  auto sized = co_await std::move(sizing);
  if (!sized) co_return std::move(sized).error();
  std::vector<ContentHash> hashes = sizes.children();
  if (hashes.empty()) co_return CoreError("empty hash seq");
  VerifiedCollection out;
  for (std::uint64_t i = 1; i < hashes.size(); ++i) {
    auto size = sizes.child_size(i);
    if (!size) co_return CoreError("a file's size was not proven");
    out.total_size = *size > std::numeric_limits<std::uint64_t>::max() - out.total_size
                         ? std::numeric_limits<std::uint64_t>::max()
                         : out.total_size + *size;
  }

  // A names blob of one group came whole with the sizes.
  ContentHash names_hash = hashes.front();
  auto asking = qf::blobs::run_blocking([&] { return store->entry_status(names_hash); });
  auto status = co_await std::move(asking);
  if (status.state != qf::blobs::EntryState::Complete) {
    qf::blobs::GetRequest names_request = preview_names_request(names_hash);
    qf::blobs::GetDecoder names(store, names_request, limit);
    auto naming = fetch_within(connection, names_request, names, budget, limit);
    auto named = co_await std::move(naming);
    if (!named) co_return std::move(named).error();
  }
  auto reading = qf::blobs::run_blocking([&] { return store->get_bytes(names_hash, limit); });
  auto names_blob = co_await std::move(reading);
  if (!names_blob) co_return std::move(names_blob).error();
  auto names = decode_collection_names(*names_blob);
  if (!names) co_return std::move(names).error();
  if (names->size() + 1 != hashes.size()) co_return CoreError("names and links length mismatch");
  if (names->empty()) co_return CoreError("the collection holds no files");
  out.names = std::move(*names);
  co_return out;
}

}  // namespace

qf::blobs::GetRequest preview_sizes_request(const ContentHash& hash) {
  qf::blobs::GetRequest request = qf::blobs::GetRequest::sizes(hash);
  request.child_ranges = {{0, qf::blobs::RangeSpec::last()}};
  return request;
}

qf::blobs::GetRequest preview_names_request(const ContentHash& names_hash) {
  return qf::blobs::GetRequest::blob(names_hash);
}

bool is_preview_check_request(const qf::blobs::GetRequest& request) {
  return request == preview_sizes_request(request.hash) || request == preview_names_request(request.hash);
}

FileMetadata reconcile_metadata(FileMetadata announced, const VerifiedCollection& collection) {
  const CollectionShape shape = collection_shape(collection.names);
  const bool name_holds = announced.file_name == shape.display_name ||
                          (announced.file_name == MULTIPLE_FILES_NAME && collection.names.size() > 1);
  if (!name_holds) {
    announced.file_name = shape.display_name;
    announced.mime_type = shape.folder ? std::optional<std::string>(kFolderMimeType) : std::nullopt;
    announced.thumbnail.reset();
  }
  // A folder this program packed travels as one archive: the ticket proves
  // the archive's size, not what its contents take once unpacked, which is
  // what the sender announces. That stands unless it is less than the
  // archive, so the preview never shows less than what will be downloaded.
  const bool contents_size_stands = shape.packed && name_holds && announced.size >= collection.total_size;
  if (!contents_size_stands) announced.size = collection.total_size;
  return announced;
}

// g++ 12 at -O2 inlines asio's coroutine frame allocation and then flags its
// matching sized delete as mismatched (a known false positive of that
// compiler); the frames are allocated and freed by asio's own operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<CoreResult<FileMetadata>> check_metadata(qf::p2p::Endpoint& endpoint, const qf::p2p::EndpointAddr& addr,
                                              ContentHash hash, FileMetadata announced, PreviewCheckLimits limits) {
  std::optional<CoreResult<VerifiedCollection>> verified;
  auto opening = qf::blobs::run_blocking(open_scratch_store);
  auto opened = co_await std::move(opening);
  if (!opened) {
    verified.emplace(std::move(opened).error());
  } else {
    ScratchStore scratch = std::move(*opened);
    auto fetching = qf::runtime::timeout(limits.time, fetch_collection(endpoint, addr, hash, scratch.store,
                                                                       limits.max_bytes));
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
      verified.emplace(CoreError("preview check timeout"));
    } else {
      verified.emplace(std::move(*fetched));
    }
    auto removing = qf::blobs::run_blocking([&scratch] { scratch.remove(); });
    co_await std::move(removing);
  }
  if (!*verified) {
    const std::string cause = escape_peer_text(verified->error().message());
    QF_WARN(kLogTarget, "fetch_metadata: could not check the preview against the ticket",
            qf::log::kv("error", cause));
    co_return std::move(*verified).error().context("could not check the preview against the ticket: " + cause);
  }
  FileMetadata checked = reconcile_metadata(announced, **verified);
  if (checked.file_name != announced.file_name || checked.size != announced.size) {
    QF_WARN(kLogTarget, "fetch_metadata: the sender's description differs from the ticket's content",
            qf::log::kv("announced_name", escape_peer_text(announced.file_name)),
            qf::log::kv("announced_size", announced.size), qf::log::kv("file_name", escape_peer_text(checked.file_name)),
            qf::log::kv("size", checked.size));
  }
  co_return checked;
}
#pragma GCC diagnostic pop

}  // namespace quillferry_core::core::inbound
