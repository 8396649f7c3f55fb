// quillferry-transfer: the real command bodies without a window, for tests and
// benchmarks. Every event the commands emit is printed as
//
//   event <name> <payload as JSON>
//
// on standard output, one line each; log lines go to standard error.
//
//   quillferry-transfer send [OPTIONS] PATH     "ticket <text>" once the share is ready,
//                                              events until SIGINT or SIGTERM
//   quillferry-transfer receive [OPTIONS] TICKET OUTDIR  events, then "done <summary>"
//   quillferry-transfer preview [OPTIONS] TICKET  the FileMetadata JSON
//   quillferry-transfer sweep                  the application's start-up sweep
//                                              of leftover temporary folders
//   quillferry-transfer ticket-strip --relay-only TICKET  "ticket <text>": the
//                                              same ticket with its relay URL
//                                              and no direct address
//   quillferry-transfer ticket-strip --id-only TICKET  the same ticket with
//                                              the sender's identity alone
//
// Options: --relay URL uses that relay alone, --no-relay none at all (the
// default relays otherwise, from QUILLFERRY_RELAYS); --loopback binds the
// endpoint to 127.0.0.1 and ::1 only.
//
// Failures print "error <text>" and exit with 1. QUILLFERRY_SECRET_KEY,
// QUILLFERRY_RELAYS, the QUILLFERRY_DISCOVERY* settings and TMPDIR are honoured (every temporary folder goes
// below TMPDIR).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include "core/work_folder.hpp"
#include "core/ticket.hpp"
#include "platform/log/log.hpp"
#include "platform/p2p/relay_proto.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/shell/app_handle.hpp"
#include "src/commands/receiving.hpp"
#include "src/commands/sharing.hpp"
#include "src/commands/ticket_preview.hpp"
#include "src/app_state/app_state.hpp"
#include "src/app/setup.hpp"

namespace {

// Prints every event; lines of concurrent tasks never interleave. The lines
// of a burst of events (a sender's progress, one event per file) are written
// together by a job on the runtime rather than flushed one by one; flush()
// writes whatever waits at once, in order.
class PrintingHandle final : public qf::shell::ApplicationHandle,
                             public std::enable_shared_from_this<PrintingHandle> {
 public:
  qf::Result<void> emit(std::string_view event, const nlohmann::json& payload) override {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = pending_.empty();
      pending_ += "event ";
      pending_ += event;
      pending_ += ' ';
      pending_ += payload.dump();
      pending_ += '\n';
    }
    if (first) {
      asio::post(qf::runtime::Runtime::global().executor(), [self = weak_from_this()] {
        if (auto handle = self.lock()) handle->flush();
      });
    }
    return {};
  }

  void flush() {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return;
    std::cout << pending_ << std::flush;
    pending_.clear();
  }

 private:
  std::mutex mu_;
  std::string pending_;
};

int fail(std::string_view text) {
  std::cout << "error " << text << std::endl;
  return 1;
}

int usage() {
  std::cerr << "usage: quillferry-transfer send [--loopback] [--relay URL | --no-relay] PATH\n"
               "       quillferry-transfer receive [--loopback] [--relay URL | --no-relay] TICKET OUTDIR\n"
               "       quillferry-transfer preview [--loopback] [--relay URL | --no-relay] TICKET\n"
               "       quillferry-transfer ticket-strip --relay-only|--id-only TICKET\n"
               "       quillferry-transfer sweep\n";
  return 2;
}

using quillferry_core::core::RelayChoice;

// With `loopback` the endpoint binds 127.0.0.1 and ::1 only.
void bind_loopback(quillferry_core::core::inbound::ReceiveOptions& options) {
  options.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  options.bind_v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0);
}

int receive(const std::string& ticket, const std::string& outdir, bool loopback, const RelayChoice& relay) {
  auto app = std::make_shared<PrintingHandle>();
  auto state = quillferry_lib::app_state::make_app_state();
  auto& rt = qf::runtime::Runtime::global();
  auto options = quillferry_lib::commands::receive_file_options(outdir);
  if (loopback) bind_loopback(options);
  options.relay = relay;
  auto answer = rt.block_on(
      quillferry_lib::commands::receive_file_in(qf::shell::ApplicationHandlePtr(app), state, ticket, std::move(options)));
  app->flush();
  if (!answer.ok()) return fail(answer.error().message());
  for (const auto& name : answer->saved_names) std::cout << "saved " << name << std::endl;
  std::cout << "done " << answer->text << std::endl;
  // Everything that matters is done: the files are on disk and synced, the
  // temporary store is gone, the connection is closed and the output is
  // flushed. Ending here spares joining every runtime thread and freeing
  // what the receive held, which the kernel does at once on exit.
  std::cerr << std::flush;
  std::fflush(nullptr);
  std::_Exit(0);
}

qf::runtime::Task<std::filesystem::path> share_folder(quillferry_lib::app_state::AppStateHandle state) {
  auto locking = state->lock();
  auto guard = co_await std::move(locking);
  co_return guard->share ? guard->share->blobs_dir : std::filesystem::path();
}

// Shares PATH as the application does and keeps sharing until SIGINT or
// SIGTERM, then stops the share (its store folder is removed) and exits 0.
int send(const std::string& path, bool loopback, const RelayChoice& relay) {
  auto& rt = qf::runtime::Runtime::global();
  // Listening before the share starts: a signal that arrives during setup
  // stops the share as soon as it is up instead of killing the process.
  std::promise<void> stop_requested;
  asio::signal_set signals(rt.executor(), SIGINT, SIGTERM);
  signals.async_wait([&stop_requested](const std::error_code& ec, int) {
    if (!ec) stop_requested.set_value();
  });

  auto app = std::make_shared<PrintingHandle>();
  auto state = quillferry_lib::app_state::make_app_state();
  auto options = loopback ? quillferry_lib::commands::loopback_share_options() : quillferry_lib::commands::ShareOptions{};
  options.relay = relay;
  auto ticket = rt.block_on(quillferry_lib::commands::start_sharing(qf::shell::ApplicationHandlePtr(app), state, path,
                                                               std::nullopt, std::move(options)));
  app->flush();
  if (!ticket.ok()) {
    signals.cancel();
    return fail(ticket.error().message());
  }
  std::cout << "ticket " << *ticket << std::endl;
  stop_requested.get_future().wait();
  const std::filesystem::path blobs_dir = rt.block_on(share_folder(state));
  rt.block_on(quillferry_lib::commands::stop_sharing(state));
  // The share's folder is removed in the background; give that a moment to
  // finish rather than leave the folder to the next start's sweep.
  const auto until = std::chrono::steady_clock::now() + quillferry_lib::app_state::STOP_DEADLINE;
  while (!blobs_dir.empty() && std::filesystem::exists(blobs_dir) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  app->flush();
  return 0;
}

int preview(const std::string& ticket, bool loopback, const RelayChoice& relay) {
  auto options = quillferry_lib::commands::ticket_preview_options();
  if (loopback) bind_loopback(options);
  options.relay = relay;
  auto answer = qf::runtime::Runtime::global().block_on(
      quillferry_lib::commands::fetch_ticket_metadata_in(ticket, std::move(options)));
  if (!answer.ok()) return fail(answer.error().message());
  std::cout << *answer << std::endl;
  return 0;
}

// A ticket through which the receiver can reach the sender only by way of its
// relay (--relay-only; a ticket without a relay URL is refused: stripped, it
// would name no way to reach the sender at all), or only by looking its
// identity up through address discovery (--id-only).
int strip_ticket(const std::string& text, bool id_only) {
  namespace outbound = quillferry_core::core::outbound;
  auto ticket = quillferry_core::core::TransferTicket::parse(text);
  if (!ticket.ok()) return fail(ticket.error().message());
  qf::p2p::EndpointAddr addr = ticket->addr();
  if (!id_only && addr.relay_urls.empty()) return fail("the ticket carries no relay URL");
  quillferry_core::core::apply_ticket_address_mode(addr, id_only ? quillferry_core::core::TicketAddressMode::None
                                                    : quillferry_core::core::TicketAddressMode::RelayOnly);
  std::cout << "ticket " << quillferry_core::core::TransferTicket(addr, ticket->hash(), ticket->format()).to_string()
            << std::endl;
  return 0;
}

}  // namespace

// The sweep the application runs when it starts, over the work folder:
// what a receive killed before it finished left is judged there.
int sweep() {
  auto folder = quillferry_core::core::work_folder();
  if (!folder) return fail("no work folder: " + folder.error().message());
  quillferry_lib::sweep_orphaned_temp_dirs({*folder});
  return 0;
}

int main(int argc, char** argv) {
  auto log_options = qf::log::options_from_environment();
  log_options.sink = [](std::string_view line) { std::cerr << line << std::flush; };
  (void)qf::log::install(std::move(log_options));

  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sweep" && argc == 2) return sweep();
  if (mode == "ticket-strip" && argc == 4 &&
      (std::string_view(argv[2]) == "--relay-only" || std::string_view(argv[2]) == "--id-only")) {
    return strip_ticket(argv[3], std::string_view(argv[2]) == "--id-only");
  }
  // --loopback: the endpoint binds 127.0.0.1 and ::1 only, so a share's ticket
  // names no other address and nothing reaches the network beyond the host
  // (tests and benchmarks on one machine).
  bool loopback = false;
  bool relay_given = false;
  RelayChoice relay{RelayChoice::Default{}};
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--loopback") {
      loopback = true;
    } else if ((a == "--relay" && i + 1 < argc) || a == "--no-relay") {
      if (relay_given) return usage();
      relay_given = true;
      if (a == "--no-relay") {
        relay.value = RelayChoice::Disabled{};
      } else {
        std::string url = argv[++i];
        if (!qf::p2p::relay::parse_relay_url(url).ok()) return fail("invalid relay URL: " + url);
        relay.value = RelayChoice::Custom{std::move(url)};
      }
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      args.emplace_back(a);
    }
  }
  if (mode == "receive" && args.size() == 2) return receive(args[0], args[1], loopback, relay);
  if (mode == "send" && args.size() == 1) return send(args[0], loopback, relay);
  if (mode == "preview" && args.size() == 1) return preview(args[0], loopback, relay);
  return usage();
}
