// The running application on GTK 3 + WebKitGTK: the builder, the event loop,
// the page scheme, the command dispatch, events, windows and managed state.

#include "platform/shell/gtk/shell.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <libsoup/soup.h>

#include "platform/log/log.hpp"
#include "platform/runtime/installation.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/gtk/instance_socket.hpp"
#include "platform/shell/gtk/main_thread.hpp"

namespace qf::shell {

namespace gtk {

namespace {

// Runs the desktop application: the builder makes sure only one copy runs when asked to, sets up a
// shared web context and the plugins, and returns an App whose run() creates the windows and turns
// the main loop. Pages fetch their content through a custom URI scheme, call commands through
// dispatch(), and receive events as scripts delivered to their windows. GTK work belongs to one
// thread; calls from other threads are passed to it through main_thread. Window, state and
// event-queue data have separate mutexes, and the window lock is released before calling into a
// window, because that call may come back into the shell.
constexpr const char* kTarget = "qf::shell";
constexpr const char* kScheme = "quill";
constexpr std::string_view kAppHost = "app";

// Answers one scheme request with the whole body in memory. The body is copied into a GBytes that
// the stream keeps alive, so `body` may go away on return. Objects created here are released once
// the next owner holds its own reference.
void finish_with(WebKitURISchemeRequest* request, int status, const std::string& mime,
                 std::string body, const std::vector<std::pair<std::string, std::string>>& headers) {
  gsize size = body.size();
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appending keeps repeated header names as separate entries. Content-Type is the exception: it
  // is replaced afterwards, so `mime` wins over an entry in `headers`.
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  // With headers given, WebKit takes the type from them, not from the response.
  soup_message_headers_replace(h, "Content-Type", mime.c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The flags keep percent escapes as they are, so a path such as "/a%20b.js" reaches
  // resolve_asset() still escaped. A URI that does not parse, has no host or names another host
  // gets a 404.
  GUri* parsed = g_uri_parse(uri, static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr);
  if (parsed == nullptr || g_uri_get_host(parsed) == nullptr || g_uri_get_host(parsed) != kAppHost) {
    if (parsed) g_uri_unref(parsed);
    finish_with(request, 404, "text/plain", "not found", {});
    return;
  }
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  AssetResponse answer = resolve_asset(shell->context(), path);
  // With nosniff set, the page will not work out a type from the content, so an asset of unknown
  // type is labelled as plain bytes.
  std::string mime = answer.mime_type.empty() ? "application/octet-stream" : answer.mime_type;
  finish_with(request, answer.status, mime, std::move(answer.body), answer.headers);
}

// The program's arguments as the system started it, for handing them over.
std::vector<std::string> own_arguments() {
  // The kernel ends each argument with a NUL byte, so the bytes "a", NUL, "bc", NUL split into "a"
  // and "bc". Empty arguments survive as empty strings; an unreadable file gives an empty list.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

// An unreadable working directory, for example one that was deleted, gives an empty string instead
// of an exception.
std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Returns a new reference the caller must release, or null when the icon is empty or its data does
// not match its size. A 32 by 32 icon needs exactly 4096 bytes and has rows of 128 bytes; a
// shorter buffer would be read past its end. The cast makes the size product use the wider type.
GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels, so the pixbuf does not depend on `icon` staying alive.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

// A null handle also gives null. The result is a plain pointer and does not keep the shell alive.
Shell* shell_of(const ApplicationHandlePtr& app) { return dynamic_cast<Shell*>(app.get()); }

Shell::Shell(AppContext context, std::vector<PluginPtr> plugins, Handlers handlers, bool automation)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      handlers_(std::move(handlers)),
      automation_(automation) {}

Shell::~Shell() {
  for (GObject* object : kept_) g_object_unref(object);
  if (loop_) g_main_loop_unref(loop_);
}

// Call once, before run() and before any window is created: both the loop and the web context come
// from here. The callbacks registered here receive the shell as a plain pointer.
Result<void> Shell::init(GApplication* application) {
  application_ = application;
  loop_ = g_main_loop_new(nullptr, FALSE);

  web_context_ = webkit_web_context_new();
  // From here the destructor drops the context's reference together with the other kept objects.
  kept_.push_back(G_OBJECT(web_context_));
  webkit_web_context_register_uri_scheme(web_context_, kScheme, serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // A secure origin of its own that may fetch from http(s) hosts.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  g_signal_connect(web_context_, "download-started", G_CALLBACK(download_started_cb), this);
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(automation_started_cb), this);
  }
  // An installed program's windows take its icon from the theme, at the sizes
  // the theme offers; the prefix may be one the desktop does not search.
  if (auto installed = qf::current_installation(context_.config.identifier)) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gtk_icon_theme_append_search_path(theme, installed->icon_dir().c_str());
    const std::string& name = context_.config.identifier;
    // The name is used only if the theme really finds it. Otherwise themed_icon_ stays empty and
    // the context's default icon is tried below.
    if (gtk_icon_theme_has_icon(theme, name.c_str())) {
      gtk_window_set_default_icon_name(name.c_str());
      themed_icon_ = ThemedIcon{name, installed->icon_dir().string()};
    }
  }
  if (!themed_icon_ && context_.default_window_icon) {
    if (GdkPixbuf* icon = pixbuf_of(*context_.default_window_icon)) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
  }
  return {};
}

// Takes over the caller's reference without adding one; the destructor releases it once per call.
void Shell::keep_alive(GObject* object) { kept_.push_back(object); }

// Books room for one event before it is posted. Both limits are inclusive: with 4095 events
// waiting one more fits, with 4096 it is refused. Every success must be paired with
// release_queued_event() for the same byte count, or the room is lost for good.
bool Shell::reserve_queued_event(std::size_t bytes) {
  std::lock_guard lock(queued_mutex_);
  if (queued_events_ + 1 > kMaxQueuedEvents || queued_bytes_ + bytes > kMaxQueuedEventBytes) {
    if (!queued_full_logged_) {
      QF_WARN(kTarget, "events wait for the interface beyond their bound; dropping new ones",
              qf::log::kv("events", queued_events_), qf::log::kv("bytes", queued_bytes_));
      queued_full_logged_ = true;
    }
    return false;
  }
  ++queued_events_;
  queued_bytes_ += bytes;
  return true;
}

void Shell::release_queued_event(std::size_t bytes) {
  std::lock_guard lock(queued_mutex_);
  --queued_events_;
  queued_bytes_ -= bytes;
  // The warning is armed again only when the queue has emptied, so a queue hovering around its
  // limit logs once, not for each dropped event.
  if (queued_events_ == 0) queued_full_logged_ = false;
}

Result<void> Shell::emit(std::string_view event, const nlohmann::json& payload) {
  if (main_thread::is_shut_down() || exit_requested_) return Error("application exited");
  // The window list is read at delivery, not at the call, so a window created while the event
  // waits also gets it. The windows are copied in creation order and the lock dropped before their
  // scripts run. Looking them up with at() relies on windows_ and window_order_ changing together
  // under the lock.
  auto deliver = [self = shared_from_this()](const std::string& script) {
    std::vector<std::shared_ptr<WebWindow>> targets;
    {
      std::lock_guard lock(self->windows_mutex_);
      for (const auto& label : self->window_order_) targets.push_back(self->windows_.at(label));
    }
    for (auto& w : targets) w->deliver(script);
  };
  return post_event(bridge::event_script(event, payload), std::move(deliver));
}

Result<void> Shell::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  if (main_thread::is_shut_down() || exit_requested_) return Error("application exited");
  // The window is looked up now and kept alive by the callback. If it is destroyed and another
  // takes its label before delivery, the event still goes to the old object.
  auto target = web_window(label);
  if (!target) return Error("window " + std::string(label) + " not found");
  return post_event(bridge::event_script(event, payload),
                    [target](const std::string& script) { target->deliver(script); });
}

// On the GTK thread the script is delivered at once and not counted, so it can overtake events
// other threads have queued. From elsewhere it must first get room in the queue.
Result<void> Shell::post_event(std::string script, std::function<void(const std::string&)> deliver) {
  if (main_thread::is_current()) {
    deliver(script);
    return {};
  }
  // Measured before the script is moved into the callback, so that booking and release use the
  // same number.
  const std::size_t bytes = script.size();
  if (!reserve_queued_event(bytes)) return Error("too many events wait for the interface");
  main_thread::post([self = shared_from_this(), script = std::move(script), deliver = std::move(deliver), bytes] {
    // The booking covers only the wait for the GTK thread, so it ends before delivery starts.
    self->release_queued_event(bytes);
    deliver(script);
  });
  return {};
}

std::shared_ptr<WebWindow> Shell::web_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

WindowPtr Shell::window(std::string_view label) { return web_window(label); }

Result<WindowPtr> Shell::create_window(const WindowSpec& spec) {
  // The specification is captured by value, and the actual work goes through main_thread because
  // create_on_gtk() uses GTK. The lambda also turns the concrete window pointer into the public
  // interface type.
  std::function<Result<WindowPtr>()> work = [this, spec]() -> Result<WindowPtr> {
    auto created = create_on_gtk(spec);
    if (!created.ok()) return created.error();
    return WindowPtr(created.value());
  };
  return main_thread::call<WindowPtr>(std::move(work));
}

// GTK thread only, which is why the label check and the later insertion can use separate lock
// scopes: no other creation can slip in between. Fails on an empty or already used label.
Result<std::shared_ptr<WebWindow>> Shell::create_on_gtk(const WindowSpec& spec) {
  if (spec.label.empty()) return Error("a window needs a label");
  WebKitWebView* related = nullptr;
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.count(spec.label) != 0) return Error("a window labelled " + spec.label + " already exists");
    // One web process for all windows.
    for (const auto& label : window_order_) {
      if (auto* view = windows_.at(label)->web_view()) {
        related = view;
        break;
      }
    }
  }
  bool hold_page = false;
  // The first visible window becomes the leading one; hidden windows created after it, until its
  // page settles, start with their page held. With a visible "main" followed by a hidden "tray",
  // "main" loads at once and "tray" waits. A hidden window created before any visible one is not
  // held, as nothing would be leading to release it.
  if (!leading_window_done_) {
    if (spec.visible && leading_window_.empty()) leading_window_ = spec.label;
    hold_page = !spec.visible && !leading_window_.empty();
  }
  auto window = std::make_shared<WebWindow>(weak_from_this(), spec);
  {
    // Registered before create() runs, so code reached during creation can already find the window
    // by label. The lock must be free by then, since it is not recursive.
    std::lock_guard lock(windows_mutex_);
    windows_.emplace(spec.label, window);
    window_order_.push_back(spec.label);
  }
  window->create(web_context_, related, automation_, context_.default_window_icon, hold_page);
  return window;
}

// Acts once, for the leading window only; later calls return at the first line. Setting the done
// flag first also means that windows created from now on are never held.
void Shell::page_settled(const std::string& label) {
  if (leading_window_done_ || label != leading_window_) return;
  leading_window_done_ = true;
  leading_window_.clear();
  if (exit_requested_) return;
  std::vector<std::shared_ptr<WebWindow>> held;
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto& other : window_order_) held.push_back(windows_.at(other));
  }
  // Goes to every window, including those that held nothing back.
  for (auto& window : held) window->release_page();
}

void Shell::destroy_windows() {
  // Destroying a widget emits its signals at once, and window_destroyed() takes the same lock and
  // erases from this map. Working on a copy without the lock avoids both a deadlock and a broken
  // iteration; the shared pointers keep the window objects alive meanwhile.
  std::vector<std::shared_ptr<WebWindow>> all;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, window] : windows_) all.push_back(window);
  }
  for (auto& window : all) {
    if (GtkWindow* w = window->gtk_window()) gtk_widget_destroy(GTK_WIDGET(w));
  }
}

void Shell::window_destroyed(const std::string& label) {
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(label);
    std::erase(window_order_, label);
  }
  // Must come after the lock is released, because page_settled() takes it again. If the leading
  // window closes before its page was ready, this is what lets the held pages load.
  page_settled(label);
}

void Shell::window_event(WebWindow& window, WindowEvent& event) {
  if (!handlers_.window_event) return;
  // Events start in GTK callbacks, so a handler's exception is logged here instead of unwinding
  // into C code.
  try {
    handlers_.window_event(window, event);
  } catch (const std::exception& e) {
    QF_ERROR(kTarget, std::string("window event handler failed: ") + e.what());
  }
}

// Routes one page call. Names starting with "plugin:" are checked against the permission table and
// go to the plugin of that name; other names go to the application's invoke handler. A handler
// returning false means the command is unknown and is rejected here; one returning true has taken
// over the answer. An exception becomes a rejection carrying its text.
void Shell::dispatch(const std::string& window_label, const std::string& cmd, nlohmann::json args,
                     ResponderPtr responder) {
  CommandCall call;
  call.name = cmd;
  call.args = std::move(args);
  call.window_label = window_label;
  call.app = shared_from_this();
  call.responder = responder;
  try {
    if (cmd.starts_with("plugin:")) {
      // The table decides before anything looks at the arguments.
      PermissionCheck check = check_permission(context_.permissions, window_label, cmd);
      if (!check.allowed) {
        responder->reject(check.refusal.empty() ? not_allowed_text(cmd) : check.refusal);
        return;
      }
      auto parts = bridge::split_plugin_command(cmd);
      if (!parts) {
        responder->reject(command_not_found_text(cmd));
        return;
      }
      Plugin* plugin = nullptr;
      for (auto& p : plugins_) {
        if (p->name() == parts->plugin) {
          plugin = p.get();
          break;
        }
      }
      if (plugin == nullptr) {
        responder->reject(plugin_not_found_text(parts->plugin));
        return;
      }
      // The plugin sees the bare command name, without the prefix and its own name.
      call.name = parts->command;
      if (!plugin->handle(call)) responder->reject(command_not_found_text(parts->command));
      return;
    }
    if (!handlers_.invoke || !handlers_.invoke(call)) responder->reject(command_not_found_text(cmd));
  } catch (const std::exception& e) {
    QF_ERROR(kTarget, "command " + cmd + " failed: " + e.what());
    responder->reject(e.what());
  }
}

void Shell::setup_plugins() {
  for (auto& plugin : plugins_) plugin->setup(shared_from_this());
}

void Shell::second_instance(std::vector<std::string> args, std::string cwd) {
  if (!handlers_.second_instance) return;
  QF_DEBUG(kTarget, "a later start handed over its arguments", qf::log::kv("count", args.size()));
  handlers_.second_instance(shared_from_this(), std::move(args), std::move(cwd));
}

// The code is stored before the flag, so a thread that sees the exit request also sees its code.
// Quitting a loop that is not running yet has no effect, which the posted second quit covers.
void Shell::exit(int code) {
  exit_code_ = code;
  exit_requested_ = true;
  if (loop_) g_main_loop_quit(loop_);
  // Also when the loop has not started turning yet.
  main_thread::post([self = shared_from_this()] {
    if (self->loop_) g_main_loop_quit(self->loop_);
  });
}

// Windows come before the setup handler, so the handler can look them up by label. A window that
// fails is reported and the rest still open; a failing setup step ends the application with exit
// code 1.
void Shell::start() {
  for (const auto& spec : context_.config.windows) {
    if (!spec.create) continue;
    auto created = create_on_gtk(spec);
    if (!created.ok()) {
      std::fprintf(stderr, "error while creating window %s: %s\n", spec.label.c_str(),
                   created.error().message().c_str());
    }
  }
  if (handlers_.setup) {
    auto ready = handlers_.setup(shared_from_this());
    if (!ready.ok()) {
      std::fprintf(stderr, "error while running the setup step: %s\n", ready.error().message().c_str());
      exit(1);
    }
  }
}

int Shell::run() {
  if (!exit_requested_) {
    // Start-up is posted so that it happens inside the running loop, where exit() can stop it. An
    // exit requested before then skips start-up, and one requested before run(), say with code 3,
    // skips the loop and returns 3.
    main_thread::post([self = shared_from_this()] {
      if (!self->exit_requested_) self->start();
    });
    if (!exit_requested_) g_main_loop_run(loop_);
  }
  main_thread::shut_down();
  return exit_code_;
}

// The first value of a type stays: a second one is refused with false and does not replace it.
bool Shell::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  return state_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> Shell::state_erased(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  auto it = state_.find(type);
  return it == state_.end() ? nullptr : it->second;
}

void Shell::automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->context_.config.product_name.c_str());
  auto& v = shell->context_.package_info.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_create_view_cb), self);
}

WebKitWebView* Shell::automation_create_view_cb(WebKitAutomationSession*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // The first request is given the existing main window. The flag is set only when that window has
  // a view, so a request that comes too early does not use up the chance.
  if (!shell->automation_main_given_) {
    if (auto main = shell->web_window("main"); main && main->web_view()) {
      shell->automation_main_given_ = true;
      QF_DEBUG(kTarget, "automation drives the main window");
      return main->web_view();
    }
  }
  WindowSpec spec;
  for (const auto& configured : shell->context_.config.windows) {
    if (configured.label == "main") spec = configured;
  }
  // The copied label must be replaced, since labels are unique; the counter gives "automation-1",
  // then "automation-2". Without a configured "main" the default specification is used.
  spec.label = "automation-" + std::to_string(++shell->automation_windows_);
  QF_DEBUG(kTarget, "automation asks for a new window", qf::log::kv("label", spec.label));
  spec.visible = true;
  auto created = shell->create_on_gtk(spec);
  return created.ok() ? created.value()->web_view() : nullptr;
}

// --- the application object

namespace {

class GtkApp final : public App {
 public:
  GtkApp(std::shared_ptr<Shell> shell, GApplication* application, std::unique_ptr<InstanceSocket> instance)
      : shell_(std::move(shell)), application_(application), instance_(std::move(instance)) {}
  ~GtkApp() override {
    // Windows outlive the loop in GTK; their signals must not reach a shell
    // that is gone.
    shell_->destroy_windows();
    instance_.reset();
    // The application holds this reference from the builder on, and it goes last, after the
    // windows and the instance socket.
    if (application_) g_object_unref(application_);
  }

  ApplicationHandlePtr handle() override { return shell_; }
  int run() override { return shell_->run(); }

 private:
  std::shared_ptr<Shell> shell_;
  GApplication* application_;
  std::unique_ptr<InstanceSocket> instance_;
};

// Runs in the first instance when a later start hands over its command line through the session
// bus. The arguments are copied before the GLib array is freed, and the return value becomes the
// later process's exit status.
int command_line_cb(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  shell->second_instance(std::move(args), cwd ? cwd : "");
  return 0;
}

}  // namespace

}  // namespace gtk

// --- the builder

Builder::Builder() = default;
Builder::~Builder() = default;

// Order matters: plugins are set up in the order added, and if two share a name the first gets the
// commands.
Builder& Builder::plugin(PluginPtr plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  setup_ = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::on_download(DownloadDestination destination) {
  download_destination_ = std::move(destination);
  return *this;
}
// Setting a handler is also what turns single-instance mode on; build() tests only whether one is
// present.
Builder& Builder::single_instance(SecondInstanceHandler handler) {
  second_instance_ = std::move(handler);
  return *this;
}
Builder& Builder::automation(bool enabled) {
  automation_ = enabled;
  return *this;
}

// Call once, on the thread that will run the loop: it takes that thread as the main one and moves
// the handlers, plugins and managed values out of the builder. In single-instance mode a later
// start does not return from here; it hands over its arguments and ends the process.
Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  using namespace gtk;
  main_thread::adopt_current();
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");

  // Read now, because the handler is moved into the shell below; the identifier is copied for the
  // same reason.
  bool unique = static_cast<bool>(second_instance_);
  std::string id = context.config.identifier;
  if (!id.empty() && !g_application_id_is_valid(id.c_str())) {
    // Single-instance mode needs a valid identifier to find the other copy by, so a bad one is an
    // error. Otherwise the application simply registers without one.
    if (unique) return Error("invalid application identifier: " + id);
    id.clear();
  }
  auto flags = unique ? G_APPLICATION_HANDLES_COMMAND_LINE : G_APPLICATION_NON_UNIQUE;
  GApplication* application = G_APPLICATION(gtk_application_new(id.empty() ? nullptr : id.c_str(), flags));

  // The order must match the fields of Shell::Handlers, as they are filled by position.
  Shell::Handlers handlers{std::move(invoke_handler_), std::move(setup_), std::move(window_event_),
                           std::move(second_instance_), std::move(download_destination_)};
  auto shell = std::make_shared<Shell>(std::move(context), std::move(plugins_), std::move(handlers), automation_);
  plugins_.clear();
  // Connected before registration, so the handler is in place by the time another start can reach
  // this application.
  if (unique) g_signal_connect(application, "command-line", G_CALLBACK(command_line_cb), shell.get());

  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    g_object_unref(application);
    return Error("register the application: " + message);
  }

  std::unique_ptr<InstanceSocket> instance;
  if (unique) {
    auto args = own_arguments();
    if (g_application_get_is_remote(application)) {
      // Hands the arguments over through the session bus and ends here.
      std::vector<char*> argv;
      // The pointers refer into `args`, which must stay unchanged until the call returns. The
      // closing null is not part of the count.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      g_application_run(application, static_cast<int>(args.size()), argv.data());
      // _Exit runs no destructors or exit handlers, so buffered output is written out first.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    if (g_application_get_dbus_connection(application) == nullptr) {
      // No session bus: GApplication would let every start run.
      auto folder = InstanceSocket::default_folder();
      if (!folder.ok()) return folder.error();
      // The socket's callback must not keep the shell alive; a hand-over that arrives after the
      // shell is gone is dropped. Posting moves the handler call to the GTK thread.
      std::weak_ptr<Shell> weak = shell;
      auto claimed = InstanceSocket::claim(folder.value(), shell->context().config.identifier, args,
                                           current_dir(), [weak](std::vector<std::string> a, std::string cwd) {
                                             main_thread::post([weak, a = std::move(a), cwd = std::move(cwd)]() mutable {
                                               if (auto s = weak.lock()) s->second_instance(std::move(a), std::move(cwd));
                                             });
                                           });
      if (!claimed.ok()) return claimed.error();
      if (claimed.value()->role() == InstanceSocket::Role::HandedOver) {
        std::fflush(nullptr);
        std::_Exit(0);
      }
      instance = std::move(claimed.value());
    }
  }

  // Reached only by the process that stays, so a start that handed over never builds a web
  // context.
  auto ready = shell->init(application);
  if (!ready.ok()) return ready.error();
  // Values are stored before the plugins are set up, so a plugin's setup can already look them up.
  // Windows come later still, once run() starts.
  for (auto& managed : managed_) shell->manage_value(managed.type, std::move(managed.value));
  managed_.clear();
  shell->setup_plugins();
  return std::unique_ptr<App>(new GtkApp(shell, application, std::move(instance)));
}

}  // namespace qf::shell
