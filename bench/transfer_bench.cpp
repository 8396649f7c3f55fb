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
// receive alone are reported beside it. Each figure is the median of three
// runs after one untimed run. The last line is
//
//   single_MBps=… single_ratio=… many_files_per_s=… many_ratio=… peak_rss_MiB=…
//
// with the ratios ours / baseline and the receiving process's peak memory.
// QF_BENCH_PARTS=single or =many runs that part alone.
// QF_TRANSFER_EXE names another transfer driver to run (an older build, for a
// before/after comparison in the same conditions).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/tls_baseline.hpp"
#include "tests/support/line_child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "transfer_bench: %s\n", why.c_str());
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
  double ready = 0;        // the sending process, start to ticket
  double whole = 0;        // the sending process's start to the receiving process's exit
};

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
  Received r{seconds_since(t0), receiver.max_rss_kib(), ready, seconds_since(started)};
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

}  // namespace

int main() {
  const std::uint64_t bytes = env_or("QF_BENCH_BYTES", 1ull << 30);
  const std::uint64_t files = env_or("QF_BENCH_FILES", 10'000);
  const char* parts_env = std::getenv("QF_BENCH_PARTS");
  const std::string parts = parts_env != nullptr ? parts_env : "";
  const bool run_single = parts.empty() || parts == "single";
  const bool run_many = parts.empty() || parts == "many";

  std::string pattern = (fs::temp_directory_path() / "qf-transfer-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  const fs::path root = pattern;
  ::setenv("TMPDIR", root.c_str(), 1);  // the drivers' temporary folders go here too

  if (run_single) write_random(root / "single.bin", bytes, 1);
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
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  long max_rss_kib = 0;
  std::vector<double> single_s, single_tls_s, single_tls_synced, many_s, many_tls_s, many_tls_synced;
  std::vector<double> many_ready_s, many_receive_s;
  const auto ours_single = [&](bool timed) {
    if (!run_single) return;
    settle();
    const Received r = transfer(root / "single.bin", root / "out-single");
    fs::remove_all(root / "out-single");
    if (timed) single_s.push_back(r.seconds);
    max_rss_kib = std::max(max_rss_kib, r.max_rss_kib);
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
    if (timed) many_s.push_back(r.whole), many_ready_s.push_back(r.ready), many_receive_s.push_back(r.seconds);
    max_rss_kib = std::max(max_rss_kib, r.max_rss_kib);
  };
  const auto tls_many_run = [&](bool timed) {
    if (!run_many) return;
    settle();
    const Baseline b = tls_tar(tree, root / "tls-many");
    fs::remove_all(root / "tls-many");
    if (timed) many_tls_s.push_back(b.seconds), many_tls_synced.push_back(b.synced);
  };
  for (int round = -1; round < kRounds; ++round) {
    const bool timed = round >= 0;
    if (round % 2 == 0) {
      ours_single(timed), tls_single_run(timed), ours_many(timed), tls_many_run(timed);
    } else {
      tls_single_run(timed), ours_single(timed), tls_many_run(timed), ours_many(timed);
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
  std::printf("single: %.3f s (tls %.3f s, synced %.3f s); many: %.3f s (tls+tar %.3f s, synced %.3f s)\n",
              single.seconds, single_tls.seconds, single_tls.synced, many.seconds, many_tls.seconds, many_tls.synced);
  std::printf("many: sender import %.3f s, receive alone %.3f s (%.0f files/s)\n", median(many_ready_s),
              median(many_receive_s), n / median(many_receive_s));
  std::printf("unsynced baselines: single_ratio=%.2f many_ratio=%.2f\n", single_tls.seconds / single.seconds,
              many_tls.seconds / many.seconds);
  std::printf("single_MBps=%.0f single_ratio=%.2f many_files_per_s=%.0f many_ratio=%.2f peak_rss_MiB=%.0f\n",
              mb / single.seconds, single_tls.synced / single.seconds, n / many.seconds, many_tls.synced / many.seconds,
              static_cast<double>(max_rss_kib) / 1024.0);
  fs::remove_all(root);
  return 0;
}
