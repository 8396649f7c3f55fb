#include "src/commands/sharing.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include "core/display_name.hpp"
#include "core/ticket.hpp"
#include "core/outbound/start_share.hpp"
#include "src/commands/app_event_sink.hpp"
#include "src/media/bundle.hpp"
#include "src/media/compress.hpp"
#include "src/media/share_describer.hpp"

namespace quillferry_lib::commands {
namespace fs = std::filesystem;
namespace outbound = quillferry_core::core::outbound;
using app_state::AppStateHandle;
using app_state::ShareSession;

namespace {

qf::Error text_error(std::string_view text) { return qf::Error(std::string(text)); }

qf::runtime::Task<void> clear_share_starting(AppStateHandle state) {
  auto lock = state->lock();
  auto guard = co_await std::move(lock);
  guard->share_starting = false;
}

// The ticket, and the share recorded unless another one was recorded
// meanwhile (then the new one is stopped and ended). The share's events name
// it by this ticket from now on, before any receiver can have it.
qf::runtime::Task<qf::Result<std::string>> record_share(AppStateHandle state, outbound::ShareHandle handle,
                                                        fs::path packed, std::shared_ptr<ShareEventSink> sink) {
  qf::p2p::EndpointAddr addr = handle.addr();
  quillferry_core::core::apply_ticket_address_mode(addr, quillferry_core::core::TicketAddressMode::All);
  const std::string ticket =
      quillferry_core::core::TransferTicket(addr, handle.root_tag.hash(), quillferry_core::core::BlobFormat::HashSeq)
          .to_string();
  sink->name_share(ticket);

  fs::path blobs_dir = handle.blobs_dir;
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

// g++ 12 at -O2 inlines asio's coroutine frame allocation and then flags its
// matching sized delete as mismatched (a known false positive of that
// compiler); the frames are allocated and freed by asio's own operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
qf::runtime::Task<qf::Result<std::string>> prepare_share(std::string path, std::optional<std::string> device_name,
                                                         AppStateHandle state, qf::shell::ApplicationHandlePtr app,
                                                         ShareOptions options) {
  // A missing path is refused before anything is reserved.
  if (auto found = outbound::check_share_path(path); !found) co_return std::move(found).error();

  // One share at a time, also while one is being prepared.
  {
    auto lock = state->lock();
    auto guard = co_await std::move(lock);
    if (guard->share || guard->share_starting) co_return text_error(ALREADY_SHARING);
    guard->share_starting = true;
  }

  outbound::ShareRequest request;
  request.device_name = std::move(device_name);
  request.relay = std::move(options.relay);
  request.bind_v4 = options.bind_v4;
  request.bind_v6 = options.bind_v6;
  request.setup = std::move(options.setup);
  // Events go to every window of the application, naming this share.
  auto sink = std::make_shared<ShareEventSink>(app);
  request.sink = sink;
  request.describer = media::share_describer();
  auto start = outbound::start_share(path, std::move(request));
  auto started = co_await std::move(start);
  if (!started) {
    // Only the outermost message is shown.
    qf::Error failure(started.error().message());
    auto clear = clear_share_starting(state);
    co_await std::move(clear);
    co_return failure;
  }

  // The ticket goes back to the window once the share is recorded.
  auto record = record_share(std::move(state), std::move(started).value(), own_packed_copy(path).value_or(fs::path()),
                             std::move(sink));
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
