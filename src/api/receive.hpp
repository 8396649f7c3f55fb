#pragma once
// The commands that start and stop a download: `receive_file` runs one receive
// session as a task of its own, keeps its abort handle in the application
// state for `cancel_receive`, answers the session's completion text and then
// unpacks a folder archive that arrived in the output folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/inbound/receive.hpp"
#include "platform/runtime/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/shell/app_handle.hpp"
#include "src/api/decompress.hpp"
#include "src/lib/app_event_sink.hpp"

namespace quillferry_lib::api {

inline constexpr std::string_view RECEIVE_CANCELLED_EVENT = "quill:receive-cancelled";
// The answer of a receive that `cancel_receive` aborted.
inline constexpr std::string_view RECEIVE_CANCELLED = "cancelled";
// The answer when the output folder refused a write.
inline constexpr std::string_view PERMISSION_DENIED_TEXT =
    "Permission denied (os error 13): The app cannot write to the chosen save folder. On Android 11+, please "
    "grant \"All Files Access\" in Settings \u2192 Apps \u2192 QuillFerry \u2192 Permissions and try again.";

// The command's failure text for a session error whose outermost message is
// `message` (also logs it): the permission text when the message tells of a
// refused write, otherwise "Failed to receive file: " + message.
std::string receive_failure_text(const std::string& message);

// The command's answer for the end of the receive task.
qf::Result<std::string> receive_outcome(
    qf::Result<quillferry_core::core::CoreResult<quillferry_core::core::inbound::ReceiveSummary>,
               qf::runtime::JoinError>
        outcome);

// What the application always asks for: the default relays, no bind addresses.
quillferry_core::core::inbound::ReceiveOptions receive_file_options(const std::string& output_path);

// The command bodies over any shared state `S` with a field
// `std::optional<qf::runtime::TaskAbortHandle> receive_task` behind an
// AsyncMutexed (the application's AppState). `options` lets tests and tools
// bind to loopback; the application passes receive_file_options(outputPath).
template <class S>
qf::runtime::Task<qf::Result<std::string>> receive_file_in(
    qf::shell::ApplicationHandlePtr app, std::shared_ptr<qf::runtime::AsyncMutexed<S>> state, std::string ticket,
    quillferry_core::core::inbound::ReceiveOptions options) {
  auto sink = std::make_shared<AppEventSink>(app);
  const std::optional<std::filesystem::path> output_dir = options.output_dir;
  auto task = qf::runtime::spawn(
      quillferry_core::core::inbound::receive_with_cancel(std::move(ticket), std::move(options), std::move(sink)));
  {
    // A handle still in the slot belongs to an older receive, which keeps
    // running but can no longer be cancelled.
    auto locking = state->lock();
    auto guard = co_await std::move(locking);
    guard->receive_task = task.abort_handle();
  }
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  qf::Result<std::string> answer = receive_outcome(std::move(joined));
  {
    auto locking = state->lock();
    auto guard = co_await std::move(locking);
    guard->receive_task.reset();
  }
  if (!answer.ok()) co_return answer;
  if (output_dir) {
    auto unpacking = decompress_after_receive(*output_dir);
    co_await std::move(unpacking);
  }
  co_return answer;
}

// Aborts the newest receive, if one is stored, and always tells the web
// interface "quill:receive-cancelled". Never fails.
template <class S>
qf::runtime::Task<void> cancel_receive_in(qf::shell::ApplicationHandlePtr app,
                                          std::shared_ptr<qf::runtime::AsyncMutexed<S>> state) {
  auto locking = state->lock();
  auto guard = co_await std::move(locking);
  if (auto handle = std::exchange(guard->receive_task, std::nullopt)) handle->abort();
  if (app) (void)app->emit(RECEIVE_CANCELLED_EVENT, nullptr);
}

}  // namespace quillferry_lib::api
