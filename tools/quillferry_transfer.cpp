// quillferry-transfer: the real command bodies without a window, for tests and
// benchmarks. Every event the commands emit is printed as
//
//   event <name> <payload as JSON>
//
// on standard output, one line each; log lines go to standard error.
//
//   quillferry-transfer send PATH            "ticket <text>" once the share is ready,
//                                           events until SIGINT or SIGTERM
//   quillferry-transfer receive TICKET OUTDIR  events, then "done <summary>"
//   quillferry-transfer preview TICKET       the FileMetadata JSON
//
// Failures print "error <text>" and exit with 1. QUILLFERRY_SECRET_KEY and
// TMPDIR are honoured (every temporary folder goes below TMPDIR).

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/shell/app_handle.hpp"
#include "src/api/receive.hpp"
#include "src/api/ticket_preview.hpp"

namespace {

// Prints every event; lines of concurrent tasks never interleave.
class PrintingHandle final : public qf::shell::ApplicationHandle {
 public:
  qf::Result<void> emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    std::cout << "event " << event << ' ' << payload.dump() << std::endl;
    return {};
  }

 private:
  std::mutex mu_;
};

// The part of the application state the receive commands use.
// TODO(share): use the application's AppState (src/app_state) once sharing
// lands, so that send and receive share one state as in the application.
struct ToolState {
  std::optional<qf::runtime::TaskAbortHandle> receive_task;
};

int fail(std::string_view text) {
  std::cout << "error " << text << std::endl;
  return 1;
}

int usage() {
  std::cerr << "usage: quillferry-transfer send PATH\n"
               "       quillferry-transfer receive TICKET OUTDIR\n"
               "       quillferry-transfer preview TICKET\n";
  return 2;
}

int receive(const std::string& ticket, const std::string& outdir) {
  auto app = std::make_shared<PrintingHandle>();
  auto state = std::make_shared<qf::runtime::AsyncMutexed<ToolState>>();
  auto& rt = qf::runtime::Runtime::global();
  auto answer = rt.block_on(quillferry_lib::api::receive_file_in(
      qf::shell::ApplicationHandlePtr(app), state, ticket, quillferry_lib::api::receive_file_options(outdir)));
  if (!answer.ok()) return fail(answer.error().message());
  std::cout << "done " << *answer << std::endl;
  return 0;
}

// TODO(share): `start_sharing` / `stop_sharing` are not in this build yet. Once
// they are: start the share with a PrintingHandle and the application state,
// print "ticket <text>", wait for SIGINT or SIGTERM, run stop_sharing, exit 0.
int send(const std::string& /*path*/) { return fail("send is not available in this build: sharing is missing"); }

int preview(const std::string& ticket) {
  auto answer = qf::runtime::Runtime::global().block_on(quillferry_lib::api::fetch_ticket_metadata(ticket));
  if (!answer.ok()) return fail(answer.error().message());
  std::cout << *answer << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto log_options = qf::log::options_from_environment();
  log_options.sink = [](std::string_view line) { std::cerr << line << std::flush; };
  (void)qf::log::install(std::move(log_options));

  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "receive" && argc == 4) return receive(argv[2], argv[3]);
  if (mode == "send" && argc == 3) return send(argv[2]);
  if (mode == "preview" && argc == 3) return preview(argv[2]);
  return usage();
}
