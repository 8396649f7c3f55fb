#include "platform/p2p/udp_io.hpp"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/runtime/fd.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qf::p2p::detail {
namespace {

asio::ip::udp::endpoint from_sockaddr(const sockaddr_storage& ss) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &ss, ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  return ep;
}

constexpr std::size_t kMaxSegments = 64;

// ICMP's "port unreachable", in its two versions.
constexpr std::uint8_t kIcmpUnreachable = 3, kIcmpPortUnreachable = 3;
constexpr std::uint8_t kIcmp6Unreachable = 1, kIcmp6PortUnreachable = 4;
// Errors taken per call, and the part of each quoted datagram kept: enough
// for the header of a QUIC packet.
constexpr int kMaxErrors = 64;
constexpr std::size_t kQuotedKept = 128;

bool is_port_unreachable(const sock_extended_err& ee) {
  if (ee.ee_origin == SO_EE_ORIGIN_ICMP) return ee.ee_type == kIcmpUnreachable && ee.ee_code == kIcmpPortUnreachable;
  if (ee.ee_origin == SO_EE_ORIGIN_ICMP6) return ee.ee_type == kIcmp6Unreachable && ee.ee_code == kIcmp6PortUnreachable;
  return false;
}

bool socket_full(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

}  // namespace

UdpIo::UdpIo(int fd) : fd_(fd), rbuf_(kRecvBatch * kRecvBuffer) {
  int one = 1;
  gro_ = setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  // GSO is probed by asking for the option: kernels without it refuse.
  int seg = 0;
  socklen_t len = sizeof seg;
  gso_ = getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
  received_.reserve(kRecvBatch);
  // ICMP errors about our datagrams are queued for take_refusals(); without
  // this an unconnected socket never learns of them.
  int domain = 0;
  len = sizeof domain;
  if (getsockopt(fd_, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0) {
    if (domain == AF_INET) (void)setsockopt(fd_, SOL_IP, IP_RECVERR, &one, sizeof one);
    if (domain == AF_INET6) (void)setsockopt(fd_, SOL_IPV6, IPV6_RECVERR, &one, sizeof one);
  }
}

std::vector<Refusal> UdpIo::take_refusals() {
  std::vector<Refusal> out;
  for (int i = 0; i < kMaxErrors; ++i) {
    std::array<std::uint8_t, kQuotedKept> data{};
    sockaddr_storage to{};
    alignas(cmsghdr) std::array<std::uint8_t, 512> ctrl{};
    iovec iov{data.data(), data.size()};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl.data();
    m.msg_controllen = ctrl.size();
    const ssize_t n = retry_eintr([&] { return recvmsg(fd_, &m, MSG_ERRQUEUE | MSG_DONTWAIT); });
    if (n < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
      const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err ee{};
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (!is_port_unreachable(ee) || (to.ss_family != AF_INET && to.ss_family != AF_INET6)) continue;
      const auto kept = std::min(static_cast<std::size_t>(n), data.size());
      out.push_back(Refusal{from_sockaddr(to), std::vector<std::uint8_t>(data.begin(), data.begin() + kept)});
    }
  }
  return out;
}

std::vector<RecvDatagram>& UdpIo::receive() {
  received_.clear();
  std::array<mmsghdr, kRecvBatch> msgs{};
  std::array<iovec, kRecvBatch> iov{};
  std::array<sockaddr_storage, kRecvBatch> addrs{};
  alignas(cmsghdr) std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>, kRecvBatch> ctrl{};
  for (std::size_t i = 0; i < kRecvBatch; ++i) {
    iov[i] = {rbuf_.data() + i * kRecvBuffer, kRecvBuffer};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_control = ctrl[i].data();
    msgs[i].msg_hdr.msg_controllen = ctrl[i].size();
  }
  int n = retry_eintr([&] { return recvmmsg(fd_, msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr); });
  // An earlier datagram's error is reported once, in place of the datagrams
  // waiting: they are read all the same.
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    n = retry_eintr([&] { return recvmmsg(fd_, msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr); });
  if (n <= 0) return received_;
  for (int i = 0; i < n; ++i) {
    auto& m = msgs[static_cast<std::size_t>(i)];
    if (m.msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any packet we accept
    RecvDatagram d;
    d.data = {rbuf_.data() + static_cast<std::size_t>(i) * kRecvBuffer, m.msg_len};
    d.from = from_sockaddr(addrs[static_cast<std::size_t>(i)]);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c != nullptr; c = CMSG_NXTHDR(&m.msg_hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0 && static_cast<std::size_t>(seg) < d.data.size()) d.segment = static_cast<std::size_t>(seg);
      }
    }
    received_.push_back(d);
  }
  return received_;
}

std::size_t UdpIo::send(std::span<const SendBatch> batches) {
  constexpr std::size_t kMax = 64;
  std::size_t done = 0;
  bool retried = false;
  while (done < batches.size()) {
    std::array<mmsghdr, kMax> msgs{};
    std::array<iovec, kMax> iov{};
    alignas(cmsghdr) std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))>, kMax> ctrl{};
    std::size_t count = std::min(kMax, batches.size() - done);
    for (std::size_t i = 0; i < count; ++i) {
      const SendBatch& b = batches[done + i];
      iov[i] = {const_cast<std::uint8_t*>(b.data.data()), b.data.size()};
      auto& h = msgs[i].msg_hdr;
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_name = const_cast<void*>(static_cast<const void*>(b.to.data()));
      h.msg_namelen = static_cast<socklen_t>(b.to.size());
      if (b.segment > 0 && b.segment < b.data.size()) {
        h.msg_control = ctrl[i].data();
        h.msg_controllen = ctrl[i].size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto seg = static_cast<std::uint16_t>(b.segment);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
    }
    int n = retry_eintr([&] { return sendmmsg(fd_, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT); });
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      retried = false;
      continue;
    }
    if (socket_full(errno)) return done;
    // The error may be an earlier datagram's ICMP error, which a socket that
    // queues errors reports once on its next call: the batch is tried again.
    if (!std::exchange(retried, true)) continue;
    // This batch cannot go (unreachable address, wrong family, no GSO here):
    // drop it as the network would and carry on with the next.
    retried = false;
    ++done;
  }
  return done;
}

}  // namespace qf::p2p::detail
