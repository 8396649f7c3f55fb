// Floods a relay executable on loopback as a hostile client would, and
// reports its memory (RSS) and open descriptors, and whether a real QUIC
// transfer through it still succeeds, for each flood:
//   unauth   300 connections from 127.0.0.2 that never authenticate, each
//            reopened as soon as the relay closes it;
//   clients  N clients with fresh keys that authenticate and stay (N from
//            QF_FLOOD_CLIENTS, default as many as this process's descriptor
//            limit allows), spread over 127.0.0.2..127.0.0.201;
//   sinks    8 clients that never read, sent full-size datagrams by one
//            client as fast as the relay takes them;
//   blocks   connections that never authenticate from 64 /24 blocks
//            (127.10.0.0/24 to 127.10.63.0/24, four addresses each), every
//            block within its rate: 18 new ones a second, 1,152 in all;
//            meanwhile 4 slow clients, each from a block of its own, try
//            to get in every 1.5 s, answering the challenge a second after
//            it came (a long link and a TLS handshake). Reported: how many
//            of their attempts got in.
// Usage: relay_flood RELAY_EXE [unauth|clients|sinks|blocks]... [-- RELAY_ARGS...]
// Running it once with the relay of an older build and once with the current
// one gives the before and after figures.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_quic.hpp"
#include "platform/p2p/relay_proto.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace proto = qf::p2p::relay;

constexpr std::uint16_t kPort = 47911;
constexpr std::uint16_t kProbePort = 47912;

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

void report(const char* what, pid_t pid) {
  std::printf("  %-28s rss=%ld MiB fds=%ld\n", what, rss_kib(pid) / 1024, fds(pid));
  std::fflush(stdout);
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// A real transfer through the relay, in a child so that a failure is a
// result rather than the end of this driver.
bool transfer_ok() {
  const auto started = std::chrono::steady_clock::now();
  const auto took = [&] {
    std::printf("  (transfer of 8 MiB: %.1f s) ",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  };
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const pid_t pid = spawn({self, "--transfer"});
  const auto until = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      took();
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  took();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A connection from `from` to the relay; with `wait` false, one still being
// made (its connect under way).
int connect_from(const char* from, int rcvbuf = 0, bool wait = true) {
  const int fd = socket(AF_INET, SOCK_STREAM | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && (wait || errno != EINPROGRESS))) {
    close(fd);
    return -1;
  }
  return fd;
}

// The next message on a blocking socket, or nothing when it ends.
std::optional<proto::Message> read_message(int fd, proto::FrameDecoder& decoder) {
  for (;;) {
    auto next = decoder.next();
    if (!next.ok()) return std::nullopt;
    if (*next) return std::move(**next);
    std::uint8_t buf[4096];
    const auto n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    decoder.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
  }
}

bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// An authenticated connection (its descriptor), or -1 when refused.
int authenticated(const char* from, const qf::p2p::EndpointSecretKey& key, int rcvbuf = 0) {
  const int fd = connect_from(from, rcvbuf);
  if (fd < 0) return -1;
  proto::FrameDecoder decoder;
  auto challenge = read_message(fd, decoder);
  if (challenge && std::holds_alternative<proto::Challenge>(*challenge) &&
      send_all(fd, proto::encode(proto::answer_challenge(std::get<proto::Challenge>(*challenge), key)))) {
    auto verdict = read_message(fd, decoder);
    if (verdict && std::holds_alternative<proto::AuthOk>(*verdict)) return fd;
  }
  close(fd);
  return -1;
}

void flood_unauth(pid_t relay) {
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::thread flood([&] {
    std::vector<pollfd> conns(300);
    for (auto& p : conns) p = {connect_from("127.0.0.2"), POLLIN, 0};
    while (!stop) {
      poll(conns.data(), conns.size(), 50);
      for (auto& p : conns) {
        std::uint8_t buf[256];
        if (p.fd >= 0 && !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (p.fd >= 0 && recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;  // the challenge
        if (p.fd >= 0) close(p.fd);
        p.fd = connect_from("127.0.0.2");
        ++reopened;
      }
    }
    for (auto& p : conns) close(p.fd);
  });
  std::this_thread::sleep_for(3s);
  report("300 unauthenticated", relay);
  const bool ok = transfer_ok();
  report("  after the transfer", relay);
  std::printf("  transfer during the flood: %s (connections reopened: %ld)\n", ok ? "ok" : "FAILED", reopened.load());
  stop = true;
  flood.join();
}

void flood_clients(pid_t relay) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  long want = static_cast<long>(limit.rlim_cur) - 64;
  if (const char* v = std::getenv("QF_FLOOD_CLIENTS")) want = std::min(want, std::strtol(v, nullptr, 10));
  std::vector<int> held;
  long refused = 0;
  const auto until = std::chrono::steady_clock::now() + 50s;
  int round = 0;
  // Refused connections (a rate or a bound) are tried again a little later,
  // until the time is up.
  while (static_cast<long>(held.size()) < want && std::chrono::steady_clock::now() < until) {
    const std::string from = "127.0.0." + std::to_string(2 + round++ % 200);
    const int fd = authenticated(from.c_str(), qf::p2p::EndpointSecretKey::generate());
    if (fd >= 0) {
      held.push_back(fd);
    } else {
      ++refused;
      if (refused % 200 == 0) std::this_thread::sleep_for(20ms);
    }
  }
  std::printf("  clients wanted=%ld authenticated=%zu refusals=%ld\n", want, held.size(), refused);
  report("clients held", relay);
  const bool ok = transfer_ok();
  report("  after the transfer", relay);
  std::printf("  transfer during the flood: %s\n", ok ? "ok" : "FAILED");
  for (int fd : held) close(fd);
}

void flood_sinks(pid_t relay) {
  std::vector<qf::p2p::EndpointSecretKey> keys;
  std::vector<int> sinks;
  for (int i = 0; i < 8; ++i) {
    keys.push_back(qf::p2p::EndpointSecretKey::generate());
    sinks.push_back(authenticated("127.0.0.3", keys.back(), 4096));
  }
  const int sender = authenticated("127.0.0.4", qf::p2p::EndpointSecretKey::generate());
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::uint8_t buf[65536];
    while (!stop && recv(sender, buf, sizeof buf, 0) > 0) {
    }
  });
  std::thread flood([&] {
    const std::vector<std::uint8_t> payload(proto::kMaxDatagramSize, 0x42);
    for (std::size_t i = 0; !stop; ++i) {
      if (!send_all(sender, proto::encode(proto::SendDatagram{keys[i % keys.size()].public_key().as_bytes(), payload})))
        break;
    }
  });
  long peak = 0;
  for (int s = 0; s < 40; ++s) {
    std::this_thread::sleep_for(1s);
    peak = std::max(peak, rss_kib(relay));
    if (s == 5 || s == 39) report(s == 5 ? "8 sinks after 5 s" : "8 sinks after 40 s", relay);
    if (s == 6) std::printf("  transfer during the flood: %s\n", transfer_ok() ? "ok" : "FAILED");
  }
  std::printf("  peak rss=%ld MiB\n", peak / 1024);
  stop = true;
  shutdown(sender, SHUT_RDWR);
  flood.join();
  drain.join();
  close(sender);
  for (int fd : sinks) close(fd);
}

// One attempt of a slow client: the challenge, a second's wait, the answer.
enum class Attempt { in, refused, closed };
Attempt slow_attempt(const char* from) {
  const int fd = connect_from(from);
  if (fd < 0) return Attempt::refused;
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  proto::FrameDecoder decoder;
  auto challenge = read_message(fd, decoder);
  if (!challenge || !std::holds_alternative<proto::Challenge>(*challenge)) {
    close(fd);
    return Attempt::refused;
  }
  std::this_thread::sleep_for(1s);
  const auto key = qf::p2p::EndpointSecretKey::generate();
  Attempt out = Attempt::closed;
  if (send_all(fd, proto::encode(proto::answer_challenge(std::get<proto::Challenge>(*challenge), key)))) {
    auto verdict = read_message(fd, decoder);
    if (verdict && std::holds_alternative<proto::AuthOk>(*verdict)) out = Attempt::in;
  }
  close(fd);
  return out;
}

void flood_blocks(pid_t relay) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  constexpr int kBlocks = 64;
  constexpr int kPerBlockRate = 18;
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  std::atomic<long> held_peak{0};
  std::thread flood([&] {
    std::vector<pollfd> conns;
    const auto start = std::chrono::steady_clock::now();
    long made = 0;
    while (!stop) {
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const auto due = static_cast<long>(t * kBlocks * kPerBlockRate);
      for (; made < due; ++made) {
        const auto from = "127.10." + std::to_string(made % kBlocks) + "." + std::to_string(1 + made / kBlocks % 4);
        const int fd = connect_from(from.c_str(), 0, false);
        if (fd >= 0) conns.push_back({fd, POLLIN, 0});
      }
      poll(conns.data(), conns.size(), 2);
      for (auto& p : conns) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::uint8_t buf[256];
        const auto n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EAGAIN)) continue;  // the challenge
        close(p.fd);
        p.fd = -1;
      }
      std::erase_if(conns, [](const pollfd& p) { return p.fd < 0; });
      held_peak = std::max<long>(held_peak, static_cast<long>(conns.size()));
    }
    for (auto& p : conns) close(p.fd);
    opened = made;
  });
  std::this_thread::sleep_for(3s);
  report("flood running 3 s", relay);
  constexpr int kSlow = 4;
  constexpr int kAttempts = 15;
  std::atomic<int> in{0}, refused{0}, closed{0};
  std::vector<std::thread> slow;
  // Attempts start on a schedule, whatever became of the last one: a
  // refusal is not tried again at once, which would count one moment of
  // the flood many times over.
  const auto base = std::chrono::steady_clock::now();
  for (int who = 0; who < kSlow; ++who) {
    slow.emplace_back([&, who] {
      const auto from = "127.20." + std::to_string(who) + ".1";
      for (int i = 0; i < kAttempts; ++i) {
        std::this_thread::sleep_until(base + who * 300ms + i * 1500ms);
        switch (slow_attempt(from.c_str())) {
          case Attempt::in: ++in; break;
          case Attempt::refused: ++refused; break;
          case Attempt::closed: ++closed; break;
        }
      }
    });
  }
  for (auto& t : slow) t.join();
  report("after the slow clients", relay);
  stop = true;
  flood.join();
  const int tried = kSlow * kAttempts;
  std::printf("  flood connections opened=%ld (held at most %ld at once)\n", opened.load(), held_peak.load());
  std::printf("  slow clients in: %d of %d (%.1f %%); refused at once %d, closed while answering %d\n", in.load(),
              tried, 100.0 * in.load() / tried, refused.load(), closed.load());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--transfer") {
    (void)qf::bench::quic_run(8 << 20, qf::p2p::RelayNode{"http://127.0.0.1:" + std::to_string(kPort), kProbePort});
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_flood RELAY_EXE [unauth|clients|sinks|blocks]... [-- RELAY_ARGS...]\n");
    return 2;
  }
  std::vector<std::string> floods;
  std::vector<std::string> relay_args = {argv[1], "--listen", "127.0.0.1:" + std::to_string(kPort), "--probe-port",
                                         std::to_string(kProbePort)};
  int i = 2;
  for (; i < argc && std::string(argv[i]) != "--"; ++i) floods.emplace_back(argv[i]);
  for (++i; i < argc; ++i) relay_args.emplace_back(argv[i]);
  if (floods.empty()) floods = {"unauth", "clients", "sinks", "blocks"};
  signal(SIGPIPE, SIG_IGN);

  for (const auto& flood : floods) {
    const pid_t relay = spawn(relay_args);
    if (relay < 0) return 1;
    std::this_thread::sleep_for(500ms);
    std::printf("%s (relay %s)\n", flood.c_str(), argv[1]);
    report("idle", relay);
    if (flood == "unauth") flood_unauth(relay);
    else if (flood == "clients") flood_clients(relay);
    else if (flood == "sinks") flood_sinks(relay);
    else if (flood == "blocks") flood_blocks(relay);
    kill(relay, SIGTERM);
    waitpid(relay, nullptr, 0);
  }
  return 0;
}
