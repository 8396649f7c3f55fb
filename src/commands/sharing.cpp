#include "src/commands/sharing.hpp"

#include "platform/runtime/fd.hpp"
#include "platform/runtime/codec.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core/display_name.hpp"
#include "core/ticket.hpp"
#include "core/outbound/watcher.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "platform/log/log.hpp"
#include "src/media/bundle.hpp"
#include "src/media/compress.hpp"
#include "src/media/path_names.hpp"
#include "src/media/share_thumbnail.hpp"
#include "src/commands/app_event_sink.hpp"

namespace quillferry_lib::commands {
namespace fs = std::filesystem;
namespace outbound = quillferry_core::core::outbound;
using app_state::AppStateHandle;
using app_state::ShareSession;

namespace {

constexpr const char* kTarget = "quillferry_lib::api";

// The operating system this build reports to peers.
#ifdef _WIN32
constexpr const char* kDeviceOs = "windows";
#else
constexpr const char* kDeviceOs = "linux";
#endif

qf::Error text_error(std::string_view text) { return qf::Error(std::string(text)); }

qf::runtime::Task<void> clear_share_starting(AppStateHandle state) {
  auto lock = state->lock();
  auto guard = co_await std::move(lock);
  guard->share_starting = false;
}

// A setup begun ahead for a share that will not be set up: its endpoint and
// store are released once it has ended, and the folder it made goes, since
// the share never came to its setup.
qf::runtime::Task<void> undo_setup_start(qf::runtime::JoinHandle<quillferry_core::core::CoreResult<outbound::SetupStart>> started,
                                         fs::path blobs_dir) {
  {
    auto join = started.join();
    auto begun = co_await std::move(join);
    if (begun.ok() && begun->ok()) (void)begun->value().store->shutdown();
  }  // what it held goes here, before its folder
  auto remove = qf::runtime::spawn_blocking([dir = std::move(blobs_dir)] { app_state::remove_blobs_dir(dir); });
  auto removed = remove.join();
  (void)co_await std::move(removed);
}

// Rust-style path components: separators collapse, "." is dropped except at
// the very start, a leading "/" is a component of its own.
std::vector<std::string> components(const fs::path& path) {
  const std::string& s = path.native();
  std::vector<std::string> parts;
  if (!s.empty() && s.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + start, end - start);
    if (!part.empty() && (part != "." || start == 0)) parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// The last component without its extension, for the log.
std::string path_stem(const fs::path& path) {
  const std::string name = media::last_component(path).value_or("");
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return quillferry_core::core::lossy_utf8(name);
  return quillferry_core::core::lossy_utf8(name.substr(0, dot));
}

// What a share needs before its endpoint starts; every error here is shown
// after "Failed to start sharing: ".
struct Prepared {
  qf::p2p::EndpointConfig config;
  fs::path blobs_dir;
};

qf::Result<Prepared> prepare_endpoint_and_folder(const std::string& path, const ShareOptions& options) {
  auto key = quillferry_core::core::load_or_generate_secret_key();
  if (!key) return std::move(key).error();
  Prepared out;
  out.config.relay_mode = quillferry_core::core::endpoint_option_or_default(options.relay);
  out.config.alpns = {std::string(qf::blobs::BLOB_PROTOCOL_ALPN), std::string(outbound::METADATA_ALPN)};
  out.config.secret_key = std::move(*key);
  out.config.bind_v4 = options.bind_v4;
  out.config.bind_v6 = options.bind_v6;

  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return qf::Error(media::error_text(ec));
  out.blobs_dir = temp / random_send_dir_name();
  if (fs::exists(fs::symlink_status(out.blobs_dir, ec))) {
    return qf::Error("can not share twice from the same directory: " + temp.string());
  }

  const fs::path cwd = fs::current_path(ec);
  if (ec) return qf::Error(media::error_text(ec));
  if (names_working_directory(cwd, path)) return qf::Error("can not share from the current directory");
  return out;
}


// The setup of a share whose endpoint configuration, store folder and
// working-directory guard are `prepared`, raced against the console
// interrupt. Answers the running share and its store folder.
qf::runtime::Task<qf::Result<std::pair<outbound::ShareHandle, fs::path>>> set_up_share(
    std::string path, quillferry_core::core::FileMetadata metadata, outbound::EventSinkPtr sink, ShareOptions options,
    qf::Result<Prepared> prepared) {
  if (!prepared) co_return std::move(prepared).error();
  auto [events_tx, events_rx] = qf::runtime::channel<qf::blobs::ProviderEvent>(outbound::SHARE_EVENT_CAPACITY);
  std::error_code ec;
  const std::string share_kind = fs::is_regular_file(path, ec) ? "file" : "directory";
  auto create = outbound::create_share(std::move(prepared->config), options.relay, prepared->blobs_dir, path,
                                       share_kind, std::move(metadata), std::move(events_tx),
                                       std::move(events_rx), std::move(sink), options.setup);
  // Neither is favoured; an interrupt abandons the setup where it stands.
  auto interrupt = qf::runtime::ctrl_c();
  auto raced = qf::runtime::race(std::move(create), std::move(interrupt));
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) co_return qf::Error("Operation cancelled");
  auto created = std::move(std::get<0>(outcome));
  if (!created) co_return std::move(created).error();
  co_return std::make_pair(std::move(created).value(), std::move(prepared->blobs_dir));
}

// The ticket, and the share recorded unless another one was recorded
// meanwhile (then the new one is stopped and ended).
qf::runtime::Task<qf::Result<std::string>> record_share(AppStateHandle state, outbound::ShareHandle handle,
                                                        fs::path blobs_dir, fs::path packed) {
  qf::p2p::EndpointAddr addr = handle.addr();
  quillferry_core::core::apply_ticket_address_mode(addr, quillferry_core::core::TicketAddressMode::All);
  const std::string ticket =
      quillferry_core::core::TransferTicket(addr, handle.root_tag.hash(), quillferry_core::core::BlobFormat::HashSeq)
          .to_string();

  ShareSession session(std::move(handle), ticket, std::move(blobs_dir));
  session.packed = std::move(packed);
  {
    auto lock = state->lock();
    auto guard = co_await std::move(lock);
    guard->share_starting = false;
    if (!guard->share) {
      guard->share.emplace(std::move(session));
      co_return ticket;
    }
  }
  auto stop = app_state::stop_share(session);
  co_await std::move(stop);
  co_return text_error(ALREADY_SHARING);  // `session` ends here and its folder goes
}

}  // namespace

std::optional<fs::path> own_packed_copy(const std::string& path) {
  const fs::path shared(path);
  const std::string name = shared.filename().string();
  const bool packed = name.starts_with(media::BUNDLE_PREFIX) ||
                      (name.size() >= media::COMPRESSED_PREFIX.size() + media::COMPRESSED_SUFFIX.size() &&
                       name.starts_with(media::COMPRESSED_PREFIX) && name.ends_with(media::COMPRESSED_SUFFIX));
  if (!packed || !shared.is_absolute()) return std::nullopt;
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  const fs::path folder = fs::weakly_canonical(shared.parent_path(), ec);
  if (ec || folder != fs::weakly_canonical(temp, ec) || ec) return std::nullopt;
  return shared;
}

std::string share_display_name(std::string_view name) { return quillferry_core::core::share_display_name(name); }

std::string random_send_dir_name() {
  std::uint8_t bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = qf::retry_eintr([&] { return ::getrandom(bytes + filled, sizeof bytes - filled, 0); });
    if (n < 0) {
      // Without a secure source a predictable folder name is not acceptable.
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  return std::string(SEND_DIR_PREFIX) + qf::hex_encode(bytes);
}

bool names_working_directory(const fs::path& cwd, const fs::path& path) {
  const fs::path joined = path.is_absolute() ? path : cwd / path;
  return components(joined) == components(cwd);
}

// g++ 12 at -O2 inlines asio's coroutine frame allocation and then flags its
// matching sized delete as mismatched (a known false positive of that
// compiler); the frames are allocated and freed by asio's own operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
qf::runtime::Task<qf::Result<std::string>> prepare_share(std::string path, std::optional<std::string> device_name,
                                                         AppStateHandle state, qf::shell::ApplicationHandlePtr app,
                                                         ShareOptions options) {
  // A missing path is refused before anything is reserved.
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) co_return qf::Error("Path does not exist: " + path);

  // One share at a time, also while one is being prepared.
  {
    auto lock = state->lock();
    auto guard = co_await std::move(lock);
    if (guard->share || guard->share_starting) co_return text_error(ALREADY_SHARING);
    guard->share_starting = true;
  }

  // What the preview calls the content.
  const std::string display_name =
      share_display_name(quillferry_core::core::lossy_utf8(media::last_component(path).value_or("")));

  // Its size, off the worker threads; a folder's walk also finds the files
  // the setup shares.
  // The share's store works on the same threads later.
  auto pool = std::make_shared<qf::blobs::WorkPool>();
  auto size_job = qf::runtime::spawn_blocking([p = fs::path(path), pool] {
    return outbound::scan_share(p, [&pool](const std::function<void()>& loop) { pool->run_shared(pool->size(), loop); });
  });
  // What the setup needs of neither the scan nor the preview: the endpoint's
  // configuration and the store folder, checked now and answered in their own
  // turn below; when they are fine, the endpoint and the store come up while
  // the scan runs.
  auto prepared = prepare_endpoint_and_folder(path, options);
  if (prepared) {
    options.setup.started = qf::runtime::spawn(outbound::start_share_setup(prepared->config, prepared->blobs_dir, pool));
  }
  auto size_join = size_job.join();
  auto size = co_await std::move(size_join);
  if (!size.ok() || !size->ok()) {
    qf::Error failure = !size.ok() ? qf::Error("Task join error: " + size.error().description)
                                   : qf::Error(size->error().message());
    if (options.setup.started) {
      auto undo = undo_setup_start(std::move(*options.setup.started), prepared->blobs_dir);
      co_await std::move(undo);
    }
    auto clear = clear_share_starting(state);
    co_await std::move(clear);
    co_return failure;
  }

  // A thumbnail for a single image or video; none when it cannot be made.
  auto thumb_job =
      qf::runtime::spawn_blocking([p = fs::path(path)] { return media::thumbnails::share_thumbnail(p); });
  auto thumb_join = thumb_job.join();
  auto thumb = co_await std::move(thumb_join);
  std::optional<std::string> thumbnail = thumb.ok() ? std::move(*thumb) : std::nullopt;

  // The preview record receivers are served.
  quillferry_core::core::FileMetadata metadata;
  metadata.file_name = display_name;
  // A folder packed for the share is described as the folder it unpacks
  // into: by its content's size, and as a folder rather than an archive.
  const auto content_size = media::packed_content_size(fs::path(path));
  metadata.size = content_size.value_or(size->value().size);
  options.setup.scanned = std::move(size->value().scanned);
  options.setup.pool = std::move(pool);
  metadata.thumbnail = std::move(thumbnail);
  metadata.mime_type = content_size ? std::string(quillferry_core::core::kFolderMimeType)
                                    : media::thumbnails::share_mime_type(path);
  metadata.device_name = std::move(device_name);
  metadata.device_os = kDeviceOs;
  metadata.app_version = std::string(quillferry_core::kAppVersion);

  // One log line per share, naming the content without its folder.
  QF_INFO(kTarget, "share metadata prepared", qf::log::kv("path_stem", path_stem(path)),
          qf::log::kv("size", metadata.size), qf::log::kv("has_thumbnail", metadata.thumbnail.has_value()));

  // Events go to every window of the application.
  outbound::EventSinkPtr sink = std::make_shared<AppEventSink>(app);

  // Endpoint, store folder, and the setup itself.
  auto set_up = set_up_share(path, std::move(metadata), std::move(sink), std::move(options), std::move(prepared));
  auto setup = co_await std::move(set_up);

  // Failure: only the outermost message is shown.
  if (!setup.ok()) {
    qf::Error failure("Failed to start sharing: " + setup.error().message());
    auto clear = clear_share_starting(state);
    co_await std::move(clear);
    co_return failure;
  }

  // The ticket goes back to the window once the share is recorded.
  auto record = record_share(std::move(state), std::move(setup->first), std::move(setup->second),
                             own_packed_copy(path).value_or(fs::path()));
  auto answer = co_await std::move(record);
  co_return answer;
}

#pragma GCC diagnostic pop

ShareOptions loopback_share_options(ShareOptions options) {
  options.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  options.bind_v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0);
  return options;
}

qf::runtime::Task<qf::Result<std::string>> start_sharing(qf::shell::ApplicationHandlePtr app, AppStateHandle state,
                                                         std::string path, std::optional<std::string> device_name,
                                                         ShareOptions options) {
  auto body = prepare_share(std::move(path), std::move(device_name), std::move(state), std::move(app),
                            std::move(options));
  auto result = co_await std::move(body);
  co_return result;
}

qf::runtime::Task<void> stop_sharing(AppStateHandle state, std::optional<std::string> ticket) {
  auto lock = state->lock();
  auto guard = co_await std::move(lock);
  if (!guard->share) co_return;
  if (ticket && guard->share->ticket_text != *ticket) co_return;
  std::optional<ShareSession> session = std::exchange(guard->share, std::nullopt);
  auto stop = app_state::stop_share(*session);
  co_await std::move(stop);
  session.reset();  // ends the share and starts the removal of its folder
}

}  // namespace quillferry_lib::commands
