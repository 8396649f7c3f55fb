// One QUIC stream (256 MiB unless QF_BENCH_BYTES says otherwise) between two
// endpoints on loopback, once through a relay server in this process and once
// over the direct path, in the same run. Prints both throughputs and their
// ratio on the last line.

#include <cstdio>
#include <cstdlib>

#include "bench/loopback_quic.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/server.hpp"

namespace {

std::uint64_t total_bytes() {
  const char* v = std::getenv("QF_BENCH_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (256ull << 20);
}

}  // namespace

int main() {
  const std::uint64_t bytes = total_bytes();
  const double mb = static_cast<double>(bytes) / 1e6;

  qf::runtime::Runtime relay_rt(2, 1);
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

  auto relayed = qf::bench::quic_run(bytes, node);
  auto direct = qf::bench::quic_run(bytes);
  (*server)->stop();
  const double r = mb / relayed.seconds, d = mb / direct.seconds;
  std::printf("bytes=%llu relay_s=%.3f direct_s=%.3f relay_cpu_s=%.2f direct_cpu_s=%.2f\n",
              static_cast<unsigned long long>(bytes), relayed.seconds, direct.seconds, relayed.cpu, direct.cpu);
  std::printf("relay_MBps=%.0f direct_MBps=%.0f ratio=%.2f\n", r, d, r / d);
  return 0;
}
