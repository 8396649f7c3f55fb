/*
 * Connects command names to their bodies and carries each result back to the caller's responder.
 * dispatch_command looks the name up in kCommands: an immediate body runs inside the call and is
 * answered before dispatch returns, while a task body is spawned inside run_command_task, which
 * answers once the body has ended. A body first turns the JSON arguments into typed values, ending
 * with an error at the first bad one, then calls into the other modules and wraps what they return
 * as an Answer. Task bodies that need the shared state fetch it from the application handle
 * through state_of. Both paths end in send, which settles the responder.
 */
#include "src/commands/command_table.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/command_args.hpp"
#include "src/media/bundle.hpp"
#include "src/media/compress.hpp"
#include "src/network/local_server.hpp"
#include "src/network/presence.hpp"
#include "src/commands/receiving.hpp"
#include "src/commands/receive_errors.hpp"
#include "src/commands/sharing.hpp"
#include "src/commands/ticket_preview.hpp"
#include "src/app_state/app_state.hpp"
#include "src/commands/small_commands.hpp"
#include "src/desktop/window_events.hpp"
#include "src/desktop/desktop_integration.hpp"
#include "platform/os/network_state.hpp"
#include "platform/os/secret_store.hpp"

namespace quillferry_lib {
namespace {

namespace args = qf::shell::args;
using qf::shell::CommandCall;
using Answer = qf::Result<nlohmann::json>;
using app_state::AppStateHandle;

// Takes one argument or ends the body with the shell's argument error.
#define QF_TAKE(var, expr)                                   \
  auto var##_taken = (expr);                                 \
  if (!var##_taken.ok()) return std::move(var##_taken).error(); \
  auto var = std::move(var##_taken).value()
// The same for coroutines, where a plain return is not allowed. Each use expands to several
// statements and declares two names (for `path`: `path_taken` and `path`), so it cannot be the
// unbraced body of an if, and a name can be taken once per scope.
#define QF_CO_TAKE(var, expr)                                   \
  auto var##_taken = (expr);                                    \
  if (!var##_taken.ok()) co_return std::move(var##_taken).error(); \
  auto var = std::move(var##_taken).value()

// The shared state, the argument "state" of the commands that use it.
qf::Result<AppStateHandle> state_of(const CommandCall& call) {
  // The handle starts empty, so that a call without an application and an application without this
  // state end in the same error below. The lookup goes by type: the state is found only if it was
  // registered as exactly AsyncMutexed<AppState>.
  AppStateHandle state;
  if (call.app) state = call.app->state<qf::runtime::AsyncMutexed<app_state::AppState>>();
  if (!state) {
    // Worded as a bad argument "state", although a page sends no such argument: the state counts
    // as one more input of the command.
    return qf::Error(qf::shell::invalid_argument_text(call.name, "state", "the application state is not managed"));
  }
  return state;
}

// An empty optional is a successful answer of null, not an error; the page has to tell "nothing
// there" from a failure by this.
template <class T>
Answer json_or_null(const std::optional<T>& value) {
  if (!value) return nlohmann::json(nullptr);
  return nlohmann::json(*value);
}

// Passes an error on unchanged and wraps a value as JSON. Despite the name, T need not be a text:
// anything nlohmann::json can be built from will do.
template <class T>
Answer text_answer(qf::Result<T> result) {
  if (!result.ok()) return std::move(result).error();
  return nlohmann::json(std::move(result).value());
}

// ---- immediate commands: they run on the calling (GTK) thread and never wait

Answer set_start_on_boot(CommandCall& call) {
  // A body without a result of its own answers null on success, as the other commands of this kind
  // below do.
  QF_TAKE(enabled, args::boolean(call, "enabled"));
  auto done = desktop::set_start_on_boot(enabled);
  if (!done) return std::move(done).error();
  return nlohmann::json(nullptr);
}

// Without the suffix, the unqualified call in the body would find this function itself first.
// Nothing comes back from opening the window, so the answer is null in every case.
Answer open_main_window_command(CommandCall& call) {
  open_main_window(call.app);
  return nlohmann::json(nullptr);
}

Answer toggle_tray_popup(CommandCall& call) {
  const nlohmann::json* position = args::find(call, "position");
  // An absent position and a malformed one give different errors: the first is reported as
  // missing, the second as invalid with the parser's own message.
  if (position == nullptr) return args::missing(call, "position");
  auto at = commands::parse_position(*position);
  if (!at) return args::invalid(call, "position", at.error().message());
  commands::toggle_tray_popup(call.app, *at);
  return nlohmann::json(nullptr);
}

Answer get_os_username(CommandCall&) { return nlohmann::json(commands::get_os_username()); }

Answer set_close_to_tray(CommandCall& call) {
  QF_TAKE(enabled, args::boolean(call, "enabled"));
  // Goes through a plain function and not through AppStateHandle, so this command also works when
  // state_of would fail, and it needs no wait for the async mutex on the calling thread.
  app_state::set_close_to_tray(enabled);
  return nlohmann::json(nullptr);
}

Answer close_tray_popup(CommandCall& call) {
  commands::close_tray_popup(call.app);
  return nlohmann::json(nullptr);
}

Answer toggle_dropzone(CommandCall& call) {
  QF_TAKE(show, args::boolean(call, "show"));
  commands::toggle_dropzone(call.app, show);
  return nlohmann::json(nullptr);
}

Answer announce_presence(CommandCall& call) {
  QF_TAKE(device_name, args::string(call, "deviceName"));
  network::announce_presence(std::move(device_name));
  return nlohmann::json(nullptr);
}

Answer stop_presence(CommandCall&) {
  network::stop_presence();
  return nlohmann::json(nullptr);
}

// The scan's result is already an Answer, so its errors reach the page with their own text.
Answer scan_nearby_peers(CommandCall&) { return network::scan_nearby_peers(); }

Answer get_local_server_port(CommandCall&) { return nlohmann::json(network::local_server_port()); }

Answer start_local_server(CommandCall& call) { return text_answer(network::start_local_server(call.app)); }

// The page is done with one offer or text (`inboxId`; `declinedSender`, the
// offer's address, when the user declined that offer), or, without one, with all.
Answer nearby_inbox_done(CommandCall& call) {
  // declinedSender is checked before inboxId is looked at, so a wrongly typed sender ends the call
  // even when no id is given, and it is the one named when both are bad.
  const nlohmann::json* id = args::find(call, "inboxId");
  auto declined = args::optional_string(call, "declinedSender");
  if (!declined) return Answer(std::move(declined).error());
  // A missing inboxId and an explicit null mean the same: done with all entries. The sender is not
  // used in that case.
  if (id == nullptr || id->is_null()) {
    network::nearby_inbox_done(std::nullopt);
  } else if (id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0)) {
    // nlohmann::json keeps signed and unsigned integers as different kinds, so the condition above
    // takes both: 7 passes in either form. -1 fails the sign test and 7.0 is a floating-point
    // value, so both end in the error below.
    network::nearby_inbox_done(id->get<std::uint64_t>(), declined->value_or(""));
  } else {
    return Answer(args::invalid(call, "inboxId", args::type_text(*id, "an unsigned integer")));
  }
  return nlohmann::json(nullptr);
}

// Whether the text is a ticket this program can receive from: the page checks
// the code as it is typed.
Answer check_ticket(CommandCall& call) {
  // A text that is no ticket is a normal answer of false, which suits a check made while typing;
  // only a missing or wrongly typed argument is an error.
  QF_TAKE(ticket, args::string(call, "ticket"));
  return nlohmann::json(commands::is_ticket_text(ticket));
}

// What the system knows of the network; changes arrive as qf::os::NETWORK_STATE_EVENT.
Answer get_network_state(CommandCall&) { return qf::os::network_state(); }

// ---- task commands: each runs as a task of its own on the async runtime

qf::runtime::Task<Answer> start_sharing(CommandCall call) {
  // Arguments are taken before the state, so a bad argument is reported first when both are wrong.
  // The task bodies below keep this order.
  QF_CO_TAKE(path, args::string(call, "path"));
  QF_CO_TAKE(device_name, args::optional_string(call, "deviceName"));
  QF_CO_TAKE(state, state_of(call));
  auto body = commands::start_sharing(call.app, std::move(state), std::move(path), std::move(device_name));
  // The task is held in a named local and moved when awaited; it must not be used again after
  // that.
  co_return text_answer(co_await std::move(body));
}

qf::runtime::Task<Answer> stop_sharing(CommandCall call) {
  // A window names the share it shows, so that a stale window cannot end a
  // share that another window started meanwhile.
  QF_CO_TAKE(ticket, args::optional_string(call, "ticket"));
  QF_CO_TAKE(state, state_of(call));
  auto body = commands::stop_sharing(std::move(state), std::move(ticket));
  // Nothing of the outcome is passed on: the page gets null whether or not a share was ended.
  co_await std::move(body);
  co_return nlohmann::json(nullptr);
}

qf::runtime::Task<Answer> compress_for_transfer(CommandCall call) {
  QF_CO_TAKE(path, args::string(call, "path"));
  auto body = media::compress_for_transfer(call.app, std::move(path));
  co_return text_answer(co_await std::move(body));
}

qf::runtime::Task<Answer> bundle_files_for_transfer(CommandCall call) {
  QF_CO_TAKE(paths, args::string_list(call, "paths"));
  auto body = media::bundle_files_for_transfer(std::move(paths));
  co_return text_answer(co_await std::move(body));
}

qf::runtime::Task<Answer> fetch_ticket_metadata(CommandCall call) {
  QF_CO_TAKE(ticket, args::string(call, "ticket"));
  auto body = commands::fetch_ticket_metadata(std::move(ticket));
  auto text = co_await std::move(body);
  if (!text) co_return std::move(text).error();
  // The record goes to the interface as an object, not as its text.
  nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
  // With exceptions turned off in the parse, broken text gives a discarded value instead of a
  // throw. A cut-off record such as {"a": therefore ends in this message, and not in the "Task
  // join error" that run_command_task makes of exceptions.
  if (record.is_discarded()) co_return qf::Error("Failed to fetch metadata: the sender's record is not JSON");
  co_return record;
}

qf::runtime::Task<Answer> receive_file(CommandCall call) {
  QF_CO_TAKE(ticket, args::string(call, "ticket"));
  QF_CO_TAKE(output_path, args::string(call, "outputPath"));
  // The caller's name for this receive, by which cancel_receive stops it.
  QF_CO_TAKE(receive_id, args::optional_string(call, "receiveId"));
  QF_CO_TAKE(state, state_of(call));
  // The path is lent here, not moved, and the options must be ready before the receive is created,
  // since they are moved into it.
  auto options = commands::receive_file_options(output_path);
  auto body = commands::receive_file_in(call.app, std::move(state), std::move(ticket), std::move(options),
                                   std::move(receive_id));
  auto received = co_await std::move(body);
  if (!received) co_return std::move(received).error();
  co_return commands::receive_answer(*received);
}

qf::runtime::Task<Answer> cancel_receive(CommandCall call) {
  // Without a receiveId, the newest running receive.
  QF_CO_TAKE(receive_id, args::optional_string(call, "receiveId"));
  QF_CO_TAKE(state, state_of(call));
  auto body = commands::cancel_receive_in(call.app, std::move(state), std::move(receive_id));
  // As with stop_sharing, the answer is null whatever came of it, so a receiveId that matches
  // nothing is not reported by this command.
  co_await std::move(body);
  co_return nlohmann::json(nullptr);
}

qf::runtime::Task<Answer> get_file_size(CommandCall call) {
  QF_CO_TAKE(path, args::string(call, "path"));
  auto body = commands::get_file_size(std::move(path));
  co_return text_answer(co_await std::move(body));
}

qf::runtime::Task<Answer> check_path_type(CommandCall call) {
  QF_CO_TAKE(path, args::string(call, "path"));
  // Nothing is awaited here. Being a task command still matters: the look at the path runs as a
  // spawned task and not inside dispatch_command on the calling thread.
  co_return text_answer(commands::check_path_type(path));
}

qf::runtime::Task<Answer> get_sharing_status(CommandCall call) {
  QF_CO_TAKE(state, state_of(call));
  auto body = commands::get_sharing_status(std::move(state));
  // No running share is a valid status and reaches the page as null. get_transport_status below
  // has no such case and wraps its result directly.
  co_return json_or_null(co_await std::move(body));
}

qf::runtime::Task<Answer> get_transport_status(CommandCall call) {
  QF_CO_TAKE(state, state_of(call));
  auto body = commands::get_transport_status(std::move(state));
  co_return nlohmann::json(co_await std::move(body));
}

qf::runtime::Task<Answer> check_launch_intent(CommandCall call) {
  QF_CO_TAKE(state, state_of(call));
  auto body = commands::check_launch_intent(std::move(state));
  co_return json_or_null(co_await std::move(body));
}

qf::runtime::Task<Answer> toggle_context_menu(CommandCall call) {
  QF_CO_TAKE(enable, args::boolean(call, "enable"));
  // Runs without a wait inside the task, like check_path_type, so the work is kept out of
  // dispatch_command.
  auto done = desktop::toggle_context_menu(enable);
  if (!done) co_return std::move(done).error();
  co_return nlohmann::json(nullptr);
}

// The protected storage may block on the session bus, or on the user
// unlocking it (two minutes at the most): its calls run on the pool for
// blocking work, so that waiting prompts never hold a worker thread, which
// every other command needs.
qf::Result<std::string> secret_name(const CommandCall& call) {
  auto name = args::string(call, "name");
  // ok() is tested first because a failed result has no value to look at; its argument error is
  // returned as it is. The name is checked before a job is made, so an unknown name never reaches
  // the storage or takes a thread of the pool.
  if (name.ok() && !qf::os::is_known_secret_name(name.value())) return qf::Error("Unknown secret name: " + name.value());
  return name;
}

// Runs f on the blocking pool and waits for it without holding a worker. f has to return a
// qf::Result, since a failed join is returned as an error of that same type. Callers capture their
// texts by copy, so that the job refers to nothing in the frame of the waiting coroutine.
template <class F>
qf::runtime::Task<std::invoke_result_t<F&>> in_blocking_pool(F f) {
  auto job = qf::runtime::spawn_blocking(std::move(f));
  auto joining = job.join();
  auto joined = co_await std::move(joining);
  // Two failures are kept apart: this one means the job itself did not deliver, while an error
  // that f returned lies inside the joined value and is passed on for the caller to test.
  if (!joined.ok()) co_return qf::Error("Task join error: " + joined.error().description);
  co_return std::move(joined).value();
}

qf::runtime::Task<Answer> get_secret(CommandCall call) {
  QF_CO_TAKE(name, secret_name(call));
  auto reading = in_blocking_pool([name] { return qf::os::read_secret(name); });
  auto secret = co_await std::move(reading);
  if (!secret) co_return std::move(secret).error();
  // A secret that is not stored answers null; only a failed read is an error.
  co_return json_or_null(secret.value());
}

qf::runtime::Task<Answer> set_secret(CommandCall call) {
  QF_CO_TAKE(name, secret_name(call));
  QF_CO_TAKE(value, args::string(call, "value"));
  auto writing = in_blocking_pool([name, value] { return qf::os::write_secret(name, value); });
  auto done = co_await std::move(writing);
  if (!done) co_return std::move(done).error();
  co_return nlohmann::json(nullptr);
}

qf::runtime::Task<Answer> delete_secret(CommandCall call) {
  QF_CO_TAKE(name, secret_name(call));
  auto deleting = in_blocking_pool([name] { return qf::os::delete_secret(name); });
  auto done = co_await std::move(deleting);
  if (!done) co_return std::move(done).error();
  co_return nlohmann::json(nullptr);
}

#undef QF_TAKE
#undef QF_CO_TAKE

// Names the kind of a command's failure from its arguments and its error; an
// empty kind leaves the plain error text.
using ErrorKindOf = std::string_view (*)(const nlohmann::json& args, const qf::Error& error);

// The text argument `key`, or none when it is missing or not a text: the call
// then failed on its arguments, which keep the shell's plain error text.
std::optional<std::string> text_argument(const nlohmann::json& args, const char* key) {
  // find on a JSON value that is not an object gives end(), so arguments of an unexpected shape
  // lead to "none" and not to an exception.
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Both texts must be present before a kind is given. With outputPath sent as the number 5, the
// body has failed on its arguments, so the kind stays empty and send rejects with the plain text.
// The returned view is used after `ticket` is gone, so it must refer to lasting storage such as a
// literal, not into the ticket or the error.
std::string_view receive_kind(const nlohmann::json& args, const qf::Error& error) {
  auto ticket = text_argument(args, "ticket");
  if (!ticket || !text_argument(args, "outputPath")) return {};
  return commands::receive_error_kind(*ticket, error);
}

std::string_view preview_kind(const nlohmann::json& args, const qf::Error& error) {
  auto ticket = text_argument(args, "ticket");
  if (!ticket) return {};
  return commands::preview_error_kind(*ticket, error);
}

// Settles the responder exactly one way: resolve, reject with a kind, or plain reject. The kind
// counts only for a failed answer; immediate commands pass none and so are rejected with the plain
// text.
void send(const qf::shell::ResponderPtr& responder, Answer answer, std::string_view kind = {}) {
  if (answer.ok()) {
    responder->resolve(std::move(answer).value());
  } else if (!kind.empty()) {
    responder->reject_with_kind(kind, answer.error().message());
  } else {
    responder->reject(answer.error().message());
  }
}

using ImmediateBody = Answer (*)(CommandCall&);
using TaskBody = qf::runtime::Task<Answer> (*)(CommandCall);

// A row sets one of `immediate` and `task`. dispatch_command tests `immediate` and otherwise calls
// `task`, so a row with neither would call a null pointer. `error_kind` is read for task commands
// only. Task bodies take the call by value because a coroutine outlives the call that started it,
// and a reference would dangle.
struct Command {
  std::string_view name;
  ImmediateBody immediate = nullptr;
  TaskBody task = nullptr;
  ErrorKindOf error_kind = nullptr;
};


// The array's size follows from its rows, so a new command needs only its body and a row here.
// Names must be unique, as the search stops at the first match, and the order is the one
// command_names reports.
constexpr std::array kCommands = {
    Command{"start_sharing", nullptr, start_sharing},
    Command{"stop_sharing", nullptr, stop_sharing},
    Command{"compress_for_transfer", nullptr, compress_for_transfer},
    Command{"bundle_files_for_transfer", nullptr, bundle_files_for_transfer},
    Command{"fetch_ticket_metadata", nullptr, fetch_ticket_metadata, preview_kind},
    Command{"receive_file", nullptr, receive_file, receive_kind},
    Command{"cancel_receive", nullptr, cancel_receive},
    Command{"get_file_size", nullptr, get_file_size},
    Command{"check_path_type", nullptr, check_path_type},
    Command{"get_sharing_status", nullptr, get_sharing_status},
    Command{"get_transport_status", nullptr, get_transport_status},
    Command{"check_launch_intent", nullptr, check_launch_intent},
    Command{"toggle_context_menu", nullptr, toggle_context_menu},
    Command{"get_secret", nullptr, get_secret},
    Command{"set_secret", nullptr, set_secret},
    Command{"delete_secret", nullptr, delete_secret},
    Command{"set_start_on_boot", set_start_on_boot, nullptr},
    Command{"open_main_window", open_main_window_command, nullptr},
    Command{"toggle_tray_popup", toggle_tray_popup, nullptr},
    Command{"get_os_username", get_os_username, nullptr},
    Command{"set_close_to_tray", set_close_to_tray, nullptr},
    Command{"close_tray_popup", close_tray_popup, nullptr},
    Command{"toggle_dropzone", toggle_dropzone, nullptr},
    Command{"announce_presence", announce_presence, nullptr},
    Command{"stop_presence", stop_presence, nullptr},
    Command{"scan_nearby_peers", scan_nearby_peers, nullptr},
    Command{"get_local_server_port", get_local_server_port, nullptr},
    Command{"start_local_server", start_local_server, nullptr},
    Command{"nearby_inbox_done", nearby_inbox_done, nullptr},
    Command{"check_ticket", check_ticket, nullptr},
    Command{"get_network_state", get_network_state, nullptr},
};

// The task a task command runs in: it answers whatever happens to the body.
qf::runtime::Task<void> run_command_task(TaskBody body, ErrorKindOf error_kind, CommandCall call) {
  // Copied out before the call is moved into the body; afterwards call.responder could no longer
  // be relied on to answer with.
  qf::shell::ResponderPtr responder = call.responder;
  // The kind is worked out after the body has consumed the call, so the arguments are copied
  // beforehand, but only for commands that have an error_kind.
  const nlohmann::json args = error_kind != nullptr ? call.args : nlohmann::json();
  std::optional<Answer> answer;
  try {
    auto running = body(std::move(call));
    answer = co_await std::move(running);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary error, so the page's request is rejected instead of staying
    // open.
    answer = Answer(qf::Error(std::string("Task join error: ") + e.what()));
  }
  std::string_view kind;
  // The kind has to be found before the next line moves the answer away.
  if (!answer->ok() && error_kind != nullptr) kind = error_kind(args, answer->error());
  send(responder, std::move(*answer), kind);
}

}  // namespace

// The views point at the literals of the constant table, so they stay valid for the whole run of
// the program.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const Command& command : kCommands) names.push_back(command.name);
  return names;
}

// Names are compared exactly, including case. True means that the name was known, not that the
// command succeeded: for "receive_file" it is returned while the receive may still be running. On
// false the responder has not been touched, and answering is left to the caller.
bool dispatch_command(qf::shell::CommandCall& call) {
  for (const Command& command : kCommands) {
    if (command.name != call.name) continue;
    if (command.immediate != nullptr) {
      // This path has no catch, so an immediate body has to report its failures through its
      // Answer.
      send(call.responder, command.immediate(call));
    } else {
      // The call is copied into the coroutine, because the caller's object is only borrowed and
      // may be gone before the task runs.
      qf::runtime::spawn(run_command_task(command.task, command.error_kind, call));
    }
    return true;
  }
  return false;
}

}  // namespace quillferry_lib
