#pragma once
// The commands that start and stop a download: `receive_file` runs one receive
// session as a task of its own, keeps its abort handle in the application
// state for `cancel_receive`, answers the session's completion text and then
// unpacks a folder archive that arrived in the output folder.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/inbound/receive.hpp"
#include "platform/runtime/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/shell/app_handle.hpp"
#include "src/media/decompress.hpp"
#include "src/app_state/app_state.hpp"
#include "src/commands/app_event_sink.hpp"
#include "src/commands/ticket_preview.hpp"

namespace quillferry_lib::commands {

inline constexpr std::string_view RECEIVE_CANCELLED_EVENT = "quill:receive-cancelled";
// The answer of a receive that `cancel_receive` aborted.
inline constexpr std::string_view RECEIVE_CANCELLED = "cancelled";
// The failure of a receive that a cancel stopped.
qf::Error receive_cancelled();
// The answer when the output folder refused a write.
inline constexpr std::string_view PERMISSION_DENIED_TEXT =
    "Permission denied (os error 13): The app cannot write to the chosen save folder. Choose a folder that your "
    "user can write to, or give your user write access to this one, and try again.";

// The command's failure text for a session error whose outermost message is
// `message` (also logs it): the permission text when the message tells of a
// refused write, otherwise "Failed to receive file: " + message.
std::string receive_failure_text(const std::string& message);

// The outcome of the receive task as the command's: the session's summary,
// or the failure text.
qf::Result<quillferry_core::core::inbound::ReceiveSummary> receive_outcome(
    qf::Result<quillferry_core::core::CoreResult<quillferry_core::core::inbound::ReceiveSummary>,
               qf::runtime::JoinError>
        outcome);

// The command's answer for a receive that succeeded: {"summary": the
// completion text, "folder": the folder it saved into, "savedNames": the
// names its top-level files and folders were given there, as written}.
nlohmann::json receive_answer(const quillferry_core::core::inbound::ReceiveSummary& summary);

// What the application always asks for: the default relays, no bind addresses.
quillferry_core::core::inbound::ReceiveOptions receive_file_options(const std::string& output_path);

// The last step of a receive whose stage is `stage`: unless a cancel came
// first, the receive moves on to finishing (no cancel stops it any more) and
// unpacks each folder archive it exported, under the name the export gave
// it, into at most `contents_size` bytes (the size its preview showed; when
// unknown, the free space less a margin). A failed unpacking fails the
// receive, leaves nothing of it behind and keeps the archive.
quillferry_core::core::inbound::AfterExport unpack_after_export(
    std::shared_ptr<std::atomic<app_state::ReceiveStage>> stage,
    std::optional<std::uint64_t> contents_size = std::nullopt);

// A number for each receive, in the order they start.
std::uint64_t next_receive_serial();

// The id the events of a receive started without one carry.
std::string unnamed_receive_id(std::uint64_t serial);

// The command bodies over any shared state `S` with a field
// `std::vector<app_state::RunningReceive> receives` behind an AsyncMutexed
// (the application's AppState). `options` lets tests and tools bind to
// loopback; the application passes receive_file_options(outputPath).
// `receive_id`, when given, is the caller's name for this receive, by which
// cancel_receive_in finds it.
template <class S>
qf::runtime::Task<qf::Result<quillferry_core::core::inbound::ReceiveSummary>> receive_file_in(
    qf::shell::ApplicationHandlePtr app, std::shared_ptr<qf::runtime::AsyncMutexed<S>> state, std::string ticket,
    quillferry_core::core::inbound::ReceiveOptions options, std::optional<std::string> receive_id = std::nullopt) {
  using app_state::ReceiveStage;
  auto stage = std::make_shared<std::atomic<ReceiveStage>>(ReceiveStage::Running);
  options.after_export = unpack_after_export(stage, previewed_size(ticket));
  const std::uint64_t serial = next_receive_serial();
  // Every event of this receive names it: by the caller's id, else by one of its own.
  const std::string event_id = receive_id.value_or(unnamed_receive_id(serial));
  auto sink = std::make_shared<ReceiveEventSink>(app, event_id);
  {
    // Spawned under the lock: a cancel finds the receive as soon as it runs.
    auto locking = state->lock();
    auto guard = co_await std::move(locking);
    auto task = qf::runtime::spawn(
        quillferry_core::core::inbound::receive_with_cancel(std::move(ticket), std::move(options), std::move(sink)));
    guard->receives.push_back(app_state::RunningReceive{serial, std::move(receive_id), task.abort_handle(), stage});
    guard.unlock();
    auto joining = task.join();
    auto joined = co_await std::move(joining);
    // A receive that a cancel reached did not finish, whatever its task did after.
    const bool stopped =
        (!joined.ok() && joined.error().is_cancelled()) || stage->load() == ReceiveStage::Cancelling;
    using Summary = quillferry_core::core::inbound::ReceiveSummary;
    qf::Result<Summary> answer =
        stopped ? qf::Result<Summary>(receive_cancelled()) : receive_outcome(std::move(joined));
    {
      auto relocking = state->lock();
      auto again = co_await std::move(relocking);
      std::erase_if(again->receives, [serial](const app_state::RunningReceive& r) { return r.serial == serial; });
    }
    if (stopped && app) (void)app->emit(RECEIVE_CANCELLED_EVENT, receive_event_payload(event_id));
    co_return answer;
  }
}

// Stops the receive named `receive_id`, or without one the newest running
// receive, unless it is already finishing. "quill:receive-cancelled" follows
// from the stopped receive's own command once it has ended. Never fails.
template <class S>
qf::runtime::Task<void> cancel_receive_in(qf::shell::ApplicationHandlePtr,
                                          std::shared_ptr<qf::runtime::AsyncMutexed<S>> state,
                                          std::optional<std::string> receive_id = std::nullopt) {
  using app_state::ReceiveStage;
  auto locking = state->lock();
  auto guard = co_await std::move(locking);
  std::vector<app_state::RunningReceive*> chosen;
  for (auto& r : guard->receives) {
    if (receive_id) {
      if (r.id == receive_id) chosen.push_back(&r);
    } else if (chosen.empty() || r.serial > chosen.front()->serial) {
      chosen.assign(1, &r);
    }
  }
  for (auto* r : chosen) {
    ReceiveStage running = ReceiveStage::Running;
    if (r->stage->compare_exchange_strong(running, ReceiveStage::Cancelling)) r->task.abort();
  }
}

}  // namespace quillferry_lib::commands
