// Whole transfers between two transfer driver processes on loopback, each
// against the same bytes over TCP + TLS 1.3 in this process:
//
//   single: one file of QF_BENCH_BYTES bytes (1 GiB), received into a folder,
//           against the file's bytes written to a file on the other side;
//   many:   QF_BENCH_FILES files of 4 KiB (10,000) in a folder tree, against a
//           tar stream of the same tree (tar -c | TLS | tar -x, then a sync).
//
// The timed part of a single transfer is the receiving process from start to
// exit (the share is ready before it starts). A many-files transfer is timed
// as a user meets it, from starting the sender (which imports the folder) to
// the receiving process's exit; the sender's import (start to ticket) and the
// receive alone are reported beside it, and the line "many phases: …" splits
// it further: the import, the receiver's start-up, the sizes request, the
// download, the export with its final sync, and the exit. Each figure is the median of three
// runs after one untimed run. The line
//
//   single_MBps=… single_ratio=… many_files_per_s=… many_ratio=… peak_rss_MiB=…
//
// with the ratios ours / baseline and the receiving process's peak memory.
// The single file is also measured against scp to a private sshd on loopback
// (skipped where no sshd is installed) and against a plain local copy plus
// sync (cp, then fdatasync); the line
//
//   single_vs_scp=… single_vs_tls_synced=… single_vs_copy_sync=…
//
// gives those ratios (speed of ours / speed of the baseline), and
//
//   receiver_user_s_per_GiB=… receiver_system_s_per_GiB=…
//
// the receiving process's processor time. Last, a file of
// QF_BENCH_BIG_BYTES (4 GiB, sparse; 0 skips it) is received once and
//
//   peak_rss_MiB_1GiB=… peak_rss_MiB_big=…
//
// gives the receiver's peak memory for both sizes.
// Last, a receiver killed outright half-way through the single file, then
// the next receive of the same ticket, in every round beside the full
// receive: how much it fetched against what was left ("resume_ratio", 1.00:
// nothing fetched twice), where its time went, and the line
//
//   resume_s=… full_s=… resume_time_ratio=…
//
// the second receive's time over the full receive's.
// QF_BENCH_PARTS=single, =many or =resume runs that part alone (resume with
// the full receives it is measured against).
// QF_TRANSFER_EXE names another transfer driver to run (an older build, for a
// before/after comparison in the same conditions).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/tls_baseline.hpp"
#include "tests/support/line_child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the many-files transfer should reach: faster than tar over TLS with
// its sync by this factor, the receiver below this peak (for 10,000 files).
constexpr double kManyRatioGoal = 1.2;
constexpr int kManyPeakMiBGoal = 64;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// The run's folder (a gigabyte or more), removed when the run fails too.
fs::path work_root;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "transfer_bench: %s\n", why.c_str());
  if (!work_root.empty()) {
    std::error_code ec;
    fs::remove_all(work_root, ec);
  }
  std::exit(1);
}

void write_random(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> chunk(1 << 17);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : chunk) w = rng();
    const auto n = std::min<std::uint64_t>(left, chunk.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) die("cannot write " + path.string());
}

struct Received {
  double seconds = 0;      // the receiving process, start to exit
  long max_rss_kib = 0;
  std::uint64_t written = 0;  // bytes the receiving process wrote to storage
  double ready = 0;        // the sending process, start to ticket
  double whole = 0;        // the sending process's start to the receiving process's exit
  double user = 0, system = 0;  // processor seconds of the receiving process
  // Where a receive's time went, from the lines both processes printed as
  // they went (NaN where a line was missing):
  double to_started = 0;  // the ticket to the receiver's "receive-started" (its own start-up)
  double to_sizes = 0;    // then to the sizes being known: connected, sizes asked and answered
  double download = 0;    // then to the last byte received and verified
  double to_done = 0;     // then to the receiver's "done": its export and final sync
  double to_exit = 0;     // then to the receiving process's exit
};

// Where the "done:total:speed" text of a "quill:receive-progress" line
// starts, if it is one: the payload is that text alone ("event NAME
// \"done:total:speed\"") or an object that carries it under "progress".
std::optional<std::size_t> progress_text_at(const std::string& line) {
  const std::string prefix = "event quill:receive-progress ";
  if (!line.starts_with(prefix)) return std::nullopt;
  if (line.compare(prefix.size(), 1, "\"") == 0) return prefix.size() + 1;
  const std::string key = "\"progress\":\"";
  const auto at = line.find(key, prefix.size());
  if (at == std::string::npos) return std::nullopt;
  return at + key.size();
}

// The bytes done and total of a "quill:receive-progress" line, if it is one.
std::optional<std::pair<std::uint64_t, std::uint64_t>> progress_line(const std::string& line) {
  const auto at = progress_text_at(line);
  if (!at) return std::nullopt;
  char* end = nullptr;
  const std::uint64_t done = std::strtoull(line.c_str() + *at, &end, 10);
  if (end == nullptr || *end != ':') return std::nullopt;
  return std::pair{done, std::strtoull(end + 1, nullptr, 10)};
}

// The first progress line of a receive, "0:total": its sizes are known.
bool sizes_line(const std::string& line) {
  const auto p = progress_line(line);
  return p && p->first == 0;
}

std::string transfer_exe() {
  const char* v = std::getenv("QF_TRANSFER_EXE");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(QF_TRANSFER_EXE);
}

// Shares `path` with one driver and receives it into `out` with another.
Received transfer(const fs::path& path, const fs::path& out) {
  fs::create_directories(out);
  const auto seconds_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  const auto started = std::chrono::steady_clock::now();
  qf::testing::LineChild sender(transfer_exe(), {"send", "--loopback", path.string()});
  auto ticket = sender.wait_for_line("ticket ", 600s);
  if (!ticket) die("the sender printed no ticket");
  const double ready = seconds_since(started);
  const auto t0 = std::chrono::steady_clock::now();
  qf::testing::LineChild receiver(transfer_exe(), {"receive", "--loopback", ticket->substr(7), out.string()});
  if (!receiver.wait_for_line("done ", 600s)) die("the receive did not finish");
  if (receiver.stop(0, 60s) != 0) die("the receive failed");
  const auto exited = std::chrono::steady_clock::now();
  Received r{seconds_since(t0), receiver.max_rss_kib(), receiver.written_bytes(), ready, seconds_since(started),
             receiver.user_seconds(), receiver.system_seconds()};
  using Time = std::optional<std::chrono::steady_clock::time_point>;
  const auto between = [](Time a, Time b) {
    return a && b ? std::chrono::duration<double>(*b - *a).count() : std::numeric_limits<double>::quiet_NaN();
  };
  const Time receive_started = receiver.first_line_time("event quill:receive-started");
  const Time sizes = receiver.first_line_time("event quill:receive-progress", sizes_line);
  const Time last_byte = receiver.first_line_time("event quill:receive-progress", [](const std::string& line) {
    const auto p = progress_line(line);
    return p && p->first == p->second;
  });
  const Time done = receiver.first_line_time("done ");
  r.to_started = between(t0, receive_started);
  r.to_sizes = between(receive_started, sizes);
  r.download = between(sizes, last_byte);
  r.to_done = between(last_byte, done);
  r.to_exit = between(done, exited);
  if (sender.stop(SIGTERM, 30s) != 0) die("the sender did not stop cleanly");
  return r;
}

// Seconds to make what was written below `path` durable: one fdatasync of a
// file, or one syncfs of the file system of a folder.
double sync_seconds(const fs::path& path) {
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path.string());
  const int rc = fs::is_directory(path) ? ::syncfs(fd) : ::fdatasync(fd);
  ::close(fd);
  if (rc != 0) die("cannot sync " + path.string());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Baseline {
  double seconds = 0;  // until the last byte was written (or unpacked)
  double synced = 0;   // until it was also on disk
};

// The file's bytes over TLS into a file on the other side.
Baseline tls_single(const fs::path& file, const fs::path& out) {
  std::ofstream sink(out, std::ios::binary);
  auto f = qf::bench::tls_transfer(
      [&file](const qf::bench::TlsWrite& write) {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        while (in) {
          in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
          if (in.gcount() > 0 && !write({chunk.data(), static_cast<std::size_t>(in.gcount())})) break;
        }
      },
      [&sink](std::span<const char> data) { sink.write(data.data(), static_cast<std::streamsize>(data.size())); });
  sink.close();
  if (fs::file_size(out) != fs::file_size(file)) die("tls transfer incomplete");
  return {f.seconds, f.seconds + sync_seconds(out)};
}

// A tar stream of `dir` over TLS, unpacked by tar into `out`. The folders are
// made by this benchmark (mkdtemp names), so the shell commands are safe.
Baseline tls_tar(const fs::path& dir, const fs::path& out) {
  fs::create_directories(out);
  FILE* unpack = ::popen(("tar -xf - -C '" + out.string() + "'").c_str(), "w");
  if (unpack == nullptr) die("cannot start tar -x");
  auto f = qf::bench::tls_transfer(
      [&dir](const qf::bench::TlsWrite& write) {
        FILE* pack = ::popen(("tar -cf - -C '" + dir.parent_path().string() + "' '" + dir.filename().string() + "'")
                                 .c_str(),
                             "r");
        if (pack == nullptr) die("cannot start tar -c");
        std::vector<char> chunk(1 << 20);
        for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pack)) > 0;) {
          if (!write({chunk.data(), n})) break;
        }
        ::pclose(pack);
      },
      [unpack](std::span<const char> data) { std::fwrite(data.data(), 1, data.size(), unpack); });
  // The unpacking is part of the work: wait for tar to finish.
  const auto t0 = std::chrono::steady_clock::now();
  if (::pclose(unpack) != 0) die("tar -x failed");
  const double unpacked = f.seconds + std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {unpacked, unpacked + sync_seconds(out)};
}

// The bytes done of each "quill:receive-progress" line.
std::vector<std::uint64_t> progress_of(const std::vector<std::string>& lines) {
  std::vector<std::uint64_t> out;
  for (const auto& line : lines) {
    if (const auto p = progress_line(line)) out.push_back(p->first);
  }
  return out;
}

struct Resumed {
  std::uint64_t killed_at = 0;  // bytes received when the first receiver was killed
  std::uint64_t fetched = 0;    // bytes the second receive fetched (to the last progress step)
  double seconds = 0;           // the second receiving process, start to exit
  // Where the second receive's time went (NaN where a line was missing):
  double to_started = 0;     // its start to "receive-started" (start-up and the store's opening)
  double to_sizes = 0;       // then to the sizes being known
  double to_first_byte = 0;  // then to the first progress past 0
  double download = 0;       // then to the last byte received and verified
  double to_exit = 0;        // then to the process's exit
};

// Receives `path`, kills the receiver (SIGKILL) half-way, runs `between`
// (the caller's settling of the disk), and receives again.
template <class Between>
Resumed kill_and_resume(const fs::path& path, const fs::path& out, std::uint64_t size, const Between& between) {
  qf::testing::LineChild sender(transfer_exe(), {"send", "--loopback", path.string()});
  auto ticket = sender.wait_for_line("ticket ", 600s);
  if (!ticket) die("the sender printed no ticket");
  fs::create_directories(out);
  Resumed r;
  {
    qf::testing::LineChild receiver(transfer_exe(), {"receive", "--loopback", ticket->substr(7), out.string()});
    const auto half = receiver.wait_for_line_where(
        [size](const std::string& line) {
          const auto p = progress_line(line);
          return p && p->first >= size / 2;
        },
        600s);
    if (!half) die("the receive made no progress");
    receiver.stop(SIGKILL, 60s);
    for (auto done : progress_of(receiver.lines())) r.killed_at = std::max(r.killed_at, done);
    if (r.killed_at >= size) die("the receive ended before it could be killed");
  }
  between();
  const auto t0 = std::chrono::steady_clock::now();
  qf::testing::LineChild receiver(transfer_exe(), {"receive", "--loopback", ticket->substr(7), out.string()});
  if (!receiver.wait_for_line("done ", 600s)) die("the resumed receive did not finish");
  if (receiver.stop(0, 60s) != 0) die("the resumed receive failed");
  const auto exited = std::chrono::steady_clock::now();
  r.seconds = std::chrono::duration<double>(exited - t0).count();
  using Time = std::optional<std::chrono::steady_clock::time_point>;
  const auto span = [](Time a, Time b) {
    return a && b ? std::chrono::duration<double>(*b - *a).count() : std::numeric_limits<double>::quiet_NaN();
  };
  const Time started = receiver.first_line_time("event quill:receive-started");
  const Time sizes = receiver.first_line_time("event quill:receive-progress", sizes_line);
  const Time first_byte = receiver.first_line_time("event quill:receive-progress", [](const std::string& line) {
    const auto p = progress_line(line);
    return p && p->first > 0;
  });
  const Time last_byte = receiver.first_line_time("event quill:receive-progress", [](const std::string& line) {
    const auto p = progress_line(line);
    return p && p->first == p->second;
  });
  r.to_started = span(t0, started);
  r.to_sizes = span(started, sizes);
  r.to_first_byte = span(sizes, first_byte);
  r.download = span(first_byte, last_byte);
  r.to_exit = span(last_byte, exited);
  auto steps = progress_of(receiver.lines());
  // The last one is the final report of the whole size; the first is "0".
  if (steps.size() >= 2) steps.pop_back();
  for (auto done : steps) r.fetched = std::max(r.fetched, done);
  if (sender.stop(SIGTERM, 30s) != 0) die("the sender did not stop cleanly");
  return r;
}

// A plain local copy of `file` (cp), then synced: the disk's own pace.
Baseline copy_sync(const fs::path& file, const fs::path& out) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(("cp '" + file.string() + "' '" + out.string() + "'").c_str()) != 0) die("cp failed");
  const double copied = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {copied, copied + sync_seconds(out)};
}

// A free TCP port on 127.0.0.1 (free when asked; nothing else here takes ports).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// An sshd of this benchmark's own on a loopback port, with throwaway host and
// user keys in `dir`; scp copies to it.
class PrivateSshd {
 public:
  static std::optional<PrivateSshd> start(const fs::path& dir) {
    if (!fs::exists("/usr/sbin/sshd") || std::system("command -v scp >/dev/null") != 0) return std::nullopt;
    fs::create_directories(dir);
    // sshd insists on its privilege separation folder.
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    for (const char* key : {"host_key", "user_key"}) {
      const std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f '" + (dir / key).string() + "' >/dev/null";
      if (std::system(cmd.c_str()) != 0) return std::nullopt;
    }
    fs::copy_file(dir / "user_key.pub", dir / "authorized_keys");
    PrivateSshd d;
    d.dir_ = dir;
    d.port_ = free_port();
    std::ofstream(dir / "sshd_config") << "Port " << d.port_ << "\nListenAddress 127.0.0.1\n"
                                       << "HostKey " << (dir / "host_key").string() << "\n"
                                       << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
                                       << "PidFile " << (dir / "sshd.pid").string() << "\n"
                                       << "StrictModes no\nPasswordAuthentication no\n"
                                       << "KbdInteractiveAuthentication no\nUsePAM no\n"
                                       << "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n";
    d.child_ = std::make_unique<qf::testing::LineChild>(
        "/usr/sbin/sshd", std::vector<std::string>{"-D", "-e", "-f", (dir / "sshd_config").string()}, true);
    if (!d.child_->wait_for_line("Server listening", 10s)) return std::nullopt;
    return d;
  }
  ~PrivateSshd() {
    if (child_) child_->stop(SIGTERM, 10s);
  }
  PrivateSshd(PrivateSshd&&) = default;

  // Copies `file` to `out` with scp, then syncs it.
  Baseline copy(const fs::path& file, const fs::path& out) const {
    const std::string cmd = "scp -q -P " + std::to_string(port_) + " -i '" + (dir_ / "user_key").string() +
                            "' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes '" +
                            file.string() + "' '127.0.0.1:" + out.string() + "'";
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) die("scp failed");
    const double copied = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (fs::file_size(out) != fs::file_size(file)) die("scp copy incomplete");
    return {copied, copied + sync_seconds(out)};
  }

 private:
  PrivateSshd() = default;
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<qf::testing::LineChild> child_;
};

}  // namespace

int run() {
  const std::uint64_t bytes = env_or("QF_BENCH_BYTES", 1ull << 30);
  const std::uint64_t files = env_or("QF_BENCH_FILES", 10'000);
  const std::uint64_t big_bytes = env_or("QF_BENCH_BIG_BYTES", 4ull << 30);
  const char* parts_env = std::getenv("QF_BENCH_PARTS");
  const std::string parts = parts_env != nullptr ? parts_env : "";
  const bool run_single = parts.empty() || parts == "single";
  const bool run_many = parts.empty() || parts == "many";
  const bool run_resume = parts.empty() || parts == "resume";

  std::string pattern = (fs::temp_directory_path() / "qf-transfer-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  const fs::path root = pattern;
  work_root = root;
  ::setenv("TMPDIR", root.c_str(), 1);  // the drivers' temporary folders go here too

  if (run_single || run_resume) write_random(root / "single.bin", bytes, 1);
  const fs::path tree = root / "tree";
  for (std::uint64_t i = 0; run_many && i < files; ++i) {
    const fs::path dir = tree / ("d" + std::to_string(i % 100));
    fs::create_directories(dir);
    write_random(dir / ("f" + std::to_string(i) + ".bin"), 4096, i + 2);
  }

  // Each timed transfer starts with nothing left to write back: a receive
  // and the tar baseline both sync the file system at their end, and neither
  // should pay for what was written before it.
  const auto settle = [&root] { (void)sync_seconds(root); };
  // Each side runs once untimed, then kRounds times, the order of the two
  // sides alternating, and the median counts. Whichever side runs first in
  // a fresh process pair pays for memory the system has not handed out
  // before (on a virtual machine that is slow: the writes of 1 GiB took up
  // to twice as long as in the run after); the other reuses what it freed.
  constexpr int kRounds = 3;
  const auto median = [](std::vector<double> v) {
    std::erase_if(v, [](double x) { return std::isnan(x); });  // a phase whose line was missing
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  long max_rss_kib = 0, single_rss_kib = 0;
  std::uint64_t single_written = 0;
  std::vector<double> single_user_s, single_system_s;
  std::vector<double> single_s, single_tls_s, single_tls_synced, many_s, many_tls_s, many_tls_synced;
  std::vector<double> many_ready_s, many_receive_s;
  std::vector<double> many_to_started, many_to_sizes, many_download, many_to_done, many_to_exit;
  const auto ours_single = [&](bool timed) {
    if (!run_single && !run_resume) return;
    settle();
    const Received r = transfer(root / "single.bin", root / "out-single");
    fs::remove_all(root / "out-single");
    if (timed) single_s.push_back(r.seconds), single_user_s.push_back(r.user), single_system_s.push_back(r.system);
    max_rss_kib = std::max(max_rss_kib, r.max_rss_kib);
    single_rss_kib = std::max(single_rss_kib, r.max_rss_kib);
    single_written = std::max(single_written, r.written);
  };
  const auto tls_single_run = [&](bool timed) {
    if (!run_single) return;
    settle();
    const Baseline b = tls_single(root / "single.bin", root / "tls-single.bin");
    fs::remove(root / "tls-single.bin");
    if (timed) single_tls_s.push_back(b.seconds), single_tls_synced.push_back(b.synced);
  };
  const auto ours_many = [&](bool timed) {
    if (!run_many) return;
    settle();
    const Received r = transfer(tree, root / "out-many");
    fs::remove_all(root / "out-many");
    if (timed) {
      many_s.push_back(r.whole), many_ready_s.push_back(r.ready), many_receive_s.push_back(r.seconds);
      many_to_started.push_back(r.to_started), many_to_sizes.push_back(r.to_sizes);
      many_download.push_back(r.download), many_to_done.push_back(r.to_done), many_to_exit.push_back(r.to_exit);
    }
    max_rss_kib = std::max(max_rss_kib, r.max_rss_kib);
  };
  const auto tls_many_run = [&](bool timed) {
    if (!run_many) return;
    settle();
    const Baseline b = tls_tar(tree, root / "tls-many");
    fs::remove_all(root / "tls-many");
    if (timed) many_tls_s.push_back(b.seconds), many_tls_synced.push_back(b.synced);
  };
  std::vector<double> copy_synced, scp_synced;
  const auto copy_run = [&](bool timed) {
    if (!run_single) return;
    settle();
    const Baseline b = copy_sync(root / "single.bin", root / "copy-single.bin");
    fs::remove(root / "copy-single.bin");
    if (timed) copy_synced.push_back(b.synced);
  };
  const auto sshd = run_single ? PrivateSshd::start(root / "sshd") : std::nullopt;
  if (run_single && !sshd) std::printf("scp: no sshd here, skipped\n");
  const auto scp_run = [&](bool timed) {
    if (!sshd) return;
    settle();
    const Baseline b = sshd->copy(root / "single.bin", root / "scp-single.bin");
    fs::remove(root / "scp-single.bin");
    if (timed) scp_synced.push_back(b.synced);
  };
  // A receiver killed outright half-way, then the next receive of the same
  // ticket; the full receive of the single file is its baseline. The disk
  // is settled after the kill too, as before any other timed receive.
  std::vector<double> resume_s, resume_started, resume_sizes, resume_first_byte, resume_download, resume_exit;
  Resumed resumed;
  const auto resume_run = [&](bool timed) {
    if (!run_resume) return;
    settle();
    resumed = kill_and_resume(root / "single.bin", root / "out-resume", bytes, settle);
    fs::remove_all(root / "out-resume");
    if (timed) {
      resume_s.push_back(resumed.seconds), resume_started.push_back(resumed.to_started);
      resume_sizes.push_back(resumed.to_sizes), resume_first_byte.push_back(resumed.to_first_byte);
      resume_download.push_back(resumed.download), resume_exit.push_back(resumed.to_exit);
    }
  };
  for (int round = -1; round < kRounds; ++round) {
    const bool timed = round >= 0;
    if (round % 2 == 0) {
      ours_single(timed), resume_run(timed), tls_single_run(timed), copy_run(timed), scp_run(timed);
      ours_many(timed), tls_many_run(timed);
    } else {
      scp_run(timed), copy_run(timed), tls_single_run(timed), resume_run(timed), ours_single(timed);
      tls_many_run(timed), ours_many(timed);
    }
  }
  const Received single{median(single_s), 0};
  const Received many{median(many_s), 0};
  const Baseline single_tls{median(single_tls_s), median(single_tls_synced)};
  const Baseline many_tls{median(many_tls_s), median(many_tls_synced)};

  const double mb = static_cast<double>(bytes) / 1e6;
  const double n = static_cast<double>(files);
  // A receive reports completion only once its files are on disk, so the
  // ratios compare it with baselines that sync what they wrote as well; the
  // ratios against the same baselines without that sync come first.
  if (run_single || run_many) {
    std::printf("single: %.3f s (tls %.3f s, synced %.3f s); many: %.3f s (tls+tar %.3f s, synced %.3f s)\n",
                single.seconds, single_tls.seconds, single_tls.synced, many.seconds, many_tls.seconds,
                many_tls.synced);
    std::printf("many: sender import %.3f s, receive alone %.3f s (%.0f files/s)\n", median(many_ready_s),
                median(many_receive_s), n / median(many_receive_s));
  }
  if (run_many) {
    // The phases of the same receives, each a median on its own (so they need
    // not add up to the whole exactly), beside the baseline's two.
    std::printf(
        "many phases: import_s=%.3f receiver_start_s=%.3f sizes_s=%.3f download_s=%.3f export_sync_s=%.3f "
        "exit_s=%.3f (tar over tls %.3f s + sync %.3f s)\n",
        median(many_ready_s), median(many_to_started), median(many_to_sizes), median(many_download),
        median(many_to_done), median(many_to_exit), many_tls.seconds, many_tls.synced - many_tls.seconds);
  }
  if (run_single || run_many) {
    std::printf("unsynced baselines: single_ratio=%.2f many_ratio=%.2f\n", single_tls.seconds / single.seconds,
                many_tls.seconds / many.seconds);
  }
  const auto print_resume = [&] {
    if (!run_resume) return;
    const double left_mib = static_cast<double>(bytes - std::min(bytes, resumed.killed_at)) / (1 << 20);
    const double fetched_mib = static_cast<double>(resumed.fetched) / (1 << 20);
    std::printf("resume: killed at %.0f MiB, %.0f MiB left, the next receive fetched %.0f MiB (%.0f MiB again)\n",
                static_cast<double>(resumed.killed_at) / (1 << 20), left_mib, fetched_mib,
                std::max(0.0, fetched_mib - left_mib));
    std::printf("resume_ratio=%.2f\n", left_mib > 0 ? fetched_mib / left_mib : 0.0);
    std::printf("resume phases: start_s=%.3f sizes_s=%.3f first_byte_s=%.3f download_s=%.3f exit_s=%.3f\n",
                median(resume_started), median(resume_sizes), median(resume_first_byte), median(resume_download),
                median(resume_exit));
    const auto spread = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v.back() - v.front();
    };
    std::printf("resume: second receive %.3f s (spread %.3f s), full receive %.3f s (spread %.3f s)\n",
                median(resume_s), spread(resume_s), median(single_s), spread(single_s));
    std::printf("resume_s=%.3f full_s=%.3f resume_time_ratio=%.2f\n", median(resume_s), median(single_s),
                median(resume_s) / median(single_s));
  };
  if (run_single || run_many) {
    std::printf("single_MBps=%.0f single_ratio=%.2f many_files_per_s=%.0f many_ratio=%.2f peak_rss_MiB=%.0f\n",
                mb / single.seconds, single_tls.synced / single.seconds, n / many.seconds,
                many_tls.synced / many.seconds, static_cast<double>(max_rss_kib) / 1024.0);
    if (run_many) {
      std::printf("many goals: many_ratio %.2f (goal >= %.1f), peak_rss_MiB %.0f (goal < %d)\n",
                  many_tls.synced / many.seconds, kManyRatioGoal, static_cast<double>(max_rss_kib) / 1024.0,
                  kManyPeakMiBGoal);
    }
  }
  if (!run_single) {
    print_resume();
    fs::remove_all(root);
    return 0;
  }
  const double copy_s = median(copy_synced);
  if (sshd) {
    const double scp_s = median(scp_synced);
    std::printf("single: scp+sync %.3f s (%.0f MB/s), cp+sync %.3f s (%.0f MB/s)\n", scp_s, mb / scp_s, copy_s,
                mb / copy_s);
    std::printf("single_vs_scp=%.2f ", scp_s / single.seconds);
  } else {
    std::printf("single: cp+sync %.3f s (%.0f MB/s)\n", copy_s, mb / copy_s);
  }
  // Each received byte should reach the disk once: the verified download is
  // moved into place, not copied.
  std::printf("single: the receiver wrote %.0f MB for %.0f MB received (written_ratio=%.2f)\n",
              static_cast<double>(single_written) / 1e6, mb, static_cast<double>(single_written) / 1e6 / mb);
  // On a busy machine the receiver's processor time says more than its
  // wall time about what a change saved.
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  std::printf("single: receiver_user_s_per_GiB=%.2f receiver_system_s_per_GiB=%.2f\n", median(single_user_s) / gib,
              median(single_system_s) / gib);
  std::printf("single_vs_tls_synced=%.2f single_vs_copy_sync=%.2f\n", single_tls.synced / single.seconds,
              copy_s / single.seconds);

  // The receiver's memory does not grow with the file: a large sparse one
  // (quick to make, all zeros) received once.
  long big_rss_kib = 0;
  if (big_bytes > 0) {
    const fs::path big = root / "big.bin";
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(big_bytes)) != 0) die("cannot make " + big.string());
    ::close(fd);
    settle();
    const Received r = transfer(big, root / "out-big");
    fs::remove_all(root / "out-big");
    big_rss_kib = r.max_rss_kib;
    std::printf("big: %.0f MiB in %.3f s (%.0f MB/s)\n", static_cast<double>(big_bytes) / (1 << 20), r.seconds,
                static_cast<double>(big_bytes) / 1e6 / r.seconds);
  }
  std::printf("peak_rss_MiB_1GiB=%.0f peak_rss_MiB_big=%.0f\n", static_cast<double>(single_rss_kib) / 1024.0,
              static_cast<double>(big_rss_kib) / 1024.0);
  print_resume();
  fs::remove_all(root);
  return 0;
}

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    die(e.what());
  }
}
