/*
 * Makes one start per lock name the primary and lets later starts pass their arguments to it.
 * claim tries an exclusive flock: the winner binds the socket and starts a thread running serve,
 * while a loser connects, sends a JSON object, closes its sending side and waits for one byte.
 * serve takes connections one after another until the destructor writes to the wake pipe. The lock
 * is held for the whole life of the primary, so only its holder replaces or removes the socket
 * file.
 */
#include "platform/shell/gtk/instance_socket.hpp"

#include "platform/runtime/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

namespace qf::shell::gtk {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

// Reads errno, so it has to be called straight after the failing call, before another one can
// overwrite it.
Error os_error(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// lstat does not follow a symbolic link, so a link to a private folder is refused too. Mode 0700
// passes; 0750 leaves 050 under the mask and fails.
bool private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well: with a 108-byte sun_path, 107 characters pass and 108
  // are refused.
  if (path.native().size() >= sizeof(addr.sun_path)) return Error("socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return; without it SIGPIPE could
    // end the process.
    const ssize_t n = qf::retry_eintr([&] { return ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL); });
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct InstanceSocket::Thread {
  std::thread thread;
  int wake[2] = {-1, -1};
};

Result<std::filesystem::path> InstanceSocket::default_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::filesystem::path dir(runtime);
    if (private_folder(dir)) return dir;
  }
  std::filesystem::path dir = "/tmp/quillferry-" + std::to_string(::getuid());
  // EEXIST is the normal case from the second start on; the check below then decides whether the
  // existing folder is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error("create " + dir.string());
  // Someone else's folder, or one others can write into, is not ours to trust.
  if (!private_folder(dir)) return Error("unsafe folder " + dir.string());
  return dir;
}

Result<std::unique_ptr<InstanceSocket>> InstanceSocket::claim(const std::filesystem::path& folder,
                                                              const std::string& name,
                                                              const std::vector<std::string>& args,
                                                              const std::string& cwd,
                                                              HandOver on_hand_over) {
  std::unique_ptr<InstanceSocket> self(new InstanceSocket());
  auto lock_path = folder / (name + ".lock");
  self->socket_path_ = folder / (name + ".sock");
  auto addr = socket_address(self->socket_path_);
  if (!addr.ok()) return addr.error();

  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) return os_error("open " + lock_path.string());

  // The kernel drops the lock when its holder exits, even after a crash, so a lock file left on
  // disk blocks nobody.
  if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    self->role_ = Role::Primary;
    self->on_hand_over_ = std::move(on_hand_over);
    ::unlink(self->socket_path_.c_str());  // left by a copy that ended without cleaning up
    self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (self->listen_fd_ < 0) return os_error("socket");
    if (::bind(self->listen_fd_, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) != 0) {
      return os_error("bind " + self->socket_path_.string());
    }
    ::chmod(self->socket_path_.c_str(), 0600);
    if (::listen(self->listen_fd_, 16) != 0) return os_error("listen");
    self->thread_ = std::make_unique<Thread>();
    if (::pipe2(self->thread_->wake, O_CLOEXEC) != 0) return os_error("pipe");
    // Started last, because serve reads listen_fd_ and the wake pipe. The callback runs on this
    // thread and must not destroy the InstanceSocket, whose destructor joins it.
    self->thread_->thread = std::thread([raw = self.get()] { raw->serve(); });
    return self;
  }
  if (errno != EWOULDBLOCK) return os_error("lock " + lock_path.string());

  // Another start runs; it may still be opening its socket.
  std::string message = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Up to 50 tries with 100 ms between them, so about five seconds before giving up.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error("socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) == 0) {
      bool sent = write_all(fd, message);
      ::shutdown(fd, SHUT_WR);
      char ack = 0;
      bool acknowledged = sent && ::recv(fd, &ack, 1, 0) == 1;
      ::close(fd);
      // role_ is still HandedOver here, and with no listening socket of its own this object leaves
      // the primary's socket file alone when destroyed.
      if (acknowledged) return self;
      return Error("the running copy did not take the arguments");
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Error("the running copy does not answer");
}

void InstanceSocket::serve() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {thread_->wake[0], POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval timeout{2, 0};  // a start that connects and stalls must not hold up the next
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string data;
    char buffer[4096];
    bool complete = false;
    // End of stream marks a complete message. A timeout, an error or more than 1 MiB of data ends
    // the loop with complete still false, and the message is dropped unacknowledged.
    while (data.size() <= kMaxMessage) {
      const ssize_t n = qf::retry_eintr([&] { return ::recv(fd, buffer, sizeof(buffer), 0); });
      if (n == 0) complete = true;
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    if (complete) {
      // Parsing without exceptions gives a discarded value for bad JSON, which is_object then
      // turns away.
      auto message = nlohmann::json::parse(data, nullptr, false);
      if (message.is_object() && message.value("args", nlohmann::json()).is_array() &&
          message.value("cwd", nlohmann::json()).is_string()) {
        std::vector<std::string> args;
        for (const auto& a : message["args"]) {
          if (a.is_string()) args.push_back(a.get<std::string>());
        }
        // Acknowledged before the callback runs, so the sender does not wait for the arguments to
        // be acted on.
        write_all(fd, "1");
        on_hand_over_(std::move(args), message["cwd"].get<std::string>());
      }
    }
    ::close(fd);
  }
}

// The order matters: wake and join the thread before closing the descriptors it polls, then remove
// the socket while the lock is still held, so that a new primary's socket cannot be the one
// removed.
InstanceSocket::~InstanceSocket() {
  if (thread_) {
    if (thread_->wake[1] >= 0) {
      char c = 0;
      (void)!::write(thread_->wake[1], &c, 1);
    }
    if (thread_->thread.joinable()) thread_->thread.join();
    for (int fd : thread_->wake) {
      if (fd >= 0) ::close(fd);
    }
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace qf::shell::gtk
