#pragma once
// One QUIC stream between two endpoints on loopback, pushed as fast as it
// goes: the baseline of the benchmarks that move bytes between endpoints.

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "platform/p2p/endpoint.hpp"

namespace qf::bench {

using namespace qf::p2p;

inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The median of the rounds of a benchmark (0 for none).
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
  double seconds = 0, cpu = 0;
};

// Where the receiving side of quic_run puts what it reads: `write` takes each
// read as it comes, `finish` runs at the end of the stream, before the answer
// (so the sender's time covers it). Either failing ends the process.
struct StreamSink {
  std::function<bool(std::span<const std::uint8_t>)> write;
  std::function<bool()> finish;
};

// `bytes` over one stream, then a one-byte answer; exits on failure. With
// `relay`, both endpoints take it as their home relay and the dialler knows
// the acceptor by that relay alone, so every packet goes through it. Without
// `sink` the receiver drops what it reads.
inline Figures quic_run(std::uint64_t bytes, std::optional<RelayNode> relay = std::nullopt,
                        const StreamSink* sink = nullptr) {
  EndpointConfig sc;
  sc.alpns = {"bench/1"};
  sc.relay_mode = relay ? RelayMode::custom({{*relay}}) : RelayMode::disabled();
  sc.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  // Punching would find the direct path on loopback: with a relay, UDP between the two is lost.
  if (relay) sc.drop_udp_to = [](const asio::ip::udp::endpoint&) { return true; };
  EndpointConfig cc = sc;
  cc.secret_key = EndpointSecretKey::generate();
  cc.alpns = {};
  auto server = *Endpoint::bind(sc);
  auto client = *Endpoint::bind(cc);
  EndpointAddr to{server.id(), {}, {server.bound_sockets().front()}};
  if (relay) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((server.addr().relay_urls.empty() || client.addr().relay_urls.empty()) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    to = EndpointAddr{server.id(), server.addr().relay_urls, {}};
    if (to.relay_urls.empty()) {
      std::fprintf(stderr, "the endpoints did not reach the relay\n");
      std::exit(1);
    }
  }
  std::vector<std::uint8_t> chunk(1 << 20, 0xa5);

  auto cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> got{0};
  std::thread recv_thread([&] {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await server.accept();
      if (!conn) co_return;
      auto bi = co_await conn->accept_bi();
      if (!bi) co_return;
      // Reads as the blob getter does: at least 2 MiB at a time, so that the
      // bytes go straight from the packets into the reader's buffer.
      std::vector<std::uint8_t> buf(2 << 20);
      for (;;) {
        auto r = co_await bi->recv.read_at_least(buf, buf.size());
        if (!r || !*r) break;
        if (sink && !sink->write(std::span(buf).first(**r))) {
          std::fprintf(stderr, "the receiver could not keep what it read\n");
          std::exit(1);
        }
        got += **r;
      }
      if (sink && !sink->finish()) {
        std::fprintf(stderr, "the receiver could not finish what it read\n");
        std::exit(1);
      }
      std::array<std::uint8_t, 1> ack{1};
      (void)co_await bi->send.write_all(ack);
      (void)co_await bi->send.finish();
      (void)co_await conn->closed();
    }, asio::detached);
    io.run();
  });
  asio::io_context io;
  auto fut = asio::co_spawn(io, [&]() -> asio::awaitable<bool> {
    auto conn = co_await client.connect(to, "bench/1");
    if (!conn) {
      std::fprintf(stderr, "connect failed: %s\n", conn.error().detailed().c_str());
      co_return false;
    }
    auto bi = co_await conn->open_bi();
    if (!bi) co_return false;
    // write_all copies each byte once into the stream's buffers: the write the
    // blob provider makes when it encodes into them.
    for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size())
      if (!co_await bi->send.write_all(chunk)) co_return false;
    if (!co_await bi->send.finish()) co_return false;
    std::array<std::uint8_t, 1> ack{};
    bool ok = bool(co_await bi->recv.read_exact(ack));
    conn->close(0, "done");
    co_return ok;
  }(), asio::use_future);
  io.run();
  bool ok = fut.get();
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  recv_thread.join();
  f.cpu = cpu_seconds() - cpu0;
  if (!ok || got != bytes) {
    std::fprintf(stderr, "quic transfer incomplete: %llu of %llu\n", static_cast<unsigned long long>(got.load()),
                 static_cast<unsigned long long>(bytes));
    std::exit(1);
  }
  return f;
}

}  // namespace qf::bench
