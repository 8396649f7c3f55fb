// One application window: a GtkWindow holding a WebKitWebView with its own
// content manager, so that every message names the window that sent it.

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "platform/log/log.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/download.hpp"
#include "platform/shell/gtk/main_thread.hpp"
#include "platform/shell/gtk/reply.hpp"
#include "platform/shell/gtk/shell.hpp"

namespace qf::shell::gtk {

namespace {

constexpr const char* kTarget = "qf::shell";
constexpr std::string_view kOrigin = "quill://app";
// A page that never reports ready (it failed to load, or is not ours) must
// not make its queue grow for the life of the program: progress events alone
// come many a second.
constexpr std::size_t kMaxPending = 4096;
// The count alone would not bound memory, since a few large scripts could fill it; both limits
// apply.
constexpr std::size_t kMaxPendingBytes = 16 * 1024 * 1024;

std::string page_address(const std::string& url) {
  if (url == "index.html" || url.empty()) return std::string(kOrigin) + "/";
  if (url.front() == '/') return std::string(kOrigin) + url;
  return std::string(kOrigin) + "/" + url;
}

}  // namespace

// Only the application's own pages may be shown: a page from anywhere else
// would get the command channel of the window.
bool is_own_page(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view text(uri);
  return text.starts_with("quill://app/") || text == "quill://app" || text == "about:blank";
}

// Counts a render node only if this process may read and write it, so a GPU the user has no
// permission for is treated as absent, as is a folder that cannot be opened.
bool has_gpu_render_node(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "renderD", 7) != 0) continue;
    std::string path = std::string(folder) + "/" + entry->d_name;
    if (access(path.c_str(), R_OK | W_OK) == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Stores the spec only; the GTK objects do not exist until create() runs.
WebWindow::WebWindow(std::weak_ptr<Shell> shell, WindowSpec spec)
    : shell_(std::move(shell)), spec_(std::move(spec)) {}

WebWindow::~WebWindow() {
  // The idle callback queued by drag_leave_cb holds a plain pointer to this object, so a source
  // still recorded here must not run after it.
  if (drag_.leave_source != 0) g_source_remove(drag_.leave_source);
}

// Hands work to the main thread and returns its value. The closure owns a strong reference, which
// is why callers may capture a plain this. The destroyed check sits inside the closure because the
// window can go away between the call and the moment the work runs.
template <class F>
auto WebWindow::on_gtk(F&& work) -> Result<decltype(work())> {
  using T = decltype(work());
  std::function<Result<T>()> fn = [self = shared_from_this(), work = std::forward<F>(work)]() -> Result<T> {
    if (self->destroyed_ || self->window_ == nullptr) return Error("window destroyed");
    return work();
  };
  return main_thread::call<T>(std::move(fn));
}

// The same for work without a result: a void call cannot be turned into a Result, so success is
// returned separately. Work that has errors of its own to report cannot use this; start_dragging
// builds its closure itself for that reason.
template <class F>
Result<void> WebWindow::on_gtk_void(F&& work) {
  std::function<Result<void>()> fn = [self = shared_from_this(), work = std::forward<F>(work)]() -> Result<void> {
    if (self->destroyed_ || self->window_ == nullptr) return Error("window destroyed");
    work();
    return {};
  };
  return main_thread::call<void>(std::move(fn));
}

// Builds the window, then the content manager, then the view that needs it. The message handler
// and the signals are in place before the first load, so the page's first message and load events
// are not missed.
void WebWindow::create(WebKitWebContext* context, WebKitWebView* related, bool automation,
                       const std::optional<Icon>& icon, bool hold_page) {
  (void)icon;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, spec_.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(std::lround(spec_.width)),
                              static_cast<int>(std::lround(spec_.height)));
  gtk_window_set_resizable(win, spec_.resizable);
  // GTK sizes a window that is not resizable by what its content requests and ignores the default
  // size, so the size is set as a request too.
  if (!spec_.resizable) {
    gtk_widget_set_size_request(window_, static_cast<int>(std::lround(spec_.width)),
                                static_cast<int>(std::lround(spec_.height)));
  }
  // One limit is enough to set the hint; the missing one becomes 0. A min_width of 400 alone gives
  // 400 by 0.
  if (spec_.min_width || spec_.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(spec_.min_width.value_or(0)));
    geometry.min_height = static_cast<int>(std::lround(spec_.min_height.value_or(0)));
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  // The functions are set on the GdkWindow, which does not exist until the widget is realized,
  // hence the signal handler.
  if (!spec_.maximizable || !spec_.minimizable) {
    // The window manager's buttons and menu follow these functions, where it honours them.
    g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                       const auto* spec = static_cast<const WindowSpec*>(data);
                       int removed = 0;
                       if (!spec->maximizable) removed |= GDK_FUNC_MAXIMIZE;
                       if (!spec->minimizable) removed |= GDK_FUNC_MINIMIZE;
                       // With GDK_FUNC_ALL set, the other bits name the functions taken away.
                       gdk_window_set_functions(gtk_widget_get_window(widget),
                                                static_cast<GdkWMFunction>(GDK_FUNC_ALL | removed));
                     }),
                     &spec_);
  }
  gtk_window_set_decorated(win, spec_.decorations);
  gtk_window_set_deletable(win, spec_.closable);
  gtk_window_set_keep_above(win, spec_.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, spec_.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, spec_.skip_taskbar);
  gtk_window_set_focus_on_map(win, spec_.focus);
  // A position needs both coordinates; x alone falls through to centring. Unlike in set_position,
  // the values go to GTK without division by the scale factor.
  if (spec_.x && spec_.y) {
    gtk_window_move(win, static_cast<int>(std::lround(*spec_.x)), static_cast<int>(std::lround(*spec_.y)));
  } else if (spec_.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (spec_.transparent) {
    // Needs a compositing window manager; without one the window is opaque.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      // The visual has to be chosen before the window is realized. App-paintable keeps GTK from
      // drawing the theme's background, and the view gets a clear background of its own further
      // down.
      gtk_widget_set_visual(window_, rgba);
      gtk_widget_set_app_paintable(window_, TRUE);
    }
  }

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_, std::string(bridge::kHandlerName).c_str(), nullptr);
  // The signal detail is the handler name, so message_cb hears that handler's messages and no
  // others.
  std::string signal = "script-message-with-reply-received::" + std::string(bridge::kHandlerName);
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(message_cb), this);

  // Where only a software renderer exists, GL compositing draws and reads
  // back the whole window for every frame and compiles its shaders before the
  // first one; painting the changed areas alone starts sooner and costs a
  // fraction. A machine without a GPU loses only the blur behind dialogs. Set
  // before the view exists, so its page starts in the mode it keeps.
  static const bool gpu = has_gpu_render_node();
  WebKitSettings* settings = webkit_settings_new();
  if (!gpu) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Only the variable's presence is tested, so even an empty value turns this on.
  if (g_getenv("QUILLFERRY_WEB_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // A related view shares its web process (and so its context and its
  // automation setting) with this one.
  view_ = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                                 "related-view", related,
                                                 "user-content-manager", content_,
                                                 "settings", settings,
                                                 nullptr)
                                  : g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                                 "web-context", context,
                                                 "user-content-manager", content_,
                                                 "settings", settings,
                                                 "is-controlled-by-automation", automation ? TRUE : FALSE,
                                                 nullptr));
  g_object_unref(settings);  // the view holds it now
  g_object_unref(content_);  // the view holds it now
  if (spec_.transparent) {
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  // A new widget has a floating reference, which the container takes over. From here the window
  // owns the view, and view_ is a borrowed pointer that on_destroyed clears.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  // These handlers receive a plain this. on_destroyed disconnects the ones on the view and the
  // content manager, which others may keep alive longer than the window.
  g_signal_connect(window_, "delete-event", G_CALLBACK(delete_event_cb), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(destroy_cb), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(focus_in_cb), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(focus_out_cb), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed_cb), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(load_failed_cb), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy_cb), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(web_process_terminated_cb), this);
  // The page (or a WebDriver session) closing its window asks as the close button does.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     static_cast<WebWindow*>(self)->request_close();
                   }), this);
  if (spec_.drag_drop_enabled) {
    // Connected before WebKit's own handlers, which still run: the page keeps
    // its DOM drag events.
    g_signal_connect(view_, "drag-motion", G_CALLBACK(drag_motion_cb), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(drag_leave_cb), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(drag_drop_cb), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(drag_data_received_cb), this);
  }

  // Set first because release_page does nothing without it. With hold_page the window exists
  // without loading anything until show() or another caller releases the page.
  page_held_ = true;
  if (!hold_page) release_page();
  if (spec_.visible) gtk_widget_show(window_);
}

// Starts the first load once. Later calls return early; without the flag each show() would load
// the page anew and lose its state.
void WebWindow::release_page() {
  if (!page_held_ || view_ == nullptr) return;
  page_held_ = false;
  webkit_web_view_load_uri(view_, page_address(spec_.url).c_str());
}

Result<void> WebWindow::show() {
  return on_gtk_void([this] {
    release_page();
    gtk_widget_show(window_);
  });
}
Result<void> WebWindow::hide() { return on_gtk_void([this] { gtk_widget_hide(window_); }); }
Result<void> WebWindow::unminimize() { return on_gtk_void([this] { gtk_window_deiconify(GTK_WINDOW(window_)); }); }
Result<void> WebWindow::minimize() { return on_gtk_void([this] { gtk_window_iconify(GTK_WINDOW(window_)); }); }

Result<void> WebWindow::set_focus() {
  return on_gtk_void([this] {
    // Focusing never shows a hidden window.
    if (gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
  });
}

Result<bool> WebWindow::is_visible() {
  return on_gtk([this]() -> bool { return gtk_widget_get_visible(window_) != FALSE; });
}

Result<void> WebWindow::set_position(std::int32_t x, std::int32_t y) {
  return on_gtk_void([this, x, y] {
    // Callers pass device pixels and GTK counts in scaled units: x = 301 at scale 2 moves to 150,
    // as the integer division drops the fraction. The lower bound of 1 rules out a division by
    // zero.
    int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    gtk_window_move(GTK_WINDOW(window_), x / scale, y / scale);
  });
}

Result<void> WebWindow::set_size(double width, double height) {
  // Written as negations so that NaN is refused too, since every ordered comparison with it is
  // false. The upper bound also refuses infinity and keeps the rounded values within int.
  if (!(width > 0) || !(height > 0) || width > 1e6 || height > 1e6) {
    return Error("invalid window size");
  }
  return on_gtk_void([this, width, height] {
    int w = static_cast<int>(std::lround(width));
    int h = static_cast<int>(std::lround(height));
    // A fixed-size window follows its size request, so the resize below would have no effect on it
    // alone.
    if (!gtk_window_get_resizable(GTK_WINDOW(window_))) gtk_widget_set_size_request(window_, w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
  });
}

Result<void> WebWindow::set_resizable(bool resizable) {
  return on_gtk_void([this, resizable] {
    // The request set for a fixed-size window also acts as its minimum. Clearing it with -1 lets
    // the user shrink the window again.
    if (resizable) gtk_widget_set_size_request(window_, -1, -1);
    gtk_window_set_resizable(GTK_WINDOW(window_), resizable);
  });
}

// The close button's path, taken at once (GTK's own close request waits for
// an idle turn and merges with one still pending).
Result<void> WebWindow::close() { return on_gtk_void([this] { request_close(); }); }

// Asks the shell first and destroys the window unless a handler has set close_prevented. The event
// is passed by reference, so the answer comes back in it. Without a shell nobody can object and
// the window closes.
void WebWindow::request_close() {
  // Handling the event or destroying the window may drop the last outside reference while this
  // method still uses its members.
  auto keep = shared_from_this();
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  if (auto shell = shell_.lock()) shell->window_event(*this, event);
  // The handler may itself have destroyed the window, so its state is checked again after the
  // event.
  if (!event.close_prevented && !destroyed_ && window_ != nullptr) gtk_widget_destroy(window_);
}
// Skips the CloseRequested question, so it cannot be prevented; Destroyed is still reported
// through destroy_cb.
Result<void> WebWindow::destroy() { return on_gtk_void([this] { gtk_widget_destroy(window_); }); }

Result<void> WebWindow::start_dragging() {
  std::function<Result<void>()> work = [self = shared_from_this(), this]() -> Result<void> {
    if (destroyed_ || window_ == nullptr) return Error("window destroyed");
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return Error("no pointer to drag with");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Stays empty if there is no root window, and the button test then refuses the drag.
    GdkModifierType mask{};
    if (GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window_))) {
      gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
    }
    // A drag is started by a button press the page has just seen.
    if ((mask & GDK_BUTTON1_MASK) == 0) return Error("start_dragging needs the primary button held");
    // x and y are root coordinates, as this call expects. No button event is at hand here, so the
    // current time stands in for the event's time.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return {};
  };
  return main_thread::call<void>(std::move(work));
}

// Runs a script in the page, or queues it while the page is not ready. Queued scripts keep their
// order and are run by set_ready.
void WebWindow::deliver(std::string script) {
  if (destroyed_ || view_ == nullptr) return;
  if (!ready_) {
    // Drops from the front until the new script fits both limits: with 4096 queued, one goes. A
    // script larger than the byte limit empties the queue and is then queued all the same, because
    // the loop ends on an empty queue.
    while (!pending_.empty() &&
           (pending_.size() >= kMaxPending || pending_bytes_ + script.size() > kMaxPendingBytes)) {
      // Warns once for each wait, not for each dropped script; set_ready arms the warning again.
      if (!dropping_logged_) {
        QF_WARN(kTarget, "page not ready; dropping its oldest queued events", qf::log::kv("window", spec_.label));
        dropping_logged_ = true;
      }
      pending_bytes_ -= pending_.front().size();
      pending_.pop_front();
    }
    pending_bytes_ += script.size();
    pending_.push_back(std::move(script));
    return;
  }
  // No callback is passed, so neither the script's result nor an error in it comes back here.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Hands over the queue oldest first. Scripts delivered after this bypass the queue, so it must be
// emptied here to keep the order.
void WebWindow::set_ready() {
  ready_ = true;
  dropping_logged_ = false;
  pending_bytes_ = 0;
  while (!pending_.empty()) {
    std::string script = std::move(pending_.front());
    pending_.pop_front();
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

// A new document has not reported ready yet, so scripts queue again. The queue is not cleared:
// what arrives during a reload goes to the new page.
void WebWindow::on_load_started() { ready_ = false; }

// Answers the page's message: every path resolves or rejects the responder, or passes it on to
// dispatch, so the page's promise is not left without an owner.
void WebWindow::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto responder = make_reply_responder(reply, jsc_value_get_context(value));
  char* text = jsc_value_to_json(value, 0);
  // Some values have no JSON form, undefined for one, and give null here.
  if (text == nullptr) {
    responder->reject("invalid message: not JSON");
    return;
  }
  auto parsed = bridge::parse_message(text);
  g_free(text);
  if (!parsed.ok()) {
    responder->reject(parsed.error().message());
    return;
  }
  if (std::holds_alternative<bridge::ReadyMessage>(parsed.value())) {
    // The queue is flushed before the shell hears that the page has settled. The answer then tells
    // the page the label of its window.
    set_ready();
    on_page_settled();
    responder->resolve({{"window", spec_.label}});
    return;
  }
  // The ready case has returned above. Another kind of message added to the variant would make
  // std::get throw here, so it needs its own branch first.
  auto& invoke = std::get<bridge::InvokeMessage>(parsed.value());
  auto shell = shell_.lock();
  if (!shell) {
    responder->reject("application exited");
    return;
  }
  // The label comes from this window's spec, not from the message, so a page cannot speak for
  // another window.
  shell->dispatch(spec_.label, invoke.cmd, std::move(invoke.args), std::move(responder));
}

void WebWindow::on_destroyed() {
  // The exchange lets the teardown run once, even if the destroy signal is emitted again.
  if (destroyed_.exchange(true)) return;
  // window_destroyed may release the shell's reference to this object, so one is held to the end
  // of the method.
  auto keep = shared_from_this();
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  // Cleared without an unref, because the pointers are borrowed. This comes before the report, so
  // a handler that calls back into the window gets "window destroyed" and does not reach a dying
  // widget.
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
  pending_.clear();
  pending_bytes_ = 0;
  // The event goes out before the shell is told that the label's window is gone.
  report(WindowEvent::Kind::Destroyed);
  if (auto shell = shell_.lock()) shell->window_destroyed(spec_.label);
}

gboolean WebWindow::delete_event_cb(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->request_close();
  // TRUE stops GTK's default handling, which would destroy the window even when a handler has
  // prevented the close.
  return TRUE;
}

void WebWindow::destroy_cb(GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->on_destroyed(); }

// For events that only inform: close_prevented is not read afterwards.
void WebWindow::report(WindowEvent::Kind kind) {
  WindowEvent event;
  event.kind = kind;
  if (auto shell = shell_.lock()) shell->window_event(*this, event);
}

gboolean WebWindow::focus_in_cb(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->report(WindowEvent::Kind::Focused);
  // FALSE lets GTK's own focus handling continue.
  return FALSE;
}

gboolean WebWindow::focus_out_cb(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->report(WindowEvent::Kind::Unfocused);
  return FALSE;
}

gboolean WebWindow::message_cb(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<WebWindow*>(self)->on_message(value, reply);
  // TRUE marks the message as handled; the reply itself may be answered later through the
  // responder.
  return TRUE;
}

void WebWindow::load_changed_cb(WebKitWebView*, WebKitLoadEvent load_event, gpointer self) {
  if (load_event == WEBKIT_LOAD_STARTED) static_cast<WebWindow*>(self)->on_load_started();
}

gboolean WebWindow::load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) {
  // A failed load settles the page as well, since such a page may never send its ready message.
  // FALSE leaves WebKit to show its error page.
  static_cast<WebWindow*>(self)->on_page_settled();
  return FALSE;
}

// Reached from the ready message, a failed load and the end of the web process, so the shell can
// hear it more than once for one window.
void WebWindow::on_page_settled() {
  if (auto shell = shell_.lock()) shell->page_settled(spec_.label);
}

gboolean WebWindow::decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
  // Response decisions keep WebKit's default. They are also of another type, so the cast below
  // must not see them.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // A page's own data or blob address (a link with a download name) is
  // downloaded, never shown: the download's own checks decide the rest.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && download::is_page_download(uri)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  // New windows are refused whatever their address, even for the application's own pages. The
  // download case has to come first, because data and blob addresses fail is_own_page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_page(uri)) {
    QF_DEBUG(kTarget, std::string("navigation refused: ") + (uri ? uri : ""));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void WebWindow::web_process_terminated_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  // Scripts queue from here until the reloaded page reports ready.
  window->ready_ = false;
  window->on_page_settled();
  // The program ended the process itself, so the page is not brought back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  QF_WARN(kTarget, "web process ended; reloading the page");
  webkit_web_view_reload(view);
}

// --- files dragged onto the window

void WebWindow::emit_drag(drag_drop::Phase phase) {
  auto shell = shell_.lock();
  if (!shell) return;
  // GTK gives widget coordinates and the page is sent device pixels: x = 100 at scale 2 becomes
  // 200. With the window gone the scale is 1, and deliver drops the script.
  int scale = window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1;
  auto payload = drag_drop::payload(phase, drag_.paths, drag_.x * scale, drag_.y * scale);
  deliver(bridge::event_script(drag_drop::kEventName, payload));
}

// Tracks a drag from its first motion. It becomes announced once drag_data_received_cb has the
// paths and has sent Enter; until then motions update the position but are not reported. FALSE
// leaves the drag to WebKit's handler too.
gboolean WebWindow::drag_motion_cb(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self_ptr) {
  auto* self = static_cast<WebWindow*>(self_ptr);
  auto& drag = self->drag_;
  if (drag.leave_source != 0) {  // the pointer came back before the leave was reported
    g_source_remove(drag.leave_source);
    drag.leave_source = 0;
  }
  drag.x = x;
  drag.y = y;
  // The first motion of a new drag clears what an earlier one left behind, so old paths cannot be
  // reported again.
  if (!drag.active) {
    drag.active = true;
    drag.announced = false;
    drag.dropping = false;
    drag.paths.clear();
  }
  if (drag.announced) self->emit_drag(drag_drop::Phase::Over);
  return FALSE;
}

void WebWindow::drag_leave_cb(GtkWidget*, GdkDragContext*, guint, gpointer self_ptr) {
  auto* self = static_cast<WebWindow*>(self_ptr);
  // A leave without a drag is ignored, and so is a second one while the first still waits.
  if (!self->drag_.active || self->drag_.leave_source != 0) return;
  // GTK reports a leave right before a drop; decide once the drop had its turn.
  self->drag_.leave_source = g_idle_add(
      [](gpointer p) -> gboolean {
        auto* w = static_cast<WebWindow*>(p);
        // The source ends when this callback returns, so its id is forgotten first; removing it
        // later would name a source that no longer exists.
        w->drag_.leave_source = 0;
        // A drop that came in between has set dropping or already reset the drag, so it is not
        // followed by a Leave. A drag whose paths never arrived is reset without a report.
        if (w->drag_.active && !w->drag_.dropping) {
          if (w->drag_.announced) w->emit_drag(drag_drop::Phase::Leave);
          w->drag_ = Drag{};
        }
        return G_SOURCE_REMOVE;
      },
      self);
}

gboolean WebWindow::drag_drop_cb(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self_ptr) {
  auto* self = static_cast<WebWindow*>(self_ptr);
  auto& drag = self->drag_;
  drag.x = x;
  drag.y = y;
  drag.dropping = true;
  // Enter has gone out with the paths, so the drop can be reported at once. The reset lets the
  // next motion begin a new drag.
  if (drag.announced) {
    self->emit_drag(drag_drop::Phase::Drop);
    drag = Drag{};
  }
  // Otherwise the drop is reported when the dragged data arrives.
  return FALSE;
}

void WebWindow::drag_data_received_cb(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data,
                                      guint, guint, gpointer self_ptr) {
  auto* self = static_cast<WebWindow*>(self_ptr);
  auto& drag = self->drag_;
  // The data may arrive several times in one drag; after the first usable list the rest is
  // ignored, or Enter would be sent twice.
  if (!drag.active || drag.announced || data == nullptr) return;
  GdkAtom target = gtk_selection_data_get_target(data);
  // The name is a fresh copy, so it is compared before being freed and not used after.
  gchar* name = gdk_atom_name(target);
  bool uri_list = name != nullptr && std::string_view(name) == "text/uri-list";
  g_free(name);
  if (!uri_list) return;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  // GTK gives a negative length when the data could not be fetched.
  if (bytes == nullptr || length <= 0) return;
  drag.paths = drag_drop::paths_from_uri_list(
      std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
  // A list without usable paths leaves the drag unannounced, so the page hears nothing of it.
  if (drag.paths.empty()) return;
  drag.announced = true;
  self->emit_drag(drag_drop::Phase::Enter);
  // The drop came before the data: drag_drop_cb only set the flag, so Enter and Drop go out here
  // one after the other.
  if (drag.dropping) {
    self->emit_drag(drag_drop::Phase::Drop);
    drag = Drag{};
  }
}

}  // namespace qf::shell::gtk
