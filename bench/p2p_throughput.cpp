// 1 GiB over one QUIC stream between two endpoints on loopback, against the
// same bytes over TCP + TLS 1.3 (GnuTLS, the same kind of raw Ed25519 keys).
// The two take turns, QF_BENCH_ROUNDS times (3 by default; the one that goes
// first alternates), so that a busy machine weighs on both alike. Prints each
// round, then the medians: CPU seconds per GiB (both sides together), the
// throughput ratio and the CPU ratio (QUIC's CPU per GiB over TCP + TLS's, each
// round's pair taken together). QF_BENCH_ONLY=quic (or tls) runs one side alone, for a
// profiler.
//
// Like for like: each side's producer writes every byte once into the buffer it
// hands to its transport (QUIC: the stream's buffers, as the blob provider
// encodes into them; TCP + TLS: the buffer given to GnuTLS), and each side's
// reader takes the bytes into a buffer of its own. Both sides run once, untimed,
// before the rounds, so that neither pays for first allocations.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
using qf::bench::median;
using qf::bench::quic_run;

namespace {

std::uint64_t total_bytes() {
  const char* v = std::getenv("QF_BENCH_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (1ull << 30);
}

int rounds() {
  const char* v = std::getenv("QF_BENCH_ROUNDS");
  return v ? std::max(1, std::atoi(v)) : 3;
}


Figures tls_run(std::uint64_t bytes) {
  std::uint64_t got = 0;
  auto f = qf::bench::tls_transfer(
      [bytes](const qf::bench::TlsWrite& write) {
        const std::vector<char> source(1 << 20, 0x5a);
        std::vector<char> chunk(source.size());
        for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
          std::memcpy(chunk.data(), source.data(), chunk.size());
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
  const char* only = std::getenv("QF_BENCH_ONLY");
  const std::string side = only ? only : "";
  if (side != "tls") (void)quic_run(bytes / 8);
  if (side != "quic") (void)tls_run(bytes / 8);
  if (only) {
    for (int r = 0; r < rounds(); ++r) {
      const Figures f = side == "tls" ? tls_run(bytes) : quic_run(bytes);
      std::printf("round %d: %s_MBps=%.0f cpu_s_per_GiB=%.2f\n", r + 1, side.c_str(),
                  static_cast<double>(bytes) / 1e6 / f.seconds,
                  f.cpu / (static_cast<double>(bytes) / static_cast<double>(1ull << 30)));
    }
    return 0;
  }
  const double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
  const double mb = static_cast<double>(bytes) / 1e6;
  std::vector<double> quic_rate, tls_rate, quic_cpu, tls_cpu, ratio, cpu_ratio;
  for (int r = 0; r < rounds(); ++r) {
    Figures quic, tls;
    if (r % 2 == 0) {
      quic = quic_run(bytes);
      tls = tls_run(bytes);
    } else {
      tls = tls_run(bytes);
      quic = quic_run(bytes);
    }
    quic_rate.push_back(mb / quic.seconds);
    tls_rate.push_back(mb / tls.seconds);
    quic_cpu.push_back(quic.cpu / gib);
    tls_cpu.push_back(tls.cpu / gib);
    ratio.push_back(quic_rate.back() / tls_rate.back());
    cpu_ratio.push_back(quic_cpu.back() / tls_cpu.back());
    std::printf("round %d: quic_MBps=%.0f tls_tcp_MBps=%.0f ratio=%.2f cpu_ratio=%.2f\n", r + 1, quic_rate.back(),
                tls_rate.back(), ratio.back(), cpu_ratio.back());
    std::fflush(stdout);
  }
  std::printf("bytes=%llu rounds=%zu (medians below)\n", static_cast<unsigned long long>(bytes), ratio.size());
  std::printf("quic_cpu_s_per_GiB=%.2f tls_tcp_cpu_s_per_GiB=%.2f (both sides)\n", median(quic_cpu),
              median(tls_cpu));
  std::printf("quic_MBps=%.0f tls_tcp_MBps=%.0f ratio=%.2f cpu_ratio=%.2f (goal cpu_ratio <= 1.0)\n", median(quic_rate),
              median(tls_rate), median(ratio), median(cpu_ratio));
  return 0;
}
