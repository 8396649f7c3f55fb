// "notification": desktop notifications through the application's
// GApplication (shown by whatever notification server the session has).

#include "platform/shell/gtk/shell.hpp"
#include "platform/shell/plugins/plugin_args.hpp"
#include "platform/shell/gtk/plugins.hpp"

namespace qf::shell::plugins {

namespace {

class NotificationPlugin final : public Plugin {
 public:
  std::string name() const override { return "notification"; }

  // Both permission commands answer yes without asking anyone, in two forms: a boolean for the
  // query and the string "granted" for the request.
  bool handle(CommandCall& call) override {
    if (call.name == "is_permission_granted") {
      call.responder->resolve(true);
      return true;
    }
    if (call.name == "request_permission") {
      call.responder->resolve("granted");
      return true;
    }
    if (call.name == "notify") {
      auto title = plugin_args::required_arg<std::string>(call, "title");
      auto body = plugin_args::optional_arg<std::string>(call, "body");
      // Both arguments are checked before the shell is looked up, so a bad argument is reported
      // even where notifications are unavailable.
      if (!title.ok()) return call.responder->reject(title.error().message()), true;
      if (!body.ok()) return call.responder->reject(body.error().message()), true;
      auto* shell = gtk::shell_of(call.app);
      if (shell == nullptr || shell->application() == nullptr) {
        call.responder->reject("notifications are not available");
        return true;
      }
      GNotification* notification = g_notification_new(title.value().c_str());
      if (body.value()) g_notification_set_body(notification, body.value()->c_str());
      // With no id, a later notification does not replace this one and it cannot be withdrawn. The
      // call returns nothing, so the null answer below means handed over, not shown.
      g_application_send_notification(shell->application(), nullptr, notification);
      // The application keeps what it needs; this releases only the reference from
      // g_notification_new.
      g_object_unref(notification);
      call.responder->resolve(nullptr);
      return true;
    }
    return false;
  }
};

}  // namespace

PluginPtr make_notification_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace qf::shell::plugins
