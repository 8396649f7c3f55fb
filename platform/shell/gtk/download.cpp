// Downloads the pages start. A page's own (data and blob addresses of the
// application's origin, from one of its windows showing one of its pages) are
// written to the file the application's destination reserves; the window
// learns the outcome from "quill://download-saved" or "quill://download-failed".
// Anything else is cancelled before it writes a byte.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/log/log.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/download.hpp"
#include "platform/shell/gtk/shell.hpp"

namespace qf::shell::gtk {

namespace {

constexpr const char* kTarget = "qf::shell";
constexpr const char* kStateKey = "qf-download";

// What the shell knows of one download of a page.
struct PageDownload {
  std::string label;  // the window that started it
  std::string name;   // the name the page suggested
  std::string path;   // the file reserved for it, once decided
  std::string error;  // why it failed, once it did
  bool failed = false;
};

PageDownload* state_of(WebKitDownload* download) {
  return static_cast<PageDownload*>(g_object_get_data(G_OBJECT(download), kStateKey));
}

// The reserved file of a download that wrote nothing goes again.
void remove_if_empty(const std::string& path) {
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path.c_str());
}

}  // namespace

std::shared_ptr<WebWindow> Shell::window_of_view(WebKitWebView* view) {
  std::lock_guard lock(windows_mutex_);
  for (auto& [label, window] : windows_) {
    if (window->web_view() == view) return window;
  }
  return nullptr;
}

void Shell::download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto window = view ? self->window_of_view(view) : nullptr;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!window || uri == nullptr || !download::is_page_download(uri) || !is_own_page(webkit_web_view_get_uri(view))) {
    std::string shown = uri ? std::string(uri).substr(0, 80) : std::string();
    QF_WARN(kTarget, "download refused: not the page's own", qf::log::kv("uri", shown));
    webkit_download_cancel(download);
    return;
  }
  auto* state = new PageDownload{window->label(), {}, {}, {}, false};
  g_object_set_data_full(G_OBJECT(download), kStateKey, state, [](gpointer p) { delete static_cast<PageDownload*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination_cb), self);
  g_signal_connect(download, "failed", G_CALLBACK(download_failed_cb), self);
  g_signal_connect(download, "finished", G_CALLBACK(download_finished_cb), self);
}

gboolean Shell::decide_destination_cb(WebKitDownload* download, gchar* suggested_name, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  PageDownload* state = state_of(download);
  if (state == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  state->name = suggested_name ? suggested_name : "";
  Result<std::string> destination = self->handlers_.download_destination
                                        ? self->handlers_.download_destination(state->label, state->name)
                                        : Result<std::string>(Error("this application saves no downloads"));
  if (!destination.ok()) {
    state->failed = true;
    state->error = destination.error().message();
    webkit_download_cancel(download);
    return TRUE;
  }
  state->path = destination.value();
  gchar* target = g_filename_to_uri(state->path.c_str(), nullptr, nullptr);
  if (target == nullptr) {
    state->failed = true;
    state->error = "the file name cannot be written";
    webkit_download_cancel(download);
    return TRUE;
  }
  // The file exists, empty: it was made for this download so that nothing
  // else takes the name first.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, target);
  g_free(target);
  return TRUE;
}

void Shell::download_failed_cb(WebKitDownload* download, GError* error, gpointer) {
  PageDownload* state = state_of(download);
  if (state == nullptr) return;
  if (!state->failed) state->error = error && error->message ? error->message : "the download failed";
  state->failed = true;
}

void Shell::download_finished_cb(WebKitDownload* download, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  PageDownload* state = state_of(download);
  if (state == nullptr) return;
  auto window = self->web_window(state->label);
  if (state->failed) {
    remove_if_empty(state->path);
    QF_WARN(kTarget, "download not saved", qf::log::kv("error", state->error));
    if (window) window->deliver(bridge::event_script(download::kFailedEvent, download::failed_payload(state->name, state->error)));
    return;
  }
  QF_INFO(kTarget, "download saved", qf::log::kv("path", state->path));
  if (window) window->deliver(bridge::event_script(download::kSavedEvent, download::saved_payload(state->name, state->path)));
}

}  // namespace qf::shell::gtk
