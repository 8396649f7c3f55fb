// Receives by the transfer driver into file systems that refuse it, made in a
// mount namespace of the test's own (root only; the cases skip otherwise): a
// read-only output folder, and a temporary folder on a disk that fills up.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"
#include "support/transfer_driver.hpp"
#include "core/work_folder.hpp"

namespace {

namespace fs = std::filesystem;
using qf::testing::DriverRun;
using qf::testing::Sender;

// Runs the shell `script` as root in a mount namespace of its own, with the
// driver as $1 and `args` after it; none when no such namespace can be made
// here (not root, or no unshare).
std::optional<DriverRun> run_in_mount_namespace(const std::string& script, const std::vector<std::string>& args) {
  static const bool can = [] {
    if (::geteuid() != 0) return false;
    try {
      return qf::testing::run_program("/usr/bin/unshare", {"-m", "--propagation", "private", "true"}).exit_code == 0;
    } catch (const std::exception&) {
      return false;
    }
  }();
  if (!can) return std::nullopt;
  std::vector<std::string> all = {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", QF_TRANSFER_EXE};
  all.insert(all.end(), args.begin(), args.end());
  return qf::testing::run_program("/usr/bin/unshare", all);
}

class TransferMountNs : public ::testing::Test {
 protected:
  TransferMountNs() : tmpdir_(tmp_.path()) { fs::create_directories(out()); }
  fs::path out() const { return tmp_ / "out"; }

  qf::testing::TempFolder tmp_;
  qf::testing::ScopedTmpdir tmpdir_;  // inherited by the children
};

// A read-only folder is refused before anything is fetched (no "started").
TEST_F(TransferMountNs, ReadOnlyOutputFolderFailsBeforeConnecting) {
  qf::testing::write_file(tmp_ / "data" / "a.txt", "alpha");
  Sender sender(tmp_ / "data" / "a.txt");
  auto run = run_in_mount_namespace(
      R"(mount --bind "$3" "$3" && mount -o remount,bind,ro "$3" "$3" && exec "$1" receive --loopback "$2" "$3")",
      {sender.ticket(), out().string()});
  if (!run) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(run->exit_code, 1) << run->stderr_text;
  ASSERT_EQ(run->lines.size(), 1u) << ::testing::PrintToString(run->lines) << run->stderr_text;
  EXPECT_EQ(run->lines.back(), "error Failed to receive file: output folder " + out().string() + ": cannot write to " +
                                   out().string() + ": Read-only file system (os error 30)");
  EXPECT_EQ(sender.stop(), 0);
}

// With the temporary folder on a disk that fills up, the user reads that the
// disk is full, and the partial store, which cannot be resumed from, is gone.
TEST_F(TransferMountNs, FullDiskSaysSoAndLeavesNoPartialStore) {
  qf::testing::write_file(tmp_ / "data" / "big.bin", qf::testing::noise(12 << 20, 5));
  Sender sender(tmp_ / "data" / "big.bin");
  fs::create_directories(tmp_ / "small");
  auto run = run_in_mount_namespace(
      R"(mount -t tmpfs -o size=3m tmpfs "$4" || exit 90
TMPDIR="$4" "$1" receive --loopback "$2" "$3"
echo "exit $?"
ls -A "$4/$5" | sed 's/^/left /')",
      {sender.ticket(), out().string(), (tmp_ / "small").string(), quillferry_core::core::work_folder_name()});
  if (!run) GTEST_SKIP() << "no mount namespace here";
  if (run->exit_code == 90) GTEST_SKIP() << "no tmpfs here";
  std::vector<std::string> errors, leftovers;
  for (const auto& line : run->lines) {
    if (line.starts_with("error ")) errors.push_back(line);
    if (line.starts_with("left ")) leftovers.push_back(line);
  }
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(run->lines) << run->stderr_text;
  EXPECT_EQ(errors[0], "error Failed to receive file: error: the disk is full: no space left for the received data in " +
                           (tmp_ / "small" / quillferry_core::core::work_folder_name()).string());
  EXPECT_NE(std::find(run->lines.begin(), run->lines.end(), "exit 1"), run->lines.end());
  EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
  EXPECT_TRUE(fs::is_empty(out()));
  EXPECT_EQ(sender.stop(), 0);
}

}  // namespace
