#pragma once
// One receive: parse the ticket, bind an endpoint of our own, open the
// temporary store named after the content, bring the content into it from the
// sender (verified while it streams), export it into the output folder, and
// remove the store. Races the console interrupt.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/inbound/events.hpp"
#include "core/inbound/receive_options.hpp"
#include "core/ticket.hpp"
#include "platform/blobs/protocol.hpp"
#include "platform/blobs/store.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/runtime/fd.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_core::core::inbound {

inline constexpr std::string_view RECV_DIR_PREFIX = ".quillferry-recv-";
// A throttled progress event needs more than this many new bytes,
inline constexpr std::uint64_t PROGRESS_STEP_BYTES = 1'000'000;
// and this long since the one before: a fast download would otherwise send
// hundreds a second, each one crossing into every window to be drawn.
inline constexpr std::chrono::milliseconds PROGRESS_MIN_INTERVAL{100};
// Begins the failure text of a download whose connection to the sender ended.
inline constexpr std::string_view CONNECTION_LOST_TEXT = "Connection to the sender was lost";
// The failure text of a download whose sender went silent until the connection timed out.
inline constexpr std::string_view SENDER_STOPPED_TEXT = "The sender stopped responding";
using qf::blobs::BLOB_PROTOCOL_ALPN;
using qf::blobs::MAX_HASH_SEQ_SIZE;

// What the driver did: the collection's file count and payload size (0 when
// the store already held everything), the download statistics (all zero
// without a download) and the folder the files went to.
struct DownloadOutcome {
  std::uint64_t total_files = 0;
  std::uint64_t payload_bytes = 0;
  qf::blobs::DownloadStats stats;
  std::filesystem::path export_folder;
  // The names given there to the collection's top-level files and folders.
  std::vector<std::string> saved_names;
};

struct ReceiveSummary {
  std::string text;  // "Downloaded <files> files, <bytes> bytes"
  std::filesystem::path export_folder;
  // What was saved in it: the top-level names as written ("report (1).pdf").
  std::vector<std::string> saved_names;
};

// "<work folder>/.quillferry-recv-<64 hex digits of hash>" (see work_folder.hpp).
CoreResult<std::filesystem::path> receive_store_dir(const ContentHash& hash);

// The store folder one receive uses, claimed (by a lock beside it) for as
// long as this lives: one of "<receive_store_dir>", "<...>-1", "<...>-2" ...
// that no other receive holds, so that receives of the same content at once
// never share a store. A name that holds anything but a private folder of
// this user (a link, a file, someone else's folder) is passed over and left
// as it is. A free slot whose folder exists is taken before one
// without: that folder is what an interrupted receive of the same content
// left, and the new receive resumes from it.
class StoreSlot {
 public:
  static constexpr unsigned kStoreSlots = 64;
  static CoreResult<StoreSlot> claim(const ContentHash& hash);
  // The lock of the store folder `dir`, taken without waiting: none while a
  // receive (or a sweep) holds it. The lock file is made when missing and
  // removed when the slot ends, so a lock file that an ended process left
  // goes with the first slot that takes it.
  static CoreResult<std::optional<StoreSlot>> hold(const std::filesystem::path& dir);
  StoreSlot(StoreSlot&&) = default;
  StoreSlot& operator=(StoreSlot&&) = default;
  ~StoreSlot();
  const std::filesystem::path& dir() const { return dir_; }

 private:
  StoreSlot() = default;
  std::filesystem::path dir_;
  std::filesystem::path lock_path_;
  qf::UniqueFd lock_;
};

// The lock file of the store folder `dir`: "<dir>.lock".
std::filesystem::path store_lock_path(const std::filesystem::path& dir);

// The content hash in the name of a receive's store folder
// (".quillferry-recv-<64 hex digits>", optionally followed by "-<slot>"),
// or none for any other name.
std::optional<ContentHash> receive_store_hash(std::string_view folder_name);

// "Downloaded <total_files> files, <payload_bytes> bytes".
std::string completion_text(std::uint64_t total_files, std::uint64_t payload_bytes);

// Whether the download's progress at `offset` is reported, `since` after the
// last report, which was at `reported`.
bool progress_due(std::uint64_t offset, std::uint64_t reported, std::chrono::steady_clock::duration since);

// The error of a download that failed with `error`, given how the connection
// to the sender ended with it (none: it did not end). A connection that timed
// out reads as SENDER_STOPPED_TEXT, any other end as
// "Connection to the sender was lost: " + the download error; the download
// error stays beneath as the cause.
CoreError download_failure(const qf::blobs::DownloadError& error, const std::optional<qf::Error>& connection_end);

// Logs the one ERROR line of `error`'s kind and gives it back.
qf::blobs::DownloadError log_download_error(qf::blobs::DownloadError error);

// Brings the ticket's content into `store` (at once when the store already
// holds it, otherwise over one connection to the sender) and exports the
// collection. Events: "quill:receive-started"; "quill:receive-completed" in
// the short-cut; "quill:receive-progress" "0:<total>:0" once the sizes are
// known, then at most one per PROGRESS_STEP_BYTES of growth and
// PROGRESS_MIN_INTERVAL, and one at the end; then the export's names and completion events.
// `dialling`, when given, is the dial to the ticket's address already under
// way (started while a new store was being set up); it is used in place of a
// dial of the driver's own, and aborted when the content needs no connection
// or the driver ends before taking it.
using Dialling = qf::runtime::JoinHandle<CoreResult<qf::p2p::Connection>>;
qf::runtime::Task<CoreResult<DownloadOutcome>> receive_driver(TransferTicket ticket,
                                                              qf::p2p::Endpoint endpoint,
                                                              std::shared_ptr<qf::blobs::Store> store,
                                                              std::optional<std::filesystem::path> output_folder,
                                                              EventSinkPtr sink,
                                                              std::optional<Dialling> dialling = std::nullopt,
                                                              AfterExport after_export = {});

// The whole receive of `ticket`. Fails with the decoder's, key's, bind's or
// store's error unchanged, "error: " + the driver's message (the store then
// stays for a later receive to resume from), or "Operation cancelled" on
// Ctrl-C. A store that cannot be removed after a successful export is only
// logged: the files are in place, and the next start's sweep takes the store.
qf::runtime::Task<CoreResult<ReceiveSummary>> receive_with_cancel(std::string ticket, ReceiveOptions options,
                                                                  EventSinkPtr sink);

}  // namespace quillferry_core::core::inbound
