/*
 * Serves nearby senders over HTTP on one background thread and turns their requests into events
 * for the page. start() opens the listener and starts State::run(), which expires late
 * connections, polls, serves the ready ones and then accepts new ones. A whole request goes from
 * the RequestReader through handle() to the inbox and the application, and its answer ends the
 * connection. Destroying the endpoint signals the eventfd and joins the thread before State closes
 * its descriptors. The functions at the end keep one endpoint for the process behind g_start_mu.
 */
#include "src/network/local_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/runtime/fd.hpp"
#include "src/network/local_endpoint.hpp"
#include "src/network/local_http.hpp"

namespace quillferry_lib::network {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "quillferry_lib::api";

// Reads errno, so it has to run before another call changes it; in a return statement it runs
// before the locals are destroyed.
std::string os_error() { return std::strerror(errno); }

double seconds_now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// A refusal's log line, at most once a minute, with how often it happened.
class RefusalLog {
 public:
  explicit RefusalLog(const char* message) : message_(message) {}
  void note(const std::string& sender) {
    // Counted before the time check, so held-back refusals show up later: the first call logs 1,
    // five more within the minute only raise times_ to 5, and the next one after it logs 6.
    ++times_;
    const auto now = Clock::now();
    if (now < next_) return;
    next_ = now + std::chrono::minutes(1);
    QF_WARN(kTarget, fmt::format("{} (last from {}, {} since the last report)", message_, sender, times_));
    times_ = 0;
  }

 private:
  const char* message_;
  Clock::time_point next_{};
  std::uint64_t times_ = 0;
};

// Holds the descriptor as a plain number: moving an element copies it and destroying one does not
// close it, so whoever removes a connection calls close_connection() first.
struct Connection {
  int fd = -1;
  std::string peer_ip;
  Clock::time_point deadline;
  RequestReader reader;
};

std::string peer_ip_text(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, text, sizeof text);
  } else if (sa.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, text, sizeof text);
  }
  return text;
}

// Writes what the socket takes now; an answer this small fits a fresh
// connection's send buffer, so a client that reads nothing loses only it.
void write_answer(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer an error instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = qf::retry_eintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void close_connection(Connection& c) {
  if (c.fd < 0) return;
  ::shutdown(c.fd, SHUT_WR);
  ::close(c.fd);
  // Marks the descriptor as closed, so a second call returns early and cannot close a number the
  // system has since given to something else.
  c.fd = -1;
}

}  // namespace

// The running thread holds its address, so it must outlive that thread. An early return from
// start() destroys it, and descriptors that are still -1 are left alone.
struct LocalEndpoint::State {
  LocalEndpointOptions options;
  qf::shell::ApplicationHandlePtr app;
  int listener = -1;
  int wake = -1;
  std::uint16_t port = 0;
  std::thread thread;
  std::deque<Connection> connections;  // oldest first
  std::optional<NearbyInbox> inbox;  // made with the options
  // Written by the endpoint's thread only.
  RefusalLog rate_log{"Nearby: a sender is over its rate; its request is refused"};
  RefusalLog full_log{"Nearby: the queue of offers or texts is full; a request is refused"};
  RefusalLog declined_log{"Nearby: a sender whose offer was declined offers again; its offer is refused"};
  RefusalLog undelivered_log{"Nearby: an event could not be handed to the page; its request is refused"};

  ~State() {
    for (auto& c : connections) close_connection(c);
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
  }

  void accept_all() {
    for (;;) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      const int fd = qf::retry_eintr(
          [&] { return ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC); });
      if (fd < 0) {
        if (errno == ECONNABORTED) continue;
        // Out of descriptors: make room, or the listener would wake us at once.
        if ((errno == EMFILE || errno == ENFILE) && !connections.empty()) drop_oldest();
        else if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      // Room is made before adding: with a limit of 2, a third client closes the first one's
      // connection.
      if (connections.size() >= options.max_connections) drop_oldest();
      connections.push_back(Connection{fd, peer_ip_text(sa), Clock::now() + options.connection_deadline, {}});
    }
  }

  void drop_oldest() {
    close_connection(connections.front());
    connections.pop_front();
  }

  // The answer to a whole request, after its event (if any) was handed on.
  std::string_view handle(const LocalRequest& request, const std::string& sender) {
    auto answer = answer_local_request(request, sender, *inbox, seconds_now());
    if (answer.refusal == Refusal::TooMany) rate_log.note(sender);
    if (answer.refusal == Refusal::Full) full_log.note(sender);
    if (answer.refusal == Refusal::Declined) declined_log.note(sender);
    if (!answer.event) return answer.answer;
    if (!app->emit(answer.event->name, answer.event->payload).ok()) {
      // The page did not get this event and so cannot report it as done; the inbox place is given
      // back here.
      inbox->done(answer.inbox_id);
      undelivered_log.note(sender);
      return kUnavailableResponse;
    }
    return answer.answer;
  }

  // Reads what has arrived; false once the connection is done with.
  bool serve(Connection& c) {
    std::array<char, 16384> chunk;
    for (;;) {
      // Reads no more than the reader asks for, at most 16384 bytes at a time; a wish for 40000
      // takes several passes.
      const std::size_t want = std::min(chunk.size(), c.reader.wanted());
      const ssize_t n = qf::retry_eintr([&] { return ::recv(c.fd, chunk.data(), want, 0); });
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;  // closed before a whole request, or failed
      switch (c.reader.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) {
        case RequestReader::State::NeedMore:
          continue;
        case RequestReader::State::Refused:
          write_answer(c.fd, c.reader.refusal());
          return false;
        case RequestReader::State::Complete: {
          write_answer(c.fd, handle(c.reader.request(), c.peer_ip));
          return false;
        }
      }
    }
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      const auto now = Clock::now();
      // Expired connections go first, so each deadline left is later than now and gives a positive
      // wait.
      std::erase_if(connections, [&](Connection& c) {
        if (c.deadline > now) return false;
        close_connection(c);
        return true;
      });
      int timeout_ms = -1;
      for (const auto& c : connections) {
        // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and make poll
        // spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
        if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
      }
      fds.clear();
      // Slot 0 is the wake event, slot 1 the listener, and connections follow from slot 2; the
      // code below relies on that order.
      fds.push_back({wake, POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      // Serve first: accepting may drop the oldest connections and move the rest.
      std::vector<int> ready;
      for (std::size_t i = 2; i < fds.size(); ++i) {
        // Kept by descriptor and not by index, because erase_if shifts the connections. Nothing is
        // accepted until it is done, so a number still means the same connection.
        if (fds[i].revents != 0) ready.push_back(fds[i].fd);
      }
      std::erase_if(connections, [&](Connection& c) {
        if (std::find(ready.begin(), ready.end(), c.fd) == ready.end()) return false;
        if (serve(c)) return false;
        close_connection(c);
        return true;
      });
      if (fds[1].revents != 0) accept_all();
    }
  }
};

qf::Result<std::unique_ptr<LocalEndpoint>> LocalEndpoint::start(LocalEndpointOptions options,
                                                                qf::shell::ApplicationHandlePtr app) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->app = std::move(app);
  state->inbox.emplace(state->options.inbox);
  state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (state->listener < 0) return qf::Error(os_error());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(state->options.port);
  if (::inet_pton(AF_INET, state->options.bind_ip.c_str(), &sa.sin_addr) != 1) {
    return qf::Error("invalid address " + state->options.bind_ip);
  }
  if (::bind(state->listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(state->listener, state->options.backlog) != 0) {
    return qf::Error(os_error());
  }
  socklen_t len = sizeof sa;
  // With port 0 in the options the system picks one, so the real port is read back from the
  // socket.
  if (::getsockname(state->listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return qf::Error(os_error());
  state->port = ntohs(sa.sin_port);
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return qf::Error(os_error());
  try {
    // The lambda keeps a plain pointer: moving the unique_ptr below does not move the State it
    // points to.
    state->thread = std::thread([s = state.get()] { s->run(); });
  } catch (const std::system_error& e) {
    return qf::Error(e.what());
  }
  return std::unique_ptr<LocalEndpoint>(new LocalEndpoint(std::move(state)));
}

LocalEndpoint::LocalEndpoint(std::unique_ptr<State> state) : state_(std::move(state)) {}

LocalEndpoint::~LocalEndpoint() {
  // A non-zero value makes the eventfd readable, which ends run(). The join must come before
  // state_ is destroyed, as the thread uses its descriptors and connections until then.
  const std::uint64_t one = 1;
  (void)::write(state_->wake, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t LocalEndpoint::port() const { return state_->port; }

NearbyInbox& LocalEndpoint::inbox() { return *state_->inbox; }

// --- the application's one endpoint

namespace {

// Atomic so that local_server_port() needs no lock; 0 means not started.
std::atomic<std::uint16_t> g_port{0};
std::mutex g_start_mu;
// Serves until the process ends; a normal exit wakes and joins it.
std::unique_ptr<LocalEndpoint> g_endpoint;  // under g_start_mu

}  // namespace

qf::Result<std::uint16_t> start_local_server(qf::shell::ApplicationHandlePtr app) {
  std::lock_guard lock(g_start_mu);
  // A running endpoint is kept, and the app of this later call is not used. A failed start leaves
  // the port at 0, so the next call tries again.
  if (const auto kept = g_port.load()) return kept;
  auto endpoint = LocalEndpoint::start(LocalEndpointOptions{}, std::move(app));
  if (!endpoint) return qf::Error("bind local server: " + endpoint.error().message());
  g_endpoint = std::move(endpoint).value();
  g_port.store(g_endpoint->port());
  return g_port.load();
}

std::uint16_t local_server_port() { return g_port.load(); }

void nearby_inbox_done(std::optional<std::uint64_t> inbox_id, const std::string& declined_sender) {
  // Guards g_endpoint, not the inbox itself: the endpoint's thread calls the inbox without this
  // lock.
  std::lock_guard lock(g_start_mu);
  if (!g_endpoint) return;
  if (inbox_id && !declined_sender.empty()) {
    g_endpoint->inbox().declined(*inbox_id, declined_sender, seconds_now());
  } else if (inbox_id) {
    g_endpoint->inbox().done(*inbox_id);
  } else {
    g_endpoint->inbox().clear();
  }
}

}  // namespace quillferry_lib::network
