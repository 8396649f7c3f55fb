#pragma once
// Reading a whole stream into a hash, for tests that move bulk data.

#include <sodium.h>

#include <array>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/p2p/endpoint.hpp"

namespace qf::p2p::testing {

using Hash32 = std::array<std::uint8_t, 32>;

inline Hash32 hash_of(std::span<const std::uint8_t> data) {
  Hash32 h{};
  crypto_generichash(h.data(), h.size(), data.data(), data.size(), nullptr, 0);
  return h;
}

// Reads `recv` to its end in reads of odd sizes; answers the byte count (0
// when a read fails) and leaves the hash of everything read in `hash`.
inline asio::awaitable<std::uint64_t> read_hashed(RecvStream& recv, Hash32& hash) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, hash.size());
  std::vector<std::uint8_t> buf(200'000);
  std::uint64_t total = 0;
  for (;;) {
    auto r = co_await recv.read(buf);
    if (!r) co_return 0;
    if (!*r) break;
    crypto_generichash_update(&st, buf.data(), **r);
    total += **r;
  }
  crypto_generichash_final(&st, hash.data(), hash.size());
  co_return total;
}

// The dialling side of a bulk transfer: one stream carrying `data` in 1 MiB
// writes; true once the acceptor acknowledged receiving all of it.
inline asio::awaitable<bool> send_acknowledged(Endpoint& dialler, EndpointAddr to, std::string alpn,
                                               std::span<const std::uint8_t> data) {
  auto conn = co_await dialler.connect(to, alpn);
  if (!conn) co_return false;
  auto bi = co_await conn->open_bi();
  if (!bi) co_return false;
  for (std::size_t off = 0; off < data.size(); off += 1 << 20) {
    auto w = co_await bi->send.write_all(data.subspan(off, std::min<std::size_t>(1 << 20, data.size() - off)));
    if (!w) co_return false;
  }
  auto f = co_await bi->send.finish();
  if (!f) co_return false;
  // Wait for the reader's word that everything arrived before letting go.
  std::array<std::uint8_t, 1> ack{};
  auto a = co_await bi->recv.read_exact(ack);
  co_return bool(a);
}

// The accepting side: takes the next connection's first stream, hashes it,
// acknowledges and waits for the dialler to close. Answers the byte count (0
// on failure); `from` gets the dialler's id.
inline asio::awaitable<std::uint64_t> receive_acknowledged(Endpoint& acceptor, Hash32& hash,
                                                           std::optional<EndpointId>& from) {
  auto conn = co_await acceptor.accept();
  if (!conn) co_return 0;
  from = conn->remote_id();
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return 0;
  auto total = co_await read_hashed(bi->recv, hash);
  if (total == 0) co_return 0;
  std::array<std::uint8_t, 1> ack{1};
  (void)co_await bi->send.write_all(ack);
  (void)co_await bi->send.finish();
  (void)co_await conn->closed();
  co_return total;
}

}  // namespace qf::p2p::testing
