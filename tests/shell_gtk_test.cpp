// The GTK shell with real windows (under Xvfb when no display is set): pages
// from the embedded assets under their policy, the page channel both ways,
// the permission check, and window operations from other threads.

#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/shell/builder.hpp"
#include "platform/shell/gtk/plugins.hpp"
#include "platform/shell/gtk/shell.hpp"
#include "tests/support/brotli_assets.hpp"
#include "tests/support/display.hpp"

using namespace qf::shell;
using nlohmann::json;

namespace {

// Builds the source expression a policy uses to admit one inline script: SHA-256 over the script
// text, base64, wrapped as 'sha256-...' with the single quotes included. The hash covers the exact
// bytes between the script tags, so one added space or newline there gives another digest and the
// browser refuses the script.
std::string csp_digest(const std::string& script) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
  guint8 digest[32];
  // In and out: g_checksum_get_digest reads the room in the buffer from it and writes back the
  // bytes used, which for SHA-256 is again 32. The encoder below relies on that value.
  gsize size = sizeof(digest);
  g_checksum_get_digest(sum, digest, &size);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, size);
  std::string out = "'sha256-" + std::string(b64) + "'";
  g_free(b64);
  return out;
}

// Both scripts stand inline in index.html, but only the digest of this one goes into the asset
// table. Each sets a flag on window that app.js reads back, so the report shows which of the two
// the policy let run.
const std::string kListed = "window.listedRan = true;";
const std::string kUnlisted = "window.unlistedRan = true;";

// Reports everything the page saw with the command "report".
const std::string kPageScript = R"JS(
const post = (m) => window.webkit.messageHandlers.quill.postMessage(m);
const text = (e) => String(e && e.message !== undefined ? e.message : e);
const events = [];
window.addEventListener("quill:native-event",
  (e) => events.push(e.detail.event + " " + JSON.stringify(e.detail.payload)));
(async () => {
  const r = {listed: !!window.listedRan, unlisted: !!window.unlistedRan};
  r.ready = await post({kind: "ready"});
  r.echo = await post({kind: "invoke", cmd: "echo", args: {value: 42, text: "quote \" and \\"}});
  try { await post({kind: "invoke", cmd: "plugin:store|get", args: {path: "x"}}); r.refused = "answered"; }
  catch (e) { r.refused = text(e); }
  try { await post({kind: "invoke", cmd: "nope"}); r.unknown = "answered"; } catch (e) { r.unknown = text(e); }
  try { await post({kind: "invoke", cmd: "plugin:nothing|x"}); } catch (e) { r.no_plugin = text(e); }
  try { await post({kind: "bogus"}); r.malformed = "answered"; } catch (e) { r.malformed = text(e); }
  try { await post({kind: "invoke", cmd: "later"}); } catch (e) { r.dropped = text(e); }
  r.visible = await post({kind: "invoke", cmd: "plugin:window|is_visible"});
  try { await post({kind: "invoke", cmd: "plugin:window|set_size", args: {width: 10}}); } catch (e) { r.missing = text(e); }
  const page = await fetch(location.href);
  r.csp = page.headers.get("Content-Security-Policy");
  r.nosniff = page.headers.get("X-Content-Type-Options");
  for (let i = 0; i < 1000 && events.length < 4; i++) await new Promise((ok) => setTimeout(ok, 20));
  r.events = events;
  await post({kind: "invoke", cmd: "report", args: r});
})().catch((e) => post({kind: "invoke", cmd: "report", args: {error: text(e)}}));
)JS";

// Reports the events a page saw once it has seen "done". The queued events
// arrive before the answer to "ready".
const std::string kEventsScript = R"JS(
const post = (m) => window.webkit.messageHandlers.quill.postMessage(m);
const events = [];
window.addEventListener("quill:native-event", (e) => {
  if (e.detail.event === "done") post({kind: "invoke", cmd: "report", args: {events}});
  else events.push(e.detail.event);
});
post({kind: "ready"});
)JS";

// Asks twice for folders and reports the answers, or "pending" for a chooser
// still open after the time the test names ("patience", in ms).
const std::string kDialogScript = R"JS(
const post = (m) => window.webkit.messageHandlers.quill.postMessage(m);
let patience = 0;
const ask = () => Promise.race([
  post({kind: "invoke", cmd: "plugin:dialog|open", args: {directory: true, multiple: true}}),
  new Promise((ok) => setTimeout(() => ok("pending"), patience))]);
(async () => {
  patience = await post({kind: "invoke", cmd: "patience"});
  const first = await ask();
  const second = await ask();
  await post({kind: "invoke", cmd: "report", args: {first, second}});
})().catch((e) => post({kind: "invoke", cmd: "report", args: {error: String(e)}}));
)JS";

// Asks for a flood of events before it reports ready, then counts them.
const std::string kLateScript = R"JS(
const post = (m) => window.webkit.messageHandlers.quill.postMessage(m);
const events = [];
window.addEventListener("quill:native-event", (e) => events.push(e.detail.event));
(async () => {
  await post({kind: "invoke", cmd: "flood"});
  await post({kind: "ready"});
  await post({kind: "invoke", cmd: "report", args: {count: events.length, first: events[0], last: events.at(-1)}});
})();
)JS";

// A page that says it loaded and then reports ready.
const std::string kLoadedScript = R"JS(
const post = (m) => window.webkit.messageHandlers.quill.postMessage(m);
post({kind: "invoke", cmd: "loaded"}).then(() => post({kind: "ready"}));
)JS";

// The same, but before it reports ready it waits for the answer to "wait" and
// says it goes on.
const std::string kLeadScript = R"JS(
const post = (m) => window.webkit.messageHandlers.quill.postMessage(m);
(async () => {
  await post({kind: "invoke", cmd: "loaded"});
  await post({kind: "invoke", cmd: "wait"});
  await post({kind: "invoke", cmd: "going"});
  await post({kind: "ready"});
})();
)JS";

// The assets and a ready-made context that the window tests start from. A test adjusts the context
// and then moves it into Builder::build, after which t.context must not be read again. The store
// stays behind in this object, which is declared before the app and so outlives it.
struct TestApp {
  qf::testing::AssetStore store;
  AppContext context;

  TestApp() {
    // The two inline scripts are embedded the same way and differ only in whether their digest is
    // listed. The page logic sits in /app.js, an external file that 'self' admits without a
    // digest.
    std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><script>" + kListed +
                       "</script><script>" + kUnlisted +
                       "</script></head><body><p>QuillFerry shell</p><script src=\"/app.js\"></script></body></html>";
    auto assets = store.add({{"/index.html", html},
                             {"/app.js", kPageScript},
                             {"/events.html", "<!doctype html><script src=\"/events.js\"></script>"},
                             {"/events.js", kEventsScript},
                             {"/late.html", "<!doctype html><script src=\"/late.js\"></script>"},
                             {"/late.js", kLateScript},
                             {"/dialog.html", "<!doctype html><script src=\"/dialog.js\"></script>"},
                             {"/dialog.js", kDialogScript},
                             {"/loaded.html", "<!doctype html><script src=\"/loaded.js\"></script>"},
                             {"/loaded.js", kLoadedScript},
                             {"/lead.html", "<!doctype html><script src=\"/lead.js\"></script>"},
                             {"/lead.js", kLeadScript}});
    context.config.product_name = "QuillFerry test";
    context.config.identifier = "com.quillferry.shelltest";
    // script-src has no 'unsafe-inline', so an inline script runs only through a digest. The first
    // test expects the listed digest to be appended right after 'self' in the header the page
    // receives.
    context.config.csp = {{"default-src", "'self'"}, {"script-src", "'self'"}};
    // Digests are keyed by the asset path of the page, here /index.html. The other pages hold no
    // inline script and need none.
    context.assets = EmbeddedAssetTable(std::move(assets), {},
                                        {{"/index.html", {{CspDigest::Kind::Script, csp_digest(kListed)}}}});
    WindowSpec main;
    main.label = "main";
    main.title = "QuillFerry shell test";
    main.width = 640;
    main.height = 400;
    // One window labelled "main". Tests that only change windows[0].url keep this label, so the
    // permissions below still match their page.
    context.config.windows = {main};
    // One permission names the label exactly, the other uses the pattern "ma*", so the first test
    // covers both ways of matching "main". Because set_size is permitted, its call without a
    // height gets as far as the argument check and fails there, not at the permission check.
    context.permissions.allowed["plugin:window|is_visible"] = {{{"main"}, std::nullopt}};
    context.permissions.allowed["plugin:window|set_size"] = {{{"ma*"}, std::nullopt}};
  }
};

// A page that never reports ends the run with 2 instead of hanging the test;
// a loaded machine can take many seconds to start a web process.
void exit_with_2_if_silent(const ApplicationHandlePtr& app) {
  // The lambda captures nothing because GLib takes a plain function pointer; the application
  // travels through the data argument. G_SOURCE_REMOVE makes the timer fire once. The exit code 2
  // comes back from run(), where the tests expect 0.
  g_timeout_add_seconds(90, [](gpointer a) {
    static_cast<ApplicationHandle*>(a)->exit(2);
    return G_SOURCE_REMOVE;
  }, app.get());
}

// A small window "shown" at `shown_url` and a hidden one "hidden" at `hidden_url`.
std::vector<WindowSpec> shown_and_hidden(const std::string& shown_url, const std::string& hidden_url) {
  // The hidden window starts as a copy of the shown one, so the two differ just in label, address
  // and visibility. The shown one comes first; a test below takes the hidden one by its index 1.
  WindowSpec shown;
  shown.label = "shown";
  shown.url = shown_url;
  shown.width = 200;
  shown.height = 100;
  WindowSpec hidden = shown;
  hidden.label = "hidden";
  hidden.url = hidden_url;
  hidden.visible = false;
  return {shown, hidden};
}

class ShellGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so no test of this fixture touches
    // GTK without a display.
    if (!qf::testing::ensure_display()) GTEST_SKIP() << "no display and no Xvfb";
  }
};

// Setup queues e1 to e3 before the page listens, then app.js walks through its calls, storing each
// answer or error text under a key of one object. It holds back its "report" until four events
// have arrived or its polling runs out. The report handler keeps that object and ends the main
// loop, so the checks after run() see the finished result.
TEST_F(ShellGtkTest, PageLoadsUnderItsPolicyAndTalksBothWays) {
  TestApp t;
  json report;
  ResponderPtr held;
  Builder builder;
  builder.plugin(plugins::make_window_plugin());
  builder.invoke_handler([&](CommandCall& call) {
    // Answering first and emitting afterwards puts e4 behind the three queued events: the page
    // sends "echo" only once "ready" has been answered, and by then the queue has been delivered.
    if (call.name == "echo") {
      call.responder->resolve(call.args);
      (void)call.app->emit("e4", {{"after", "ready"}});
      return true;
    }
    // Returning true claims the command as handled. With false the page would get the "command not
    // found" text and the dropped responder would go untested.
    if (call.name == "later") return true;  // the call object drops its responder unanswered
    if (call.name == "report") {
      report = call.args;
      call.responder->resolve(nullptr);
      call.app->exit(0);
      return true;
    }
    // False means the name is not one of this handler's commands; "nope" ends here and the page
    // receives command_not_found_text.
    return false;
  });
  builder.setup([&](const ApplicationHandlePtr& app) -> qf::Result<void> {
    // Emitted before the page listens: they wait for it, in order.
    (void)app->emit("e1", nullptr);
    (void)app->emit("e2", "text");
    // The join directly after the start fixes the order, so e3 is queued behind e1 and e2 on each
    // run. It also blocks the thread that runs setup, so an emit from another thread that waited
    // for this one would deadlock here.
    std::thread other([app] { (void)app->emit("e3", {{"from", "thread"}}); });
    other.join();
    // An event for a label that no window has must come back as an error, not vanish silently.
    EXPECT_FALSE(app->emit_to("nowhere", "e", nullptr).ok());
    exit_with_2_if_silent(app);
    return {};
  });
  auto app = builder.build(std::move(t.context));
  ASSERT_TRUE(app.ok()) << app.error().message();
  EXPECT_EQ(app.value()->run(), 0) << "the page did not report in time";

  // The page's outer catch reports a single "error" key when a step throws unexpectedly. Stopping
  // here prints that text instead of a row of failures about absent keys.
  ASSERT_FALSE(report.contains("error")) << report.dump();
  // The defaults are the failing values, false for "listed" and true for "unlisted", so a key
  // absent from the report cannot pass as success.
  EXPECT_TRUE(report.value("listed", false));
  EXPECT_FALSE(report.value("unlisted", true));
  EXPECT_EQ(report["ready"], json({{"window", "main"}}));
  EXPECT_EQ(report["echo"], json({{"value", 42}, {"text", "quote \" and \\"}}));
  EXPECT_EQ(report["refused"], not_allowed_text("plugin:store|get"));
  EXPECT_EQ(report["unknown"], command_not_found_text("nope"));
  // A plugin that does not exist is refused with the same text as a command without permission, so
  // the page cannot tell the two apart.
  EXPECT_EQ(report["no_plugin"], not_allowed_text("plugin:nothing|x"));
  EXPECT_NE(report.value("malformed", "").find("invalid message"), std::string::npos) << report["malformed"];
  EXPECT_EQ(report["dropped"], "command dropped without an answer");
  EXPECT_EQ(report["visible"], true);
  EXPECT_EQ(report["missing"], missing_argument_text("set_size", "height"));
  std::string csp = report.value("csp", "");
  EXPECT_NE(csp.find("script-src 'self' " + csp_digest(kListed)), std::string::npos) << csp;
  EXPECT_EQ(report["nosniff"], "nosniff");
  // Each entry is the event name, a space and the payload as JSON.stringify prints it: the null
  // payload of e1 gives "e1 null", and the string of e2 keeps its quotes.
  EXPECT_EQ(report["events"], json({"e1 null", "e2 \"text\"", "e3 {\"from\":\"thread\"}", "e4 {\"after\":\"ready\"}"}));
}

// Setup creates the window and the tray, then a worker thread drives the window while run() keeps
// the main loop turning. The first close is refused by the event handler, the second allowed. The
// worker alone writes results, and the test reads it after the join.
TEST_F(ShellGtkTest, WindowsAnswerFromOtherThreadsAndCloseAsTheHandlerDecides) {
  TestApp t;
  std::mutex mutex;
  std::vector<std::string> seen;
  // Atomic because the worker sets it while the window event handler reads it.
  std::atomic<bool> allow_close{false};
  std::thread worker;
  json results;

  Builder builder;
  // Only close requests and destruction are recorded; other window events would make the expected
  // list depend on the desktop.
  builder.on_window_event([&](Window& window, WindowEvent& event) {
    std::lock_guard lock(mutex);
    if (event.kind == WindowEvent::Kind::CloseRequested) {
      seen.push_back("close " + window.label());
      // Refusing keeps the window alive. The request has already been recorded, which is why
      // "close second" appears twice in the expected list, once for each close() call.
      if (!allow_close) event.prevent_close();
    } else if (event.kind == WindowEvent::Kind::Destroyed) {
      seen.push_back("destroyed " + window.label());
    }
  });
  builder.setup([&](const ApplicationHandlePtr& app) -> qf::Result<void> {
    WindowSpec spec;
    spec.label = "second";
    spec.visible = false;
    auto second = app->create_window(spec);
    EXPECT_TRUE(second.ok());
    // Labels identify windows, so the same spec a second time must fail and leave the first window
    // in place.
    EXPECT_FALSE(app->create_window(spec).ok()) << "a second window of the same label";
    TraySpec tray;
    tray.tooltip = "QuillFerry";
    // Two by two pixels at four bytes each need 16 bytes, all set to 0xff.
    tray.icon = Icon{2, 2, std::vector<std::uint8_t>(16, 0xff)};
    tray.items = {{"open", "Open"}, {"quit", "Quit"}};
    auto installed = install_tray(app, std::move(tray));
    EXPECT_TRUE(installed.ok()) << installed.error().message();
    // Everything below runs off the GTK thread, which never waits for it.
    worker = std::thread([&, app] {
      auto w = app->window("second");
      results["found"] = w != nullptr;
      // This test sets no timer, so the worker must end in exit() on each path or run() would not
      // return. The code 3 separates a lookup that found nothing from a normal end.
      if (!w) return app->exit(3);
      results["hidden"] = !w->is_visible().value();
      results["show"] = w->show().ok();
      results["visible"] = w->is_visible().value();
      results["move"] = w->set_position(40, 30).ok();
      // close() reports success even when the handler refuses, since it answers for the request
      // and not for the outcome. The lookup after it shows that the window is still there.
      results["close_prevented"] = w->close().ok() && app->window("second") != nullptr;
      // Must be set before the second close(), or the handler would refuse that one too and the
      // wait below would run out.
      allow_close = true;
      (void)w->close();
      // The window may go some time after close() returns, so the lookup is polled: 1000 rounds of
      // 20 ms, about 20 seconds at most.
      for (int i = 0; i < 1000 && app->window("second"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      results["gone"] = app->window("second") == nullptr;
      // The worker still holds the Window object although the window itself is gone. Such a late
      // call must return the error "window destroyed" and not touch the old widget.
      auto after = w->show();
      results["after"] = after.ok() ? "ok" : after.error().message();
      app->exit(0);
    });
    return {};
  });
  auto app = builder.build(std::move(t.context));
  ASSERT_TRUE(app.ok()) << app.error().message();
  EXPECT_EQ(app.value()->run(), 0);
  worker.join();

  EXPECT_EQ(results, json({{"found", true}, {"hidden", true}, {"show", true}, {"visible", true}, {"move", true},
                           {"close_prevented", true}, {"gone", true}, {"after", "window destroyed"}}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"close second", "close second", "destroyed second"}));
}

// Pages are drawn without GL compositing only where no GPU render node can
// be opened: a display card alone, or no device folder, leaves only the
// software renderer.
TEST(ShellGpu, RenderNodeDecidesTheDrawing) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running side by side from sharing the folder.
  const fs::path root = fs::path(::testing::TempDir()) / ("qf-dri-" + std::to_string(getpid()));
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    bool gpu;
  };
  // The second case has no renderD128, so a check for that one name would fail it. In the third,
  // card0 and by-path are present but must not count as render nodes.
  const Case cases[] = {
      {"render node", {"card0", "renderD128"}, true},
      {"second render node only", {"renderD129"}, true},
      {"display card alone", {"card0", "by-path"}, false},
      {"empty folder", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder; a renderD128 left by an earlier case would turn a
    // later "false" into "true".
    fs::remove_all(root);
    fs::create_directories(root);
    // Plain one-byte files take the place of devices, so the test needs neither a graphics card
    // nor special rights.
    for (const std::string& entry : c.entries) std::ofstream(root / entry).put('\0');
    EXPECT_EQ(qf::shell::gtk::has_gpu_render_node(root.c_str()), c.gpu);
  }
  // Removing the folder makes the last check differ from the "empty folder" case: here the path
  // itself does not exist.
  fs::remove_all(root);
  EXPECT_FALSE(qf::shell::gtk::has_gpu_render_node(root.c_str())) << "no device folder";
}

// Both windows load the same page, which collects event names until "done" arrives and then
// reports them. The label of the calling window tells the two reports apart.
TEST_F(ShellGtkTest, EventsReachEveryWindowOrTheOneNamedAlsoWhenHidden) {
  TestApp t;
  // The asset table holds this page as /events.html; the window address leaves the ending out.
  t.context.config.windows = shown_and_hidden("/events", "/events");

  std::map<std::string, json> reports;
  std::map<std::string, bool> composited;
  Builder builder;
  builder.invoke_handler([&](CommandCall& call) {
    if (call.name != "report") return false;
    reports[call.window_label] = call.args;
    // The drawing policy is read inside the handler, while the window that called is still open;
    // after run() it could not be asked any more.
    auto window = gtk::shell_of(call.app)->web_window(call.window_label);
    composited[call.window_label] = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(
                                        window->web_view())) != WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    call.responder->resolve(nullptr);
    // The map is keyed by label, so a second report from the same window would not end the run
    // early; both windows must have answered.
    if (reports.size() == 2) call.app->exit(0);
    return true;
  });
  builder.setup([&](const ApplicationHandlePtr& app) -> qf::Result<void> {
    (void)app->emit("to-all", nullptr);
    // The numbers are payloads and do not appear in the report, which holds names only. "done" has
    // to be emitted last, because each page stops collecting when it sees it.
    EXPECT_TRUE(app->emit_to("hidden", "to-hidden", 1).ok());
    EXPECT_TRUE(app->emit_to("shown", "to-shown", 2).ok());
    (void)app->emit("done", nullptr);
    exit_with_2_if_silent(app);
    return {};
  });
  auto app = builder.build(std::move(t.context));
  ASSERT_TRUE(app.ok()) << app.error().message();
  EXPECT_EQ(app.value()->run(), 0) << "a page did not report in time";
  EXPECT_EQ(reports["shown"], json({{"events", {"to-all", "to-shown"}}}));
  EXPECT_EQ(reports["hidden"], json({{"events", {"to-all", "to-hidden"}}}));
  // Every window draws the same way, composited only where a GPU is there.
  const bool gpu = gtk::has_gpu_render_node();
  // The expectation follows the machine the test runs on: with a usable render node both windows
  // must be composited, without one neither may be.
  EXPECT_EQ(composited, (std::map<std::string, bool>{{"hidden", gpu}, {"shown", gpu}}));
}

// The windows share one web process: pages of windows created hidden wait
// until the first shown window's page reports ready, so they do not slow its
// first frame; a held window that is shown loads its page at once.
TEST_F(ShellGtkTest, HiddenWindowsLoadAfterTheShownPageIsReadyOrWhenShown) {
  TestApp t;
  t.context.config.windows = shown_and_hidden("/lead", "/loaded");
  // Copied from the hidden window, so it also starts invisible and loads /loaded; only the label
  // is new.
  WindowSpec later = t.context.config.windows[1];
  later.label = "shown-early";

  std::vector<std::string> order;
  ResponderPtr waiting;
  bool early_loaded = false;
  Builder builder;
  builder.invoke_handler([&](CommandCall& call) {
    const std::string& from = call.window_label;
    if (call.name == "wait") {
      // Answered once the window shown early has loaded its page.
      waiting = call.responder;
      // "wait" and the load of "shown-early" can arrive in either order. If the page has already
      // loaded, the answer goes out here; otherwise the responder is kept and answered in the
      // "shown-early" branch below. Either way it is answered once.
      if (early_loaded) waiting->resolve(nullptr);
      return true;
    }
    if (call.name != "loaded" && call.name != "going") return false;
    order.push_back(from + " " + call.name);
    call.responder->resolve(nullptr);
    // Showing the held window while "shown" is not yet ready is the point of the test: its page
    // must load because it is shown, not because the ready report released it.
    if (from == "shown" && call.name == "loaded") {
      auto early = call.app->window("shown-early");
      EXPECT_TRUE(early && early->show().ok());
    }
    if (from == "shown-early") {
      early_loaded = true;
      if (waiting) waiting->resolve(nullptr);
    }
    // Four entries complete the sequence: one load for each of the three windows and the "going"
    // of the first.
    if (order.size() == 4) call.app->exit(0);
    return true;
  });
  builder.setup([&](const ApplicationHandlePtr& app) -> qf::Result<void> {
    EXPECT_TRUE(app->create_window(later).ok());
    exit_with_2_if_silent(app);
    return {};
  });
  auto app = builder.build(std::move(t.context));
  ASSERT_TRUE(app.ok()) << app.error().message();
  EXPECT_EQ(app.value()->run(), 0) << "a page did not report in time";
  EXPECT_EQ(order, (std::vector<std::string>{"shown loaded", "shown-early loaded", "shown going", "hidden loaded"}));
}

// The page asks for the flood before it reports ready, so the events pile up for it. Of 5000 the
// newest 4096 are kept: 5000 - 4096 = 904 are dropped from the front, so the first one seen is
// e904 and the last e4999.
TEST_F(ShellGtkTest, APageThatIsNotReadyKeepsOnlyTheNewestEvents) {
  TestApp t;
  t.context.config.windows[0].url = "/late";
  json report;
  Builder builder;
  builder.invoke_handler([&](CommandCall& call) {
    if (call.name == "flood") {
      for (int i = 0; i < 5000; ++i) (void)call.app->emit("e" + std::to_string(i), nullptr);
      call.responder->resolve(nullptr);
      return true;
    }
    if (call.name != "report") return false;
    report = call.args;
    call.responder->resolve(nullptr);
    call.app->exit(0);
    return true;
  });
  builder.setup([&](const ApplicationHandlePtr& app) -> qf::Result<void> {
    exit_with_2_if_silent(app);
    return {};
  });
  auto app = builder.build(std::move(t.context));
  ASSERT_TRUE(app.ok()) << app.error().message();
  EXPECT_EQ(app.value()->run(), 0) << "the page did not report in time";
  EXPECT_EQ(report, json({{"count", 4096}, {"first", "e904"}, {"last", "e4999"}}));
}

// Events from other threads wait for the GTK thread in a bounded queue: while
// it is busy, emits beyond the bound fail (and are logged) instead of growing
// the queue; the events taken all arrive.
TEST_F(ShellGtkTest, EventsFromOtherThreadsWaitInABoundedQueue) {
  TestApp t;
  t.context.config.windows[0].url = "/late";
  json report;
  int taken = 0;
  // Starts as true so that the final check passes only if the emit really ran and was refused.
  bool huge_taken = true;
  Builder builder;
  builder.invoke_handler([&](CommandCall& call) {
    if (call.name == "flood") {
      // This thread is the GTK thread: nothing is delivered until the handler returns.
      std::thread other([&, app = call.app] {
        for (int i = 0; i < 5000; ++i) taken += app->emit("e" + std::to_string(i), nullptr).ok() ? 1 : 0;
        huge_taken = app->emit("huge", std::string(40 * 1024 * 1024, 'x')).ok();
      });
      // The join keeps the GTK thread busy for the whole flood, so nothing drains the queue
      // meanwhile. It also orders the thread's writes to taken and huge_taken before the reads
      // after run(), so they need no lock.
      other.join();
      call.responder->resolve(nullptr);
      return true;
    }
    if (call.name != "report") return false;
    report = call.args;
    call.responder->resolve(nullptr);
    call.app->exit(0);
    return true;
  });
  builder.setup([&](const ApplicationHandlePtr& app) -> qf::Result<void> {
    exit_with_2_if_silent(app);
    return {};
  });
  auto app = builder.build(std::move(t.context));
  ASSERT_TRUE(app.ok()) << app.error().message();
  EXPECT_EQ(app.value()->run(), 0) << "the page did not report in time";
  EXPECT_EQ(taken, 4096);
  EXPECT_FALSE(huge_taken);
  // The 4096 events taken also fit the bound for a page that is not ready, so none is lost on that
  // second stretch.
  EXPECT_EQ(report, json({{"count", 4096}, {"first", "e0"}, {"last", "e4095"}}));
}

}  // namespace

namespace {

// The test-only answers for the file choosers are taken only by a program
// started for WebDriver; any other start never reads the file and shows the
// real chooser.
TEST_F(ShellGtkTest, FileChoosersTakeQueuedAnswersOnlyUnderAutomation) {
  const auto queue = std::filesystem::temp_directory_path() / ("qf-dialog-answers-" + std::to_string(::getpid()));
  // One JSON value per line, one line per chooser: the first call gets the two paths, the second
  // gets null.
  const std::string answers = "[\"/picked/a\",\"/picked/b\"]\nnull\n";
  // Set for both runs, so the variable alone must not be enough to switch the queued answers on.
  g_setenv("QUILLFERRY_AUTOMATION_DIALOG_ANSWERS", queue.c_str(), TRUE);
  const auto run = [&](bool automation) {
    // Written anew for each run, since the driven run empties the file. The temporary stream
    // closes at the end of this statement, so the content is on disk before the application
    // starts.
    std::ofstream(queue, std::ios::trunc) << answers;
    TestApp t;
    t.context.config.windows[0].url = "/dialog";
    t.context.permissions.allowed["plugin:dialog|open"] = {{{"main"}, std::nullopt}};
    json report;
    Builder builder;
    builder.automation(automation);
    builder.plugin(plugins::make_dialog_plugin());
    builder.invoke_handler([&](CommandCall& call) {
      if (call.name == "patience") {
        // Queued answers come at once, only slowly on a loaded machine; the
        // real chooser never answers, so it need not be waited for long.
        call.responder->resolve(automation ? 60000 : 1500);
        return true;
      }
      if (call.name != "report") return false;
      report = call.args;
      call.responder->resolve(nullptr);
      call.app->exit(0);
      return true;
    });
    builder.setup([](const ApplicationHandlePtr& app) -> qf::Result<void> {
      exit_with_2_if_silent(app);
      return {};
    });
    auto app = builder.build(std::move(t.context));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
    // pair; the check below skips run() when the build failed.
    EXPECT_TRUE(app.ok()) << app.error().message();
    if (app.ok()) {
      EXPECT_EQ(app.value()->run(), 0) << "the page did not report in time";
    }
    std::stringstream left;
    // Inserting an empty file's buffer sets the fail bit on the target stream, but str() still
    // returns the empty text, which is what the driven run expects.
    left << std::ifstream(queue).rdbuf();
    return std::pair{report, left.str()};
  };

  const auto [driven, driven_left] = run(true);
  EXPECT_EQ(driven, json({{"first", {"/picked/a", "/picked/b"}}, {"second", nullptr}}));
  EXPECT_EQ(driven_left, "");

  const auto [plain, plain_left] = run(false);
  EXPECT_EQ(plain, json({{"first", "pending"}, {"second", "pending"}}));
  EXPECT_EQ(plain_left, answers);

  // The environment belongs to the whole process, so it is reset for tests that run later.
  g_unsetenv("QUILLFERRY_AUTOMATION_DIALOG_ANSWERS");
  std::filesystem::remove(queue);
}

}  // namespace
