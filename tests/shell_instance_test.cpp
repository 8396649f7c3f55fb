// One running copy per user without a session bus: the lock decides, the
// socket carries a later start's arguments. Also which addresses the opener
// hands to the system.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/shell/gtk/instance_socket.hpp"
#include "platform/shell/gtk/opener_rules.hpp"
#include "tests/support/temp_folder.hpp"

using namespace qf::shell::gtk;

namespace {

// Collects the starts handed over to a first copy. The callback fills the list under the mutex,
// and the test waits for a number of entries instead of sleeping.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> starts;

  // The returned function keeps a pointer to this object, so a Received must outlive the socket it
  // is given to. The tests declare it first, which makes it go last.
  HandOver callback() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex);
      starts.emplace_back(std::move(args), std::move(cwd));
      cv.notify_all();
    };
  }
  // The condition is checked before sleeping, so starts that arrived earlier count too. False
  // after 10 seconds means fewer than n came.
  bool wait(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return starts.size() >= n; });
  }
};

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The added 1 copies the terminating zero. The path with that byte has to fit into sun_path, so
  // the folder must have a short name.
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

TEST(InstanceSocket, LaterStartsHandTheirArgumentsToTheFirst) {
  qf::testing::TempFolder folder;
  Received received;
  // This object has to live through the whole test: while it does, further claims on the same name
  // are handed over.
  auto first = InstanceSocket::claim(folder.path(), "com.example.app", {"app"}, "/", received.callback());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first.value()->role(), InstanceSocket::Role::Primary);

  auto second = InstanceSocket::claim(folder.path(), "com.example.app", {"app", "--x", "/a \"b\""}, "/home/u",
                                      [](auto, auto) { ADD_FAILURE() << "a handed-over start never serves"; });
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second.value()->role(), InstanceSocket::Role::HandedOver);
  // The byte 0xff is not valid UTF-8, yet the start must still be handed over. Below only the
  // number of its arguments is checked, not the bytes.
  auto third = InstanceSocket::claim(folder.path(), "com.example.app", {"app", "\xff"}, "/", {});
  ASSERT_TRUE(third.ok());

  // After both starts have arrived no other is under way, so the list is read without the lock.
  // The second claim returned before the third began, which fixes their order.
  ASSERT_TRUE(received.wait(2));
  EXPECT_EQ(received.starts[0].first, (std::vector<std::string>{"app", "--x", "/a \"b\""}));
  EXPECT_EQ(received.starts[0].second, "/home/u");
  EXPECT_EQ(received.starts[1].first.size(), 2u);

  // Another name is another program.
  auto other = InstanceSocket::claim(folder.path(), "com.example.other", {"o"}, "/", received.callback());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value()->role(), InstanceSocket::Role::Primary);
}

TEST(InstanceSocket, AStartAfterTheFirstEndedRunsItself) {
  qf::testing::TempFolder folder;
  Received received;
  {
    // The inner scope ends this copy, so the next claim finds its lock free.
    auto first = InstanceSocket::claim(folder.path(), "app", {"app"}, "/", received.callback());
    ASSERT_TRUE(first.ok());
  }
  // A socket file left behind by a copy that crashed.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address_of(folder.path() / "app.sock");
  // Binding creates the file, and closing the descriptor does not remove it. The bind would fail
  // on an existing file, so its success also shows that the first copy took its own socket file
  // away.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);

  // The leftover file must not pass for a running copy: nobody holds the lock, so this start
  // becomes the primary one and has to serve on the same path.
  auto next = InstanceSocket::claim(folder.path(), "app", {"app"}, "/", received.callback());
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next.value()->role(), InstanceSocket::Role::Primary);
  auto handed = InstanceSocket::claim(folder.path(), "app", {"app", "/f"}, "/", {});
  ASSERT_TRUE(handed.ok());
  EXPECT_EQ(handed.value()->role(), InstanceSocket::Role::HandedOver);
  ASSERT_TRUE(received.wait(1));
}

TEST(InstanceSocket, GarbageOnTheSocketIsIgnored) {
  qf::testing::TempFolder folder;
  Received received;
  auto first = InstanceSocket::claim(folder.path(), "app", {"app"}, "/", received.callback());
  ASSERT_TRUE(first.ok());
  // Three kinds of bad message: no JSON at all, an object whose args is a string instead of a
  // list, and a list where an object is expected.
  for (std::string junk : {"not json", "{\"args\":\"x\",\"cwd\":\"/\"}", "[]"}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address_of(folder.path() / "app.sock");
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::shutdown(fd, SHUT_WR);
    char ack;
    // Zero from recv means the other end closed without sending an acknowledgement byte. Only the
    // writing side was shut down before, so an answer could still have arrived.
    EXPECT_EQ(::recv(fd, &ack, 1, 0), 0) << junk;  // closed without taking it
    ::close(fd);
  }
  auto good = InstanceSocket::claim(folder.path(), "app", {"app", "/ok"}, "/", {});
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE(received.wait(1));
  // Exactly one start: the primary copy still serves after the bad messages, and none of them
  // reached the callback.
  EXPECT_EQ(received.starts.size(), 1u);
}

TEST(InstanceSocket, DefaultFolderIsPrivate) {
  qf::testing::TempFolder shared;
  ::chmod(shared.path().c_str(), 0777);
  ::setenv("XDG_RUNTIME_DIR", shared.path().c_str(), 1);
  auto folder = InstanceSocket::default_folder();
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  // With mode 0777 on the runtime folder another one must be chosen, and the mask 077 below checks
  // that group and others have no rights on it. Once the mode is 0700, the runtime folder itself
  // is used.
  EXPECT_NE(folder.value(), shared.path()) << "a folder others may write into is not used";
  struct stat st {};
  ASSERT_EQ(::lstat(folder.value().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  ::chmod(shared.path().c_str(), 0700);
  EXPECT_EQ(InstanceSocket::default_folder().value(), shared.path());
}

TEST(Opener, OnlyWebMailAndPhoneAddresses) {
  using qf::shell::plugins::opener::may_open_url;
  // The upper-case HTTPS shows that the scheme is compared without regard to case.
  for (const char* url : {"https://example.com/a?b=c#d", "http://127.0.0.1:8080/", "HTTPS://Example.com",
                          "mailto:someone@example.com", "tel:+123456"}) {
    EXPECT_TRUE(may_open_url(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com", "smb://host/share",
                          "https://", "http:///path", "mailto:", "/usr/bin/xterm", "example.com",
                          "https://exa mple.com", "vscode://file/x", ""}) {
    EXPECT_FALSE(may_open_url(url)) << url;
  }
  EXPECT_FALSE(may_open_url(std::string_view("https://a.com\0file:///x", 23)));
}

}  // namespace
