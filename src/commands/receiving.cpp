/*
 * Supplies the parts receive_file_in is built from: a serial number and options before the session
 * starts, the unpacking step that follows its export, and the translation of the task's outcome
 * into a summary or a failure text. The unpacking step shares an atomic stage with
 * cancel_receive_in, and whichever moves it away from Running first wins. Session and unpacking
 * errors are escaped before they are logged or returned.
 */
#include "src/commands/receiving.hpp"

#include "core/text.hpp"
#include "platform/log/log.hpp"

namespace quillferry_lib::commands {
namespace {
constexpr const char* kTarget = "quillferry_lib::api";
}  // namespace

std::string receive_failure_text(const std::string& raw_message) {
  // Names and reasons in it may come from the sender.
  const std::string message = quillferry_core::core::escape_peer_text(raw_message);
  QF_ERROR(kTarget, "Failed to receive file: " + message);
  // Any one of these spellings anywhere in the message selects the fixed permission text, which
  // receive_error_kind later recognises by its opening; the detailed message then stays in the log
  // only.
  for (std::string_view refused : {"os error 13", "Permission denied", "PermissionDenied"}) {
    if (message.find(refused) != std::string::npos) return std::string(PERMISSION_DENIED_TEXT);
  }
  return "Failed to receive file: " + message;
}

qf::Result<quillferry_core::core::inbound::ReceiveSummary> receive_outcome(
    qf::Result<quillferry_core::core::CoreResult<quillferry_core::core::inbound::ReceiveSummary>,
               qf::runtime::JoinError>
        outcome) {
  // Two results are nested: the outer one tells whether the task ran to its end, the inner one
  // whether the session succeeded. The inner one exists only when the outer one is ok.
  if (!outcome.ok()) {
    if (outcome.error().is_cancelled()) return qf::Error(std::string(RECEIVE_CANCELLED));
    return qf::Error("Task error: " + outcome.error().description);
  }
  auto& session = *outcome;
  if (!session.ok()) return qf::Error(receive_failure_text(session.error().message()));
  return std::move(*session);
}

nlohmann::json receive_answer(const quillferry_core::core::inbound::ReceiveSummary& summary) {
  nlohmann::json names = nlohmann::json::array();
  // File names can hold bytes that are not UTF-8, on which the JSON library throws by default when
  // it writes the text out.
  for (const auto& name : summary.saved_names) names.push_back(quillferry_core::core::lossy_utf8(name));
  return {{"summary", summary.text},
          {"folder", quillferry_core::core::lossy_utf8(summary.export_folder.string())},
          {"savedNames", std::move(names)}};
}

std::uint64_t next_receive_serial() {
  // Atomic, so receives that start at the same time still get different numbers. cancel_receive_in
  // takes the highest as the newest.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

quillferry_core::core::inbound::AfterExport unpack_after_export(
    std::shared_ptr<std::atomic<app_state::ReceiveStage>> stage, std::optional<std::uint64_t> contents_size) {
  using quillferry_core::core::CoreError;
  using quillferry_core::core::CoreResult;
  quillferry_core::core::inbound::AfterExport after;
  after.wants = [](std::string_view name) { return media::is_received_archive_name(name); };
  after.run = [stage, contents_size](const std::filesystem::path& folder,
                                      const std::vector<std::filesystem::path>& archives)
      -> CoreResult<std::vector<quillferry_core::core::inbound::Replaced>> {
    auto running = app_state::ReceiveStage::Running;
    // The exchange fails when a cancel has already set Cancelling, and then nothing is unpacked.
    // Once it succeeds, a cancel's own exchange from Running fails, so the task is not aborted
    // halfway through an archive.
    if (!stage->compare_exchange_strong(running, app_state::ReceiveStage::Finishing)) {
      return CoreError(std::string(RECEIVE_CANCELLED));
    }
    std::vector<quillferry_core::core::inbound::Replaced> replaced;
    for (const auto& archive : archives) {
      auto unpacked = media::unpack_received_archive(archive, folder, contents_size);
      if (!unpacked) {
        // The archive's entry names come from the sender.
        std::string message = quillferry_core::core::escape_peer_text(unpacked.error().message());
        QF_WARN(kTarget, "Auto-decompression failed (archive kept): " + message);
        // The first failure ends the loop, so archives after it are not tried.
        return std::move(unpacked).error().context(std::move(message));
      }
      replaced.push_back({archive, std::move(*unpacked)});
    }
    return replaced;
  };
  return after;
}

quillferry_core::core::inbound::ReceiveOptions receive_file_options(const std::string& output_path) {
  quillferry_core::core::inbound::ReceiveOptions options;
  options.relay.value = quillferry_core::core::RelayChoice::Default{};
  options.output_dir = std::filesystem::path(output_path);
  return options;
}

}  // namespace quillferry_lib::commands
