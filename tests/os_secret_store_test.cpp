// Protected storage against a Secret Service of the test's own: gnome-keyring
// on a private session bus, its login keyring made with a known password and
// locked by the test. No display is reachable, so the keyring's unlock prompt
// cannot show and ends dismissed, as when a user cancels it at autostart.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/secret_store.hpp"
#include "support/line_child.hpp"
#include "support/temp_folder.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace os = qf::os;

std::optional<std::string> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return std::nullopt;
}

// Whether a name is owned on the session bus, asked until `limit` passes.
bool owned_within(GDBusConnection* bus, const char* name, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                   G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean has = FALSE;
    if (answer != nullptr) {
      g_variant_get(answer, "(b)", &has);
      g_variant_unref(answer);
    }
    if (has) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class SecretStore : public ::testing::Test {
 protected:
  // One bus and one keyring for the whole program: the process keeps its
  // connection to the first session bus it was told of.
  static void SetUpTestSuite() {
    const auto bus_daemon = on_path("dbus-daemon");
    const auto keyring = on_path("gnome-keyring-daemon");
    if (!bus_daemon || !keyring) {
      skip_reason_ = "needs dbus-daemon and gnome-keyring-daemon";
      return;
    }
    root_ = std::make_unique<qf::testing::TempFolder>();
    const fs::path home = *root_ / "home";
    const fs::path runtime = *root_ / "run";
    fs::create_directories(home / ".local" / "share");
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The prompt must not reach a real display, where it would wait for a user.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");

    bus_ = std::make_unique<qf::testing::LineChild>(*bus_daemon,
                                                     std::vector<std::string>{"--session", "--nofork", "--print-address=1"});
    const auto address = bus_->wait_for_line("unix:", 30s);
    if (!address) {
      skip_reason_ = "dbus-daemon gave no address";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    keyring_ = std::make_unique<qf::testing::LineChild>(
        "/bin/sh", std::vector<std::string>{"-c", "printf test-password | exec \"$0\" --unlock --foreground --components=secrets",
                                            *keyring});
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const bool up = bus != nullptr && owned_within(bus, "org.freedesktop.secrets", 30s);
    if (bus != nullptr) g_object_unref(bus);
    if (!up) skip_reason_ = "gnome-keyring-daemon did not take the Secret Service's name";
  }
  static void TearDownTestSuite() {
    keyring_.reset();
    bus_.reset();
    root_.reset();
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  static void lock_login_keyring() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
        g_variant_new_parsed("([objectpath '/org/freedesktop/secrets/collection/login'],)"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_object_unref(bus);
    ASSERT_NE(answer, nullptr) << (error ? error->message : "");
    g_variant_unref(answer);
  }

  static inline std::string skip_reason_;
  static inline std::unique_ptr<qf::testing::TempFolder> root_;
  static inline std::unique_ptr<qf::testing::LineChild> bus_, keyring_;
};

// A locked keyring whose unlock prompt was dismissed is a failure, never "none
// stored": a caller told there is none would put a new secret in place of the
// one the keyring holds.
TEST_F(SecretStore, KeepsSecretsAndTellsALockedKeyringFromAnEmptyOne) {
  EXPECT_EQ(os::read_secret("hint_private_key").value(), std::nullopt);
  ASSERT_TRUE(os::write_secret("hint_private_key", "private text").ok());
  EXPECT_EQ(os::read_secret("hint_private_key").value(), std::optional<std::string>("private text"));
  EXPECT_EQ(os::read_secret("account_token").value(), std::nullopt);

  lock_login_keyring();
  auto locked = os::read_secret("hint_private_key");
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message(), "Protected storage is not available: the keyring is locked");
  EXPECT_EQ(os::read_secret("account_token").value(), std::nullopt) << "nothing stored under that name";
}

}  // namespace
