// The messages between a page and the shell: what a page may send, how
// events are written into a page, and the drag-and-drop payloads.

#include <gtest/gtest.h>

#include "platform/shell/bridge.hpp"
#include "platform/shell/command.hpp"
#include "platform/shell/download.hpp"
#include "platform/shell/drag_drop.hpp"

using namespace qf::shell;
using nlohmann::json;

namespace {

// The variant in value() tells which form was read. An unknown member, such as "extra" here, does
// not make a message fail.
TEST(Bridge, ParsesTheTwoMessageForms) {
  auto ready = bridge::parse_message(R"({"kind":"ready","extra":1})");
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(std::holds_alternative<bridge::ReadyMessage>(ready.value()));

  struct Case {
    const char* text;
    std::string cmd;
    json args;
  } cases[] = {
      {R"({"kind":"invoke","cmd":"start_sharing","args":{"path":"/a","deviceName":"pc"}})", "start_sharing",
       {{"path", "/a"}, {"deviceName", "pc"}}},
      {R"({"kind":"invoke","cmd":"get_os_username"})", "get_os_username", json::object()},
      {R"({"kind":"invoke","cmd":"x","args":null})", "x", json::object()},
      {R"({"kind":"invoke","cmd":"plugin:store|get","args":{}})", "plugin:store|get", json::object()},
  };
  // An args that is absent or null has to come back as an empty object, since the comparison below
  // is by JSON type too and null does not equal {}.
  for (const auto& c : cases) {
    auto parsed = bridge::parse_message(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    auto* invoke = std::get_if<bridge::InvokeMessage>(&parsed.value());
    // A null pointer must end the test here, because the next lines dereference it.
    ASSERT_NE(invoke, nullptr) << c.text;
    EXPECT_EQ(invoke->cmd, c.cmd);
    EXPECT_EQ(invoke->args, c.args) << c.text;
  }
}

// The texts fail at successive depths: no JSON at all, JSON that is no object, a kind that is
// missing, not a string or unknown, then a bad cmd, then args of the wrong type. Kinds are
// case-sensitive, so "READY" is unknown. A null args passes in the test above, while an array,
// string or number is refused here.
TEST(Bridge, RefusesMalformedMessagesWithAText) {
  for (const char* text : {
           "", "not json", "{", "[]", "\"invoke\"", "42", "null",
           R"({})", R"({"kind":1})", R"({"kind":"READY"})", R"({"kind":"event"})",
           R"({"kind":"invoke"})", R"({"kind":"invoke","cmd":""})", R"({"kind":"invoke","cmd":7})",
           R"({"kind":"invoke","cmd":["a"]})", R"({"kind":"invoke","cmd":"a","args":[1]})",
           R"({"kind":"invoke","cmd":"a","args":"x"})", R"({"kind":"invoke","cmd":"a","args":3})",
       }) {
    auto parsed = bridge::parse_message(text);
    ASSERT_FALSE(parsed.ok()) << text;
    // Only the prefix is pinned; the detail after it may change freely.
    EXPECT_TRUE(parsed.error().message().starts_with("invalid message")) << parsed.error().message();
  }
}

// The name is cut at the first bar after the prefix, so "plugin:a|b|c" gives "a" and "b|c". An
// empty part on either side, a missing bar or a prefix in another case gives nullopt.
TEST(Bridge, SplitsPluginCommands) {
  using P = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* cmd;
    P parts;
  } cases[] = {
      {"plugin:store|get", P({"store", "get"})},
      {"plugin:native-utils|get_safe_download_dir", P({"native-utils", "get_safe_download_dir"})},
      {"plugin:a|b|c", P({"a", "b|c"})},
      {"plugin:store", std::nullopt},
      {"plugin:|get", std::nullopt},
      {"plugin:store|", std::nullopt},
      {"start_sharing", std::nullopt},
      {"Plugin:store|get", std::nullopt},
  };
  for (const auto& c : cases) {
    auto split = bridge::split_plugin_command(c.cmd);
    P got = split ? P({split->plugin, split->command}) : std::nullopt;
    EXPECT_EQ(got, c.parts) << c.cmd;
  }
}

// The detail object the script hands to the page.
json detail_of(const std::string& script) {
  // Cuts off the fixed text on both sides and parses the rest, so the detail must be strict JSON
  // and not just a JavaScript literal. A change to the wrapper text has to be repeated here. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  const std::string head = "window.dispatchEvent(new CustomEvent(\"quill:native-event\", {detail: ";
  const std::string tail = "}));";
  EXPECT_TRUE(script.starts_with(head)) << script;
  EXPECT_TRUE(script.ends_with(tail)) << script;
  return json::parse(script.substr(head.size(), script.size() - head.size() - tail.size()));
}

TEST(Bridge, EventScriptCarriesNameAndPayloadIntact) {
  // Each payload has something that could break a script if pasted in raw: quotes, a backslash, a
  // line break, a closing script tag, or U+2028, which older JavaScript engines take as a line end
  // inside a string.
  const json payloads[] = {nullptr, "12:34:5000", "a \"quoted\" \\ path\n", json{{"x", 1.5}, {"y", -2}},
                           "</script><script>alert(1)</script>", "line\u2028separator é"};
  for (const auto& payload : payloads) {
    auto script = bridge::event_script("quill:transfer-progress", payload);
    // Without the cast, a byte from 0x80 up would be negative where char is signed and would pass
    // the comparison.
    for (char c : script) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "ASCII only: " << script;
    EXPECT_EQ(detail_of(script), json({{"event", "quill:transfer-progress"}, {"payload", payload}})) << script;
  }
  // Text that is not UTF-8 still makes a script the page can run.
  auto script = bridge::event_script("launch-intent", std::string("/tmp/\xff\xfe.txt"));
  // Only the event name is compared, which leaves open what the bad bytes turn into.
  EXPECT_EQ(detail_of(script)["event"], "launch-intent");
}

TEST(Bridge, AKindedErrorIsAnObjectTheNativeTextSurvives) {
  // Quotes, a line break and bytes that are not UTF-8 in the message.
  const std::string message = "Failed: \"a\"\nb \xff";
  // The parser throws on ill-formed UTF-8, so getting past this line already shows that the raw
  // 0xFF byte is gone.
  json error = json::parse(Responder::kind_error_text("disk-full", message));
  EXPECT_EQ(error["kind"], "disk-full");
  // The byte that is no UTF-8 becomes the replacement character; the rest stays as written.
  EXPECT_EQ(error["message"].get<std::string>(), "Failed: \"a\"\nb \xEF\xBF\xBD");
  EXPECT_EQ(error.size(), 2u);
}

// Lines may end in CRLF or LF, and blank lines and # comments are skipped. The host must be empty
// or localhost, escapes are decoded to bytes (%C3%A9 gives C3 A9), and a query or fragment is cut
// off. Entries that are remote, relative, badly escaped or hold a NUL yield no path and no error.
TEST(DragDrop, LocalPathsOfAUriList) {
  struct Case {
    std::string list;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///home/u/a.txt\r\nfile:///home/u/b%20c.txt\r\n", {"/home/u/a.txt", "/home/u/b c.txt"}},
      {"# comment\nfile://localhost/etc/x\n\n", {"/etc/x"}},
      {"file:///tmp/%C3%A9t%C3%A9", {"/tmp/\xC3\xA9t\xC3\xA9"}},
      {"FILE:///upper", {"/upper"}},
      {"file://otherhost/share/x\nhttp://example.com/a\nfile:relative", {}},
      {"file:///bad%2\nfile:///nul%00byte\nfile:///zz%zz", {}},
      {"file:///a?query#frag", {"/a"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(drag_drop::paths_from_uri_list(c.list), c.paths) << c.list;
}

TEST(DragDrop, PayloadCarriesPathsOnlyOnEnterAndDrop) {
  std::vector<std::string> paths{"/a", "/b"};
  EXPECT_EQ(drag_drop::payload(drag_drop::Phase::Enter, paths, 10, 20),
            json({{"type", "enter"}, {"paths", paths}, {"position", {{"x", 10}, {"y", 20}}}}));
  EXPECT_EQ(drag_drop::payload(drag_drop::Phase::Drop, paths, 1, 2)["paths"], json(paths));
  // A filled list is passed on purpose: its absence from the result shows that the phase decides,
  // not an empty list.
  for (auto phase : {drag_drop::Phase::Over, drag_drop::Phase::Leave}) {
    auto p = drag_drop::payload(phase, paths, 3, 4);
    EXPECT_FALSE(p.contains("paths")) << p;
    EXPECT_EQ(p["position"], json({{"x", 3}, {"y", 4}}));
  }
  EXPECT_EQ(drag_drop::payload(drag_drop::Phase::Over, {}, 0, 0)["type"], "over");
  EXPECT_EQ(drag_drop::payload(drag_drop::Phase::Leave, {}, 0, 0)["type"], "leave");
}

}  // namespace

TEST(Download, OnlyThePagesOwnAddressesMayBeSaved) {
  const std::pair<const char*, bool> cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", true},
      {"blob:quill://app/6f1c2d3e-0000-4000-8000-000000000000", true},
      {"blob:https://example.org/6f1c2d3e", false},
      {"blob:quill://application/x", false},
      {"https://example.org/a.png", false},
      {"file:///etc/passwd", false},
      {"quill://app/index.html", false},
      {"DATA:text/plain,x", false},
      {"", false},
  };
  for (const auto& [uri, page] : cases) EXPECT_EQ(qf::shell::download::is_page_download(uri), page) << uri;
}
