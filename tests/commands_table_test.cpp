// The application's command dispatcher and its small commands, through the
// real dispatch_command against a fake application: every command by its
// exact name with a valid call, a missing argument and a wrong type; then the
// bodies of the small commands.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>

#include "platform/runtime/runtime.hpp"
#include "platform/shell/command_args.hpp"
#include "src/app_state/app_state.hpp"
#include "src/desktop/windows.hpp"
#include "src/commands/command_table.hpp"
#include "src/commands/small_commands.hpp"
#include "support/fake_app.hpp"
#include "support/temp_folder.hpp"
#include "tests/support/dispatch_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using qf::testing::FakeApp;
using qf::testing::RecordingResponder;
using qf::testing::TempFolder;
using quillferry_lib::dispatch_command;
using quillferry_lib::app_state::AppState;
using Answer = RecordingResponder::Answer;

// Gives the tests direct access to the state the commands work on, so a test can plant a value
// before a call or look at what a call left behind.
struct Dispatcher : qf::testing::DispatchFixture {
  template <class F>
  auto with_state(F f) {
    // The guard is held until `f` has returned, so `f` must not run a command that waits for the
    // same lock. The plain `auto` return type hands back a copy, so nothing refers into the state
    // after the lock is released.
    auto guard = qf::runtime::Runtime::global().block_on(state->lock());
    return f(*guard);
  }
};

// The expected texts come from the shell's own helpers, so the tests pin which command and key an
// error names and leave the wording to the shell.
std::string missing(const std::string& cmd, const std::string& key) {
  return qf::shell::missing_argument_text(cmd, key);
}
// `value` is the value that was refused, which for a bad element of a list is the element and not
// the list.
std::string invalid(const std::string& cmd, const std::string& key, const json& value, const char* expected) {
  return qf::shell::invalid_argument_text(cmd, key, qf::shell::args::type_text(value, expected));
}

bool is_null(const Answer& a) { return a.ok && a.value.is_null(); }
// The prefix is copied into the returned function, which is kept in the table and runs long after
// this call has ended. `a.ok` is tested first because a successful answer need not be a string,
// and `get` throws on other types.
std::function<bool(const Answer&)> error_starting(std::string prefix) {
  return [prefix](const Answer& a) { return !a.ok && a.value.get<std::string>().starts_with(prefix); };
}
// A failure with a kind: its error text is {"kind", "message"} as JSON.
std::function<bool(const Answer&)> kind_error(std::string kind, std::string prefix) {
  return [kind, prefix](const Answer& a) {
    if (a.ok) return false;
    // With `false` as its third argument `parse` returns a discarded value instead of throwing.
    // That value is no object, so an error in plain text makes the check answer false and does not
    // end the test with an exception.
    json error = json::parse(a.value.get<std::string>(), nullptr, false);
    return error.is_object() && error.value("kind", "") == kind &&
           error.value("message", "").starts_with(prefix);
  };
}

// One argument to spoil: `value` takes the place of `key` in an otherwise valid call, and
// `expected` is the type the error must ask for.
struct WrongType {
  std::string key;
  json value;
  const char* expected;
};

struct Case {
  std::string name;
  json valid;                                     // a call that passes the arguments
  std::function<bool(const Answer&)> answers_ok;  // what that call answers; empty: not made
  // Keys that the call can't do without. An optional argument is left out here but may still stand
  // in `wrong`, as `deviceName` does for start_sharing.
  std::vector<std::string> required;
  std::vector<WrongType> wrong;
};

TEST_F(Dispatcher, EveryCommandByItsExactName) {
  const fs::path file = root / "five.bin";
  qf::testing::write_file(file, "12345");
  // Nothing is ever created at this path, so the commands given it get through their arguments and
  // then fail on the path, which proves that the arguments were accepted.
  const std::string absent = (root / "absent").string();
  const std::vector<Case> cases = {
      {"start_sharing", {{"path", absent}, {"deviceName", "Desk"}}, error_starting("Path does not exist: " + absent),
       {"path"}, {{"path", 5, "a string"}, {"deviceName", 5, "a string"}}},
      {"stop_sharing", json::object(), is_null, {}, {{"ticket", 5, "a string"}}},
      {"compress_for_transfer", {{"path", absent}}, error_starting("Path does not exist: " + absent), {"path"},
       {{"path", true, "a string"}}},
      {"bundle_files_for_transfer", {{"paths", json::array()}},
       [&](const Answer& a) {
         // Only the start of the path is compared, as what follows the last hyphen is up to the
         // command.
         return a.ok && a.value.get<std::string>().starts_with((root / ".quillferry-bundle-").string());
       },
       {"paths"}, {{"paths", "a", "a sequence"}}},
      {"fetch_ticket_metadata", {{"ticket", "not a ticket"}},
       kind_error("invalid-ticket", "Failed to fetch metadata: "),
       {"ticket"}, {{"ticket", 1, "a string"}}},
      {"receive_file", {{"ticket", "not a ticket"}, {"outputPath", root.path().string()}},
       kind_error("invalid-ticket", "Failed to receive file: "), {"ticket", "outputPath"},
       {{"ticket", 1, "a string"}, {"outputPath", false, "a string"}}},
      {"cancel_receive", json::object(), is_null, {}, {}},
      {"get_file_size", {{"path", file.string()}}, [](const Answer& a) { return a.ok && a.value == 5; },
       {"path"}, {{"path", 1, "a string"}}},
      {"check_path_type", {{"path", root.path().string()}},
       [](const Answer& a) { return a.ok && a.value == "directory"; }, {"path"}, {{"path", json::array(), "a string"}}},
      {"get_sharing_status", json::object(), is_null, {}, {}},
      {"get_transport_status", json::object(), [](const Answer& a) { return a.ok && a.value == false; }, {}, {}},
      {"check_launch_intent", json::object(), is_null, {}, {}},
      {"toggle_context_menu", {{"enable", false}}, is_null, {"enable"}, {{"enable", "yes", "a boolean"}}},
      // The protected storage belongs to the user running the tests: only the
      // arguments are checked here.
      {"get_secret", {{"name", "account_token"}}, nullptr, {"name"}, {{"name", 5, "a string"}}},
      {"set_secret", {{"name", "account_token"}, {"value", "t"}}, nullptr, {"name", "value"},
       {{"name", false, "a string"}, {"value", 5, "a string"}}},
      {"delete_secret", {{"name", "account_token"}}, nullptr, {"name"}, {{"name", json::array(), "a string"}}},
      {"set_start_on_boot", {{"enabled", false}}, is_null, {"enabled"}, {{"enabled", 1, "a boolean"}}},
      {"open_main_window", json::object(), is_null, {}, {}},
      {"toggle_tray_popup", {{"position", {{"x", 1}, {"y", 2}}}}, is_null, {"position"}, {}},
      {"get_os_username", json::object(), [](const Answer& a) { return a.ok && a.value.is_string(); }, {}, {}},
      {"set_close_to_tray", {{"enabled", false}}, is_null, {"enabled"}, {{"enabled", "false", "a boolean"}}},
      {"close_tray_popup", json::object(), is_null, {}, {}},
      {"toggle_dropzone", {{"show", false}}, is_null, {"show"}, {{"show", "true", "a boolean"}}},
      // Announcing would broadcast on the local network: only its arguments
      // are checked here.
      {"announce_presence", {{"deviceName", "Desk"}}, nullptr, {"deviceName"}, {{"deviceName", 5, "a string"}}},
      {"stop_presence", json::object(), is_null, {}, {}},
      {"scan_nearby_peers", json::object(), [](const Answer& a) { return a.ok && a.value.is_array(); }, {}, {}},
      {"get_local_server_port", json::object(), [](const Answer& a) { return a.ok && a.value.is_number_unsigned(); },
       {}, {}},
      {"check_ticket", {{"ticket", "not a ticket"}}, [](const Answer& a) { return a.ok && a.value == false; },
       {"ticket"}, {{"ticket", 1, "a string"}}},
      // The system's network state, whatever it is here.
      {"get_network_state", json::object(),
       [](const Answer& a) {
         // The size check rules out a third field; either value of the two booleans will do.
         return a.ok && a.value.is_object() && a.value.size() == 2 && a.value["online"].is_boolean() &&
                a.value["local"].is_boolean();
       },
       {}, {}},
      {"start_local_server", json::object(),
       [](const Answer& a) {
         // Whether a server can be bound depends on the machine, so a port number and a bind error
         // both pass. An error with another beginning does not.
         return a.ok ? a.value.is_number_unsigned() : a.value.get<std::string>().starts_with("bind local server");
       },
       {}, {}},
      // The id is optional (none: every place); a place no one holds changes nothing.
      {"nearby_inbox_done", {{"inboxId", 12345}, {"declinedSender", "10.0.0.7"}}, is_null, {},
       {{"inboxId", "7", "an unsigned integer"}, {"inboxId", -1, "an unsigned integer"}, {"declinedSender", 1, "a string"}}},
  };
  // A set drops duplicates, so the count is of distinct names: a row copied without changing its
  // name does not raise it. Adding a command to the table means raising the number below too.
  std::set<std::string> names;
  for (const auto& c : cases) names.insert(c.name);
  ASSERT_EQ(names.size(), 31u);

  // The rows run in order within one test and share its fixture, so what one row's call changes is
  // still there for the rows after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A `nullptr` in the table becomes an empty function, which tests as false here and would
    // throw if called. Such a row skips its valid call but still goes through both argument loops.
    if (c.answers_ok) {
      const Answer a = call(c.name, c.valid);
      EXPECT_TRUE(c.answers_ok(a)) << a.value.dump();
    }
    // One key is taken out of a fresh copy each time while the rest stays valid, so the error can
    // only be about that key. receive_file thus gets two calls, one without `ticket` and one
    // without `outputPath`.
    for (const auto& key : c.required) {
      json args = c.valid;
      args.erase(key);
      const Answer a = call(c.name, args);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, missing(c.name, key));
    }
    for (const auto& w : c.wrong) {
      json args = c.valid;
      // Replaces the valid value, or adds the key where the valid call has none, as with the
      // ticket of stop_sharing.
      args[w.key] = w.value;
      const Answer a = call(c.name, args);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, invalid(c.name, w.key, w.value, w.expected)) << w.key;
    }
  }
}

TEST_F(Dispatcher, SecretCommandsRefuseUnknownNamesBeforeStorage) {
  for (const char* command : {"get_secret", "set_secret", "delete_secret"}) {
    // Near misses of a known name: empty, another case, a trailing space, a different word and a
    // path. The answer must repeat the name unchanged, so it is neither trimmed nor folded to
    // lower case.
    for (const char* name : {"", "Account_token", "account_token ", "app_settings", "../account_token"}) {
      // `value` is needed by set_secret alone; sending it to all three lets one set of arguments
      // reach the name check in each.
      const Answer a = call(command, {{"name", name}, {"value", "v"}});
      EXPECT_FALSE(a.ok) << command << " " << name;
      EXPECT_EQ(a.value, std::string("Unknown secret name: ") + name);
    }
  }
}

// A session bus where no Secret Service runs or can be started: the answer
// comes from asking the bus, not after the bus's call time-out.
TEST_F(Dispatcher, SecretCommandsSayAtOnceWhenNoSecretServiceIsOnTheBus) {
  TempFolder dir;
  const std::string conf = (dir.path() / "bus.conf").string();
  std::FILE* f = std::fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The configuration lists no service directory, so this bus has nothing it could start on
  // demand. The daemon makes its socket inside the temporary folder.
  std::fprintf(f, "<busconfig><type>session</type><listen>unix:dir=%s</listen>"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>",
               dir.path().c_str());
  // Closing writes out the buffered text, which has to be on disk before the daemon reads the
  // file.
  std::fclose(f);
  // The daemon prints its address and then its process id to standard output, where the pipe picks
  // them up, and goes on running in the background.
  const std::string command = "dbus-daemon --config-file=" + conf + " --fork --print-address=1 --print-pid=1";
  std::FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) GTEST_SKIP() << "no dbus-daemon";
  char address[512] = {};
  // The forked daemon is not ended by closing the pipe, so its id is kept for the signal at the
  // end of the test.
  long pid = 0;
  // The order of the reads follows the order of printing: the first line is the address, the
  // number after it the process id.
  const bool started = std::fgets(address, sizeof address, out) != nullptr && std::fscanf(out, "%ld", &pid) == 1;
  ::pclose(out);
  // `popen` succeeds once the shell has started, so a machine without the program is usually
  // noticed here, where no address could be read.
  if (!started) GTEST_SKIP() << "dbus-daemon did not start";
  // Cuts the newline that `fgets` keeps. Without one, `strcspn` gives the full length and the
  // write lands on the terminator.
  address[std::strcspn(address, "\n")] = 0;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
  // The checks in this loop are EXPECTs, so a mismatch doesn't leave the test before the daemon is
  // stopped.
  for (const char* command_name : {"get_secret", "set_secret", "delete_secret"}) {
    const Answer a = call(command_name, {{"name", "account_token"}, {"value", "v"}});
    EXPECT_FALSE(a.ok) << command_name;
    EXPECT_EQ(a.value, "Protected storage is not available: no Secret Service on the session bus") << command_name;
  }
  ::kill(static_cast<pid_t>(pid), SIGTERM);
}

TEST_F(Dispatcher, NamesMatchExactly) {
  for (const char* name : {"Start_sharing", "start_sharing ", " stop_sharing", "GET_OS_USERNAME", "", "plugin:x|y"}) {
    // The call is built by hand because the test needs the dispatcher's return value, and there is
    // no answer to wait for: an unknown name gives false and leaves the responder untouched.
    auto c = qf::testing::make_call(app, name);
    EXPECT_FALSE(dispatch_command(c)) << name;
    EXPECT_EQ(qf::testing::responder_of(c)->answers(), 0) << name;
  }
}

TEST_F(Dispatcher, ArgumentErrorsComeBeforeAnyBody) {
  // A device name that is missing or null is no device name; a number is refused.
  const std::string absent = (root / "absent").string();
  for (const json& args : {json{{"path", absent}}, json{{"path", absent}, {"deviceName", nullptr}}}) {
    EXPECT_EQ(call("start_sharing", args).value, "Path does not exist: " + absent);
  }
  // Both the path and the device name are bad here. The error is about the device name, so the
  // path is not looked at until all arguments have been read.
  EXPECT_EQ(call("start_sharing", {{"path", absent}, {"deviceName", 7}}).value,
            invalid("start_sharing", "deviceName", 7, "a string"));

  EXPECT_EQ(call("receive_file", {{"ticket", "t"}}).value, missing("receive_file", "outputPath"));
  // The refused call must not leave a receive registered in the state.
  EXPECT_FALSE(with_state([](AppState& s) { return !s.receives.empty(); }));

  // The list itself has the right type, so the error describes its second element, 1, and asks for
  // a string.
  EXPECT_EQ(call("bundle_files_for_transfer", {{"paths", {"a", 1}}}).value,
            invalid("bundle_files_for_transfer", "paths", 1, "a string"));

  // The answer is not looked at here; the check at the end of the test shows that neither refused
  // toggle made a window.
  call("toggle_dropzone", {{"show", "yes"}});
  const json no_y = {{"x", 1}};
  const Answer popup = call("toggle_tray_popup", {{"position", no_y}});
  EXPECT_EQ(popup.value, qf::shell::invalid_argument_text("toggle_tray_popup", "position", "missing field `y`"));
  EXPECT_TRUE(app->created().empty());
}

// A position is either an object with `x` and `y` or an array of exactly two numbers, x first.
// Booleans are not taken as numbers, and a string such as "1,2" is not split.
TEST_F(Dispatcher, PositionForms) {
  using quillferry_lib::commands::parse_position;
  auto object = parse_position({{"x", 1.5}, {"y", -2}});
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object->x, 1.5);
  EXPECT_EQ(object->y, -2);
  auto pair = parse_position(json::array({3, 4}));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->y, 4);
  for (const json& bad : {json::array({1}), json::array({1, 2, 3}), json{{"x", true}, {"y", 1}}, json("1,2"),
                          json{{"y", 1}}}) {
    EXPECT_FALSE(parse_position(bad).ok()) << bad.dump();
  }
}

// Halves go away from zero, so 100.5 gives 101 and -20.5 gives -21, where rounding to even would
// give 100 and -20. Clamping matters because converting a double outside the range of the integer
// type is undefined in C++; NaN has no nearest limit and becomes 0.
TEST(PhysicalCoordinate, RoundsHalvesAwayFromZeroAndClamps) {
  using quillferry_lib::commands::physical_coordinate;
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  const std::vector<std::pair<double, std::int32_t>> cases = {
      {100.5, 101}, {-20.5, -21}, {2.4, 2}, {-2.4, -2}, {0.5, 1}, {-0.5, -1},
      {std::nan(""), 0}, {1e12, hi}, {-1e12, lo}, {INFINITY, hi}, {-INFINITY, lo}, {2147483647.4, hi}};
  for (auto [in, out] : cases) EXPECT_EQ(physical_coordinate(in), out) << in;
}

TEST_F(Dispatcher, TrayPopupTogglesMovesAndComesBack) {
  auto popup = app->add_window("tray-popup", /*visible=*/false);
  const json at = {{"position", {{"x", 100.5}, {"y", -20.5}}}};
  EXPECT_TRUE(is_null(call("toggle_tray_popup", at)));
  // The exact list pins the order too: the window is moved before it is shown, so it does not
  // appear at its old place first. The position arrives rounded to whole pixels.
  EXPECT_EQ(popup->ops(), (std::vector<std::string>{"is_visible", "set_position 101 -21", "show", "set_focus"}));
  // The first call left the popup visible, so the same call now hides it.
  call("toggle_tray_popup", at);
  EXPECT_FALSE(popup->visible());

  // Destroyed: made again, visible, at the logical position.
  app->remove_window("tray-popup");
  call("toggle_tray_popup", {{"position", json::array({100.5, -20.5})}});
  ASSERT_EQ(app->created().size(), 1u);
  const auto spec = app->created()[0];
  // Apart from label, visibility and position, the new window is compared with the application's
  // own specification, so a change of its size or address needs no change here. The position keeps
  // its fraction, unlike the move of an existing window above.
  auto expected = quillferry_lib::tray_popup_window_spec();
  EXPECT_EQ(spec.label, "tray-popup");
  EXPECT_TRUE(spec.visible);
  EXPECT_EQ(spec.x, 100.5);
  EXPECT_EQ(spec.y, -20.5);
  EXPECT_EQ(spec.url, expected.url);
  EXPECT_EQ(spec.width, expected.width);
  EXPECT_EQ(spec.decorations, expected.decorations);

  // Failing window operations are no failure of the command.
  app->fake_window("tray-popup")->set_failing(true);
  EXPECT_TRUE(is_null(call("toggle_tray_popup", at)));
  EXPECT_TRUE(is_null(call("close_tray_popup")));
}

// Hiding a drop zone that was never made must not create one. The first show makes the window, and
// later calls reuse it, which the unchanged count of created windows confirms.
TEST_F(Dispatcher, DropzoneIsMadeOnlyWhenShown) {
  call("toggle_dropzone", {{"show", false}});
  EXPECT_TRUE(app->created().empty());
  call("toggle_dropzone", {{"show", true}});
  ASSERT_EQ(app->created().size(), 1u);
  const auto spec = app->created()[0];
  EXPECT_EQ(spec.label, "dropzone");
  EXPECT_EQ(spec.url, "/dropzone");
  EXPECT_EQ(spec.title, "Quill DropZone");
  EXPECT_EQ(spec.width, 80);
  EXPECT_EQ(spec.height, 80);
  EXPECT_TRUE(spec.visible && spec.transparent && spec.always_on_top && spec.skip_taskbar && spec.resizable);
  EXPECT_FALSE(spec.decorations);

  auto zone = app->fake_window("dropzone");
  call("toggle_dropzone", {{"show", true}});
  call("toggle_dropzone", {{"show", false}});
  // Showing an existing zone also gives it the focus, and unlike the popup it isn't asked first
  // whether it is visible.
  EXPECT_EQ(zone->ops(), (std::vector<std::string>{"show", "set_focus", "hide"}));
  EXPECT_EQ(app->created().size(), 1u);

  auto popup = app->add_window("tray-popup");
  call("close_tray_popup");
  EXPECT_EQ(popup->ops(), std::vector<std::string>{"hide"});
}

// USER comes first, then USERNAME, then the fixed text "User". An empty USER counts as an answer
// and does not lead on to the next choice.
TEST_F(Dispatcher, UserName) {
  {
    // These two bytes can't occur in valid UTF-8, so USER is passed over although it is set.
    ScopedEnv user("USER", "\xff\xfe");
    ScopedEnv name("USERNAME", "fallback");
    EXPECT_EQ(call("get_os_username").value, "fallback");
  }
  {
    ScopedEnv user("USER", nullptr);
    ScopedEnv name("USERNAME", nullptr);
    EXPECT_EQ(call("get_os_username").value, "User");
  }
  {
    ScopedEnv user("USER", "");
    EXPECT_EQ(call("get_os_username").value, "");
  }
}

// The flag is read without the fixture's state, so it can outlast this test; ending on false
// leaves it off for the tests that follow in the same process.
TEST_F(Dispatcher, CloseToTrayFlag) {
  call("set_close_to_tray", {{"enabled", true}});
  EXPECT_TRUE(quillferry_lib::app_state::close_to_tray());
  call("set_close_to_tray", {{"enabled", false}});
  EXPECT_FALSE(quillferry_lib::app_state::close_to_tray());
}

TEST_F(Dispatcher, StateQuestions) {
  // The intent is handed out once: the first question takes it, quotes unchanged, and the second
  // gets null.
  with_state([](AppState& s) { return s.pending_launch_intent = "/home/a \"b\".txt"; });
  EXPECT_EQ(call("check_launch_intent").value, "/home/a \"b\".txt");
  EXPECT_TRUE(is_null(call("check_launch_intent")));
  EXPECT_EQ(call("get_transport_status").value, false);
  EXPECT_TRUE(is_null(call("get_sharing_status")));

  // Without the managed state the commands that need it refuse.
  auto bare = std::make_shared<FakeApp>();
  auto c = qf::testing::make_call(bare, "get_sharing_status");
  // True means that the name was known, not that the command succeeded; the refusal arrives
  // through the responder.
  ASSERT_TRUE(dispatch_command(c));
  auto a = qf::testing::responder_of(c)->wait();
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->ok);
}

TEST_F(Dispatcher, PathQuestions) {
  qf::testing::write_file(root / "empty", "");
  qf::testing::write_file(root / "tree" / "a" / "three", "abc");
  // A folder's size is the sum of the files at every depth, here 3 + 5 = 8 bytes, with nothing
  // added for the folders themselves.
  qf::testing::write_file(root / "tree" / "b" / "c" / "five", "abcde");
  // A named pipe exists but is neither a regular file nor a folder, so it reaches the third
  // outcome of check_path_type, apart from the error for an absent path.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  const auto path = [&](const char* name) { return json{{"path", (root / name).string()}}; };

  EXPECT_EQ(call("get_file_size", path("empty")).value, 0);
  EXPECT_EQ(call("get_file_size", path("tree")).value, 8);
  EXPECT_EQ(call("get_file_size", path("absent")).value, "Path does not exist");
  EXPECT_EQ(call("check_path_type", path("empty")).value, "file");
  EXPECT_EQ(call("check_path_type", path("absent")).value, "Path does not exist");
  const Answer pipe = call("check_path_type", path("pipe"));
  EXPECT_FALSE(pipe.ok);
  EXPECT_EQ(pipe.value, "Path is neither a file nor a directory");
}

}  // namespace
