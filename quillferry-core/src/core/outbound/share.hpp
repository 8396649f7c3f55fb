#pragma once
// Share setup: turns a prepared share (endpoint configuration, store folder,
// path, preview record) into a running share whose router serves the blob
// protocol and the metadata protocol, and whose provider events become
// application events.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/collection.hpp"
#include "core/error.hpp"
#include "core/outbound/entries.hpp"
#include "core/outbound/events.hpp"
#include "core/file_metadata.hpp"
#include "core/outbound/metadata_protocol.hpp"
#include "core/outbound/watcher.hpp"
#include "core/secret_key.hpp"
#include "platform/blobs/net.hpp"
#include "platform/blobs/protocol.hpp"
#include "platform/blobs/store.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/router.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace quillferry_core::core::outbound {

// What the blob provider reports: connections opening and closing, and every
// get request with its transfer log. Pushes are refused.
inline constexpr qf::blobs::ProviderEventMask PROVIDER_EVENT_MASK{
    .connected = qf::blobs::ProviderEventMask::Connected::Notify,
    .get = qf::blobs::ProviderEventMask::Get::NotifyLog,
};

// How long a new share waits for its endpoint to reach a home relay before it
// hands out a ticket with whatever addresses it has.
inline constexpr std::chrono::milliseconds ONLINE_WAIT{5000};

using ProviderEventSender = qf::runtime::Sender<qf::blobs::ProviderEvent>;
using ProviderEventReceiver = qf::runtime::Receiver<qf::blobs::ProviderEvent>;

// A running share. Move-only. Dropping it aborts the watcher task, releases
// the store and the root tag, and shuts the router down in the background if
// nobody did so before.
class ShareHandle {
 public:
  ShareHandle() = default;
  ShareHandle(ShareHandle&& other) noexcept;
  ShareHandle& operator=(ShareHandle&&) noexcept;
  ~ShareHandle();

  std::shared_ptr<qf::blobs::Store> store;
  std::filesystem::path blobs_dir;
  qf::blobs::TempTag root_tag;  // its hash is the share's content hash
  std::uint64_t total_size = 0;
  Collection collection;
  std::optional<qf::p2p::Router> router;
  qf::runtime::JoinHandle<void> event_task;

  // The running share's current address: endpoint id, relays and direct
  // addresses. Only for a handle that create_share answered.
  qf::p2p::EndpointAddr addr() const;

  // Ends the router, its protocol handlers and its endpoint. Runs on a task
  // of its own, so a caller that stops waiting abandons it without
  // cancelling it halfway.
  qf::runtime::JoinHandle<qf::Result<void>> spawn_router_shutdown() const;

  // Tests only: stands in for the router's shutdown (to observe a stop that
  // never completes).
  using ShutdownOverride = std::function<qf::runtime::Task<qf::Result<void>>()>;
  void override_router_shutdown_for_testing(ShutdownOverride fn) { shutdown_override_ = std::move(fn); }

 private:
  void release();
  ShutdownOverride shutdown_override_;
};

// Removes a share's store folder `dir` and everything in it; a failure is
// only logged.
void remove_blobs_dir(const std::filesystem::path& dir);

// Why a share is refused whose files `names` ("<name>: <why>") no receiver
// could save under their names: how many, up to five of them, and what to do.
std::string unsendable_names_text(const std::vector<std::string>& names);

// A folder's files as scan_share found them, for the setup to share without
// walking the folder again.
struct ScannedEntries {
  std::filesystem::path canonical;  // the folder walked
  std::vector<ShareEntry> entries;
  std::vector<std::string> unnamed;  // files the walk could not name (collect_share_entries)
};

// The first steps of a share's setup, which need nothing of the shared path:
// its store folder made, its endpoint bound and its store opened.
struct SetupStart {
  qf::p2p::Endpoint endpoint;
  std::shared_ptr<qf::blobs::Store> store;
};
// Runs those steps as create_share does, with the same errors; its store works
// on `pool` (its own threads when none is given). Started ahead (while the
// path is scanned), its task is handed to create_share, which answers its
// errors in their turn. Whoever drops its outcome releases the endpoint and the
// store; `blobs_dir`, once made, stays on disk.
qf::runtime::Task<CoreResult<SetupStart>> start_share_setup(qf::p2p::EndpointConfig config,
                                                            std::filesystem::path blobs_dir,
                                                            std::shared_ptr<qf::blobs::WorkPool> pool);

// Knobs that only tests change, and the entries a scan found already.
struct ShareSetupOptions {
  std::chrono::milliseconds online_wait = ONLINE_WAIT;
  // The setup's first steps, already started with the same configuration and
  // folder; create_share runs them itself when there is none.
  std::optional<qf::runtime::JoinHandle<CoreResult<SetupStart>>> started;
  // Taken by create_share when they are of the path it shares; otherwise it
  // walks the path itself.
  std::shared_ptr<ScannedEntries> scanned;
  // The threads the share's store works on; without them it starts its own.
  std::shared_ptr<qf::blobs::WorkPool> pool;
  // The watcher's clock for its speed samples; the steady clock when empty.
  SteadyNow now;
};

// The preview size of `path` (what path_size answers) and, for a folder
// whose walk met no error, the entries of its share from that same walk.
struct ShareScan {
  std::uint64_t size = 0;
  std::shared_ptr<ScannedEntries> scanned;
};
// Reads the file system synchronously: run it on the pool for blocking work.
// A folder's listings are made on `run_shared`'s threads when it is given.
CoreResult<ShareScan> scan_share(const std::filesystem::path& path, const RunShared& run_shared = {});

// Sets up a share of `path` (which exists) with its store in `blobs_dir`
// (which does not yet exist). `share_kind` is "file" or "directory"; the
// event channel's sender goes to the blob protocol handler, its receiver to
// the watcher.
// On failure (or when the caller abandons the call) everything built so far
// is released, except `blobs_dir`, which stays on disk.
qf::runtime::Task<CoreResult<ShareHandle>> create_share(
    qf::p2p::EndpointConfig config, RelayChoice relay, std::filesystem::path blobs_dir,
    std::filesystem::path path, std::string share_kind, std::optional<FileMetadata> metadata,
    ProviderEventSender events_tx, ProviderEventReceiver events_rx, EventSinkPtr sink,
    ShareSetupOptions options = {});

// The folder relative to which a shared path's files are named: the path
// itself for a bundle folder (its items appear at the top level), its parent
// otherwise. Fails with "context get parent" for a root.
CoreResult<std::filesystem::path> share_root(const std::filesystem::path& canonical_path);

}  // namespace quillferry_core::core::outbound
