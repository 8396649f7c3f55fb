#pragma once
// The GTK 3 + WebKitGTK backend of the shell: the running application and its
// windows. Internal to platform/shell (the backend and its plugins).

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell/builder.hpp"
#include "platform/shell/drag_drop.hpp"

namespace qf::shell::gtk {

class Shell;

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(std::weak_ptr<Shell> shell, WindowSpec spec);
  ~WebWindow() override;

  // Builds the GTK window and its web view and starts loading the page, or,
  // with `hold_page`, leaves the page until release_page() or show().
  // GTK thread only.
  void create(WebKitWebContext* context, WebKitWebView* related, bool automation,
              const std::optional<Icon>& icon, bool hold_page);
  // Starts loading a page that create() held back. GTK thread only.
  void release_page();

  const std::string& label() const override { return spec_.label; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> unminimize() override;
  Result<void> minimize() override;
  Result<void> set_focus() override;
  Result<bool> is_visible() override;
  Result<void> set_position(std::int32_t x, std::int32_t y) override;
  Result<void> set_size(double width, double height) override;
  Result<void> set_resizable(bool resizable) override;
  Result<void> close() override;
  Result<void> destroy() override;

  // GTK thread only, null once destroyed.
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* web_view() const { return view_; }
  // Moves the window with the pointer, as a drag on a title bar does.
  Result<void> start_dragging();
  // Runs `script` in the page now when it is ready, else once it is.
  void deliver(std::string script);

 private:
  template <class F>
  auto on_gtk(F&& work) -> Result<decltype(work())>;
  template <class F>
  Result<void> on_gtk_void(F&& work);

  void request_close();
  void report(WindowEvent::Kind kind);
  void on_destroyed();
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_load_started();
  void on_page_settled();
  void set_ready();

  static gboolean delete_event_cb(GtkWidget*, GdkEvent*, gpointer self);
  static void destroy_cb(GtkWidget*, gpointer self);
  static gboolean focus_in_cb(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean focus_out_cb(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean message_cb(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);
  static void load_changed_cb(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self);
  static gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static void web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static gboolean drag_motion_cb(GtkWidget*, GdkDragContext*, gint x, gint y, guint time,
                                 gpointer self);
  static void drag_leave_cb(GtkWidget*, GdkDragContext*, guint time, gpointer self);
  static gboolean drag_drop_cb(GtkWidget*, GdkDragContext*, gint x, gint y, guint time,
                               gpointer self);
  static void drag_data_received_cb(GtkWidget*, GdkDragContext*, gint x, gint y,
                                    GtkSelectionData*, guint info, guint time, gpointer self);
  void emit_drag(drag_drop::Phase phase);

  std::weak_ptr<Shell> shell_;
  WindowSpec spec_;
  std::atomic<bool> destroyed_{false};
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool ready_ = false;
  bool page_held_ = false;
  std::deque<std::string> pending_;
  std::size_t pending_bytes_ = 0;
  bool dropping_logged_ = false;

  struct Drag {
    bool active = false;     // a drag carrying files is over the window
    bool announced = false;  // "enter" was sent
    bool dropping = false;
    guint leave_source = 0;
    std::vector<std::string> paths;
    double x = 0, y = 0;
  } drag_;
};

class Shell final : public ApplicationHandle, public std::enable_shared_from_this<Shell> {
 public:
  struct Handlers {
    CommandHandler invoke;
    SetupHandler setup;
    WindowEventHandler window_event;
    SecondInstanceHandler second_instance;
    DownloadDestination download_destination;
  };

  Shell(AppContext context, std::vector<PluginPtr> plugins, Handlers handlers, bool automation);
  ~Shell() override;

  // GTK must be initialised; builds the shared web context.
  Result<void> init(GApplication* application);

  Result<void> emit(std::string_view event, const nlohmann::json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const nlohmann::json& payload) override;
  WindowPtr window(std::string_view label) override;
  Result<WindowPtr> create_window(const WindowSpec& spec) override;
  void exit(int code) override;

  int run();

  const AppContext& context() const { return context_; }
  // The program's icon in the icon theme (named by the identifier) when it
  // runs installed, and the theme folder it is in; the windows and the tray
  // show it instead of the context's default icon. Set by init().
  struct ThemedIcon {
    std::string name;
    std::string theme_dir;
  };
  const std::optional<ThemedIcon>& themed_icon() const { return themed_icon_; }
  // Started for WebKitWebDriver (--automation); test-only aids check it.
  bool automation() const { return automation_; }
  GApplication* application() const { return application_; }
  std::shared_ptr<WebWindow> web_window(std::string_view label);

  // Called by the windows, GTK thread only.
  void dispatch(const std::string& window_label, const std::string& cmd, nlohmann::json args,
                ResponderPtr responder);
  void window_event(WebWindow& window, WindowEvent& event);
  void window_destroyed(const std::string& label);
  // The page of the window `label` reported ready, failed to load, or will
  // not (its web process or the window is gone).
  void page_settled(const std::string& label);
  void destroy_windows();  // GTK thread, after the loop

  void keep_alive(GObject* object);  // released at exit (tray icon and menu)
  void second_instance(std::vector<std::string> args, std::string cwd);
  // Builder steps.
  bool manage_value(std::type_index type, std::shared_ptr<void> value) {
    return manage_erased(type, std::move(value));
  }
  void setup_plugins();

 protected:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) override;
  std::shared_ptr<void> state_erased(std::type_index type) const override;

 private:
  Result<std::shared_ptr<WebWindow>> create_on_gtk(const WindowSpec& spec);
  void start();
  static void automation_started_cb(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  // Downloads (download.cpp): a page's own are saved where the application's
  // destination says and reported to its window; any other is refused.
  static void download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean decide_destination_cb(WebKitDownload* download, gchar* suggested_name, gpointer self);
  static void download_failed_cb(WebKitDownload* download, GError* error, gpointer self);
  static void download_finished_cb(WebKitDownload* download, gpointer self);
  std::shared_ptr<WebWindow> window_of_view(WebKitWebView* view);
  static WebKitWebView* automation_create_view_cb(WebKitAutomationSession*, gpointer self);

  AppContext context_;
  std::vector<PluginPtr> plugins_;
  Handlers handlers_;
  bool automation_ = false;
  bool automation_main_given_ = false;
  int automation_windows_ = 0;

  GApplication* application_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exit_requested_{false};
  std::vector<GObject*> kept_;
  std::optional<ThemedIcon> themed_icon_;

  // Events posted to the GTK thread and not yet delivered, in number and
  // bytes. A burst from other threads waits there; beyond the bounds new
  // events are dropped (and logged), never queued.
  static constexpr std::size_t kMaxQueuedEvents = 4096;
  static constexpr std::size_t kMaxQueuedEventBytes = 32 * 1024 * 1024;
  Result<void> post_event(std::string script, std::function<void(const std::string&)> deliver);
  bool reserve_queued_event(std::size_t bytes);
  void release_queued_event(std::size_t bytes);
  std::mutex queued_mutex_;
  std::size_t queued_events_ = 0;
  std::size_t queued_bytes_ = 0;
  bool queued_full_logged_ = false;

  // All windows share one web process. Until the page of the first window
  // shown at start has drawn and started (it reports ready), windows created
  // hidden (the drop zone, the tray pop-up) hold their pages back: their
  // start-up would run beside it in that process and delay its first frame.
  // The label of that window until then; GTK thread only.
  std::string leading_window_;
  bool leading_window_done_ = false;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
  std::vector<std::string> window_order_;

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

// The shell behind a handle given to a plugin, or null for any other handle.
Shell* shell_of(const ApplicationHandlePtr& app);

// Whether `uri` is one of the application's own pages, the only ones a
// window may show.
bool is_own_page(const char* uri);

// Whether `folder` (the kernel's DRM device folder) holds a render node this
// process may open. Without one the web process has only a software GL
// renderer, and drawing the pages without GL compositing costs far less.
bool has_gpu_render_node(const char* folder = "/dev/dri");

}  // namespace qf::shell::gtk
