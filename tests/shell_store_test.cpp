// The store plugin: JSON key-value files, written atomically after every change.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/shell/plugins/services.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/plugin_call.hpp"
#include "tests/support/temp_folder.hpp"

using nlohmann::json;
using qf::testing::call_plugin;
using qf::testing::PluginAnswer;

namespace {

// Drives the store plugin by command name and JSON arguments, and compares its answers with the
// file it leaves on disk. Store wraps one plugin: calling it gives the raw answer, for refusals a
// test expects, while ok() goes through that call and also demands success before it hands back
// the value. Each test works in its own temporary folder, and a second Store on the same folder
// plays the part of a fresh start. The last test uses the plugin directly in a forked child that
// is killed while writing, and only then opens the folder with a Store.
struct Store {
  explicit Store(const std::filesystem::path& dir) : plugin(qf::shell::make_store_plugin(dir)) {}
  PluginAnswer operator()(const std::string& command, json args) {
    auto answer = call_plugin(*plugin, command, std::move(args));
    EXPECT_TRUE(answer.has_value()) << command;
    // EXPECT_TRUE does not end the test, so an unknown command falls back to a default answer here
    // instead of reading an empty optional.
    return answer.value_or(PluginAnswer{});
  }
  json ok(const std::string& command, json args) {
    const PluginAnswer a = (*this)(command, std::move(args));
    EXPECT_TRUE(a.answered && a.ok) << command << ": " << a.error;
    return a.value;
  }
  qf::shell::PluginPtr plugin;
};

// Parsing throws on damaged text, so a torn file fails the test. Comparing the parsed objects
// ignores key order; the "keys" command checks that.
json on_disk(const std::filesystem::path& file) { return json::parse(qf::testing::read_file(file)); }

TEST(StorePlugin, CommandsKeepMemoryAndFileInStep) {
  qf::testing::TempFolder dir;
  // The test does not create the data folder itself, so the first change has to make it.
  const auto file = dir / "data/settings.json";
  {
    // The block ends this store before a second one opens the same file.
    Store store(dir / "data");
    const json p = {{"path", "settings.json"}};
    EXPECT_EQ(store.ok("load", {{"path", "settings.json"}, {"defaults", {{"a", 1}, {"b", "x"}}}}), nullptr);
    // Defaults fill the store but are not written until a change.
    EXPECT_EQ(store.ok("get", {{"path", "settings.json"}, {"key", "a"}}), (json{{"exists", true}, {"value", 1}}));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(store.ok("get", {{"path", "settings.json"}, {"key", "zz"}}),
              (json{{"exists", false}, {"value", nullptr}}));

    // The value is a string that happens to hold JSON text. It must come back as that string, not
    // as a parsed object.
    EXPECT_EQ(store.ok("set", {{"path", "settings.json"}, {"key", "app_settings"}, {"value", "{\"state\":{}}"}}), nullptr);
    // The first change writes the whole store, so the defaults "a" and "b" reach the disk together
    // with the new key.
    EXPECT_EQ(on_disk(file), (json{{"a", 1}, {"b", "x"}, {"app_settings", "{\"state\":{}}"}}));
    // Sorted keys would read a, app_settings, b, so this list tells the two orders apart.
    EXPECT_EQ(store.ok("keys", p), (json{"a", "b", "app_settings"}));  // insertion order
    EXPECT_EQ(store.ok("values", p), (json{1, "x", "{\"state\":{}}"}));
    // The arrays are spelled out because nlohmann::json turns a brace list of pairs that start
    // with a string into an object.
    EXPECT_EQ(store.ok("entries", p), json::array({json::array({"a", 1}), json::array({"b", "x"}),
                                                  json::array({"app_settings", "{\"state\":{}}"})}));
    EXPECT_EQ(store.ok("length", p), 3);
    EXPECT_EQ(store.ok("has", {{"path", "settings.json"}, {"key", "b"}}), true);
    EXPECT_EQ(store.ok("delete", {{"path", "settings.json"}, {"key", "b"}}), true);
    // Deleting an absent key is still a successful call; only the value says that nothing was
    // removed.
    EXPECT_EQ(store.ok("delete", {{"path", "settings.json"}, {"key", "b"}}), false);
    EXPECT_EQ(store.ok("has", {{"path", "settings.json"}, {"key", "b"}}), false);
    EXPECT_FALSE(on_disk(file).contains("b"));
    EXPECT_EQ(store.ok("get_store", p), "settings.json");
    // A file that was not loaded gives null, so asking for a store does not open it.
    EXPECT_EQ(store.ok("get_store", {{"path", "other.json"}}), nullptr);

    // Another writer changed the file: reload takes its content.
    qf::testing::write_file(file, R"({"device_id":"d1"})");
    // The file's content replaces the memory completely: "a" and "app_settings" disappear, and the
    // defaults are not merged in again.
    EXPECT_EQ(store.ok("reload", p), nullptr);
    EXPECT_EQ(store.ok("keys", p), (json{"device_id"}));
    EXPECT_EQ(store.ok("reset", p), nullptr);  // back to the defaults given at load
    // The defaults outlive both the delete of "b" and the reload, and reset writes them out at
    // once.
    EXPECT_EQ(on_disk(file), (json{{"a", 1}, {"b", "x"}}));
    // Unlike reset, clear ignores the defaults. The file stays and holds an empty object.
    EXPECT_EQ(store.ok("clear", p), nullptr);
    EXPECT_EQ(on_disk(file), json::object());
    EXPECT_EQ(store.ok("set", {{"path", "settings.json"}, {"key", "k"}, {"value", {{"nested", {1, 2}}}}}), nullptr);
  }
  // A fresh start reads what was written; a stored key wins over its default.
  Store again(dir / "data");
  // "k" is in the file and "d" is not, so one load shows both a default that loses and one that
  // fills a gap.
  EXPECT_EQ(again.ok("load", {{"path", "settings.json"}, {"defaults", {{"k", 0}, {"d", true}}}}), nullptr);
  EXPECT_EQ(again.ok("get", {{"path", "settings.json"}, {"key", "k"}}),
            (json{{"exists", true}, {"value", {{"nested", {1, 2}}}}}));
  EXPECT_EQ(again.ok("get", {{"path", "settings.json"}, {"key", "d"}})["value"], true);
  // An unknown command gives no answer at all, which Store would record as a failure, so the
  // plugin is called directly.
  EXPECT_FALSE(call_plugin(*again.plugin, "no_such_command").has_value());
}

TEST(StorePlugin, RefusesNamesThatAreNotPlainFileNamesAndBadArguments) {
  qf::testing::TempFolder dir;
  Store store(dir / "data");
  // The explicit length 3 keeps the zero byte inside the last name; without it the string would
  // end after "a". "x..json" is refused although its dots are no path step.
  const std::vector<std::string> names = {"../escape.json", "a/b.json", "", ".", "..",
                                          "x..json", "/etc/passwd", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    // The command is "set" because an accepted name would leave a file behind, which the checks
    // after the loop would find.
    const PluginAnswer a = store("set", {{"path", name}, {"key", "k"}, {"value", 1}});
    EXPECT_FALSE(a.ok) << name;
    EXPECT_NE(a.error.find("a store is named by a plain file name"), std::string::npos) << a.error;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));

  EXPECT_EQ(store("get", {{"path", "s.json"}}).error, qf::shell::missing_argument_text("get", "key"));
  // Both "path" and "key" are absent here, and the error names "path".
  EXPECT_EQ(store("get", json::object()).error, qf::shell::missing_argument_text("get", "path"));
  EXPECT_EQ(store("set", {{"path", "s.json"}, {"key", "k"}}).error, qf::shell::missing_argument_text("set", "value"));
  EXPECT_FALSE(store("get", {{"path", 5}, {"key", "k"}}).ok);
  EXPECT_FALSE(store("load", {{"path", "s.json"}, {"defaults", "text"}}).ok);
}

TEST(StorePlugin, CorruptFileLoadsEmptyIsReportedAndKeptUntilTheNextChange) {
  qf::testing::TempFolder dir;
  const auto file = dir / "settings.json";
  qf::testing::write_file(file, "{\"app_settings\": \"half");
  qf::testing::Lines log;
  Store store(dir.path());
  EXPECT_EQ(store.ok("load", {{"path", "settings.json"}, {"defaults", {{"a", 1}}}}), nullptr);
  EXPECT_EQ(store.ok("keys", {{"path", "settings.json"}}), (json{"a"}));
  // Exactly one line after two commands: the damage is reported at the load and not again by
  // "keys".
  EXPECT_EQ(log.with("store file is not a JSON object").size(), 1u) << log.text();
  EXPECT_EQ(qf::testing::read_file(file), "{\"app_settings\": \"half");
  store.ok("set", {{"path", "settings.json"}, {"key", "b"}, {"value", 2}});
  EXPECT_EQ(on_disk(file), (json{{"a", 1}, {"b", 2}}));

  // A file that parses but is no object is treated the same.
  qf::testing::write_file(dir / "list.json", "[1,2]");
  // No load comes first, so "length" opens the file itself. The list has two elements, yet the
  // store counts 0.
  EXPECT_EQ(store.ok("length", {{"path", "list.json"}}), 0);
}

// A writer killed at any moment leaves the previous or the new file, never a torn one.
TEST(StorePlugin, KillDuringWritesNeverLeavesAHalfWrittenFile) {
  qf::testing::TempFolder dir;
  const auto file = dir / "settings.json";
  for (int round = 0; round < 12; ++round) {
    // The child says when its first write is done: a loaded machine (or an
    // instrumented build) can take longer for it than the kill delays below.
    int first_write[2];
    ASSERT_EQ(::pipe(first_write), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this branch; only the kill ends it, so it cannot run the checks meant
    // for the parent.
    if (child == 0) {
      ::close(first_write[0]);
      auto plugin = qf::shell::make_store_plugin(dir.path());
      for (int i = 0;; ++i) {
        // Length and letter change from write to write: i = 27 gives 65563 times "b". The large
        // blob makes a kill in the middle of a write more likely.
        const json value = {{"round", round}, {"i", i}, {"blob", std::string(64 * 1024 + i % 997, 'a' + i % 26)}};
        call_plugin(*plugin, "set", {{"path", "settings.json"}, {"key", "k"}, {"value", value}});
        if (i == 0) {
          (void)!::write(first_write[1], "w", 1);
          ::close(first_write[1]);
        }
      }
    }
    ::close(first_write[1]);
    pollfd ready{first_write[0], POLLIN, 0};
    // The parent has closed its own write end, so a child that dies early ends this wait by
    // hanging up. The result is checked only after the child is killed and reaped, so a failed
    // check leaves no endless writer behind.
    const int signalled = ::poll(&ready, 1, 120'000);
    ::close(first_write[0]);
    // The delay grows from 5 ms in round 0 to 82 ms in round 11, so the kills land at different
    // points of the writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(signalled, 1) << "round " << round << ": the child never finished its first write";
    // With exceptions switched off, torn text gives a discarded value, and the failure can name
    // its round.
    const json parsed = json::parse(qf::testing::read_file(file), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "round " << round;
    EXPECT_TRUE(parsed.is_object());
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  // Temporary files a killed writer left are swept when the store is next opened.
  Store store(dir.path());
  // The command names the file and thereby opens the store; its count is of no interest here.
  store.ok("length", {{"path", "settings.json"}});
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "settings.json");
  }
}

}  // namespace
