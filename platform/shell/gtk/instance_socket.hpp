#pragma once
// One running copy per user where no session bus is there to tell: a lock
// file decides which start runs, and a Unix socket beside it carries a later
// start's arguments to the one that runs. No GTK.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/result.hpp"

namespace qf::shell::gtk {

using HandOver = std::function<void(std::vector<std::string> args, std::string cwd)>;

class InstanceSocket {
 public:
  enum class Role { Primary, HandedOver };

  // The folder of the lock and the socket: $XDG_RUNTIME_DIR when it is a
  // folder of ours, else a folder of this user's own under /tmp (0700).
  static Result<std::filesystem::path> default_folder();

  // Takes the lock in `folder` for `name`: this start becomes the primary and
  // calls `on_hand_over` (on a thread of its own) for every later start. When
  // another start holds the lock, hands `args` and `cwd` to it instead.
  static Result<std::unique_ptr<InstanceSocket>> claim(const std::filesystem::path& folder,
                                                       const std::string& name,
                                                       const std::vector<std::string>& args,
                                                       const std::string& cwd, HandOver on_hand_over);

  ~InstanceSocket();
  Role role() const { return role_; }

 private:
  InstanceSocket() = default;
  void serve();

  Role role_ = Role::HandedOver;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  HandOver on_hand_over_;
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace qf::shell::gtk
