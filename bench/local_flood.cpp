// Floods the local endpoint of a running copy as hostile hosts on the local
// network would, and reports the memory (RSS) of the copy's process tree (the
// program and its web processes) before the flood, at its peak, and after it
// has ended and the copy has had time to settle.
//
// Each host is a loopback source address 127.1.x.y. In the first round each
// host sends five requests (the burst an address is allowed), then one a
// second, each to the next of the paths given (all four by default), with
// every name and text either far over its limit (30 KiB, so that a body
// stays under the endpoint's 64 KiB) or at it (64
// characters), in turn.
//
// Usage: local_flood PID PORT [ADDRESSES [ROUNDS [SETTLE_SECONDS [PATHS]]]]
//   defaults 2000 addresses, 10 rounds, 60 s, /declined,/shake,/receive,/clip
// Run against a copy of an older build and against the current one, in the
// same kind of session, for the before and after figures (bench/local_flood.sh).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_hosts.hpp"

namespace {

using namespace std::chrono_literals;

// The resident memory of `root` and every process below it, in KiB.
long tree_rss_kib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> rss;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) parent[pid] = std::strtol(line.c_str() + 5, nullptr, 10);
      if (line.rfind("VmRSS:", 0) == 0) rss[pid] = std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  long total = 0;
  for (const auto& [pid, kib] : rss) {
    for (pid_t p = pid; p > 1; p = parent.contains(p) ? parent[p] : 0) {
      if (p == root) {
        total += kib;
        break;
      }
    }
  }
  return total;
}

std::string json_text(const std::string& s) { return "\"" + s + "\""; }

std::string body_for(const std::string& path, const std::string& name) {
  const std::string n = json_text(name);
  if (path == "/receive") {
    return "{\"ticket\":\"blob" + std::string(60, 'a') + "\",\"senderName\":" + n + ",\"senderPort\":1,\"fileName\":" + n +
           ",\"fileSize\":1}";
  }
  if (path == "/declined") return "{\"declinedBy\":" + n + "}";
  if (path == "/shake") return "{\"ts\":1,\"senderName\":" + n + ",\"senderPort\":1}";
  return "{\"text\":" + n + ",\"senderName\":" + n + "}";
}

// One request from `source`; the status line of the answer, or what failed.
std::string post_from(const std::string& source, std::uint16_t port, const std::string& wire) {
  const int fd = qf::testing::connect_from(source, port, 5s);
  if (fd < 0) return "no connection";
  std::string_view rest(wire);
  while (!rest.empty()) {
    const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  char buf[512];
  ssize_t n;
  while (answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.empty() ? "no answer" : answer.substr(0, answer.find("\r\n"));
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PID PORT [ADDRESSES [ROUNDS [SETTLE_SECONDS [PATHS]]]]\n", argv[0]);
    return 2;
  }
  const pid_t pid = std::atoi(argv[1]);
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const int addresses = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 10;
  const int settle = argc > 5 ? std::atoi(argv[5]) : 60;
  std::vector<std::string> paths;
  std::stringstream list(argc > 6 ? argv[6] : "/declined,/shake,/receive,/clip");
  for (std::string p; std::getline(list, p, ',');) paths.push_back(p);

  std::vector<std::string> wires;  // path by path: over the limit, then at it
  for (const auto& path : paths) {
    for (const std::string& name : {std::string(30 * 1024, 'N'), std::string(64, 'n')}) {
      const std::string body = body_for(path, name);
      wires.push_back("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  }

  std::atomic<bool> sampling{true};
  std::atomic<long> peak{0};
  long baseline = 0;
  for (int i = 0; i < 5; ++i) {
    baseline = std::max(baseline, tree_rss_kib(pid));
    std::this_thread::sleep_for(200ms);
  }
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), tree_rss_kib(pid));
      std::this_thread::sleep_for(100ms);
    }
  });

  std::mutex mu;
  std::map<std::string, long> statuses;
  std::vector<int> sent(static_cast<std::size_t>(addresses), 0);
  const auto t0 = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    const auto round_start = std::chrono::steady_clock::now();
    const int each = round == 0 ? 5 : 1;
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 48; ++w) {
      workers.emplace_back([&] {
        std::map<std::string, long> mine;
        for (int a; (a = next++) < addresses;) {
          const std::string source = "127.1." + std::to_string(1 + a / 250) + "." + std::to_string(1 + a % 250);
          for (int k = 0; k < each; ++k) {
            const auto& wire = wires[static_cast<std::size_t>(sent[static_cast<std::size_t>(a)]++) % wires.size()];
            ++mine[post_from(source, port, wire)];
          }
        }
        std::lock_guard lock(mu);
        for (const auto& [s, n] : mine) statuses[s] += n;
      });
    }
    for (auto& t : workers) t.join();
    std::this_thread::sleep_until(round_start + 1s);
  }
  const double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long at_end = tree_rss_kib(pid);
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  sampling = false;
  sampler.join();
  const long after = tree_rss_kib(pid);

  long total = 0;
  for (const auto& [s, n] : statuses) total += n;
  std::printf("flood: %d addresses, %d rounds, %ld requests in %.1f s to", addresses, rounds, total, flood_s);
  for (const auto& p : paths) std::printf(" %s", p.c_str());
  std::printf("\n");
  for (const auto& [s, n] : statuses) std::printf("  %6ld  %s\n", n, s.c_str());
  std::printf("process tree RSS: baseline %.0f MiB, peak %.0f MiB (+%.0f MiB, x%.2f), at the flood's end %.0f MiB, "
              "%d s later %.0f MiB (+%.0f MiB)\n",
              mib(baseline), mib(peak), mib(peak - baseline), baseline > 0 ? static_cast<double>(peak) / baseline : 0.0,
              mib(at_end), settle, mib(after), mib(after - baseline));
  return 0;
}
