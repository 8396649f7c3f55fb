#include "core/inbound/export_folders.hpp"

#include <fcntl.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/file_names.hpp"
#include "core/inbound/part_files.hpp"
#include "core/text.hpp"

namespace quillferry_core::core::inbound {

namespace fs = std::filesystem;

CoreResult<qf::UniqueFd> open_or_create_folder(int parent, const std::string& name, const fs::path& shown) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return CoreError(fmt::format("{}: {}", lossy_utf8(shown.string()), errno_text(errno)));
    }
    fd = ::openat(parent, name.c_str(), kFlags);
  }
  if (fd < 0) {
    return CoreError(fmt::format("{} is not a folder inside the export folder: {}", lossy_utf8(shown.string()),
                                 errno_text(errno)));
  }
  return qf::UniqueFd(fd);
}

#if defined(__linux__) && defined(SYS_openat2)
int open_beneath(int folder, const std::string& path, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how));
}
#else
int open_beneath(int, const std::string&, std::uint64_t) {
  errno = ENOSYS;
  return -1;
}
#endif

namespace {

// Renames `from` to `to` unless something has that name; answers 0 or errno
// (EEXIST when the name is taken). Where the file system refuses a
// no-replace rename, a file takes the name by a link, which is just as
// exclusive; a folder by an empty folder made there, which the rename then
// replaces (should anything have come into it meanwhile, the rename fails
// and the name counts as taken).
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP) return err;
  struct stat st {};
  if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
    (void)::unlinkat(from_dir, from, 0);
    return 0;
  }
  if (::mkdirat(to_dir, to, 0700) != 0) return errno;
  if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
  return errno == ENOTEMPTY ? EEXIST : errno;
}

}  // namespace

qf::Result<std::string, int> move_no_replace(int from_dir, const std::string& from, int to_dir,
                                             const std::string& name) {
  for (std::uint64_t n = 0;; ++n) {
    std::string chosen = n == 0 ? name : collision_name(name, n);
    const int err = rename_no_replace(from_dir, from.c_str(), to_dir, chosen.c_str());
    if (err == 0) return chosen;
    if (err != EEXIST && err != ENOTEMPTY) return err;
  }
}

TopFolders::~TopFolders() {
  for (const auto& top : tops_) {
    if (top->placed.empty() && root_) remove_tree(root_->get(), top->staging);
  }
}

CoreResult<std::string_view> TopFolders::staging_for(const std::shared_ptr<qf::UniqueFd>& root, std::string_view top,
                                                     const fs::path& shown_root) {
  std::lock_guard lock(mu_);
  for (const auto& t : tops_) {
    if (t->name == top) return std::string_view(t->staging);
  }
  if (!root_) {
    root_ = root;
    root_path_ = shown_root;
  }
  auto made = std::make_unique<Top>();
  made->name = std::string(top);
  made->staging = part_name();
  if (::mkdirat(root_->get(), made->staging.c_str(), 0777) != 0) {
    return CoreError(fmt::format("{}: {}", lossy_utf8((root_path_ / made->name).string()), errno_text(errno)));
  }
  tops_.push_back(std::move(made));
  return std::string_view(tops_.back()->staging);
}

CoreResult<void> TopFolders::place(std::string_view entry) {
  std::lock_guard lock(mu_);
  bool any = false;
  for (const auto& top : tops_) {
    if (!top->placed.empty()) continue;
    auto moved = move_no_replace(root_->get(), top->staging, root_->get(), top->name);
    if (!moved) {
      return CoreError(fmt::format("error exporting {}: {}: {}", entry, lossy_utf8((root_path_ / top->name).string()),
                                   errno_text(moved.error())));
    }
    top->placed = std::move(*moved);
    any = true;
  }
  // The names too are on disk before the folders count as exported.
  if (any && ::fsync(root_->get()) != 0) {
    return CoreError(fmt::format("error exporting {}: {}: {}", entry, lossy_utf8(root_path_.string()),
                                 errno_text(errno)));
  }
  return {};
}

std::optional<std::string> TopFolders::placed_name(std::string_view top) const {
  std::lock_guard lock(mu_);
  for (const auto& t : tops_) {
    if (t->name == top && !t->placed.empty()) return t->placed;
  }
  return std::nullopt;
}

std::vector<std::string> TopFolders::placed_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& t : tops_) {
    if (!t->placed.empty()) out.push_back(t->placed);
  }
  return out;
}

ExportFolders::ExportFolders(fs::path root, std::shared_ptr<TopFolders> tops)
    : root_(std::move(root)), tops_(std::move(tops)) {}

CoreResult<std::vector<std::string_view>> ExportFolders::staged(const std::vector<std::string_view>& parts,
                                                                std::size_t count) {
  std::vector<std::string_view> out = parts;
  if (!tops_ || count == 0) return out;
  auto root = open_root();
  if (!root) return std::move(root).error();
  auto staging = tops_->staging_for(*root, parts.front(), root_);
  if (!staging) return std::move(staging).error();
  out.front() = *staging;
  return out;
}

void ExportFolders::sweep_once(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return;
  if (swept_.insert({st.st_dev, st.st_ino}).second) sweep_parts(dir);
}

CoreResult<std::shared_ptr<qf::UniqueFd>> ExportFolders::open_root() {
  // The export folder itself is the user's choice: a link there is theirs to
  // make and is followed. It is opened again (and created) when what its path
  // names is no longer the folder opened before.
  if (root_checked_ && root_fd_) return root_fd_;
  struct stat st {};
  if (!root_fd_ || ::stat(root_.c_str(), &st) != 0 || st.st_dev != root_dev_ || st.st_ino != root_ino_) {
    walked_checked_ = false;
    chain_.clear();
    root_fd_.reset();
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) return CoreError(fmt::format("{}: {}", lossy_utf8(root_.string()), errno_text(ec.value())));
    qf::UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      return CoreError(fmt::format("{}: {}", lossy_utf8(root_.string()), errno_text(errno)));
    }
    root_fd_ = std::make_shared<qf::UniqueFd>(std::move(fd));
    root_dev_ = st.st_dev;
    root_ino_ = st.st_ino;
    sweep_once(root_fd_->get());
  }
  root_checked_ = in_batch_;
  return root_fd_;
}

void ExportFolders::start_batch() {
  in_batch_ = true;
  root_checked_ = false;
  walked_checked_ = false;
}

CoreResult<std::shared_ptr<qf::UniqueFd>> ExportFolders::open(const std::vector<std::string_view>& parts,
                                                              std::size_t count, fs::path& shown) {
  auto in_staging = staged(parts, count);
  if (!in_staging) return std::move(in_staging).error();
  return open_walk(*in_staging, count, shown);
}

CoreResult<std::shared_ptr<qf::UniqueFd>> ExportFolders::open_walk(const std::vector<std::string_view>& parts,
                                                                   std::size_t count, fs::path& shown) {
  auto root = open_root();
  if (!root) return root;
  struct stat st {};
  // Below it, nothing from the names is followed. A folder opened for an
  // earlier entry is reused only while its name still holds that very folder
  // (not a link, not a replacement); from the first one that does not, the
  // folders are opened afresh.
  shown = root_;
  std::shared_ptr<qf::UniqueFd> dir = *root;
  std::size_t kept = 0;
  for (; kept < count && kept < chain_.size(); ++kept) {
    const Level& level = chain_[kept];
    if (level.name != parts[kept]) break;
    if (::fstatat(dir->get(), level.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != level.dev || st.st_ino != level.ino) {
      break;
    }
    shown /= level.name;
    dir = level.fd;
  }
  chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(kept), chain_.end());
  for (std::size_t i = kept; i < count; ++i) {
    std::string part(parts[i]);
    shown /= part;
    auto next = open_or_create_folder(dir->get(), part, shown);
    if (!next) return std::move(next).error();
    if (::fstat(next->get(), &st) != 0) {
      return CoreError(fmt::format("{}: {}", lossy_utf8(shown.string()), errno_text(errno)));
    }
    chain_.push_back(Level{std::move(part), std::make_shared<qf::UniqueFd>(std::move(*next)), st.st_dev, st.st_ino});
    dir = chain_.back().fd;
    sweep_once(dir->get());
  }
  return dir;
}

CoreResult<std::shared_ptr<qf::UniqueFd>> ExportFolders::parent(const std::vector<std::string_view>& given,
                                                                fs::path& shown) {
  auto in_staging = staged(given, given.size() - 1);
  if (!in_staging) return std::move(in_staging).error();
  const std::vector<std::string_view>& parts = *in_staging;
  if (parts.size() > 1 && walks_paths_) {
    auto root = open_root();
    if (!root) return root;
    std::string below;
    shown = root_;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i > 0) below.push_back('/');
      below.append(parts[i]);
      shown /= parts[i];
    }
    // Looked at once in this batch already.
    if (walked_checked_ && walked_ && below == walked_below_) return walked_;
    // Walked by the names it holds now and through no link, in one step.
    // Where that walk fails (a folder still to be made, a link on the way),
    // open() makes the folders or says what is wrong.
    qf::UniqueFd fd(open_beneath(root->get()->get(), below, O_RDONLY | O_DIRECTORY));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0) {
      if (!walked_ || st.st_dev != walked_dev_ || st.st_ino != walked_ino_) {
        sweep_once(fd.get());
        walked_ = std::make_shared<qf::UniqueFd>(std::move(fd));
        walked_dev_ = st.st_dev;
        walked_ino_ = st.st_ino;
      }
      walked_checked_ = in_batch_;
      walked_below_ = std::move(below);
      return walked_;
    }
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG) walks_paths_ = false;
  }
  return open_walk(parts, parts.size() - 1, shown);
}

}  // namespace quillferry_core::core::inbound
