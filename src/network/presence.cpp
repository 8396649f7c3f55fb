/*
 * Announces this copy over UDP broadcast and keeps a table of the copies it hears, checking them
 * with short TCP probes. announce() starts a detached thread whose run_loop() broadcasts, polls
 * the receive socket and the open probes, and feeds datagrams and probe results into the table.
 * presence_running_ and current_, both under presence_mu_, say which loop is wanted; the loop
 * checks them before it broadcasts or applies what it received, so stop() need not wait for it.
 * Each Loop waits for its predecessor before it opens sockets. The free functions at the end share
 * one service for the whole process.
 */
#include "src/network/presence.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "src/network/presence_service.hpp"

namespace quillferry_lib::network {

namespace {

constexpr const char* kTarget = "quillferry_lib::api";
constexpr std::size_t kReceiveBuffer = 1024;

class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}
  UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swaps, so the descriptor held before is closed by the other object's destructor.
  UdpSocket& operator=(UdpSocket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string os_error() { return std::strerror(errno); }

std::optional<sockaddr_in> ipv4_address(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}

qf::Result<UdpSocket> open_udp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return qf::Error(os_error());
  return UdpSocket(fd);
}

qf::Result<void> bind_to(const UdpSocket& socket, const std::string& ip, std::uint16_t port) {
  const auto sa = ipv4_address(ip, port);
  if (!sa) return qf::Error("invalid address " + ip);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    return qf::Error(os_error());
  }
  return {};
}

// A UDP socket on `ip` with a port chosen by the system.
qf::Result<UdpSocket> bind_udp_any(const std::string& ip) {
  auto socket = open_udp();
  if (!socket) return std::move(socket).error();
  QF_TRY(bind_to(*socket, ip, 0));
  return socket;
}

void set_flag(const UdpSocket& socket, int option) {
  const int on = 1;
  (void)::setsockopt(socket.fd(), SOL_SOCKET, option, &on, sizeof on);
}

// Best effort: a bad address sends nothing, and a failed send is not reported to the caller.
void send_to(const UdpSocket& socket, std::string_view bytes, const std::string& ip, std::uint16_t port) {
  const auto sa = ipv4_address(ip, port);
  if (!sa) return;
  (void)::sendto(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&*sa),
                 sizeof *sa);
}

// Times intervals and probe deadlines, and is not moved by changes of the wall clock; the table is
// given options_.clock() instead.
std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// How long a copy's endpoint has to answer a probe.
constexpr std::uint64_t kProbeTimeoutMs = 2000;

// One probe on the wire: a TCP connection to the endpoint, a preflight, and
// the first bytes of its answer.
struct ProbeConnection {
  Probe probe;
  int fd = -1;
  std::uint64_t deadline_ms = 0;
  // Splits the probe in two phases: while false it waits for the connection, afterwards for the
  // answer.
  bool sent = false;
  std::string answer;

  // One deadline covers both connecting and answering: a probe made at 10000 is given up at 12000.
  ProbeConnection(Probe p, std::uint64_t now_ms) : probe(std::move(p)), deadline_ms(now_ms + kProbeTimeoutMs) {}
  ProbeConnection(ProbeConnection&& o) noexcept
      : probe(std::move(o.probe)), fd(std::exchange(o.fd, -1)), deadline_ms(o.deadline_ms), sent(o.sent),
        answer(std::move(o.answer)) {}
  // The vector's erase moves later probes down through this. Swapping fd leaves the old descriptor
  // with the source, whose destructor closes it.
  ProbeConnection& operator=(ProbeConnection&& o) noexcept {
    std::swap(probe, o.probe);
    std::swap(fd, o.fd);
    deadline_ms = o.deadline_ms;
    sent = o.sent;
    std::swap(answer, o.answer);
    return *this;
  }
  ~ProbeConnection() {
    if (fd >= 0) ::close(fd);
  }

  // Starts connecting; false when that failed at once.
  bool start() {
    const auto sa = ipv4_address(probe.ip, probe.announcement.port);
    if (!sa) return false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A non-blocking connect usually reports EINPROGRESS; poll then says the socket is writable
    // once it has succeeded or failed.
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) == 0 || errno == EINPROGRESS;
  }
  short events() const { return sent ? POLLIN : POLLOUT; }
  // Moves on after poll said `revents`; the answer once there is one.
  std::optional<bool> step(short revents) {
    if (!sent) {
      int error = 0;
      socklen_t len = sizeof error;
      // Writable does not mean connected: SO_ERROR holds the result of the connect.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
      const std::string request = "OPTIONS /receive HTTP/1.1\r\nHost: " + probe.ip + "\r\nConnection: close\r\n\r\n";
      // The request is short, so a partial send counts as a failure and no rest has to be kept.
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
      sent = true;
      return std::nullopt;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return std::nullopt;
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kOk = "HTTP/1.1 2", kOkOld = "HTTP/1.0 2";
    // Both prefixes are 10 bytes long, so the verdict waits for 10: HTTP/1 alone keeps waiting,
    // HTTP/1.1 204 is true and HTTP/1.1 503 is false.
    if (answer.size() >= kOk.size()) return answer.starts_with(kOk) || answer.starts_with(kOkOld);
    if (n <= 0) return false;
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::uint64_t> system_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Tests the unrounded value: half a second before 1970 is cut to 0 seconds and would pass as
  // valid.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

// One loop's end: the loop started after it waits for it before binding its
// sockets, so a stop followed at once by an announce never leaves two loops.
struct PresenceService::Loop {
  // Set under presence_mu_ by announce() and given up once waited for, so ended loops do not pile
  // up behind the newest one.
  std::shared_ptr<Loop> previous;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool finished = false;

  void finish() {
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  }
  void wait() const {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished; });
  }
};

PresenceService::PresenceService(PresenceOptions options) : options_(std::move(options)) {}

PresenceService::~PresenceService() {
  // Loop threads are detached and use this object, so it must not go away until the last has
  // finished.
  stop();
  wait_until_idle();
}

bool PresenceService::running() const {
  std::lock_guard lock(presence_mu_);
  return presence_running_;
}

void PresenceService::announce(std::string device_name) {
  auto loop = std::make_shared<Loop>();
  {
    std::lock_guard lock(presence_mu_);
    if (presence_running_) return;
    presence_running_ = true;
    // Taking the old loop and setting the new one in one locked step makes an unbroken chain, each
    // loop waiting for the one before.
    loop->previous = std::exchange(current_, loop);
  }
  auto id = options_.peer_id();
  try {
    std::thread(&PresenceService::run_thread, this, loop, std::move(id), std::move(device_name)).detach();
  } catch (const std::system_error& e) {
    QF_WARN(kTarget, fmt::format("Nearby: failed to start presence thread: {}", e.what()));
    {
      std::lock_guard lock(presence_mu_);
      // A stop and a new announce may have come in between; the flag then belongs to the newer
      // loop and must stay set.
      if (current_ == loop) presence_running_ = false;
    }
    // The loop never ran; whoever waits behind it waits for its predecessor.
    if (loop->previous) loop->previous->wait();
    loop->previous.reset();
    // Without this, wait_until_idle() and any loop started later would wait forever.
    loop->finish();
  }
}

void PresenceService::stop() {
  std::lock_guard lock(presence_mu_);
  if (presence_running_) {
    presence_running_ = false;
    // peer_id runs with presence_mu_ held here, so it must not call back into functions that take
    // that lock.
    const Announcement offline{options_.peer_id(), "Offline", options_.os, 0};
    auto bytes = serialize_announcement(offline);
    auto socket = bind_udp_any(options_.network.bind_ip);
    if (bytes && socket) {
      set_flag(*socket, SO_BROADCAST);
      send_to(*socket, *bytes, options_.network.broadcast_ip, options_.network.broadcast_port);
    }
  }
  // Still under the lock, so the loop cannot put a peer back between the flag and the clearing.
  table_.clear_peers();
}

nlohmann::json PresenceService::scan() const {
  auto out = nlohmann::json::array();
  for (const auto& peer : table_.scan(options_.clock())) out.push_back(nearby_peer_json(peer));
  return out;
}

void PresenceService::wait_until_idle() {
  std::shared_ptr<Loop> last;
  {
    std::lock_guard lock(presence_mu_);
    last = current_;
  }
  // Waited for outside the lock, which run_thread() needs before it can finish. The newest loop is
  // enough, as it finishes after all its predecessors.
  if (last) last->wait();
}

bool PresenceService::still_wanted(const Loop& loop) const {
  std::lock_guard lock(presence_mu_);
  return wanted_locked(loop);
}

// The flag alone is not enough: after a stop and a new announce it is true again, but for another
// loop.
bool PresenceService::wanted_locked(const Loop& loop) const { return presence_running_ && current_.get() == &loop; }

void PresenceService::run_thread(std::shared_ptr<Loop> loop, std::string id, std::string name) {
  if (auto previous = std::exchange(loop->previous, nullptr)) previous->wait();
  if (still_wanted(*loop)) run_loop(*loop, id, name);
  {
    // A loop that could not set up clears its own flag, so that a later
    // announce starts a new one.
    std::lock_guard lock(presence_mu_);
    if (current_ == loop) presence_running_ = false;
  }
  // Must stay last: the destructor may go on as soon as this is done, so nothing after it may use
  // the service.
  loop->finish();
}

void PresenceService::run_loop(const Loop& loop, const std::string& id, const std::string& name) {
  const auto& net = options_.network;
  auto sender = bind_udp_any(net.bind_ip);
  if (!sender) {
    QF_WARN(kTarget, fmt::format("Nearby: failed to bind send socket: {}", sender.error().message()));
    return;
  }
  set_flag(*sender, SO_BROADCAST);

  auto receiver = open_udp();
  if (!receiver) {
    QF_WARN(kTarget, fmt::format("Nearby: failed to create recv socket: {}", receiver.error().message()));
    QF_WARN(kTarget, "Nearby: cannot create recv socket, stopping");
    return;
  }
  set_flag(*receiver, SO_REUSEADDR);
  if (auto bound = bind_to(*receiver, net.bind_ip, net.listen_port); !bound) {
    QF_WARN(kTarget, fmt::format("Nearby: failed to bind recv socket on {}:{}: {}", net.bind_ip, net.listen_port,
                                 bound.error().message()));
    // The loop goes on with another port: it still announces itself, but no longer hears what is
    // sent to listen_port.
    receiver = bind_udp_any(net.bind_ip);
    if (!receiver) return;
    QF_WARN(kTarget, "Nearby: fallback to random port (receive degraded)");
  }
  // Asked once per loop, so an endpoint started later is announced only by a later loop.
  const std::uint16_t endpoint = options_.endpoint_port();
  auto own = serialize_announcement({id, name, options_.os, endpoint != 0 ? endpoint : PRESENCE_PORT});
  // A name that cannot be written leaves nothing to announce.
  if (!own) return;

  const auto interval = static_cast<std::uint64_t>(net.interval.count());
  // Two intervals back makes the first pass broadcast at once. Unsigned wrap does no harm: at 4000
  // with an interval of 5000 the subtraction wraps, and 4000 minus the result is 10000 again.
  std::uint64_t last_broadcast = steady_ms() - 2 * interval;
  AnswerLimiter answers(interval);
  ProbePlanner planner;
  std::vector<ProbeConnection> probes;
  std::vector<pollfd> fds;
  std::array<char, kReceiveBuffer> buffer{};

  // Applies a probe's outcome; false once presence was stopped.
  const auto settle = [&](const Probe& probe, bool answered) {
    planner.finished(probe, answered, steady_ms());
    // Under the presence lock, as a datagram is: an answer that comes after
    // a stop neither refills the table nor draws an answer.
    std::lock_guard lock(presence_mu_);
    if (!wanted_locked(loop)) return false;
    const auto outcome = apply_probe_answer(table_, probe, answered, options_.clock());
    if (probe.purpose == Probe::Purpose::Confirm &&
        answers.should_answer(outcome, probe.announcement.id, steady_ms())) {
      send_to(*sender, *own, probe.ip, net.answer_port);
    }
    return true;
  };

  for (;;) {
    {
      // Sent under the presence lock: a stop that has sent the Offline
      // announcement is never followed by this loop's name.
      std::lock_guard lock(presence_mu_);
      if (!wanted_locked(loop)) break;
      if (steady_ms() - last_broadcast >= interval) {
        send_to(*sender, *own, net.broadcast_ip, net.broadcast_port);
        last_broadcast = steady_ms();
      }
    }
    bool stopped = false;
    while (auto probe = planner.next(steady_ms())) {
      ProbeConnection connection(std::move(*probe), steady_ms());
      // A connect that fails at once is settled as unanswered here and does not reach poll.
      if (connection.start()) {
        probes.push_back(std::move(connection));
      } else if (!settle(connection.probe, false)) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;

    // Waits for a datagram or a probe, at most the receive time-out.
    auto wait_ms = static_cast<std::uint64_t>(net.receive_timeout.count());
    const auto now = steady_ms();
    // Cut to the nearest deadline, 0 if it has passed: with 500 to wait and a probe due in 120,
    // poll gets 120. stop() does not wake poll, so this wait also bounds how long a stopped loop
    // lingers there.
    for (const auto& p : probes) wait_ms = std::min(wait_ms, p.deadline_ms > now ? p.deadline_ms - now : 0);
    fds.assign(1, pollfd{receiver->fd(), POLLIN, 0});
    // Probe i sits in slot i + 1, behind the receiver.
    for (const auto& p : probes) fds.push_back(pollfd{p.fd, p.events(), 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait_ms)) < 0 && errno != EINTR) break;

    for (std::size_t i = 0; i < probes.size() && !stopped;) {
      std::optional<bool> answered;
      if (fds[i + 1].revents != 0) answered = probes[i].step(fds[i + 1].revents);
      // An answer that step() has just found wins over a deadline passed meanwhile.
      if (!answered && steady_ms() >= probes[i].deadline_ms) answered = false;
      if (!answered) {
        ++i;
        continue;
      }
      Probe done = std::move(probes[i].probe);
      probes.erase(probes.begin() + static_cast<std::ptrdiff_t>(i));
      // Erased from both, or the later probes would be matched with the wrong slots; i then
      // already names the next probe.
      fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      stopped = !settle(done, *answered);
    }
    if (stopped) break;

    // Takes one datagram per pass; if more are waiting, the next poll returns at once.
    if (fds[0].revents != 0) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      // MSG_TRUNC answers the datagram's real length, so a longer one is seen
      // and dropped rather than read cut short.
      const ssize_t n = ::recvfrom(receiver->fd(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      // A datagram of 1500 bytes gives n = 1500, more than the 1024 the buffer holds, and is
      // dropped.
      if (n >= 0 && static_cast<std::size_t>(n) <= buffer.size() && from.sin_family == AF_INET) {
        char ip_text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, ip_text, sizeof ip_text);
        const std::string source_ip = ip_text;
        const std::string_view datagram(buffer.data(), static_cast<std::size_t>(n));
        // A datagram that arrives after a stop neither refills the table the
        // stop emptied nor draws an answer.
        std::lock_guard lock(presence_mu_);
        if (!wanted_locked(loop)) break;
        auto got = apply_datagram(table_, id, datagram, source_ip, options_.clock());
        if (got.probe) planner.want(std::move(*got.probe), steady_ms());
        if (got.outcome == DatagramOutcome::Own || got.outcome == DatagramOutcome::Forgotten) continue;
      }
    }
    table_.prune_peers(options_.clock());
  }
  QF_INFO(kTarget, "Nearby: presence loop stopped");
}

std::string local_peer_id() {
  // Made once, even if threads ask together, and then fixed, so the Offline announcement bears the
  // id the loop announced.
  static const std::string id = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return make_local_peer_id(nanos >= 0 ? std::optional<std::int64_t>(nanos) : std::nullopt,
                              static_cast<long>(::getpid()));
  }();
  return id;
}

// --- the application's one service on the real network

namespace {

PresenceService& process_presence() {
  // Never destroyed: detached loop threads may still use it while the
  // process exits.
  static auto* service = new PresenceService(PresenceOptions{});
  return *service;
}

}  // namespace

void announce_presence(std::string device_name) { process_presence().announce(std::move(device_name)); }

void stop_presence() { process_presence().stop(); }

nlohmann::json scan_nearby_peers() { return process_presence().scan(); }

}  // namespace quillferry_lib::network
