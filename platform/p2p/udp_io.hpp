#pragma once
// Batched UDP I/O on a non-blocking socket (internal): recvmmsg with GRO on
// receive, sendmmsg with GSO on send where the kernel offers them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/runtime/buffer.hpp"
#include "platform/runtime/result.hpp"

namespace qf::p2p::detail {

struct RecvDatagram {
  std::span<const std::uint8_t> data;  // one buffer; with GRO several packets of `segment` bytes
  asio::ip::udp::endpoint from;
  std::size_t segment = 0;             // 0: a single packet
};

struct SendBatch {
  asio::ip::udp::endpoint to;
  std::span<const std::uint8_t> data;  // packets back to back
  std::size_t segment = 0;             // size of each packet but the last; 0: one packet
};

// A datagram of ours that the host it went to answered with "port
// unreachable" (ICMP): nothing listens at `to`. `quoted` is the start of our
// datagram as the answer quoted it (empty when it quoted none).
struct Refusal {
  asio::ip::udp::endpoint to;
  std::vector<std::uint8_t> quoted;
};

class UdpIo {
 public:
  static constexpr std::size_t kRecvBatch = 32;
  static constexpr std::size_t kRecvBuffer = 65536;

  explicit UdpIo(int fd);
  bool gso() const { return gso_; }
  // Receives what is queued (up to kRecvBatch buffers); an empty answer means nothing is waiting.
  std::vector<RecvDatagram>& receive();
  // Sends as many batches as the socket takes, from the front; answers how many
  // went out (fewer when the socket is full). Batches that fail for good are skipped.
  std::size_t send(std::span<const SendBatch> batches);
  // Takes the errors the kernel queued for the socket (it queues them once
  // asked to at construction) and answers the refusals among them.
  std::vector<Refusal> take_refusals();

 private:
  int fd_;
  bool gso_ = false, gro_ = false;
  runtime::ByteBuffer rbuf_;  // the kernel writes each part before it is read
  std::vector<RecvDatagram> received_;
};

}  // namespace qf::p2p::detail
