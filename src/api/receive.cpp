/*
 * Turns the end of a receive task into the command's answer, and prepares the options of a
 * receive. receive_outcome unwraps the join result first and the session result second; only a
 * session failure goes through receive_failure_text, which logs it.
 */
#include "src/api/receive.hpp"

#include "platform/log/log.hpp"

namespace quillferry_lib::api {
namespace {
constexpr const char* kTarget = "quillferry_lib::api";
}  // namespace

std::string receive_failure_text(const std::string& message) {
  QF_ERROR(kTarget, "Failed to receive file: " + message);
  // Matched by text, since only the message reaches this function.
  for (std::string_view refused : {"os error 13", "Permission denied", "PermissionDenied"}) {
    if (message.find(refused) != std::string::npos) return std::string(PERMISSION_DENIED_TEXT);
  }
  return "Failed to receive file: " + message;
}

qf::Result<std::string> receive_outcome(
    qf::Result<quillferry_core::core::CoreResult<quillferry_core::core::inbound::ReceiveSummary>,
               qf::runtime::JoinError>
        outcome) {
  if (!outcome.ok()) {
    // Tested ahead of the general join error, so that an abort gets its own fixed answer.
    if (outcome.error().is_cancelled()) return qf::Error(std::string(RECEIVE_CANCELLED));
    return qf::Error("Task error: " + outcome.error().description);
  }
  auto& session = *outcome;
  if (!session.ok()) return qf::Error(receive_failure_text(session.error().message()));
  return std::move(session->text);
}

quillferry_core::core::inbound::ReceiveOptions receive_file_options(const std::string& output_path) {
  quillferry_core::core::inbound::ReceiveOptions options;
  options.relay.value = quillferry_core::core::RelayChoice::Default{};
  options.output_dir = std::filesystem::path(output_path);
  return options;
}

}  // namespace quillferry_lib::api
