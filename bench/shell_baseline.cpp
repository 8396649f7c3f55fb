// The floor the shell is measured against: one GTK window holding one
// WebKitWebView that loads a trivial page from a custom scheme, with a
// script-message handler "quill" that answers every message at once. Started
// like the application (--automation lets WebKitWebDriver drive it), so the
// shell benchmark can take the same figures from both in the same way.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>baseline</title></head>"
    "<body><p>QuillFerry shell baseline</p></body></html>";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kPage - 1);
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  // The same kind of header the application sends, so the page is parsed
  // under a policy as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", "default-src 'self'; script-src 'self'");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean answer_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                        gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), g_get_user_name());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

WebKitWebView* the_view = nullptr;

WebKitWebView* hand_over_view(WebKitAutomationSession*, gpointer) { return the_view; }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "shell_baseline");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", serve_page, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        "bench");
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quill", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quill", G_CALLBACK(answer_message), nullptr);

  the_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          content, "is-controlled-by-automation", automation, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 680);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(the_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // WebDriver closes the window by asking the page to close.
  g_signal_connect_swapped(the_view, "close", G_CALLBACK(gtk_widget_destroy), window);
  webkit_web_view_load_uri(the_view, "bench://app/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
