// One QUIC stream (256 MiB unless QF_BENCH_BYTES says otherwise) between two
// endpoints on loopback, once through a relay server in this process and once
// over the direct path, in the same run. Prints both throughputs and their
// ratio on the last line. Also prints the relay's own CPU time per GiB it
// carried (its threads' user and system time).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "bench/loopback_quic.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/server.hpp"

namespace {

std::uint64_t total_bytes() {
  const char* v = std::getenv("QF_BENCH_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (256ull << 20);
}

std::set<long> thread_ids() {
  std::set<long> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(std::stol(e.path().filename()));
  return ids;
}

// User and system CPU seconds of the given threads of this process.
double threads_cpu(const std::set<long>& ids) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (long id : ids) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string line;
    std::getline(in, line);
    // A thread that ended since it was listed has nothing left to count.
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 > line.size()) continue;
    // Fields after the parenthesised name; utime and stime are the 14th and 15th.
    std::istringstream rest(line.substr(name_end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

}  // namespace

int main() {
  const std::uint64_t bytes = total_bytes();
  const double mb = static_cast<double>(bytes) / 1e6;

  const auto before = thread_ids();
  qf::runtime::Runtime relay_rt(2, 1);
  std::set<long> relay_threads;
  for (long id : thread_ids())
    if (!before.contains(id)) relay_threads.insert(id);
  qf::relay::ServerOptions options;
  options.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  options.probe = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto server = qf::relay::Server::start(relay_rt.executor(), std::move(options));
  if (!server.ok()) {
    std::fprintf(stderr, "relay: %s\n", server.error().detailed().c_str());
    return 1;
  }
  qf::p2p::RelayNode node{"http://127.0.0.1:" + std::to_string((*server)->tcp_endpoint().port()),
                          (*server)->probe_endpoint()->port()};

  const double relay_cpu0 = threads_cpu(relay_threads);
  auto relayed = qf::bench::quic_run(bytes, node);
  const double relay_cpu = threads_cpu(relay_threads) - relay_cpu0;
  auto direct = qf::bench::quic_run(bytes);
  (*server)->stop();
  const double r = mb / relayed.seconds, d = mb / direct.seconds;
  std::printf("bytes=%llu relay_s=%.3f direct_s=%.3f relay_cpu_s=%.2f direct_cpu_s=%.2f\n",
              static_cast<unsigned long long>(bytes), relayed.seconds, direct.seconds, relayed.cpu, direct.cpu);
  std::printf("relay_server_cpu_s=%.2f relay_server_cpu_s_per_GiB=%.2f\n", relay_cpu,
              relay_cpu / (static_cast<double>(bytes) / (1ull << 30)));
  std::printf("relay_MBps=%.0f direct_MBps=%.0f ratio=%.2f\n", r, d, r / d);
  return 0;
}
