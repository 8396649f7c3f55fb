/*
 * Answers a script message from the page exactly once, from whichever thread the command finishes
 * on. ReplyResponder takes a reference to the reply and its context and passes both to an Answer
 * on the first resolve or reject. Answer sends on the GTK thread, directly or through
 * main_thread::post, and then releases them.
 */
#include "platform/shell/gtk/reply.hpp"

#include <atomic>
#include <optional>

#include "platform/shell/gtk/main_thread.hpp"

namespace qf::shell::gtk {

namespace {

struct Answer {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::optional<nlohmann::json> value;  // none: an error
  std::string error;

  // Must run once only, since it gives up both references at the end.
  void send() {
    if (value) {
      // Invalid UTF-8 is replaced, where dump would otherwise throw.
      std::string json = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      JSCValue* js = jsc_value_new_from_json(context, json.c_str());
      if (js == nullptr) js = jsc_value_new_null(context);
      webkit_script_message_reply_return_value(reply, js);
      g_object_unref(js);
    } else {
      webkit_script_message_reply_return_error_message(reply, error.c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

class ReplyResponder final : public Responder {
 public:
  ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  // Without this, a command that drops its responder would leave the page waiting.
  ~ReplyResponder() override {
    if (!answered_.load()) answer(std::nullopt, "command dropped without an answer");
  }

  void resolve(nlohmann::json value) override { answer(std::move(value), {}); }
  void reject(std::string message) override { answer(std::nullopt, std::move(message)); }

 private:
  void answer(std::optional<nlohmann::json> value, std::string error) {
    // The atomic exchange lets the first answer win when threads race; later ones are ignored.
    if (answered_.exchange(true)) return;
    Answer a{reply_, context_, std::move(value), std::move(error)};
    if (main_thread::is_current()) {
      a.send();
    } else {
      main_thread::post([a = std::move(a)]() mutable { a.send(); });
    }
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

}  // namespace

ResponderPtr make_reply_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
  return std::make_shared<ReplyResponder>(reply, context);
}

}  // namespace qf::shell::gtk
