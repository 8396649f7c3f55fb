#include "core/outbound/start_share.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core/display_name.hpp"
#include "core/file_names.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "core/outbound/metadata_protocol.hpp"
#include "core/work_folder.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/codec.hpp"
#include "platform/runtime/fd.hpp"

namespace quillferry_core::core::outbound {
namespace fs = std::filesystem;

namespace {

// The target the application's log settings name for a share's start.
constexpr const char* kTarget = "quillferry_lib::api";

// The operating system this build reports to peers.
#ifdef _WIN32
constexpr const char* kDeviceOs = "windows";
#else
constexpr const char* kDeviceOs = "linux";
#endif

constexpr std::string_view kSetupFailed = "Failed to start sharing: ";

// Path components as the working-directory check compares them: separators
// collapse, "." is dropped except at the very start, a leading "/" is a
// component of its own.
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
  const std::string name = last_component(path).value_or("");
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return lossy_utf8(name);
  return lossy_utf8(name.substr(0, dot));
}

// What a share needs before its endpoint starts.
struct Prepared {
  qf::p2p::EndpointConfig config;
  fs::path blobs_dir;
};

CoreResult<Prepared> prepare_endpoint_and_folder(const fs::path& path, const ShareRequest& request) {
  auto key = load_or_generate_secret_key();
  if (!key) return std::move(key).error();
  Prepared out;
  out.config.relay_mode = endpoint_option_or_default(request.relay);
  out.config.alpns = {std::string(qf::blobs::BLOB_PROTOCOL_ALPN), std::string(METADATA_ALPN)};
  out.config.secret_key = std::move(*key);
  out.config.bind_v4 = request.bind_v4;
  out.config.bind_v6 = request.bind_v6;

  std::error_code ec;
  auto folder = work_folder();
  if (!folder) return std::move(folder).error();
  const fs::path temp = std::move(*folder);
  out.blobs_dir = temp / random_send_dir_name();
  if (fs::exists(fs::symlink_status(out.blobs_dir, ec))) {
    return CoreError("can not share twice from the same directory: " + temp.string());
  }

  const fs::path cwd = fs::current_path(ec);
  if (ec) return CoreError(error_text(ec));
  if (names_working_directory(cwd, path)) return CoreError("can not share from the current directory");
  return out;
}

// A setup begun ahead for a share that will not be set up: its endpoint and
// store are released once it has ended, and the folder it made goes, since
// the share never came to its setup.
qf::runtime::Task<void> undo_setup_start(qf::runtime::JoinHandle<CoreResult<SetupStart>> started, fs::path blobs_dir) {
  {
    auto join = started.join();
    auto begun = co_await std::move(join);
    if (begun.ok() && begun->ok()) (void)begun->value().store->shutdown();
  }  // what it held goes here, before its folder
  auto remove = qf::runtime::spawn_blocking([dir = std::move(blobs_dir)] { remove_blobs_dir(dir); });
  auto removed = remove.join();
  (void)co_await std::move(removed);
}

// The setup of a share whose endpoint configuration and store folder are
// `prepared`, raced against the console interrupt.
qf::runtime::Task<CoreResult<ShareHandle>> set_up_share(fs::path path, FileMetadata metadata, EventSinkPtr sink,
                                                        RelayChoice relay, ShareSetupOptions setup,
                                                        CoreResult<Prepared> prepared) {
  if (!prepared) co_return std::move(prepared).error();
  auto [events_tx, events_rx] = qf::runtime::channel<qf::blobs::ProviderEvent>(SHARE_EVENT_CAPACITY);
  std::error_code ec;
  const std::string share_kind = fs::is_regular_file(path, ec) ? "file" : "directory";
  auto create = create_share(std::move(prepared->config), std::move(relay), prepared->blobs_dir, std::move(path),
                             share_kind, std::move(metadata), std::move(events_tx), std::move(events_rx),
                             std::move(sink), std::move(setup));
  // Neither is favoured; an interrupt abandons the setup where it stands.
  auto interrupt = qf::runtime::ctrl_c();
  auto raced = qf::runtime::race(std::move(create), std::move(interrupt));
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) co_return CoreError("Operation cancelled");
  co_return std::move(std::get<0>(outcome));
}

}  // namespace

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

CoreResult<void> check_share_path(const std::string& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return CoreError("Path does not exist: " + path);
  return {};
}

// g++ 12 at -O2 inlines asio's coroutine frame allocation and then flags its
// matching sized delete as mismatched (a known false positive of that
// compiler); the frames are allocated and freed by asio's own operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
qf::runtime::Task<CoreResult<ShareHandle>> start_share(fs::path path, ShareRequest request) {
  const ShareDescriber& describe = request.describer;
  ShareSetupOptions& setup = request.setup;
  if (request.now) setup.now = std::move(request.now);

  // What the preview calls the content.
  const std::string display_name = describe.display_name(path);

  // Its size, off the worker threads; a folder's walk also finds the files
  // the setup shares. The share's store works on the same threads later.
  auto pool = std::make_shared<qf::blobs::WorkPool>();
  auto size_job = qf::runtime::spawn_blocking([p = path, pool] {
    return scan_share(p, [&pool](const std::function<void()>& loop) { pool->run_shared(pool->size(), loop); });
  });
  // What the setup needs of neither the scan nor the preview: the endpoint's
  // configuration and the store folder, checked now and answered in their own
  // turn below; when they are fine, the endpoint and the store come up while
  // the scan runs.
  auto prepared = prepare_endpoint_and_folder(path, request);
  if (prepared) setup.started = qf::runtime::spawn(start_share_setup(prepared->config, prepared->blobs_dir, pool));
  auto size_join = size_job.join();
  auto size = co_await std::move(size_join);
  if (!size.ok() || !size->ok()) {
    CoreError failure = !size.ok() ? CoreError("Task join error: " + size.error().description)
                                   : CoreError(size->error().message());
    if (setup.started) {
      auto undo = undo_setup_start(std::move(*setup.started), prepared->blobs_dir);
      co_await std::move(undo);
    }
    co_return failure;
  }

  // A thumbnail for a single image or video; none when it cannot be made.
  auto thumb_job = qf::runtime::spawn_blocking([p = path, make = describe.thumbnail] { return make(p); });
  auto thumb_join = thumb_job.join();
  auto thumb = co_await std::move(thumb_join);

  // The preview record receivers are served. A folder packed for the share is
  // described as the folder it unpacks into: by its content's size, and as a
  // folder rather than an archive.
  FileMetadata metadata;
  metadata.file_name = display_name;
  const auto content_size = describe.packed_content_size(path);
  metadata.size = content_size.value_or(size->value().size);
  setup.scanned = std::move(size->value().scanned);
  setup.pool = std::move(pool);
  metadata.thumbnail = thumb.ok() ? std::move(*thumb) : std::nullopt;
  metadata.mime_type = content_size ? std::string(kFolderMimeType) : describe.mime_type(path);
  metadata.device_name = std::move(request.device_name);
  metadata.device_os = kDeviceOs;
  metadata.app_version = std::string(kAppVersion);

  // One log line per share, naming the content without its folder.
  QF_INFO(kTarget, "share metadata prepared", qf::log::kv("path_stem", path_stem(path)),
          qf::log::kv("size", metadata.size), qf::log::kv("has_thumbnail", metadata.thumbnail.has_value()));

  // Endpoint, store folder, and the setup itself; only the outermost message
  // of a failure is shown.
  auto set_up = set_up_share(std::move(path), std::move(metadata), std::move(request.sink), std::move(request.relay),
                             std::move(setup), std::move(prepared));
  auto handle = co_await std::move(set_up);
  if (!handle) co_return CoreError(std::string(kSetupFailed) + handle.error().message());
  co_return std::move(handle);
}
#pragma GCC diagnostic pop

}  // namespace quillferry_core::core::outbound
