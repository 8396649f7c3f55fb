#include "core/inbound/receive.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/inbound/export.hpp"
#include "core/secret_key.hpp"
#include "core/text.hpp"
#include "core/work_folder.hpp"
#include "platform/blobs/blocking.hpp"
#include "platform/blobs/net.hpp"
#include "platform/log/log.hpp"

namespace quillferry_core::core::inbound {
namespace {

namespace fs = std::filesystem;
using qf::blobs::DownloadError;
using qf::blobs::DownloadItem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "quillferry_core::core::inbound";

std::string relay_list(const qf::p2p::EndpointAddr& addr) {
  std::vector<std::string> quoted;
  quoted.reserve(addr.relay_urls.size());
  for (const auto& url : addr.relay_urls) quoted.push_back(fmt::format("\"{}\"", url));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

std::string direct_list(const qf::p2p::EndpointAddr& addr) {
  std::vector<std::string> texts;
  texts.reserve(addr.direct_addresses.size());
  for (const auto& a : addr.direct_addresses) texts.push_back(qf::p2p::socket_address_text(a));
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

double seconds_since(Clock::time_point start) {
  const auto now = Clock::now();
  if (now < start) return 0.0;
  return std::chrono::duration<double>(now - start).count();
}

// Sizes come from the sender: the sum saturates instead of wrapping.
std::uint64_t payload_size(const std::vector<std::uint64_t>& sizes) {
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    sum = sizes[i] > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                      : sum + sizes[i];
  }
  return sum;
}

// Follows the items of one download: throttled progress, the final event, the error.
struct ProgressTracker {
  EventSinkPtr sink;
  std::uint64_t payload_bytes = 0;
  std::uint64_t last_reported = 0;
  Clock::time_point started_at = Clock::now();
  Clock::time_point last_reported_at = started_at;
  qf::blobs::DownloadStats stats;
  std::optional<DownloadError> error;

  void on_item(const DownloadItem& item) {
    if (const auto* p = std::get_if<qf::blobs::DownloadProgress>(&item)) {
      const auto now = Clock::now();
      if (progress_due(p->offset, last_reported, now - last_reported_at)) {
        last_reported = p->offset;
        last_reported_at = now;
        const double elapsed = seconds_since(started_at);
        const double speed = elapsed > 0 ? static_cast<double>(p->offset) / elapsed : 0.0;
        emit_receive_progress(sink, std::min(p->offset, payload_bytes), payload_bytes, speed);
      }
    } else if (const auto* d = std::get_if<qf::blobs::DownloadDone>(&item)) {
      stats = d->stats;
      const double elapsed = seconds_since(started_at);
      const double speed = elapsed > 0 ? static_cast<double>(payload_bytes) / elapsed : 0.0;
      emit_receive_progress(sink, payload_bytes, payload_bytes, speed);
    } else if (const auto* f = std::get_if<qf::blobs::DownloadFailed>(&item)) {
      if (!error) error = f->error;
    }
  }
};

// How long a failed download waits to learn whether its connection ended too:
// the sender's close arrives with, or just after, the failed read.
constexpr auto kConnectionEndGrace = std::chrono::milliseconds(200);

// The error of a download that failed, once it is known whether the
// connection to the sender ended with it (see download_failure).
qf::runtime::Task<CoreError> download_failure_of(qf::p2p::Connection connection, DownloadError error) {
  using Kind = qf::blobs::DownloadErrorKind;
  if (error.kind == Kind::LocalFailure || error.kind == Kind::BadRequest) {
    co_return download_failure(error, std::nullopt);
  }
  auto waiting = qf::runtime::timeout(kConnectionEndGrace, connection.closed());
  auto ended = co_await std::move(waiting);
  if (!ended) co_return download_failure(error, std::nullopt);
  co_return download_failure(error, std::move(*ended));
}

// The store's shut-down request, answered on the blocking pool.
qf::runtime::Task<CoreResult<void>> shut_down(std::shared_ptr<qf::blobs::Store> store) {
  auto job = qf::runtime::spawn_blocking([store] { return store->shutdown(); });
  auto joined = co_await job.join();
  if (!joined) co_return CoreError("background task failed");
  co_return std::move(*joined);
}

// Whether `error` (or the disk under `dir`, when it can be asked) says that
// no space is left.
bool disk_is_full(const CoreError& error, const fs::path& dir) {
  for (const auto& m : error.chain()) {
    for (std::string_view mark : {std::string_view("No space left on device"), std::string_view("(os error 28)"),
                                  std::string_view("database or disk is full"), std::string_view("the disk is full"),
                                  std::string_view("Disk quota exceeded")}) {
      if (m.find(mark) != std::string::npos) return true;
    }
  }
  struct statvfs fs_info {};
  return ::statvfs(dir.c_str(), &fs_info) == 0 && fs_info.f_bavail == 0;
}

// What the user is told when the disk of the store folder `dir` ran full;
// the store's own words stay in the chain.
CoreError disk_full_error(const fs::path& dir, CoreError cause) {
  return std::move(cause).context(
      fmt::format("the disk is full: no space left for the received data in {}", dir.parent_path().string()));
}

// Checks what a store kept from an earlier receive holds of the collection
// `hash` before anything of it is used: every group of every complete blob
// against its tree. What no longer matches goes, to be fetched anew; without
// the hash sequence nothing kept can be told apart, so all of it goes.
// Blocking.
CoreResult<void> verify_kept_content(qf::blobs::Store& store, const ContentHash& hash) {
  std::size_t dropped = 0;
  auto root = store.verify_held(hash);
  if (!root) return std::move(root).error();
  if (!*root) {
    auto removed = store.gc();
    if (!removed) return std::move(removed).error();
    dropped = *removed;
  } else {
    auto seq = store.get_bytes(hash);
    if (!seq) return std::move(seq).error();
    for (std::size_t at = 0; at + 32 <= seq->size(); at += 32) {
      const auto child = qf::blobs::Hash::from_bytes(std::span(*seq).subspan(at, 32));
      if (store.entry_status(child).state != qf::blobs::EntryState::Complete) continue;
      auto matched = store.verify_held(child);
      if (!matched) return std::move(matched).error();
      if (!*matched) ++dropped;
    }
  }
  if (dropped > 0) {
    QF_WARN(kLogTarget, fmt::format("Kept data in {} did not match its content: fetching it again",
                                    store.dir().string()),
            qf::log::kv("blobs", dropped));
  }
  return {};
}

void remove_store_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) QF_WARN(kLogTarget, fmt::format("Could not remove {}: {}", dir.string(), ec.message()));
}

}  // namespace

CoreError download_failure(const DownloadError& error, const std::optional<qf::Error>& connection_end) {
  CoreError cause(escape_peer_text(error.display()));
  if (!connection_end) return cause;
  // The connection went quiet until it timed out: the sender neither sends
  // nor answers any more (frozen, asleep, or off the network).
  const bool silent = connection_end->message().starts_with("connection timed out") ||
                      error.display().find("connection timed out") != std::string::npos;
  if (silent) return std::move(cause).context(std::string(SENDER_STOPPED_TEXT));
  std::string lost = fmt::format("{}: {}", CONNECTION_LOST_TEXT, escape_peer_text(error.display()));
  return std::move(cause).context(std::move(lost));
}

bool progress_due(std::uint64_t offset, std::uint64_t reported, Clock::duration since) {
  return offset - reported > PROGRESS_STEP_BYTES && since >= PROGRESS_MIN_INTERVAL;
}

StoreSlot::~StoreSlot() {
  // The name goes while the lock is held; whoever opened it meanwhile sees
  // that it names nothing any more and tries again.
  if (lock_.valid()) (void)::unlink(lock_path_.c_str());
}

CoreResult<std::optional<StoreSlot>> StoreSlot::hold(const fs::path& dir) {
  for (;;) {
    StoreSlot slot;
    slot.dir_ = dir;
    slot.lock_path_ = store_lock_path(dir);
    slot.lock_.reset(::open(slot.lock_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!slot.lock_.valid()) {
      return CoreError(fmt::format("{}: {}", slot.lock_path_.string(), std::strerror(errno)));
    }
    if (::flock(slot.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      slot.lock_.reset();
      if (error == EWOULDBLOCK || error == EINTR) return std::optional<StoreSlot>();
      return CoreError(fmt::format("{}: {}", slot.lock_path_.string(), std::strerror(error)));
    }
    struct stat held {}, named {};
    if (::fstat(slot.lock_.get(), &held) != 0 || ::stat(slot.lock_path_.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      slot.lock_.reset();  // released and removed by its last holder meanwhile: the same slot again
      continue;
    }
    return std::optional<StoreSlot>(std::move(slot));
  }
}

CoreResult<StoreSlot> StoreSlot::claim(const ContentHash& hash) {
  auto named = receive_store_dir(hash);
  if (!named) return std::move(named).error();
  const fs::path first = std::move(*named);
  std::optional<StoreSlot> empty_slot;  // the first free slot, taken when no free one holds a folder
  for (unsigned n = 0; n < kStoreSlots; ++n) {
    const fs::path dir = n == 0 ? first : fs::path(fmt::format("{}-{}", first.string(), n));
    struct stat found {};
    const bool exists = ::lstat(dir.c_str(), &found) == 0;
    // Anything at the name but a folder of this user's that only this user
    // can change is not a store to open, nor ours to remove.
    if (exists && !is_private_folder(dir)) continue;
    if (empty_slot && !exists) continue;
    auto held = hold(dir);
    if (!held) return std::move(held).error();
    if (!*held) continue;  // another receive of the same content uses it
    if (is_private_folder(dir)) return std::move(**held);
    if (!empty_slot) empty_slot = std::move(*held);
  }
  if (empty_slot) return std::move(*empty_slot);
  return CoreError(fmt::format("too many receives of the same content at once (more than {})", kStoreSlots));
}

fs::path store_lock_path(const fs::path& dir) { return fs::path(dir.string() + ".lock"); }

std::optional<ContentHash> receive_store_hash(std::string_view name) {
  if (!name.starts_with(RECV_DIR_PREFIX)) return std::nullopt;
  name.remove_prefix(RECV_DIR_PREFIX.size());
  constexpr std::size_t kHexDigits = 64;
  if (name.size() < kHexDigits) return std::nullopt;
  const std::string_view hex = name.substr(0, kHexDigits);
  const std::string_view slot = name.substr(kHexDigits);
  if (!slot.empty()) {
    // "-<n>", as claim names them: 1 to kStoreSlots - 1, without leading zeros.
    const std::string_view digits = slot.substr(1);
    if (slot[0] != '-' || digits.empty() || digits.size() > 2 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    unsigned n = 0;
    for (const char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
    if (n >= StoreSlot::kStoreSlots) return std::nullopt;
  }
  auto hash = ContentHash::from_hex(hex);
  if (!hash.ok() || hash->to_hex() != hex) return std::nullopt;
  return *hash;
}

CoreResult<fs::path> receive_store_dir(const ContentHash& hash) {
  auto folder = work_folder();
  if (!folder) return std::move(folder).error();
  return *folder / (std::string(RECV_DIR_PREFIX) + hash.to_hex());
}

std::string completion_text(std::uint64_t total_files, std::uint64_t payload_bytes) {
  return fmt::format("Downloaded {} files, {} bytes", total_files, payload_bytes);
}

DownloadError log_download_error(DownloadError error) {
  // The display text is the kind's line: "decoding error: <cause>", "bad request", ...
  QF_ERROR(kLogTarget, escape_peer_text(error.display()));
  return error;
}

namespace {

// What `store` holds of `content`, asked on the blocking pool. A receive
// cancelled meanwhile unwinds only once the question is answered: nothing of
// it may still hold the store when it reports its end.
qf::runtime::Task<CoreResult<qf::blobs::LocalInfo>> local_info_of(std::shared_ptr<qf::blobs::Store> store,
                                                                  qf::blobs::HashAndFormat content) {
  auto checking = qf::blobs::run_blocking([&store, &content] { return store->local_info(content); });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::move(checked).error();
  co_return std::move(*checked);
}

// What is still missing of `content` once its sizes came, asked of the
// store. The size fetch brought the hash sequence and the first child whole,
// and the last group of every other child, which is all of a child of one
// group; the store kept what verified. The store is asked on the blocking
// pool only when a larger child may have left parts; as with local_info_of,
// a receive cancelled meanwhile unwinds only once it is answered.
qf::runtime::Task<CoreResult<qf::blobs::LocalInfo>> missing_after_sizes_of(std::shared_ptr<qf::blobs::Store> store,
                                                                           const qf::blobs::SizeFetch& fetched) {
  const bool all_small = std::all_of(fetched.sizes.begin(), fetched.sizes.end(),
                                     [](std::uint64_t size) { return qf::blobs::group_count(size) == 1; });
  if (all_small) {
    qf::blobs::LocalInfo info;
    info.children = fetched.hash_seq.size();
    info.complete = true;
    co_return info;
  }
  auto checking =
      qf::blobs::run_blocking([&store, &fetched] { return store->missing_given_sizes(fetched.hash_seq, fetched.sizes); });
  co_return co_await std::move(checking);
}

// Dials the sender; the address and the endpoint are held by the task itself.
qf::runtime::Task<CoreResult<qf::p2p::Connection>> dial(qf::p2p::Endpoint endpoint, qf::p2p::EndpointAddr addr) {
  auto connecting = endpoint.connect(addr, std::string(BLOB_PROTOCOL_ALPN));
  co_return co_await std::move(connecting);
}

// Aborts a dial that was started ahead and is left unused when its owner ends.
struct AbortUnusedDial {
  std::optional<Dialling>& dialling;
  ~AbortUnusedDial() {
    if (dialling) dialling->abort();
  }
};

}  // namespace

qf::runtime::Task<CoreResult<DownloadOutcome>> receive_driver(TransferTicket ticket,
                                                              qf::p2p::Endpoint endpoint,
                                                              std::shared_ptr<qf::blobs::Store> store,
                                                              std::optional<fs::path> output_folder,
                                                              EventSinkPtr sink,
                                                              std::optional<Dialling> dialling,
                                                              AfterExport after_export) {
  const AbortUnusedDial abort_unused{dialling};
  const qf::blobs::HashAndFormat content{ticket.hash(), ticket.format()};
  auto checking = local_info_of(store, content);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::move(checked).error();
  const qf::blobs::LocalInfo info = std::move(*checked);

  DownloadOutcome outcome;
  std::shared_ptr<WrittenAhead> written_ahead;
  if (info.complete) {
    // Completion is announced by the export, once it has succeeded.
    emit_receive_event(sink, kReceiveStarted);
    outcome.total_files = info.children.value_or(0) > 0 ? *info.children - 1 : 0;
  } else {
    emit_receive_event(sink, kReceiveStarted);
    std::optional<CoreResult<qf::p2p::Connection>> dialled;
    if (dialling) {
      auto joining = dialling->join();
      auto joined = co_await std::move(joining);
      dialling.reset();
      if (!joined) co_return CoreError("background task failed");
      dialled.emplace(std::move(*joined));
    } else {
      auto connecting = dial(endpoint, ticket.addr());
      dialled.emplace(co_await std::move(connecting));
    }
    CoreResult<qf::p2p::Connection>& connected = *dialled;
    if (!connected) {
      const CoreError& e = connected.error();
      QF_ERROR(kLogTarget, "Connection failed: " + escape_peer_text(e.message()));
      QF_ERROR(kLogTarget, "Error details: " + escape_peer_text(e.detailed()));
      QF_ERROR(kLogTarget, "Tried to connect to node: " + ticket.addr().id.to_string());
      QF_ERROR(kLogTarget, "With relay: " + relay_list(ticket.addr()));
      QF_ERROR(kLogTarget, "With direct addrs: " + direct_list(ticket.addr()));
      co_return CoreError("Connection failed: " + escape_peer_text(e.message()));
    }
    qf::p2p::Connection connection = std::move(*connected);

    // Small files are written out while later ones still arrive, from the
    // sizes answer on (it brings files of one group whole); they get their
    // names with the rest once the download has ended well.
    auto ahead = WriteAhead::start(store, ticket.hash(), choose_export_folder(output_folder));
    // A receive cancelled while the sizes arrive removes what was written
    // ahead, and no job of it still holds the store once it has answered.
    std::exception_ptr sizing;
    std::optional<DownloadError> sizes_error;
    std::optional<CoreResult<qf::blobs::LocalInfo>> rechecked;
    try {
      // The names come whole with the sizes: files can be written from then on.
      auto fetching = qf::blobs::get_sizes(connection, store, ticket.hash(), MAX_HASH_SEQ_SIZE, true);
      auto fetched = co_await std::move(fetching);
      if (!fetched) {
        sizes_error.emplace(std::move(fetched).error());
      } else {
        const auto& sizes = fetched->sizes;
        outcome.payload_bytes = payload_size(sizes);
        outcome.total_files = sizes.empty() ? 0 : sizes.size() - 1;
        emit_receive_progress(sink, 0, outcome.payload_bytes, 0.0);
        // Asking by what was missing before would fetch every small file a
        // second time.
        auto rechecking = missing_after_sizes_of(store, *fetched);
        rechecked.emplace(co_await std::move(rechecking));
      }
    } catch (...) {
      sizing = std::current_exception();
    }
    if (sizing || sizes_error || !rechecked->ok()) {
      if (sizing) co_await qf::runtime::ignore_cancellation();
      auto dropping = ahead->finish();
      (void)co_await std::move(dropping);
      if (sizing) std::rethrow_exception(sizing);
    }
    if (sizes_error) {
      DownloadError e = std::move(*sizes_error);
      QF_ERROR(kLogTarget, "Failed to get sizes: " + escape_peer_text(e.detailed()));
      QF_ERROR(kLogTarget, "Error type: qf::blobs::DownloadError");
      auto wording = download_failure_of(connection, log_download_error(std::move(e)));
      co_return co_await std::move(wording);
    }
    if (!rechecked->ok()) co_return std::move(*rechecked).error();

    ProgressTracker tracker;
    tracker.sink = sink;
    tracker.payload_bytes = outcome.payload_bytes;
    tracker.started_at = Clock::now();
    tracker.last_reported_at = tracker.started_at;
    auto executor = co_await asio::this_coro::executor;
    qf::blobs::Download download =
        qf::blobs::start_download(executor, connection, store, qf::blobs::GetRequest::missing(content, **rechecked));
    // The items end after done or failed; a stream that simply ends is over
    // too, without statistics or a final progress event. The stream ends only
    // once the download's task has; a receive that is cancelled meanwhile
    // stops that task and waits for it to unwind before it ends itself, so
    // that no read of it stays pending on the connection and nothing of it
    // writes into the store once the receive has reported its end.
    std::exception_ptr unwinding;
    try {
      for (;;) {
        auto next = download.next();
        auto item = co_await std::move(next);
        if (!item) break;
        if (const auto* p = std::get_if<qf::blobs::DownloadProgress>(&*item)) ahead->progress(p->offset);
        tracker.on_item(*item);
      }
    } catch (...) {
      unwinding = std::current_exception();
    }
    if (unwinding) {
      co_await qf::runtime::ignore_cancellation();
      auto stopping = download.stop();
      co_await std::move(stopping);
      // The files written ahead go too, and no job of them still holds the
      // store once the receive has answered.
      auto dropping = ahead->finish();
      (void)co_await std::move(dropping);
      std::rethrow_exception(unwinding);
    }
    auto finishing = ahead->finish(!tracker.error);
    written_ahead = co_await std::move(finishing);
    if (tracker.error) {
      DownloadError e = std::move(*tracker.error);
      QF_ERROR(kLogTarget, "Download error: " + escape_peer_text(e.detailed()));
      auto wording = download_failure_of(connection, log_download_error(std::move(e)));
      co_return co_await std::move(wording);
    }
    outcome.stats = tracker.stats;
    // What a resumed receive fetched, against what the content holds.
    QF_DEBUG(kLogTarget, "download finished", qf::log::kv("bytes_read", outcome.stats.bytes_read),
             qf::log::kv("bytes_written", outcome.stats.bytes_written), qf::log::kv("payload", outcome.payload_bytes));
  }

  auto exporting = export_collection(store, ticket.hash(), std::move(output_folder), sink, std::move(written_ahead),
                                     std::move(after_export));
  auto exported = co_await std::move(exporting);
  if (!exported) co_return std::move(exported).error();
  outcome.export_folder = std::move(exported->folder);
  outcome.saved_names = std::move(exported->saved_names);
  co_return outcome;
}

qf::runtime::Task<CoreResult<ReceiveSummary>> receive_with_cancel(std::string ticket_text, ReceiveOptions options,
                                                                  EventSinkPtr sink) {
  auto parsed = TransferTicket::parse(ticket_text);
  if (!parsed) co_return std::move(parsed).error();
  const TransferTicket ticket = std::move(*parsed);

  // Before anything moves: a folder the files cannot go to fails now, not
  // after the download.
  QF_CO_TRY(check_export_folder(choose_export_folder(options.output_dir)));

  auto key = load_or_generate_secret_key();
  if (!key) co_return std::move(key).error();

  // A receiving endpoint offers no protocol of its own.
  qf::p2p::EndpointConfig config;
  config.secret_key = std::move(*key);
  config.alpns.clear();
  config.relay_mode = endpoint_option_or_default(options.relay);
  // A ticket that names only the sender's identity can be reached only
  // through a DNS lookup of its published record.
  if (address_is_empty(ticket.addr())) qf::p2p::add_dns_lookup(config.discovery);
  config.bind_v4 = options.bind_v4;
  config.bind_v6 = options.bind_v6;
  auto bound = qf::p2p::Endpoint::bind(std::move(config));
  if (!bound) co_return std::move(bound).error();
  qf::p2p::Endpoint endpoint = std::move(*bound);

  // Receives of the same content at once each take a store folder of their
  // own; the first free one is the content's own folder, so a receive that
  // was interrupted is resumed by the next one.
  auto claimed = StoreSlot::claim(ticket.hash());
  if (!claimed) co_return std::move(claimed).error();
  const StoreSlot slot = std::move(*claimed);
  const fs::path dir = slot.dir();
  std::error_code dir_error;
  const bool new_store = !fs::exists(dir, dir_error) && !dir_error;
  // The store goes once its files are exported: they move into place rather
  // than being written a second time.
  auto loading = qf::runtime::spawn_blocking([dir] {
    qf::blobs::StoreOptions store_options;
    store_options.reader_exports = qf::blobs::ExportMode::TryMove;
    return qf::blobs::Store::load(dir, std::move(store_options));
  });
  // A new store holds nothing of the content, so the sender is needed: the
  // dial and its handshake run while the store is set up and made durable.
  // Nothing comes over the connection before the driver has the store.
  std::optional<Dialling> dialling;
  if (new_store) dialling.emplace(qf::runtime::spawn(dial(endpoint, ticket.addr())));
  const AbortUnusedDial abort_unused{dialling};
  auto loaded = co_await loading.join();
  if (!loaded) co_return CoreError("background task failed");
  if (!*loaded) {
    CoreError e = std::move(*loaded).error();
    if (!disk_is_full(e, dir.parent_path())) co_return e;
    remove_store_folder(dir);
    co_return disk_full_error(dir, std::move(e));
  }
  std::shared_ptr<qf::blobs::Store> store = std::move(**loaded);
  if (!new_store) {
    // Nothing another attempt left is used unchecked.
    auto verifying = qf::runtime::spawn_blocking([store, hash = ticket.hash()] {
      return verify_kept_content(*store, hash);
    });
    auto verified = co_await verifying.join();
    if (!verified) co_return CoreError("background task failed");
    if (!*verified) {
      auto stopping = shut_down(store);
      (void)co_await std::move(stopping);
      co_return std::move(*verified).error();
    }
  }

  auto driver = receive_driver(ticket, endpoint, store, options.output_dir, sink, std::move(dialling),
                               std::move(options.after_export));
  dialling.reset();
  auto interrupt = qf::runtime::ctrl_c();
  auto racing = qf::runtime::race(std::move(driver), std::move(interrupt));
  auto raced = co_await std::move(racing);

  if (raced.index() == 1) {
    QF_WARN(kLogTarget, "Operation cancelled by user");
    auto stopping = shut_down(store);
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::move(stopped).error();
    co_return CoreError("Operation cancelled");
  }

  auto driven = std::get<0>(std::move(raced));
  if (!driven) {
    // Names and reasons in it may come from the sender.
    const std::string message = escape_peer_text(driven.error().message());
    QF_ERROR(kLogTarget, "Download operation failed: " + message);
    // A download the disk had no room for cannot be resumed from what it
    // left, which only keeps the disk full: it goes. Content that is
    // complete (the export ran out of room) stays for the next receive.
    if (!message.starts_with("error exporting ") && disk_is_full(driven.error(), dir)) {
      auto removing = qf::runtime::spawn_blocking([store, dir] {
        (void)store->close_for_removal();
        remove_store_folder(dir);
      });
      (void)co_await removing.join();
      CoreError full = disk_full_error(dir, driven.error());
      std::string outer = "error: " + full.message();
      co_return std::move(full).context(std::move(outer));
    }
    auto stopping = shut_down(store);
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::move(stopped).error();
    co_return CoreError("error: " + message);
  }

  auto removing = qf::runtime::spawn_blocking([store, dir]() -> CoreResult<void> {
    // Everything in the store is removed with its folder: nothing of it needs saving first.
    (void)store->close_for_removal();
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return CoreError(fmt::format("{} (os error {})", ec.message(), ec.value()));
    return {};
  });
  // Meanwhile the endpoint ends: whatever it still owes the sender (the
  // connection's close) is sent and its thread joined before the receive
  // answers, so a process may end as soon as it has the answer.
  auto closing = endpoint.close();
  co_await std::move(closing);
  // The files are in place: a store left behind is only reported, and the
  // next start's sweep removes it.
  auto removed = co_await removing.join();
  if (!removed) {
    QF_WARN(kLogTarget, fmt::format("Could not remove {}: background task failed", dir.string()));
  } else if (!*removed) {
    QF_WARN(kLogTarget, fmt::format("Could not remove {}: {}", dir.string(), removed->error().message()));
  }
  co_return ReceiveSummary{completion_text(driven->total_files, driven->payload_bytes),
                           std::move(driven->export_folder), std::move(driven->saved_names)};
}

}  // namespace quillferry_core::core::inbound
