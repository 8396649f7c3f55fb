// Port mapping against fake NAT-PMP and UPnP gateways in network namespaces
// of the test's own: a client namespace whose default route is the gateway
// namespace across a veth pair. Needs root and `ip netns`; skips otherwise.
// Nothing here reaches beyond the two namespaces.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/p2p/portmap.hpp"
#include "platform/runtime/fd.hpp"
#include "platform/runtime/process.hpp"
#include "support/log_lines.hpp"
#include "support/netns.hpp"
#include "support/p2p_harness.hpp"

namespace qf::p2p {
namespace {

using namespace std::chrono_literals;
using testing::in_netns;
using testing::ip;
using asio::ip::make_address_v4;
using asio::ip::udp;

// Both ends sit in the one /24 that SetUp assigns to the veth pair. The fakes bind to kGatewayIp
// itself, so they can only start once SetUp has put that address into the gateway namespace.
constexpr const char* kGatewayIp = "10.201.0.1";
constexpr const char* kClientIp = "10.201.0.2";
// Never sent to: it only appears in the answers and the address lists.
constexpr const char* kPublicIp = "5.6.7.8";
// Differs from the local port 4242 that the PortMapper tests use, so an external endpoint carrying
// 40001 can only have come from the gateway's answer.
constexpr std::uint16_t kPublicPort = 40001;

// A NAT-PMP gateway on kGatewayIp:5351 in the gateway namespace, answering in
// the wire format of RFC 6886, or in one of several wrong ways.
class FakeNatPmp {
 public:
  // Apart from Silent, each wrong mode spoils one aspect of an otherwise correct answer, so a
  // rejected case points at that one check.
  enum class Mode {
    Good,
    Silent,
    ZeroAddress,     // public address 0.0.0.0
    PrivateAddress,  // public address 192.168.1.1
    ZeroPort,        // mapping granted on public port 0
    OtherPort,       // mapping answered for another internal port
    Truncated,       // answers cut short
    WrongVersion,    // version byte 2
    ErrorResult,     // result code 3 (network failure)
    WrongOpcode,     // a public-address answer to a mapping request
  };
  // The port and lifetime fields stay 0 unless a full mapping request (op 1, at least 12 bytes)
  // was read. A mapping request with lifetime 0 is a deletion.
  struct Request {
    std::uint8_t op = 0;
    std::uint16_t internal = 0;
    std::uint16_t suggested = 0;
    std::uint32_t lifetime = 0;
  };

  // A socket belongs to the network namespace it was created in, so only its creation runs inside
  // in_netns; the serving thread can use it from outside. It is bound before the constructor
  // returns, so a client started afterwards finds the port open.
  FakeNatPmp(const std::string& ns, std::uint32_t granted_lifetime) : granted_(granted_lifetime) {
    fd_.reset(in_netns(ns, [] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(5351);
      ::inet_pton(AF_INET, kGatewayIp, &a.sin_addr);
      // Both a failed socket and a failed bind come out as -1, which leaves fd_ empty and makes
      // the constructor throw.
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
      }
      return fd;
    }));
    if (!fd_) throw std::runtime_error("cannot bind the fake gateway");
    // Started last, and thread_ is also the last member declared, so everything serve() touches is
    // initialised before the thread runs.
    thread_ = std::thread([this] { serve(); });
  }
  // The flag has to be set before the join, or serve() would loop forever. The poll timeout lets
  // the thread notice it within about 20 ms.
  ~FakeNatPmp() {
    stop_ = true;
    thread_.join();
  }

  // Can be called while the gateway is serving: the mode is atomic and answer() reads it once, so
  // one answer never mixes two modes.
  void set_mode(Mode m) { mode_ = m; }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Keeps arrival order, so index 0 is the first mapping request and later ones are renewals or
  // deletions; the latter have op 1 too.
  std::vector<Request> mappings() {
    auto all = requests();
    std::erase_if(all, [](const Request& r) { return r.op != 1; });
    return all;
  }
  // Waits until `pred` holds for the requests seen.
  bool wait_until(const std::function<bool(const std::vector<Request>&)>& pred, std::chrono::seconds limit) {
    // The predicate runs with mu_ held, so it must work on the vector it is given; calling
    // requests() or mappings() from it would deadlock. Requests already recorded count, and the
    // result is false if the limit passes first.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(requests_); });
  }

 private:
  // Writes in network byte order, high byte first: 40001 is 0x9C41, so b[at] becomes 0x9C and b[at
  // + 1] becomes 0x41. The caller must have sized the buffer.
  static void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
  }
  static void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<std::uint16_t>(v));
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The short timeout is what brings the loop back to the stop_ check when no datagram
      // arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t in[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_.get(), in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Datagrams without an opcode, or with a version other than 0, are neither recorded nor
      // answered.
      if (n < 2 || in[0] != 0) continue;
      Request req;
      req.op = in[1];
      // Bytes 2 and 3 are reserved in a mapping request, so the ports start at offset 4. A shorter
      // op 1 datagram is still recorded, with its fields left at 0.
      if (req.op == 1 && n >= 12) {
        req.internal = static_cast<std::uint16_t>(in[4] << 8 | in[5]);
        req.suggested = static_cast<std::uint16_t>(in[6] << 8 | in[7]);
        req.lifetime = static_cast<std::uint32_t>(in[8]) << 24 | static_cast<std::uint32_t>(in[9]) << 16 |
                       static_cast<std::uint32_t>(in[10]) << 8 | in[11];
      }
      {
        // Recorded before the answer goes out, so a test that has seen the client react to an
        // answer also finds the request behind it. The inner scope releases the lock before
        // waiters are woken.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      auto out = answer(req);
      if (!out.empty())
        (void)::sendto(fd_.get(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  // Builds a correct answer first and spoils it at the end according to the mode. An empty result
  // tells serve() to send nothing. It runs only on the serving thread, which is why epoch_ needs
  // no lock.
  std::vector<std::uint8_t> answer(const Request& req) {
    const Mode mode = mode_;
    if (mode == Mode::Silent) return {};
    // An address answer is 12 bytes long and a mapping answer 16. WrongOpcode changes only the
    // reply to op 1; a public-address request still gets its proper answer in that mode.
    const bool address_answer = req.op == 0 || (req.op == 1 && mode == Mode::WrongOpcode);
    std::vector<std::uint8_t> out(address_answer ? 12 : 16, 0);
    // An answer carries the request's opcode plus 128: 128 for the public address, 129 for a
    // mapping.
    out[1] = static_cast<std::uint8_t>(128 + (address_answer ? 0 : req.op));
    // Counts answers, not seconds. It must not go backwards, because a NAT-PMP client takes a
    // falling epoch as a gateway that restarted and lost its mappings.
    put32(out, 4, ++epoch_);
    if (address_answer) {
      std::string addr = mode == Mode::ZeroAddress ? "0.0.0.0" : mode == Mode::PrivateAddress ? "192.168.1.1" : kPublicIp;
      auto b = make_address_v4(addr).to_bytes();
      std::copy(b.begin(), b.end(), out.begin() + 8);
    } else {
      // With OtherPort a request for 4242 is answered for 4243, so the answer does not belong to
      // what was asked.
      put16(out, 8, mode == Mode::OtherPort ? static_cast<std::uint16_t>(req.internal + 1) : req.internal);
      // A deletion is answered with public port 0 in every mode that gets here; otherwise only
      // ZeroPort withholds kPublicPort.
      put16(out, 10, req.lifetime == 0 ? 0 : mode == Mode::ZeroPort ? 0 : kPublicPort);
      // The gateway may shorten a lease but never lengthens it: 7200 asked with 2 granted gives 2,
      // and a deletion's 0 stays 0.
      put32(out, 12, std::min(req.lifetime, granted_));
    }
    if (mode == Mode::WrongVersion) out[0] = 2;
    // Only the result code in bytes 2 and 3 changes. The address or port fields still look usable,
    // so the client has to look at the code to reject the answer.
    if (mode == Mode::ErrorResult) put16(out, 2, 3);
    // Nine bytes leave one byte of the public address, which starts at offset 8. Eleven bytes cut
    // a mapping answer in the middle of the public port at offset 10.
    if (mode == Mode::Truncated) out.resize(req.op == 0 ? 9 : 11);
    return out;
  }

  std::uint32_t granted_;
  UniqueFd fd_;
  std::atomic<Mode> mode_{Mode::Good};
  std::atomic<bool> stop_{false};
  std::uint32_t epoch_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A UPnP internet gateway on kGatewayIp in the gateway namespace: answers SSDP
// searches on the multicast group, serves its device description and the
// WANIPConnection actions over HTTP, and records every action called.
class FakeIgd {
 public:
  // The arguments are keyed by their full element name, such as NewExternalPort.
  struct Call {
    std::string action;
    std::map<std::string, std::string> args;
  };

  // Opens an SSDP socket and an HTTP listener inside the namespace and hands back both descriptors
  // and the chosen HTTP port in one array. If any step fails, both are closed and the -1 in the
  // first slot makes the constructor throw.
  FakeIgd(const std::string& ns, std::string external_ip) : external_ip_(std::move(external_ip)) {
    auto fds = in_netns(ns, [] {
      int ssdp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(ssdp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // The address stays the wildcard for the SSDP bind: on Linux a socket bound to kGatewayIp
      // would not receive datagrams sent to the multicast group.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(1900);
      bool ok = ::bind(ssdp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      // Naming the interface by its address joins the group on the veth without needing a
      // multicast route in the gateway namespace.
      ip_mreq group{};
      ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
      ::inet_pton(AF_INET, kGatewayIp, &group.imr_interface);
      ok = ok && ::setsockopt(ssdp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
      int http = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::inet_pton(AF_INET, kGatewayIp, &a.sin_addr);
      // Port 0 lets the kernel pick a free one; getsockname then writes it back into the same
      // structure, and on_search announces it in LOCATION.
      a.sin_port = 0;
      ok = ok && ::bind(http, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(http, 8) == 0;
      socklen_t len = sizeof a;
      ok = ok && ::getsockname(http, reinterpret_cast<sockaddr*>(&a), &len) == 0;
      if (!ok) {
        ::close(ssdp);
        ::close(http);
        return std::array<int, 3>{-1, -1, 0};
      }
      return std::array<int, 3>{ssdp, http, ntohs(a.sin_port)};
    });
    if (fds[0] < 0) throw std::runtime_error("cannot start the fake UPnP gateway");
    ssdp_.reset(fds[0]);
    http_.reset(fds[1]);
    http_port_ = static_cast<std::uint16_t>(fds[2]);
    thread_ = std::thread([this] { serve(); });
  }
  // A connection that is being read can delay the join, as on_request waits up to 2 s for each
  // piece of data.
  ~FakeIgd() {
    stop_ = true;
    thread_.join();
  }

  // The next AddPortMapping answers UPnP error 718 (the external port is taken).
  void refuse_next_mapping() { refuse_next_ = true; }
  // Returns copies in arrival order, so a test can go through them without the lock while the
  // gateway keeps recording.
  std::vector<Call> calls(std::string_view action) {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.action == action) out.push_back(c);
    return out;
  }
  // Waits for at least n calls of the action in total. Earlier calls count, and so do refused
  // ones.
  bool wait_for(std::string_view action, std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                    [&](const Call& c) { return c.action == action; })) >= n;
    });
  }

 private:
  // The search filter, the device description and the SOAP responses all use this one string, so
  // the service a client discovers is the one that answers it.
  static constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

  // Finds a header whatever the case of its name and returns the value with its case kept, or an
  // empty string if the header is absent. The lowered copy has the same length as the text, so an
  // offset found in one is valid in the other.
  static std::string header(const std::string& text, std::string name) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Requiring the line break before the name keeps the first line, and names that merely end in
    // this one, from matching.
    auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    // Steps over CR, LF, the name and the colon: for "ST" that is 2 + 3 = 5 characters.
    at += name.size() + 3;
    auto end = text.find("\r\n", at);
    // If no line break follows, end is npos and the count is so large that substr takes the rest
    // of the text.
    auto v = text.substr(at, end - at);
    v.erase(0, v.find_first_not_of(' '));
    return v;
  }

  // One thread serves both sockets, and one HTTP connection at a time; further connections wait in
  // the listen backlog.
  void serve() {
    while (!stop_) {
      pollfd p[2] = {{ssdp_.get(), POLLIN, 0}, {http_.get(), POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) on_search();
      if (p[1].revents & POLLIN) {
        int c = ::accept4(http_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          on_request(c);
          ::close(c);
        }
      }
    }
  }

  void on_search() {
    char buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    auto n = ::recvfrom(ssdp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    std::string text(buf, static_cast<std::size_t>(n));
    if (!text.starts_with("M-SEARCH")) return;
    auto st = header(text, "ST");
    // Any other search target is ignored. The reply repeats the target that was asked for and goes
    // straight to the sender, not to the group.
    if (st != "urn:schemas-upnp-org:device:InternetGatewayDevice:1" && st != kService) return;
    auto reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                 "\r\nUSN: uuid:5e1f0000-0000-4000-8000-000000000001::" + st +
                 "\r\nEXT:\r\nSERVER: Linux UPnP/1.1 fake/1\r\nLOCATION: http://" + kGatewayIp + ":" +
                 std::to_string(http_port_) + "/rootDesc.xml\r\n\r\n";
    (void)::sendto(ssdp_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  // Reads one request, answers it and leaves closing the descriptor to serve(). Until the blank
  // line after the headers has arrived, `want` is npos, meaning that the full length is not known
  // yet.
  void on_request(int c) {
    std::string in;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      pollfd p{c, POLLIN, 0};
      // A client that stalls for 2 s gets no reply. One that closes its side instead ends the
      // loop, and what has arrived is handled.
      if (::poll(&p, 1, 2000) <= 0) return;
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        // Only the header block is passed, with its last line break kept, so text in the body
        // cannot be taken for the length.
        auto length = header(in.substr(0, end + 2), "Content-Length");
        // The blank line takes 4 bytes: headers ending at offset 200 with a Content-Length of 50
        // give 254. Without a length the request ends at the blank line.
        want = end + 4 + (length.empty() ? 0 : std::stoul(length));
      }
    }
    std::string status = "200 OK", body;
    if (in.starts_with("GET /rootDesc.xml")) {
      body = description();
    } else if (in.starts_with("POST /ctl/IPConn")) {
      auto soap = header(in, "SOAPAction");
      // The action is what follows the '#', less the closing quote: a value ending in
      // `:1#AddPortMapping"` gives AddPortMapping. Without a '#' the name is empty, and the call
      // is still recorded.
      auto hash = soap.find('#');
      Call call{hash == std::string::npos ? "" : soap.substr(hash + 1), {}};
      std::erase(call.action, '"');
      // Takes only flat elements whose names start with New. An element with an empty value is
      // kept as an empty string.
      static const std::regex arg("<(New[A-Za-z]+)>([^<]*)</New[A-Za-z]+>");
      for (std::sregex_iterator i(in.begin(), in.end(), arg), e; i != e; ++i) call.args[(*i)[1]] = (*i)[2];
      // Stays empty for actions that return no values, such as AddPortMapping and
      // DeletePortMapping; they get a bare success response.
      std::string out;
      if (call.action == "GetStatusInfo") {
        out = "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
              "</NewLastConnectionError><NewUptime>100</NewUptime>";
      } else if (call.action == "GetExternalIPAddress") {
        out = "<NewExternalIPAddress>" + external_ip_ + "</NewExternalIPAddress>";
      }
      // The action is compared first, so other calls do not use up the refusal, and the exchange
      // clears it so that only one mapping is refused.
      bool refuse = call.action == "AddPortMapping" && refuse_next_.exchange(false);
      {
        // Recorded before the reply is sent, so once the client has its answer a test is sure to
        // find the call here.
        std::lock_guard lock(mu_);
        calls_.push_back(call);
      }
      cv_.notify_all();
      if (refuse) {
        // SOAP over HTTP reports a fault with status 500; the UPnP error code itself travels in
        // the body.
        status = "500 Internal Server Error";
        body = envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718</errorCode>"
                        "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault>");
      } else {
        body = envelope("<u:" + call.action + "Response xmlns:u=\"" + kService + "\">" + out + "</u:" + call.action +
                        "Response>");
      }
    } else {
      // Also the answer for the other paths the description names, such as /ctl/CmnIfCfg and the
      // SCPD files.
      status = "404 Not Found";
    }
    auto reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  static std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>\r\n";
  }

  // Nests the devices as UPnP lays them out: gateway, WAN device, WAN connection device, and in
  // the last the service that maps ports. Its control path has to match the one on_request checks
  // for. The URLs are relative, so the description need not know the HTTP port.
  static std::string description() {
    return std::string(
               "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
               "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
               "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
               "<friendlyName>fake gateway</friendlyName><UDN>uuid:5e1f0000-0000-4000-8000-000000000001</UDN>"
               "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
               "<serviceList><service>"
               "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
               "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
               "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
               "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
               "<serviceList><service><serviceType>") +
           kService +
           "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
           "<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
           "<SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList>"
           "</device></deviceList></device></root>\r\n";
  }

  // Returned to the client unchecked, which lets a test hand out text that is no address at all.
  std::string external_ip_;
  UniqueFd ssdp_, http_;
  std::uint16_t http_port_ = 0;
  std::atomic<bool> stop_{false}, refuse_next_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::thread thread_;
};

// Two namespaces joined by a veth pair; the gateway side is the client's default route.
class PortMapNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    // The process id keeps parallel runs apart. With a prefix of three letters the interface names
    // also stay within the 15 characters Linux allows.
    const auto tag = std::to_string(::getpid());
    gateway_ns_ = "qfpm-gw-" + tag;
    client_ns_ = "qfpm-cl-" + tag;
    const std::string veth_gw = "qpg" + tag, veth_cl = "qpc" + tag;
    if (!ip({"netns", "add", gateway_ns_})) GTEST_SKIP() << "ip netns is not available here";
    // Noted at once because GoogleTest runs TearDown even when SetUp skips, and TearDown must
    // delete only what was made.
    made_gateway_ = true;
    made_client_ = ip({"netns", "add", client_ns_});
    // The order matters: each end is moved before it gets its address, since a move to another
    // namespace drops addresses, and the default route comes last because the gateway must be
    // reachable through a link that is up. The chain stops at the first failure.
    bool ok = made_client_ && ip({"link", "add", veth_gw, "type", "veth", "peer", "name", veth_cl}) &&
              ip({"link", "set", veth_gw, "netns", gateway_ns_}) && ip({"link", "set", veth_cl, "netns", client_ns_}) &&
              ip({"-n", gateway_ns_, "addr", "add", std::string(kGatewayIp) + "/24", "dev", veth_gw}) &&
              ip({"-n", client_ns_, "addr", "add", std::string(kClientIp) + "/24", "dev", veth_cl}) &&
              ip({"-n", gateway_ns_, "link", "set", veth_gw, "up"}) && ip({"-n", client_ns_, "link", "set", veth_cl, "up"}) &&
              ip({"-n", gateway_ns_, "link", "set", "lo", "up"}) && ip({"-n", client_ns_, "link", "set", "lo", "up"}) &&
              ip({"-n", client_ns_, "route", "add", "default", "via", kGatewayIp});
    if (!ok) {
      // A veth left in the root namespace by a failed move goes with its peer's namespace or here.
      ip({"link", "del", veth_gw});
      GTEST_SKIP() << "cannot set up the namespaces";
    }
  }
  // Deleting a namespace also removes the veth end inside it, and with that its peer. The gateways
  // and endpoints are locals of the test body, so they are gone by now.
  void TearDown() override {
    if (made_client_) ip({"netns", "del", client_ns_});
    if (made_gateway_) ip({"netns", "del", gateway_ns_});
  }

  // An endpoint on the client side's wildcard address, mapping on.
  Endpoint bind_client() {
    // Bound inside the client namespace, so that its default gateway is the fake one. Failure is
    // thrown because GoogleTest's ASSERT macros need a function that returns void.
    return in_netns(client_ns_, [] {
      EndpointConfig c;
      c.relay_mode = RelayMode::disabled();
      auto ep = Endpoint::bind(c);
      if (!ep) throw std::runtime_error(ep.error().message());
      return std::move(*ep);
    });
  }

  std::string gateway_ns_, client_ns_;
  bool made_gateway_ = false, made_client_ = false;
};

// Address and port must both match, so the public address on another port does not count.
bool lists(const EndpointAddr& a, const udp::endpoint& e) {
  return std::find(a.direct_addresses.begin(), a.direct_addresses.end(), e) != a.direct_addresses.end();
}

// The port of the first IPv4 socket, or 0 if there is none.
std::uint16_t v4_port(const Endpoint& ep) {
  for (const auto& s : ep.bound_sockets())
    if (s.address().is_v4()) return s.port();
  return 0;
}

TEST_F(PortMapNetns, MappedAddressJoinsTheEndpointIsRenewedAndRemovedOnClose) {
  // A short granted lifetime makes the renewal come after a second.
  FakeNatPmp gateway(gateway_ns_, 2);
  Endpoint ep = bind_client();
  const udp::endpoint external(make_address_v4(kPublicIp), kPublicPort);
  const std::uint16_t local = v4_port(ep);

  // The address as it is without the mapping; the change wakes a watcher.
  EndpointAddr before = ep.addr();
  // The mapping may already be in place when addr() is called. Taking it out makes the baseline
  // differ from the mapped address either way, so the wait below cannot miss the change.
  std::erase(before.direct_addresses, external);
  // The result is nested: the outer optional is empty on a timeout, and the inner result holds
  // either an error or the new address. Hence the double dereference below.
  auto changed = testing::run(testing::within(ep.addr_changed(before), 10s));
  ASSERT_TRUE(changed.has_value()) << "no address change";
  ASSERT_TRUE(changed->ok()) << changed->error().message();
  EXPECT_TRUE(lists(**changed, external)) << (*changed)->debug_text();
  EXPECT_TRUE(lists(**changed, udp::endpoint(make_address_v4(kClientIp), local)));

  // The first mapping request and its renewal make two, so maps[0] and maps[1] exist once this
  // holds.
  ASSERT_TRUE(gateway.wait_until(
      [](const auto& rs) { return std::count_if(rs.begin(), rs.end(), [](const auto& r) { return r.op == 1; }) >= 2; },
      10s))
      << "no renewal";
  auto maps = gateway.mappings();
  EXPECT_EQ(maps[0].internal, local);
  EXPECT_EQ(maps[0].suggested, local);
  // The client asked for more than the 2 s it was granted, so a renewal this early follows the
  // gateway's grant and not the client's own wish.
  EXPECT_GT(maps[0].lifetime, 2u);
  // The renewal asks for the public port it holds.
  EXPECT_EQ(maps[1].internal, local);
  EXPECT_EQ(maps[1].suggested, kPublicPort);
  EXPECT_TRUE(lists(ep.addr(), external));

  testing::run(ep.close());
  // Lifetime 0 for the local port is the deletion.
  EXPECT_TRUE(gateway.wait_until(
      [local](const auto& rs) {
        return std::any_of(rs.begin(), rs.end(),
                           [local](const auto& r) { return r.op == 1 && r.lifetime == 0 && r.internal == local; });
      },
      10s))
      << "the mapping was not deleted";
}

TEST_F(PortMapNetns, ALostMappingLeavesTheAddress) {
  FakeNatPmp gateway(gateway_ns_, 2);
  Endpoint ep = bind_client();
  const udp::endpoint external(make_address_v4(kPublicIp), kPublicPort);
  EndpointAddr before = ep.addr();
  std::erase(before.direct_addresses, external);
  auto mapped = testing::run(testing::within(ep.addr_changed(before), 10s));
  ASSERT_TRUE(mapped && mapped->ok());
  ASSERT_TRUE(lists(**mapped, external));

  // The gateway stops answering: the renewal fails and the address goes.
  gateway.set_mode(FakeNatPmp::Mode::Silent);
  // The baseline is now the address with the mapping in it, so the next change should be its loss.
  // The longer limit leaves room for renewal attempts that get no answer.
  auto lost = testing::run(testing::within(ep.addr_changed(**mapped), 20s));
  ASSERT_TRUE(lost && lost->ok()) << "the address stayed";
  EXPECT_FALSE(lists(**lost, external)) << (*lost)->debug_text();
  testing::run(ep.close());
}

TEST_F(PortMapNetns, UnusableAnswersGiveNoAddress) {
  using Mode = FakeNatPmp::Mode;
  // The lease far outlasts the test, so no renewal is due while it runs.
  FakeNatPmp gateway(gateway_ns_, 7200);
  struct Case {
    const char* name;
    Mode mode;
  } cases[] = {
      {"public address 0.0.0.0", Mode::ZeroAddress}, {"private public address", Mode::PrivateAddress},
      {"public port 0", Mode::ZeroPort},             {"another internal port", Mode::OtherPort},
      {"truncated answers", Mode::Truncated},        {"unknown version", Mode::WrongVersion},
      {"error result", Mode::ErrorResult},           {"answer of the wrong kind", Mode::WrongOpcode},
  };
  qf::testing::Lines log;
  std::size_t outcomes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.set_mode(c.mode);
    // Declared before the mapper, so the callback's counter outlives the object that calls it.
    std::atomic<int> notified{0};
    PortMapperConfig config;
    config.local_port = 4242;
    // With UPnP off, the outcome depends on the NAT-PMP answers alone.
    config.upnp = false;
    auto mapper = in_netns(client_ns_, [&] {
      return std::make_unique<PortMapper>(config, [&](auto) { ++notified; });
    });
    // The log covers the whole loop, so each case waits for one more such line than the last; an
    // earlier case's line cannot satisfy it.
    ASSERT_TRUE(log.wait_for("no port mapping", 10s, ++outcomes)) << "the attempt did not end";
    EXPECT_FALSE(mapper->external().has_value());
    EXPECT_EQ(notified.load(), 0);
    // Shows that the gateway really was asked; a mapper that sent nothing would otherwise pass the
    // checks above.
    EXPECT_FALSE(gateway.requests().empty());
  }
  EXPECT_EQ(log.with("port mapping established").size(), 0u);
  // The same gateway answering properly maps: the cases above failed on their answers alone.
  gateway.set_mode(Mode::Good);
  PortMapperConfig config;
  config.local_port = 4242;
  config.upnp = false;
  auto mapper = in_netns(client_ns_, [&] { return std::make_unique<PortMapper>(config, nullptr); });
  ASSERT_TRUE(log.wait_for("port mapping established", 10s));
  EXPECT_EQ(mapper->external(), udp::endpoint(make_address_v4(kPublicIp), kPublicPort));
}

TEST_F(PortMapNetns, UpnpMapsWhereNatPmpIsAbsentRenewsAndDeletes) {
  // Nothing listens on the gateway's NAT-PMP port: the mapper moves on to UPnP.
  FakeIgd gateway(gateway_ns_, kPublicIp);
  gateway.refuse_next_mapping();
  qf::testing::Lines log;
  PortMapperConfig config;
  config.local_port = 4242;
  // A short lease brings the renewal within the test's time limit and shows up in every request as
  // NewLeaseDuration.
  config.lease = std::chrono::seconds(2);
  std::mutex mu;
  std::vector<std::optional<udp::endpoint>> seen;
  auto mapper = in_netns(client_ns_, [&] {
    return std::make_unique<PortMapper>(config, [&](auto e) {
      std::lock_guard lock(mu);
      seen.push_back(e);
    });
  });
  ASSERT_TRUE(log.wait_for("port mapping established", 10s)) << log.text();
  // Three calls are expected: the refused 4242, the accepted second choice, and the renewal of
  // that choice.
  ASSERT_TRUE(gateway.wait_for("AddPortMapping", 3, 10s)) << "no renewal";
  auto adds = gateway.calls("AddPortMapping");
  // The first port was taken; another one was asked for and then kept.
  EXPECT_EQ(adds[0].args["NewExternalPort"], "4242");
  const auto granted = adds[1].args["NewExternalPort"];
  EXPECT_NE(granted, "4242");
  EXPECT_EQ(adds[2].args["NewExternalPort"], granted);
  for (auto& a : adds) {
    EXPECT_EQ(a.args["NewInternalPort"], "4242");
    EXPECT_EQ(a.args["NewInternalClient"], kClientIp);
    EXPECT_EQ(a.args["NewProtocol"], "UDP");
    EXPECT_EQ(a.args["NewLeaseDuration"], "2");
  }
  const udp::endpoint external(make_address_v4(kPublicIp), static_cast<std::uint16_t>(std::stoi(granted)));
  EXPECT_EQ(mapper->external(), external);
  {
    std::lock_guard lock(mu);
    // The refusal and the renewal on an unchanged port bring no notification of their own.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], external);
  }
  // The destructor waits for the removal.
  mapper.reset();
  auto deletes = gateway.calls("DeletePortMapping");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].args["NewExternalPort"], granted);
  EXPECT_EQ(deletes[0].args["NewProtocol"], "UDP");
}

TEST_F(PortMapNetns, UpnpUnusableExternalAddressesGiveNoMapping) {
  qf::testing::Lines log;
  std::size_t outcomes = 0;
  // An unspecified address, a private one, and text that does not parse.
  for (const char* address : {"0.0.0.0", "192.168.1.1", "not an address"}) {
    SCOPED_TRACE(address);
    // A fresh gateway for each address. The mapper is declared later and so destroyed first, while
    // the gateway can still answer it; the ports are free again for the next round.
    FakeIgd gateway(gateway_ns_, address);
    PortMapperConfig config;
    config.local_port = 4242;
    auto mapper = in_netns(client_ns_, [&] { return std::make_unique<PortMapper>(config, nullptr); });
    ASSERT_TRUE(log.wait_for("no port mapping", 10s, ++outcomes));
    EXPECT_FALSE(gateway.calls("GetExternalIPAddress").empty());
    // Together with the check above this fixes the order: the external address is fetched and
    // judged before any port is requested.
    EXPECT_TRUE(gateway.calls("AddPortMapping").empty());
    EXPECT_FALSE(mapper->external().has_value());
  }
}

}  // namespace
}  // namespace qf::p2p
