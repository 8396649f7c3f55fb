#include "platform/os/secret_store.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <libsecret/secret.h>

namespace qf::os {
namespace {

// One schema for every secret of the program; the attribute "name" tells them apart.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.quillferry.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

constexpr std::string_view kUnavailable = "Protected storage is not available: ";

// libsecret would start a session bus of its own when none runs; without one
// there is no Secret Service to ask.
bool session_bus_present() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// A bus with no Secret Service running and none it can start would make every
// call wait for the bus's own time-out (about 25 s); ask the bus first, briefly.
bool secret_service_on_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  constexpr int kAskMs = 2000;
  auto ask = [&](const char* method, GVariant* args, const GVariantType* reply) -> GVariant* {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, reply, G_DBUS_CALL_FLAGS_NONE, kAskMs, nullptr, nullptr);
  };
  bool found = false;
  if (GVariant* owner = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"))) {
    gboolean has = FALSE;
    g_variant_get(owner, "(b)", &has);
    found = has;
    g_variant_unref(owner);
  }
  if (!found) {
    if (GVariant* names = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* it = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &it);
      while (!found && g_variant_iter_next(it, "&s", &name)) found = g_strcmp0(name, "org.freedesktop.secrets") == 0;
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
  }
  g_object_unref(bus);
  return found;
}

// How long one call waits for the Secret Service. A locked collection answers
// only once the user has unlocked it in a prompt, which may never be answered
// (nor even shown, at autostart); past this the call is cancelled, which
// dismisses the prompt, and it fails like any other without protected storage.
constexpr std::chrono::seconds kAnswerLimit{120};
// A cancelled call does not always come back (libsecret can miss the end of a
// dismissed prompt); it is left behind after this.
constexpr std::chrono::seconds kCancelLimit{5};

// One asynchronous libsecret call, run on a main context of this thread's own
// and waited for within the limits above; `start` begins it with the
// cancellable, the callback and the callback's data.
class Bounded {
 public:
  Bounded() { g_main_context_push_thread_default(context_); }
  ~Bounded() {
    if (answer_ != nullptr) {
      if (answer_->result != nullptr) g_object_unref(answer_->result);
      delete answer_;
    }
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

  // The call's result, or nullptr when it was left behind.
  template <class Start>
  GAsyncResult* run(Start start) {
    start(cancellable_, &Bounded::on_done, answer_);
    wait(kAnswerLimit);
    if (answer_->result == nullptr) {
      g_cancellable_cancel(cancellable_);
      wait(kCancelLimit);
    }
    if (answer_->result == nullptr) {
      // The call still holds the answer's place; nothing runs this context any
      // more, so it never writes there, and the few bytes are left to it.
      answer_ = nullptr;
      return nullptr;
    }
    return answer_->result;
  }
  bool timed_out() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  struct Answer {
    GAsyncResult* result = nullptr;
  };
  static void on_done(GObject*, GAsyncResult* result, gpointer answer) {
    static_cast<Answer*>(answer)->result = G_ASYNC_RESULT(g_object_ref(result));
  }
  void wait(std::chrono::seconds limit) {
    bool passed = false;
    GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &passed, nullptr);
    g_source_attach(timer, context_);
    while (answer_->result == nullptr && !passed) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  GMainContext* context_ = g_main_context_new();
  GCancellable* cancellable_ = g_cancellable_new();
  Answer* answer_ = new Answer;
};

qf::Error take_error(GError* error, const Bounded& call) {
  if (call.timed_out()) {
    if (error) g_error_free(error);
    return qf::Error(std::string(kUnavailable) + "the keyring did not answer within " +
                     std::to_string(kAnswerLimit.count()) + " s (is it locked?)");
  }
  std::string message = std::string(kUnavailable) + (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return qf::Error(std::move(message));
}

// Whether an item of the name is stored, locked or not; asks no unlocking.
bool stored_but_locked(const std::string& key) {
  GError* error = nullptr;
  GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "name", key.c_str(), nullptr);
  if (error) g_error_free(error);
  const bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  return found;
}

qf::Result<void> check(std::string_view name) {
  if (!is_known_secret_name(name)) return qf::Error("Unknown secret name: " + std::string(name));
  if (!session_bus_present()) return qf::Error(std::string(kUnavailable) + "no session bus");
  if (!secret_service_on_bus()) return qf::Error(std::string(kUnavailable) + "no Secret Service on the session bus");
  return {};
}

}  // namespace

qf::Result<std::optional<std::string>> read_secret(std::string_view name) {
  if (auto ok = check(name); !ok) return std::move(ok).error();
  const std::string key(name);
  Bounded call;
  GAsyncResult* result = call.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    secret_password_lookup(schema(), cancellable, done, data, "name", key.c_str(), nullptr);
  });
  if (result == nullptr) return take_error(nullptr, call);
  GError* error = nullptr;
  gchar* value = secret_password_lookup_finish(result, &error);
  if (error) return take_error(error, call);
  if (!value) {
    // A locked item whose unlock prompt was dismissed reads as none stored;
    // said so, a caller would put a new secret in place of the one it holds.
    if (stored_but_locked(key)) return qf::Error(std::string(kUnavailable) + "the keyring is locked");
    return std::optional<std::string>();
  }
  std::string out(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(out));
}

qf::Result<void> write_secret(std::string_view name, std::string_view value) {
  if (auto ok = check(name); !ok) return ok;
  const std::string key(name);
  const std::string text(value);
  const std::string label = "QuillFerry " + key;
  Bounded call;
  GAsyncResult* result = call.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), cancellable, done, data,
                          "name", key.c_str(), nullptr);
  });
  if (result == nullptr) return take_error(nullptr, call);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_finish(result, &error);
  if (error || !stored) return take_error(error, call);
  return {};
}

qf::Result<void> delete_secret(std::string_view name) {
  if (auto ok = check(name); !ok) return ok;
  const std::string key(name);
  Bounded call;
  GAsyncResult* result = call.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    secret_password_clear(schema(), cancellable, done, data, "name", key.c_str(), nullptr);
  });
  if (result == nullptr) return take_error(nullptr, call);
  GError* error = nullptr;
  secret_password_clear_finish(result, &error);
  if (error) return take_error(error, call);
  return {};
}

}  // namespace qf::os
