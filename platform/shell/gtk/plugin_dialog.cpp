// "dialog": file choosers (the desktop portal's where there is one) and
// message boxes, over the calling window. The call is answered when the
// user closes the dialog; the event loop keeps turning meanwhile.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/shell/gtk/shell.hpp"
#include "platform/shell/plugins/plugin_args.hpp"
#include "platform/shell/gtk/plugins.hpp"

namespace qf::shell::plugins {

namespace {

// Allocated when a dialog is shown and deleted by its response callback.
struct Pending {
  ResponderPtr responder;
  bool multiple = false;
};

// Without a shell or a matching window this is null, and the dialog opens with no parent.
GtkWindow* parent_of(const CommandCall& call) {
  auto* shell = gtk::shell_of(call.app);
  auto window = shell ? shell->web_window(call.window_label) : nullptr;
  return window ? window->gtk_window() : nullptr;
}

// A file with no local path, such as one on a remote location, gives an empty string; the chooser
// callback leaves those out.
std::string path_of(GFile* file) {
  char* path = g_file_get_path(file);
  std::string out = path ? path : "";
  g_free(path);
  return out;
}

// Cancelling or closing the chooser answers null. Accepting one file /a/x answers "/a/x", or
// ["/a/x"] when multiple was asked for, so the page gets an array even for a single choice.
void chooser_response_cb(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  nlohmann::json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    nlohmann::json paths = nlohmann::json::array();
    for (GSList* f = files; f != nullptr; f = f->next) {
      std::string path = path_of(G_FILE(f->data));
      if (!path.empty()) paths.push_back(path);
    }
    g_slist_free_full(files, g_object_unref);
    if (pending->multiple) answer = paths;
    else if (!paths.empty()) answer = paths.front();
  }
  pending->responder->resolve(std::move(answer));
  delete pending;
  // Drops the reference taken by gtk_file_chooser_native_new; unlike a widget dialog, the native
  // chooser is not owned by GTK, so open_chooser must leave it alive until here.
  g_object_unref(dialog);
}

// Under --automation only: the file named by QUILLFERRY_AUTOMATION_DIALOG_ANSWERS
// holds answers for the file choosers, one JSON value a line (null, a path, an
// array of paths), taken from the top. A driven test cannot reach the GTK
// chooser's own window through WebDriver; with no answer left the real chooser
// opens. Outside automation the variable is never read.
std::optional<nlohmann::json> queued_answer(const CommandCall& call) {
  auto* shell = gtk::shell_of(call.app);
  if (shell == nullptr || !shell->automation()) return std::nullopt;
  const char* queue = g_getenv("QUILLFERRY_AUTOMATION_DIALOG_ANSWERS");
  if (queue == nullptr || *queue == '\0') return std::nullopt;
  std::ifstream in(queue);
  std::string first;
  if (!in || !std::getline(in, first)) return std::nullopt;
  std::stringstream rest;
  rest << in.rdbuf();
  in.close();
  // Writes back all but the first line, so each call uses up one answer. With the lines null and
  // "/a/x", the first chooser acts as cancelled and the second answers "/a/x".
  std::ofstream(queue, std::ios::trunc) << rest.str();
  auto answer = nlohmann::json::parse(first, nullptr, false);
  // A line that is not valid JSON has already been removed by now; the real chooser opens for this
  // call.
  if (answer.is_discarded()) return std::nullopt;
  return answer;
}

void open_chooser(CommandCall& call, GtkFileChooserAction action, const std::string& title, bool multiple,
                  const std::optional<std::string>& default_path) {
  if (auto answer = queued_answer(call)) {
    // The queued value is passed on as it stands, without being fitted to multiple or to the kind
    // of chooser.
    call.responder->resolve(std::move(*answer));
    return;
  }
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), parent_of(call), action, accept, "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files, multiple);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  // A folder is opened as it is. For a save with /a/b.txt, where /a exists, the chooser starts in
  // /a with b.txt filled in; an open chooser only starts in /a. If the parent does not exist, the
  // starting folder stays GTK's choice, though a save still gets the name.
  if (default_path && !default_path->empty()) {
    std::filesystem::path path(*default_path);
    std::error_code ec;
    // The error_code form reports an unreadable or missing path as false instead of throwing.
    if (std::filesystem::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(files, path.c_str());
    } else {
      if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(files, path.parent_path().c_str());
      }
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_name(files, path.filename().c_str());
      }
    }
  }
  g_signal_connect(chooser, "response", G_CALLBACK(chooser_response_cb),
                   (new Pending{call.responder, multiple}));
  // Returns at once; the answer comes later from chooser_response_cb, which is why Pending keeps
  // its own ResponderPtr.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Whichever way the box is dismissed, the answer is null. Destroying the widget is needed because
// a GtkDialog stays open after its response.
void message_response_cb(GtkDialog* dialog, gint, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->responder->resolve(nullptr);
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

class DialogPlugin final : public Plugin {
 public:
  std::string name() const override { return "dialog"; }

  // Returning true means the command was recognised, also when it was rejected; false tells the
  // caller that this plugin does not know the name.
  bool handle(CommandCall& call) override {
    if (call.name == "open") {
      auto directory = plugin_args::optional_arg<bool>(call, "directory");
      auto multiple = plugin_args::optional_arg<bool>(call, "multiple");
      auto title = plugin_args::optional_arg<std::string>(call, "title");
      auto default_path = plugin_args::optional_arg<std::string>(call, "defaultPath");
      // The first bad argument in this order is the one reported. The comma expression rejects the
      // call and then returns true.
      for (const Error* e : {error_of(directory), error_of(multiple), error_of(title), error_of(default_path)}) {
        if (e) return call.responder->reject(e->message()), true;
      }
      bool folder = directory.value().value_or(false);
      // Two layers: the Result has been checked above, and the optional inside it is empty when
      // the page left the argument out.
      std::string heading = title.value().value_or(folder ? "Choose a folder" : "Choose a file");
      open_chooser(call, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, heading,
                   multiple.value().value_or(false), default_path.value());
      return true;
    }
    if (call.name == "save") {
      auto title = plugin_args::optional_arg<std::string>(call, "title");
      auto default_path = plugin_args::optional_arg<std::string>(call, "defaultPath");
      for (const Error* e : {error_of(title), error_of(default_path)}) {
        if (e) return call.responder->reject(e->message()), true;
      }
      open_chooser(call, GTK_FILE_CHOOSER_ACTION_SAVE, title.value().value_or("Save"), false,
                   default_path.value());
      return true;
    }
    if (call.name == "message") {
      auto message = plugin_args::required_arg<std::string>(call, "message");
      auto title = plugin_args::optional_arg<std::string>(call, "title");
      if (!message.ok()) return call.responder->reject(message.error().message()), true;
      if (!title.ok()) return call.responder->reject(title.error().message()), true;
      // The text goes through "%s" so that a percent sign in the page's message is not read as a
      // format directive.
      GtkWidget* dialog = gtk_message_dialog_new(parent_of(call), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                 GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.value().c_str());
      if (title.value()) gtk_window_set_title(GTK_WINDOW(dialog), title.value()->c_str());
      g_signal_connect(dialog, "response", G_CALLBACK(message_response_cb), (new Pending{call.responder, false}));
      gtk_widget_show(dialog);
      return true;
    }
    return false;
  }

 private:
  template <class T>
  static const Error* error_of(const Result<T>& r) {
    // Points into the Result passed in, so that Result has to outlive the pointer; the callers
    // keep theirs in local variables.
    return r.ok() ? nullptr : &r.error();
  }
};

}  // namespace

PluginPtr make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace qf::shell::plugins
