/*
 * Keeps the program's named secrets in the desktop's Secret Service through libsecret. Reading,
 * writing and deleting share one path: check vets the name and makes sure that a service can be
 * reached, then a synchronous libsecret call runs, and its GError becomes a qf::Error. Nothing is
 * cached, so the bus is asked again each time. The calls block, so a thread that must stay
 * responsive should not make them.
 */
#include "src/os/secret_store.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <libsecret/secret.h>

namespace quillferry_lib::os {
namespace {

// One schema for every secret of the program; the attribute "name" tells them apart.
const SecretSchema* schema() {
  // The schema name is stored with each secret and matched on lookup, so changing it would hide
  // those already saved. The null attribute name ends the list.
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
  // An empty variable counts as unset. A set address is believed without connecting to it.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // With XDG_RUNTIME_DIR=/run/user/1000 this looks for /run/user/1000/bus. The error code overload
  // turns a failed look into false instead of an exception.
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// A bus with no Secret Service running and none it can start would make every
// call wait for the bus's own time-out (about 25 s); ask the bus first, briefly.
bool secret_service_on_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  constexpr int kAskMs = 2000;
  // Gives a reply the caller must unref, or null on failure or after two seconds.
  auto ask = [&](const char* method, GVariant* args, const GVariantType* reply) -> GVariant* {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, reply, G_DBUS_CALL_FLAGS_NONE, kAskMs, nullptr, nullptr);
  };
  bool found = false;
  if (GVariant* owner = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"))) {
    // The "b" format writes a gboolean, which is as wide as an int, so a bool must not be passed
    // here.
    gboolean has = FALSE;
    g_variant_get(owner, "(b)", &has);
    found = has;
    g_variant_unref(owner);
  }
  // A service that is not running still counts if the bus can start it on demand.
  if (!found) {
    if (GVariant* names = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* it = nullptr;
      const gchar* name = nullptr;
      // The iterator is ours to free, but "&s" only lends each name, which is valid no longer than
      // the reply.
      g_variant_get(names, "(as)", &it);
      while (!found && g_variant_iter_next(it, "&s", &name)) found = g_strcmp0(name, "org.freedesktop.secrets") == 0;
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
  }
  // The session connection is shared within the process; this gives back our reference and does
  // not close it.
  g_object_unref(bus);
  return found;
}

// Takes ownership of the error and copies its text before freeing it. Null is allowed, for a call
// that failed without details.
qf::Error take_error(GError* error) {
  std::string message = std::string(kUnavailable) + (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return qf::Error(std::move(message));
}

// The name is tested first, so an unknown one never causes bus traffic. The service can still
// vanish afterwards, so callers also examine the error of their own call.
qf::Result<void> check(std::string_view name) {
  if (!is_known_secret_name(name)) return qf::Error("Unknown secret name: " + std::string(name));
  if (!session_bus_present()) return qf::Error(std::string(kUnavailable) + "no session bus");
  if (!secret_service_on_bus()) return qf::Error(std::string(kUnavailable) + "no Secret Service on the session bus");
  return {};
}

}  // namespace

qf::Result<std::optional<std::string>> read_secret(std::string_view name) {
  if (auto ok = check(name); !ok) return std::move(ok).error();
  // A string_view need not end in a zero byte, which the C call requires.
  const std::string key(name);
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "name", key.c_str(), nullptr);
  if (error) return take_error(error);
  // Null without an error means that no such secret is stored, which is a success with an empty
  // optional; hence the error is tested first.
  if (!value) return std::optional<std::string>();
  std::string out(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(out));
}

qf::Result<void> write_secret(std::string_view name, std::string_view value) {
  if (auto ok = check(name); !ok) return ok;
  const std::string key(name);
  const std::string text(value);
  const std::string label = "QuillFerry " + key;
  GError* error = nullptr;
  // A secret already stored under the same name is replaced. The label is only for display;
  // lookups go by the attribute.
  const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                     nullptr, &error, "name", key.c_str(), nullptr);
  if (error || !stored) return take_error(error);
  return {};
}

qf::Result<void> delete_secret(std::string_view name) {
  if (auto ok = check(name); !ok) return ok;
  const std::string key(name);
  GError* error = nullptr;
  // The return value is false also when there was nothing to delete, so only the error decides,
  // and deleting an absent secret succeeds.
  secret_password_clear_sync(schema(), nullptr, &error, "name", key.c_str(), nullptr);
  if (error) return take_error(error);
  return {};
}

}  // namespace quillferry_lib::os
