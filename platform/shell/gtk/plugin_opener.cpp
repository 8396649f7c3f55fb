// "opener": web and mail addresses in the user's default programs, and a
// file's folder in the file manager. Only http, https, mailto and tel
// addresses are opened: anything else could start a local program.

#include <filesystem>

#include "platform/shell/gtk/shell.hpp"
#include "platform/shell/gtk/opener_rules.hpp"
#include "platform/shell/plugins/plugin_args.hpp"
#include "platform/shell/gtk/plugins.hpp"

namespace qf::shell::plugins {

namespace {

// Starts the default program for the address and turns a GError into an Error. Success means the
// launch was accepted, not that the program showed anything.
Result<void> launch(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    // The text is copied before g_clear_error frees it.
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return Error(message);
  }
  return {};
}

class OpenerPlugin final : public Plugin {
 public:
  std::string name() const override { return "opener"; }

  bool handle(CommandCall& call) override {
    if (call.name == "open_url") {
      auto url = plugin_args::required_arg<std::string>(call, "url");
      if (!url.ok()) return call.responder->reject(url.error().message()), true;
      // The rules are applied before launch, which itself does not look at the scheme.
      if (!opener::may_open_url(url.value())) {
        call.responder->reject("Not allowed to open url " + url.value());
        return true;
      }
      auto opened = launch(url.value());
      if (opened.ok()) call.responder->resolve(nullptr);
      else call.responder->reject("Failed to open url: " + opened.error().message());
      return true;
    }
    if (call.name == "reveal_item_in_dir") {
      auto path = plugin_args::required_arg<std::string>(call, "path");
      if (!path.ok()) return call.responder->reject(path.error().message()), true;
      std::filesystem::path item(path.value());
      std::error_code ec;
      // A relative path would depend on the process's working directory, so it is refused. A
      // failed lookup counts as not existing and gets the same message.
      if (!item.is_absolute() || !std::filesystem::exists(item, ec)) {
        call.responder->reject("Path does not exist: " + path.value());
        return true;
      }
      // Normalising first makes the parent right: /a/b/../c.txt becomes /a/c.txt, and /a is
      // opened. The item itself is not launched.
      GFile* folder = g_file_new_for_path(item.lexically_normal().parent_path().c_str());
      char* uri = g_file_get_uri(folder);
      auto opened = launch(uri);
      g_free(uri);
      g_object_unref(folder);
      if (opened.ok()) call.responder->resolve(nullptr);
      else call.responder->reject("Failed to reveal item: " + opened.error().message());
      return true;
    }
    return false;
  }
};

}  // namespace

PluginPtr make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace qf::shell::plugins
