#include "core/outbound/share.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/file_names.hpp"
#include "core/inbound/export.hpp"
#include "core/outbound/entries.hpp"
#include "core/outbound/import.hpp"
#include "core/outbound/metadata_protocol.hpp"
#include "core/outbound/path_size.hpp"
#include "core/outbound/watcher.hpp"
#include "core/text.hpp"
#include "platform/log/log.hpp"

namespace quillferry_core::core::outbound {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quillferry_core::core::outbound";
constexpr std::string_view kBundlePrefix = ".quillferry-bundle-";

asio::any_io_executor runtime_executor() {
  qf::runtime::Runtime* rt = qf::runtime::Runtime::current();
  return rt != nullptr ? rt->executor() : qf::runtime::Runtime::global().executor();
}

qf::runtime::Task<qf::Result<void>> shut_router_down(qf::p2p::Router router) {
  auto shutdown = router.shutdown();
  auto result = co_await std::move(shutdown);
  co_return result;
}

// Shuts a router down in the background unless it was handed on: a setup
// that fails or is abandoned after the router started must not leave its
// endpoint accepting connections.
struct RouterGuard {
  std::optional<qf::p2p::Router> router;
  ~RouterGuard() {
    if (router) qf::runtime::spawn(runtime_executor(), shut_router_down(*router));
  }
};

// Aborts the watcher task unless it was handed on.
struct TaskGuard {
  qf::runtime::JoinHandle<void> task;
  bool armed = false;
  ~TaskGuard() {
    if (armed) task.abort();
  }
};

// Waits until the endpoint lists a home relay, at most until `deadline`.
qf::runtime::Task<void> wait_for_home_relay(qf::p2p::Endpoint endpoint,
                                            std::chrono::steady_clock::time_point deadline) {
  auto known = endpoint.addr();
  while (known.relay_urls.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return;
    auto changed = endpoint.addr_changed(known);
    auto bounded = qf::runtime::timeout(deadline - now, std::move(changed));
    auto outcome = co_await std::move(bounded);
    if (!outcome.ok() || !outcome->ok()) co_return;  // time is up, or the endpoint closed
    known = std::move(*outcome).value();
  }
}

}  // namespace

// ---- ShareHandle ----

ShareHandle::ShareHandle(ShareHandle&& other) noexcept { *this = std::move(other); }

// A moved-from handle owns nothing, so its end releases nothing.
ShareHandle& ShareHandle::operator=(ShareHandle&& other) noexcept {
  if (this != &other) {
    release();
    store = std::move(other.store);
    blobs_dir = std::move(other.blobs_dir);
    root_tag = std::move(other.root_tag);
    total_size = std::exchange(other.total_size, 0);
    collection = std::move(other.collection);
    router = std::exchange(other.router, std::nullopt);
    event_task = std::exchange(other.event_task, {});
    shutdown_override_ = std::move(other.shutdown_override_);
  }
  return *this;
}

ShareHandle::~ShareHandle() { release(); }

void ShareHandle::release() {
  event_task.abort();
  event_task = {};
  // Shutting down twice is harmless; a router nobody stopped must not keep
  // its endpoint open after its share is gone.
  if (router) qf::runtime::spawn(runtime_executor(), shut_router_down(*std::exchange(router, std::nullopt)));
  root_tag = {};
  // Close the index now: the folder is removed once the share has ended,
  // even while an abandoned request still holds the store.
  if (store) (void)store->shutdown();
  store.reset();
}

qf::p2p::EndpointAddr ShareHandle::addr() const {
  if (!router) throw std::logic_error("the address of a share that is not running");
  return router->endpoint().addr();
}

qf::runtime::JoinHandle<qf::Result<void>> ShareHandle::spawn_router_shutdown() const {
  if (shutdown_override_) return qf::runtime::spawn(runtime_executor(), shutdown_override_());
  if (!router) {
    auto nothing = []() -> qf::runtime::Task<qf::Result<void>> { co_return qf::Result<void>{}; };
    return qf::runtime::spawn(runtime_executor(), nothing());
  }
  return qf::runtime::spawn(runtime_executor(), shut_router_down(*router));
}

// ---- setup ----

void remove_blobs_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    // Under the target the application's log settings already name.
    QF_WARN("quillferry_lib::app_state", "Failed to clean up blobs directory " + dir.string() + ": " + ec.message());
  }
}

std::string unsendable_names_text(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 5;
  std::string listed;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) listed += "; ";
    listed += names[i];
  }
  if (names.size() > kShown) listed += fmt::format("; and {} more", names.size() - kShown);
  const bool one = names.size() == 1;
  return fmt::format("{} {} cannot be sent, as a receiver could not save {} under {} ({}). Rename {} and share again",
                     names.size(), one ? "file" : "files", one ? "it" : "them", one ? "its name" : "their names", listed,
                     one ? "it" : "them");
}

CoreResult<fs::path> share_root(const fs::path& canonical_path) {
  const std::string last = canonical_path.filename().string();
  if (is_valid_utf8(last) && last.starts_with(kBundlePrefix)) return canonical_path;
  // A root ("/", "C:\") has no parent; fs::path answers the root itself.
  if (!canonical_path.has_relative_path()) return CoreError("context get parent");
  return canonical_path.parent_path();
}

CoreResult<ShareScan> scan_share(const fs::path& path, const RunShared& run_shared) {
  // The size and the entries of a folder come from one walk of its canonical
  // path, named as create_share names them. Anything else, or a walk that met
  // an error, is counted by path_size, which also words the error.
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    const fs::path canonical = fs::canonical(path, ec);
    auto root = share_root(canonical);
    if (!ec && root) {
      if (auto walked = collect_sized_share_entries(canonical, *root, run_shared)) {
        auto scanned = std::make_shared<ScannedEntries>(
            ScannedEntries{canonical, std::move(walked->entries), std::move(walked->unnamed)});
        return ShareScan{walked->size, std::move(scanned)};
      }
    }
  }
  auto size = path_size(path);
  if (!size) return std::move(size).error();
  return ShareScan{*size, nullptr};
}

qf::runtime::Task<CoreResult<SetupStart>> start_share_setup(qf::p2p::EndpointConfig config, fs::path blobs_dir,
                                                            std::shared_ptr<qf::blobs::WorkPool> pool) {
  // The store folder, with any missing parents, made off the async workers.
  auto make_dir = qf::runtime::spawn_blocking([dir = blobs_dir]() -> std::error_code {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec;
  });
  auto made_join = make_dir.join();
  auto made = co_await std::move(made_join);
  if (!made.ok()) co_return CoreError("background task failed");
  if (*made) co_return CoreError(errno_text(made->value()));

  // The endpoint comes up first, so a bind failure costs no import.
  auto endpoint = qf::p2p::Endpoint::bind(std::move(config));
  if (!endpoint) co_return CoreError(endpoint.error().message());

  // The store that will hold the imported content.
  // The share's own folder, removed when it ends (or swept at the next start).
  qf::blobs::StoreOptions store_options;
  store_options.throwaway = true;
  store_options.pool = std::move(pool);
  auto store = qf::blobs::Store::load(blobs_dir, std::move(store_options));
  if (!store) co_return CoreError(store.error().message());
  co_return SetupStart{std::move(*endpoint), std::move(*store)};
}

qf::runtime::Task<CoreResult<ShareHandle>> create_share(qf::p2p::EndpointConfig config, RelayChoice relay,
                                                        fs::path blobs_dir, fs::path path,
                                                        std::string share_kind,
                                                        std::optional<FileMetadata> metadata,
                                                        ProviderEventSender events_tx,
                                                        ProviderEventReceiver events_rx, EventSinkPtr sink,
                                                        ShareSetupOptions options) {
  // The collection is in name order. Entries found already are put in that
  // order while the endpoint and the store come up, so that the import's
  // results, which come in the entries' order, need no sort of their own.
  std::optional<qf::runtime::JoinHandle<void>> ordering;
  if (options.scanned) {
    ordering = qf::runtime::spawn_blocking([scanned = options.scanned] { sort_entries_by_name(scanned->entries); });
  }

  // The store folder, the endpoint and the store: begun ahead, or here.
  const bool has_relays = !config.relay_mode.relays().empty();
  std::optional<CoreResult<SetupStart>> begun;
  if (options.started) {
    auto join = options.started->join();
    auto joined = co_await std::move(join);
    if (!joined.ok()) co_return CoreError("background task failed");
    begun.emplace(std::move(*joined));
  } else {
    auto start = start_share_setup(std::move(config), blobs_dir, std::move(options.pool));
    begun.emplace(co_await std::move(start));
  }
  if (!*begun) co_return std::move(*begun).error();
  qf::p2p::Endpoint endpoint = std::move(begun->value().endpoint);
  std::shared_ptr<qf::blobs::Store> store = std::move(begun->value().store);
  begun.reset();

  // The blob protocol handler; from here on the event sender is its own.
  auto blobs = qf::blobs::BlobProtocolHandler::create(store, std::move(events_tx), PROVIDER_EVENT_MASK);

  // The canonical path, so entries are named from the real folder.
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) co_return CoreError(errno_text(ec.value()));
  (void)fs::status(canonical, ec);
  if (ec) co_return CoreError("path " + canonical.string() + " does not exist");

  // The share root and the entries below it.
  auto root = share_root(canonical);
  if (!root) co_return std::move(root).error();
  std::vector<ShareEntry> entries;
  std::vector<std::string> unsendable;
  bool ordered = false;
  if (options.scanned && options.scanned->canonical == canonical) {
    auto join = ordering->join();
    ordered = (co_await std::move(join)).ok();
  }
  if (ordered) {
    entries = std::move(options.scanned->entries);
    unsendable = std::move(options.scanned->unnamed);
    options.scanned.reset();
  } else {
    entries = collect_share_entries(canonical, *root, &unsendable);
  }
  // A name that no receiver may write would fail every receive of the
  // ticket: the share is refused now, naming the files, so nothing is left
  // out unseen and the user can rename them.
  for (const auto& entry : entries) {
    if (auto why = inbound::entry_name_refusal(entry.name)) {
      unsendable.push_back(escape_peer_text(inbound::strip_bundle_folder(entry.name)) + ": " + *why);
    }
  }
  if (!unsendable.empty()) co_return CoreError(unsendable_names_text(unsendable));
  if (entries.empty()) co_return CoreError("no valid files to share");

  // Import and collection.
  auto import = import_share_entries(store, std::move(entries));
  auto imported = co_await std::move(import);
  if (!imported) co_return std::move(imported).error();

  // The watcher, before the router, so it sees the first connection.
  TaskGuard watcher;
  watcher.task = qf::runtime::spawn(runtime_executor(),
                                    watch_provider_events(share_kind, std::move(events_rx), sink, imported->total_size,
                                                          std::move(options.now)));
  watcher.armed = true;

  // The router answers both protocols from here on.
  qf::p2p::Router::Builder builder(endpoint);
  builder.accept(std::string(qf::blobs::BLOB_PROTOCOL_ALPN), std::move(blobs));
  builder.accept(std::string(METADATA_ALPN), std::make_shared<MetadataProtocol>(std::move(metadata)));
  RouterGuard router;
  router.router = builder.spawn(runtime_executor());
  const auto started = std::chrono::steady_clock::now();

  // The online wait; reaching the limit is not an error. Without any
  // relay to choose from there is no home relay to wait for.
  if (!std::holds_alternative<RelayChoice::Disabled>(relay.value) && has_relays) {
    auto online = wait_for_home_relay(endpoint, started + options.online_wait);
    co_await std::move(online);
  }

  // The handle owns everything the share keeps running.
  ShareHandle handle;
  handle.store = std::move(store);
  handle.blobs_dir = std::move(blobs_dir);
  handle.root_tag = std::move(imported->root_tag);
  handle.total_size = imported->total_size;
  handle.collection = std::move(imported->collection);
  handle.router = std::exchange(router.router, std::nullopt);
  handle.event_task = watcher.task;
  watcher.armed = false;
  co_return std::move(handle);
}

}  // namespace quillferry_core::core::outbound
