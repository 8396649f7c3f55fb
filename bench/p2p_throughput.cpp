// 1 GiB over one QUIC stream between two endpoints on loopback, against the
// same bytes over TCP + TLS 1.3 (GnuTLS, the same kind of raw Ed25519 keys).
// Prints CPU seconds per GiB (both sides together) and the throughput ratio.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include "bench/loopback_quic.hpp"
#include "bench/tls_baseline.hpp"
#include "platform/p2p/endpoint.hpp"

using namespace qf::p2p;
using qf::bench::cpu_seconds;
using qf::bench::Figures;
using qf::bench::quic_run;

namespace {

std::uint64_t total_bytes() {
  const char* v = std::getenv("QF_BENCH_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (1ull << 30);
}

Figures tls_run(std::uint64_t bytes) {
  std::uint64_t got = 0;
  auto f = qf::bench::tls_transfer(
      [bytes](const qf::bench::TlsWrite& write) {
        std::vector<char> chunk(1 << 20, 0x5a);
        for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
          if (!write(chunk)) break;
        }
      },
      [&got](std::span<const char> data) { got += data.size(); });
  if (got < bytes) {
    std::fprintf(stderr, "tls transfer incomplete\n");
    std::exit(1);
  }
  return f;
}

}  // namespace

int main() {
  const std::uint64_t bytes = total_bytes();
  const double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
  const double mb = static_cast<double>(bytes) / 1e6;
  auto quic = quic_run(bytes);
  auto tls = tls_run(bytes);
  double q = mb / quic.seconds, t = mb / tls.seconds;
  std::printf("bytes=%llu quic_s=%.3f tls_tcp_s=%.3f\n", static_cast<unsigned long long>(bytes), quic.seconds,
              tls.seconds);
  std::printf("quic_cpu_s_per_GiB=%.2f tls_tcp_cpu_s_per_GiB=%.2f (both sides)\n", quic.cpu / gib, tls.cpu / gib);
  std::printf("quic_MBps=%.0f tls_tcp_MBps=%.0f ratio=%.2f\n", q, t, q / t);
  return 0;
}
