// The updater: minisign signatures, the release manifest, version order, and
// whole check / download / install runs against a feed on 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/shell/app_handle.hpp"
#include "platform/shell/plugins/services.hpp"
#include "platform/shell/plugins/updater.hpp"
#include "tests/support/plugin_call.hpp"
#include "tests/support/temp_folder.hpp"

using nlohmann::json;
using namespace qf::shell::updater;

namespace {

// Tests the updater from its parsing and checking functions up to whole update runs. SigningKey
// makes keys and signatures with libsodium, manifest() puts a signature and a package address into
// the release JSON, and FeedServer serves both over loopback. UpdaterRun joins them to a plugin
// whose update target is a throwaway file. A run goes through "check" first, because
// "download_and_install" works on the release that the check found. The server's routes are shared
// with its own thread and therefore sit behind a mutex.
std::string base64(const std::string& bytes) {
  // The length macro counts the closing zero byte too: 3 bytes need 4 characters plus 1.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Cuts off that zero byte, which would otherwise end up inside key lines and manifests.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A minisign key pair made for the test, and signatures in minisign's format.
struct SigningKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string id;  // 8 bytes

  // The key pair is new each time, even when an id is passed in. That makes it possible to build a
  // different key that carries a known id.
  explicit SigningKey(std::string key_id = "") {
    // sodium_init returns 1 when the library is already set up, which is no error, hence the
    // comparison with 0.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    id = key_id.empty() ? std::string(8, '\0') : key_id;
    if (key_id.empty()) randombytes_buf(id.data(), id.size());
  }
  std::string key_line() const {
    // The line encodes 42 bytes: 2 for the algorithm, 8 for the id and 32 for the key, which gives
    // 56 characters.
    return base64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk));
  }
  // The form the configuration holds: base64 of the two-line key file.
  std::string setting() const {
    // The number in the comment line is fixed and has nothing to do with the random id; the real
    // id is inside the key line.
    return base64("untrusted comment: minisign public key: 0011223344556677\n" + key_line() + "\n");
  }
  // Builds the four lines of a minisign file: a free comment, the signature with algorithm and key
  // id, the trusted comment, and a second signature that protects that comment.
  std::string signature_file(const std::string& data, bool prehashed,
                             const std::string& trusted = "timestamp:1700000000\tfile:quillferry") const {
    std::string message = data;
    // In the prehashed form the key signs a 64-byte BLAKE2b hash instead of the data itself. The
    // tag "ED" or "Ed" further down tells the verifier which form to check.
    if (prehashed) {
      message.assign(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    }
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    // The second signature covers the raw first signature followed by the comment text, without
    // the label "trusted comment: ". Changing the comment therefore breaks this signature and
    // leaves the first one valid.
    const std::string global_message = sig + trusted;
    std::string global(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(global.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" +
           base64(std::string(prehashed ? "ED" : "Ed") + id + sig) + "\ntrusted comment: " + trusted + "\n" +
           base64(global) + "\n";
  }
  // The form a release manifest carries.
  std::string signature(const std::string& data, bool prehashed = true) const {
    // The whole file is encoded once more, so its four lines fit into one JSON string.
    return base64(signature_file(data, prehashed));
  }
};

TEST(UpdaterSignature, VerifiesOnlyTheSignedFileUnderTheConfiguredKey) {
  qf::testing::TempFolder dir;
  const std::string package = qf::testing::noise(200 * 1024);
  qf::testing::write_file(dir / "pkg", package);
  SigningKey key;
  const auto public_key = parse_public_key(key.setting());
  ASSERT_TRUE(public_key.ok()) << public_key.error().message();
  ASSERT_TRUE(parse_public_key(key.key_line()).ok());  // the bare key line works too

  EXPECT_TRUE(verify_file(*public_key, dir / "pkg", key.signature(package, true)).ok());
  EXPECT_TRUE(verify_file(*public_key, dir / "pkg", key.signature(package, false)).ok());
  // The signature file is also accepted as it is, without the outer base64 layer.
  EXPECT_TRUE(verify_file(*public_key, dir / "pkg", key.signature_file(package, true)).ok());

  std::string tampered = package;
  // Flips a single bit and keeps the size, so only the signature check can notice the change.
  tampered[1000] ^= 1;
  qf::testing::write_file(dir / "tampered", tampered);
  const SigningKey other;
  // The matching id passes a comparison of ids, so the refusal has to come from the signature
  // itself. That is why this case expects another message than "other key".
  const SigningKey same_id_other_key(key.id);
  std::string sig_file = key.signature_file(package, true);
  std::string forged_comment = sig_file;
  // Both texts are 15 characters long, so the layout of the file stays intact and only the second
  // signature can reveal the change.
  forged_comment.replace(forged_comment.find("file:quillferry"), 15, "file:something!");
  const std::string good = key.signature(package);

  struct Case {
    const char* what;
    std::filesystem::path file;
    std::string signature;
    // A fragment of the expected message. It ties each case to its own reason, so a refusal for
    // the wrong reason fails too.
    const char* error;
  };
  const Case cases[] = {
      {"tampered file", dir / "tampered", good, "does not match the downloaded file"},
      {"other key", dir / "pkg", other.signature(package), "signed with another key"},
      {"same key id, other key", dir / "pkg", same_id_other_key.signature(package), "does not match"},
      {"truncated", dir / "pkg", good.substr(0, good.size() / 2), "not a minisign signature"},
      {"garbage", dir / "pkg", "!!not base64!!", "not valid base64"},
      {"empty", dir / "pkg", "", "not a minisign signature"},
      {"trusted comment changed", dir / "pkg", forged_comment, "trusted comment does not verify"},
  };
  for (const auto& c : cases) {
    const auto result = verify_file(*public_key, c.file, c.signature);
    // Ends the test on an accepted signature, because the next line reads the error and that needs
    // a failed result.
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_NE(result.error().message().find(c.error), std::string::npos) << c.what << ": " << result.error().message();
  }

  for (const char* bad_key : {"", "bm90IGEga2V5", "!!!"}) EXPECT_FALSE(parse_public_key(bad_key).ok()) << bad_key;
}

TEST(UpdaterVersion, SemanticOrder) {
  struct Case {
    const char* a;
    const char* b;
    // The sign of comparing a with b: 1 when a is newer, 0 when they rank the same, -1 when a is
    // older.
    int order;
  };
  // Numbers compare as numbers, so 1.0.10 is above 1.0.9 and alpha.2 is below alpha.10. A
  // pre-release ranks below its release, and a numeric part below a word. A leading "v" and the
  // text after "+" do not count.
  const Case cases[] = {
      {"1.0.3", "1.0.2", 1},       {"1.0.2", "1.0.2", 0},        {"v1.0.2", "1.0.2", 0},
      {"1.0.10", "1.0.9", 1},      {"2.0.0", "1.99.99", 1},      {"1.1.0", "1.0.99", 1},
      {"1.0.3-beta.1", "1.0.2", 1}, {"1.0.2-rc.1", "1.0.2", -1}, {"1.0.2-alpha", "1.0.2-alpha.1", -1},
      {"1.0.2-alpha.2", "1.0.2-alpha.10", -1}, {"1.0.2-1", "1.0.2-alpha", -1}, {"1.0.2+build.5", "1.0.2", 0},
  };
  for (const auto& c : cases) {
    const auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare(*a, *b), c.order) << c.a << " vs " << c.b;
    // The swapped comparison must give the opposite sign: 1.0.3 against 1.0.2 is 1, so 1.0.2
    // against 1.0.3 is -1.
    EXPECT_EQ(compare(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
  // Refused are, among others, two or four numbers, letters in place of a number, a leading zero,
  // a hyphen with nothing after it and a gap between dots.
  for (const char* bad : {"", "1.0", "1.0.2.3", "a.b.c", "1.0.x", "01.0.0", "1.0.2-", "1..2"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
}

TEST(UpdaterManifest, ReadsTheReleaseForThisPlatform) {
  const json good = {{"version", "1.0.3"},
                     {"notes", "Faster transfers"},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"platforms", {{"linux-x86_64", {{"url", "https://example.org/q"}, {"signature", "c2ln"}}}}}};
  const auto release = parse_manifest(good.dump(), "linux-x86_64");
  ASSERT_TRUE(release.ok()) << release.error().message();
  EXPECT_EQ(release->version, "1.0.3");
  EXPECT_EQ(release->notes, "Faster transfers");
  EXPECT_EQ(release->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(release->url, "https://example.org/q");
  EXPECT_EQ(release->signature, "c2ln");

  // Notes and date are optional; a release without them can still be installed.
  json no_notes = good;
  no_notes.erase("notes");
  no_notes.erase("pub_date");
  EXPECT_TRUE(parse_manifest(no_notes.dump(), "linux-x86_64").ok());

  // Each of these copies spoils one field of the good manifest, so the expected message can be
  // traced to that field.
  json unsigned_release = good;
  unsigned_release["platforms"]["linux-x86_64"].erase("signature");
  json bad_version = good;
  bad_version["version"] = "soon";
  json no_url = good;
  no_url["platforms"]["linux-x86_64"]["url"] = "";
  const std::pair<std::string, const char*> bad[] = {
      {"<html>not found</html>", "not a release manifest"},
      {"[]", "not a release manifest"},
      {bad_version.dump(), "no valid \"version\""},
      {no_url.dump(), "no package \"url\""},
      {unsigned_release.dump(), "is not signed"},
  };
  for (const auto& [body, error] : bad) {
    const auto r = parse_manifest(body, "linux-x86_64");
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_NE(r.error().message().find(error), std::string::npos) << r.error().message();
  }
  // The manifest itself is valid, so the message can name the release that lacks a package for the
  // platform asked for.
  const auto other_platform = parse_manifest(good.dump(), "linux-aarch64");
  ASSERT_FALSE(other_platform.ok());
  EXPECT_EQ(other_platform.error().message(), "The latest release (1.0.3) has no package for linux-aarch64");
}

// A small HTTP/1.1 server on 127.0.0.1: each path has a canned status and body.
class FeedServer {
 public:
  // The port in the address stays 0, so the kernel picks a free one and getsockname reads it back.
  // The socket listens before the thread starts, so a client that connects right after
  // construction waits in the queue and is not refused.
  FeedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the shutdown wakes the thread from accept4. The failed accept leads back
  // to the loop condition, which then ends the thread, so the join can return.
  ~FeedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // May be called while the server runs. A second call for the same path replaces the first
  // answer, which is how tests change the feed between checks.
  void route(const std::string& path, int status, std::string body, bool with_length = true) {
    std::lock_guard lock(mutex_);
    routes_[path] = {status, std::move(body), with_length};
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  struct Route {
    int status;
    std::string body;
    // When false, the response has no Content-Length, and the client learns the end of the body
    // from the closed connection.
    bool with_length;
  };
  void serve() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buf[4096];
      // A request can arrive in pieces, so reading goes on until the blank line that ends the
      // headers, or until the client is gone.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // The path lies between the first two spaces. In "GET /pkg HTTP/1.1" they are at 3 and 8, so
      // start is 4 and the length is 4.
      const auto start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      Route r{404, "no such path", true};
      {
        std::lock_guard lock(mutex_);
        // The route is copied under the lock, so a slow client does not hold up route() and a
        // replaced body cannot change while it is being sent.
        if (const auto it = routes_.find(path); it != routes_.end()) r = it->second;
      }
      std::string head = "HTTP/1.1 " + std::to_string(r.status) + (r.status < 300 ? " OK" : " Failed") +
                         "\r\nConnection: close\r\n";
      if (r.with_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      const std::string response = head + "\r\n" + r.body;
      std::size_t sent = 0;
      // send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a
      // client that hung up into an error return instead of a signal that would end the test
      // program.
      while (sent < response.size()) {
        const ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Set by the destructor's thread and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::thread thread_;
};

// Stands in for the application and keeps the events meant for one window. A broadcast through
// emit answers with an error, so progress has to go through emit_to with a label.
class ProgressRecorder : public qf::shell::ApplicationHandle {
 public:
  qf::Result<void> emit(std::string_view, const json&) override { return qf::Error("sent to every window"); }
  qf::Result<void> emit_to(std::string_view label, std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex);
    // Label and name are copied into strings, because the views need not outlive the call.
    events.push_back({std::string(label), std::string(event), payload});
    return {};
  }
  struct Event {
    std::string label, name;
    json payload;
  };
  // Guards events; a test takes it before reading the list.
  std::mutex mutex;
  std::vector<Event> events;
};

// Points the updater at a throwaway file through the environment. The variable belongs to the
// whole process and the destructor removes it without restoring an earlier value, so two of these
// must not overlap.
class ScopedUpdateTarget {
 public:
  explicit ScopedUpdateTarget(const std::filesystem::path& p) { ::setenv("QUILLFERRY_UPDATE_TARGET", p.c_str(), 1); }
  ~ScopedUpdateTarget() { ::unsetenv("QUILLFERRY_UPDATE_TARGET"); }
};

// The package is listed under the target of the running machine, so the updater finds it wherever
// the test runs.
json manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return {{"version", version},
          {"notes", "Notes of " + version},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"platforms", {{current_target(), {{"url", url}, {"signature", signature}}}}}};
}

// The order of the members matters: target is built from dir, and scoped from target. Destruction
// runs backwards, so the plugin goes first, then the variable and the folder, and the server last.
struct UpdaterRun {
  FeedServer server;
  SigningKey key;
  qf::testing::TempFolder dir;
  std::filesystem::path target = dir / "bin/quillferry";
  ScopedUpdateTarget scoped{target};
  std::shared_ptr<ProgressRecorder> app = std::make_shared<ProgressRecorder>();
  qf::shell::PluginPtr plugin;

  // The old program gets mode 0755 so that a test can check the mode after the update. The plugin
  // is told that it runs 1.0.2, so a feed with 1.0.3 is an offer and one with 1.0.2 is not.
  UpdaterRun() {
    qf::testing::write_file(target, "old program");
    ::chmod(target.c_str(), 0755);
    plugin = qf::shell::make_updater_plugin({{"endpoints", {server.url("/latest.json")}}, {"pubkey", key.setting()}},
                                            "1.0.2");
  }
  // Reads the optional unchecked, so it is only for commands the plugin knows. "main" is the
  // window label that the progress events must carry.
  qf::testing::PluginAnswer call(const std::string& command) {
    return *qf::testing::call_plugin(*plugin, command, json::object(), app, "main");
  }
  // Lists the target's folder, so that a temporary file left behind by an install shows up.
  std::vector<std::string> files_beside_target() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(target.parent_path())) out.push_back(e.path().filename());
    return out;
  }
};

TEST(UpdaterPlugin, FailedFeedsAreErrorsNotUpToDate) {
  UpdaterRun run;
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { run.server.route("/latest.json", 404, "Not Found"); }, "The update feed answered HTTP 404"},
      {[&] { run.server.route("/latest.json", 500, "oops"); }, "The update feed answered HTTP 500"},
      {[&] { run.server.route("/latest.json", 200, "<html>"); }, "not a release manifest"},
  };
  for (const auto& [arrange, error] : cases) {
    arrange();
    // The same plugin is asked each time, so every failure has to come from the current answer of
    // the feed.
    const auto answer = run.call("check");
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.error.find(error), std::string::npos) << answer.error;
    // The interface treats texts with these words as "up to date"; a failed feed must not read so.
    EXPECT_EQ(answer.error.find("status code"), std::string::npos);
    EXPECT_EQ(answer.error.find("valid release JSON"), std::string::npos);
  }

  // Same or older release: nothing to offer, and nothing to install.
  run.server.route("/latest.json", 200, manifest("1.0.2", run.server.url("/pkg"), "x").dump());
  const auto same = run.call("check");
  EXPECT_TRUE(same.ok) << same.error;
  // No newer release is a success with a null value, which sets it apart from a failed feed.
  EXPECT_EQ(same.value, nullptr);
  EXPECT_EQ(run.call("download_and_install").error, "No update to install: check for updates first");

  // No feed configured, or one over plain http to another machine: refused without a connection.
  auto unconfigured = qf::shell::make_updater_plugin({{"endpoints", json::array()}, {"pubkey", run.key.setting()}}, "1.0.2");
  // This error is built with the kind "no-feed", while the failures above are compared as plain
  // text.
  EXPECT_EQ(qf::testing::call_plugin(*unconfigured, "check")->error,
            qf::shell::Responder::kind_error_text("no-feed", "No update feed is configured for this build"));
  // Plain http is accepted for the loopback feed of the other tests, so the refusal here concerns
  // the remote host.
  auto plain = qf::shell::make_updater_plugin({{"endpoints", {"http://192.0.2.1/latest.json"}}, {"pubkey", ""}}, "1.0.2");
  EXPECT_EQ(qf::testing::call_plugin(*plain, "check")->error,
            "The update feed address must use https: http://192.0.2.1/latest.json");
}

TEST(UpdaterPlugin, NewerSignedReleaseIsDownloadedWithProgressAndInstalled) {
  UpdaterRun run;
  const std::string package = qf::testing::noise(300 * 1024, 7);
  run.server.route("/pkg", 200, package);
  run.server.route("/latest.json", 200, manifest("1.0.3", run.server.url("/pkg"), run.key.signature(package)).dump());

  const auto found = run.call("check");
  ASSERT_TRUE(found.ok) << found.error;
  // The answer renames two manifest fields: "notes" becomes "body" and "pub_date" becomes "date".
  EXPECT_EQ(found.value, (json{{"version", "1.0.3"}, {"currentVersion", "1.0.2"}, {"body", "Notes of 1.0.3"},
                               {"date", "2026-12-01T10:00:00Z"}}));

  // The command gets no arguments; version, address and signature come from the check before it.
  const auto installed = run.call("download_and_install");
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(qf::testing::read_file(run.target), package);
  struct stat st {};
  ASSERT_EQ(::stat(run.target.c_str(), &st), 0);
  // The mask leaves only the permission bits. The new file must be executable like the old one, or
  // the program could not start after the update.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(run.files_beside_target(), std::vector<std::string>{"quillferry"});

  std::lock_guard lock(run.app->mutex);
  const auto& events = run.app->events;
  // The least possible run is Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  // The length is the package size that the server announced, 300 * 1024 = 307200 bytes.
  EXPECT_EQ(events.front().payload, (json{{"event", "Started"}, {"contentLength", package.size()}}));
  EXPECT_EQ(events.back().payload, (json{{"event", "Finished"}}));
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].label, "main");
    EXPECT_EQ(events[i].name, "updater://download-progress");
    // Skips the first and the last event, which were checked above. With three events only index 1
    // is left.
    if (i > 0 && i + 1 < events.size()) {
      EXPECT_EQ(events[i].payload["event"], "Progress");
      bytes += events[i].payload["chunkLength"].get<std::size_t>();
    }
  }
  // Each chunkLength is the size of one piece and not a running total, so the pieces must add up
  // to 307200.
  EXPECT_EQ(bytes, package.size());
}

TEST(UpdaterPlugin, BadlySignedOrUnsignedPackagesAreRefusedAndNothingChanges) {
  UpdaterRun run;
  const std::string package = qf::testing::noise(64 * 1024, 3);
  std::string evil = package;
  // Changes one byte and keeps the length, so the package looks right in everything but its
  // content.
  evil[10] ^= 0x55;
  const SigningKey stranger;
  run.server.route("/pkg", 200, evil);
  run.server.route("/chunked", 200, evil, /*with_length=*/false);

  // The first case serves changed bytes under a signature for the original. In the second the
  // signature fits the bytes but comes from a key that is not configured. The last has a good
  // signature and no package behind its address.
  const std::pair<json, const char*> cases[] = {
      {manifest("1.0.3", run.server.url("/pkg"), run.key.signature(package)), "does not match the downloaded file"},
      {manifest("1.0.3", run.server.url("/chunked"), stranger.signature(evil)), "signed with another key"},
      {manifest("1.0.3", run.server.url("/pkg"), "garbage!"), "not valid base64"},
      {manifest("1.0.3", run.server.url("/missing"), run.key.signature(package)), "answered HTTP 404"},
  };
  for (const auto& [feed, error] : cases) {
    run.server.route("/latest.json", 200, feed.dump());
    // The check passes in all four cases, even with "garbage!" as signature. The faults come to
    // light only while downloading and verifying.
    ASSERT_TRUE(run.call("check").ok);
    const auto answer = run.call("download_and_install");
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.error.find(error), std::string::npos) << answer.error;
    // The old program must still be in place, with no partial download beside it, after each
    // refusal.
    EXPECT_EQ(qf::testing::read_file(run.target), "old program");
    EXPECT_EQ(run.files_beside_target(), std::vector<std::string>{"quillferry"});
  }
  // A package without a length announces none.
  std::lock_guard lock(run.app->mutex);
  bool saw_unknown_length = false;
  for (const auto& e : run.app->events) {
    // The event name is tested first, because reading a key from a const JSON object requires that
    // the key exists, and "contentLength" belongs to the Started event.
    if (e.payload["event"] == "Started" && e.payload["contentLength"].is_null()) saw_unknown_length = true;
  }
  EXPECT_TRUE(saw_unknown_length);

  // A manifest entry without a signature is no update at all.
  auto unsigned_feed = manifest("1.0.3", run.server.url("/pkg"), "");
  run.server.route("/latest.json", 200, unsigned_feed.dump());
  // Here the check itself refuses, earlier than for the wrong signatures above, so no download can
  // be started from this manifest.
  EXPECT_NE(run.call("check").error.find("is not signed"), std::string::npos);
}

}  // namespace
