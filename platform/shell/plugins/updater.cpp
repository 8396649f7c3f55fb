// The updater: asks the release feed for the latest release, downloads the
// package for this platform, checks its minisign signature against the
// configured key, and only then puts it in place of the running executable.

#include "platform/shell/plugins/updater.hpp"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/runtime/fd.hpp"
#include "platform/runtime/installation.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/plugins/services.hpp"

namespace qf::shell {
namespace updater {
namespace {

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int> number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = s.find(sep, pos);
    out.push_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));  // build metadata has no precedence
  const auto dash = text.find('-');
  const auto core = split(text.substr(0, dash), '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (dash != std::string_view::npos) {
    for (const auto part : split(text.substr(dash + 1), '.')) {
      if (part.empty()) return std::nullopt;
      v.pre.emplace_back(part);
    }
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  for (const auto& [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool an = numeric(a.pre[i]), bn = numeric(b.pre[i]);
    if (an && bn) {
      if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() < b.pre[i].size() ? -1 : 1;
      if (a.pre[i] != b.pre[i]) return a.pre[i] < b.pre[i] ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;  // numeric identifiers rank lower
    } else if (a.pre[i] != b.pre[i]) {
      return a.pre[i] < b.pre[i] ? -1 : 1;
    }
  }
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

Result<Release> parse_manifest(std::string_view body, std::string_view target) {
  const std::string bad = "The update feed's answer is not a release manifest";
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error(bad + ": it is not a JSON object");
  const auto text_field = [&](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Release release;
  const auto version = text_field(doc, "version");
  if (!version || version->empty() || !parse_version(*version)) return Error(bad + ": no valid \"version\"");
  release.version = *version;
  const auto notes = text_field(doc, "notes"), date = text_field(doc, "pub_date");
  if (!notes || !date) return Error(bad + ": \"notes\" and \"pub_date\" must be texts");
  release.notes = *notes;
  release.pub_date = *date;
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return Error(bad + ": no \"platforms\"");
  const auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) {
    return Error("The latest release (" + release.version + ") has no package for " + std::string(target));
  }
  const auto url = text_field(*entry, "url"), signature = text_field(*entry, "signature");
  if (!url || url->empty()) return Error(bad + ": no package \"url\" for " + std::string(target));
  if (!signature || signature->empty()) return Error("The update package for " + std::string(target) + " is not signed");
  release.url = *url;
  release.signature = *signature;
  return release;
}

std::string current_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

}  // namespace updater

namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "qf_shell::updater";
constexpr std::size_t kMaxManifestBytes = 1 << 20;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using SessionPtr = std::unique_ptr<SoupSession, ObjectUnref>;
using MessagePtr = std::unique_ptr<SoupMessage, ObjectUnref>;
using StreamPtr = std::unique_ptr<GInputStream, ObjectUnref>;

bool loopback_host(GUri* uri) {
  const std::string host = g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
  return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost";
}

// Feeds and packages come over HTTPS; plain HTTP only from this machine.
bool allowed_address(GUri* uri) {
  const char* scheme = g_uri_get_scheme(uri);
  if (scheme == nullptr) return false;
  if (g_ascii_strcasecmp(scheme, "https") == 0) return true;
  return g_ascii_strcasecmp(scheme, "http") == 0 && loopback_host(uri);
}

// Checks the address; answers whether it names this machine.
Result<bool> check_address(const std::string& what, const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return Error("The " + what + " address is not a valid URL: " + url);
  const bool ok = allowed_address(uri);
  const bool local = loopback_host(uri);
  g_uri_unref(uri);
  if (!ok) return Error("The " + what + " address must use https: " + url);
  return local;
}

// One GET. `on_start` receives the announced length (or none), `on_chunk`
// every piece of the body; either may stop the transfer with an error.
struct Get {
  std::function<Result<void>(std::optional<std::uint64_t>)> on_start;
  std::function<Result<void>(const char*, std::size_t)> on_chunk;
};

Result<void> http_get(const std::string& what, const std::string& url, const Get& get) {
  const auto local = check_address(what, url);
  if (!local.ok()) return local.error();
  SessionPtr session(soup_session_new());
  // A proxy of the environment has no business with this machine's own addresses.
  if (local.value()) g_object_set(session.get(), "proxy-resolver", nullptr, nullptr);
  soup_session_set_timeout(session.get(), 30);
  soup_session_set_user_agent(session.get(), "QuillFerry-updater");
  MessagePtr message(soup_message_new("GET", url.c_str()));
  if (!message) return Error("The " + what + " address is not a valid URL: " + url);
  GError* error = nullptr;
  StreamPtr stream(soup_session_send(session.get(), message.get(), nullptr, &error));
  if (!stream) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return Error("Cannot reach the " + what + ": " + text);
  }
  if (!allowed_address(soup_message_get_uri(message.get()))) {
    return Error("The " + what + " was redirected away from https");
  }
  const unsigned status = soup_message_get_status(message.get());
  if (status < 200 || status > 299) {
    const char* reason = soup_message_get_reason_phrase(message.get());
    return Error("The " + what + " answered HTTP " + std::to_string(status) +
                 (reason != nullptr && reason[0] != '\0' ? std::string(" ") + reason : std::string()));
  }
  SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());
  std::optional<std::uint64_t> length;
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
    length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
  }
  if (get.on_start) QF_TRY(get.on_start(length));
  std::vector<char> buffer(64 * 1024);
  while (true) {
    const gssize n = g_input_stream_read(stream.get(), buffer.data(), buffer.size(), nullptr, &error);
    if (n < 0) {
      std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return Error("The " + what + " broke off: " + text);
    }
    if (n == 0) break;
    QF_TRY(get.on_chunk(buffer.data(), static_cast<std::size_t>(n)));
  }
  g_input_stream_close(stream.get(), nullptr, nullptr);
  return {};
}

// Where the update goes: the running program's path (which an earlier update
// may already hold), or QUILLFERRY_UPDATE_TARGET.
Result<std::filesystem::path> install_target() {
  if (const char* target = std::getenv("QUILLFERRY_UPDATE_TARGET"); target != nullptr && target[0] != '\0') {
    return std::filesystem::path(target);
  }
  return running_program();
}

class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Result<void> create(const std::filesystem::path& next_to) {
    std::string pattern = next_to.string() + ".update-XXXXXX";
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) return Error("Cannot write the update next to " + next_to.string() + ": " + std::strerror(errno));
    path_ = pattern;
    return {};
  }
  Result<void> write(const char* data, std::size_t size) {
    if (const int err = qf::write_all(fd_, data, size)) {
      return Error(std::string("Cannot write the update: ") + std::strerror(err));
    }
    return {};
  }
  Result<void> finish() {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      return Error(std::string("Cannot write the update: ") + std::strerror(errno));
    }
    fd_ = -1;
    return {};
  }
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

// The updater's state, shared with the threads that do its network work, so
// a run still going when the program ends never outlives what it uses.
class Updater {
 public:
  Updater(json settings, std::string current_version)
      : settings_(std::move(settings)), current_version_(std::move(current_version)) {}

  void run(CommandCall call) {
    if (call.name == "check" && !has_feed()) {
      // Not a failure: this build checks nowhere. The page says so in its own words.
      call.responder->reject_with_kind("no-feed", "No update feed is configured for this build");
      return;
    }
    auto result = call.name == "check" ? check() : download_and_install(call);
    if (result.ok()) {
      call.responder->resolve(std::move(result).value());
    } else {
      QF_WARN(kTarget, "update failed", log::kv("command", call.name), log::kv("error", result.error().message()));
      call.responder->reject(result.error().message());
    }
  }

 private:
  bool has_feed() const {
    const auto it = settings_.find("endpoints");
    if (it == settings_.end() || !it->is_array()) return false;
    for (const auto& e : *it) {
      if (e.is_string() && !e.get<std::string>().empty()) return true;
    }
    return false;
  }

  Result<json> check() {
    std::vector<std::string> endpoints;
    if (const auto it = settings_.find("endpoints"); it != settings_.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (e.is_string() && !e.get<std::string>().empty()) endpoints.push_back(e.get<std::string>());
      }
    }
    if (endpoints.empty()) return Error("No update feed is configured for this build");
    const auto current = updater::parse_version(current_version_);
    if (!current) return Error("The running version " + current_version_ + " is not a semantic version");

    Error last;
    for (const auto& endpoint : endpoints) {
      std::string body;
      auto fetched = http_get("update feed", endpoint, Get{nullptr, [&](const char* data, std::size_t n) -> Result<void> {
                                if (body.size() + n > kMaxManifestBytes) return Error("The update feed's answer is too large");
                                body.append(data, n);
                                return {};
                              }});
      if (!fetched.ok()) {
        last = fetched.error();
        continue;
      }
      auto release = updater::parse_manifest(body, updater::current_target());
      if (!release.ok()) {
        last = release.error();
        continue;
      }
      const auto offered = updater::parse_version(release->version);
      std::lock_guard lock(mutex_);
      if (updater::compare(*offered, *current) <= 0) {
        found_.reset();
        return json(nullptr);
      }
      found_ = release.value();
      return json{{"version", release->version},
                  {"currentVersion", current_version_},
                  {"body", release->notes},
                  {"date", release->pub_date.empty() ? json(nullptr) : json(release->pub_date)}};
    }
    return last;
  }

  // Answers null once the update is in place.
  Result<json> download_and_install(const CommandCall& call) {
    std::optional<updater::Release> release;
    {
      std::lock_guard lock(mutex_);
      release = found_;
    }
    if (!release) return Error("No update to install: check for updates first");
    const auto pubkey = settings_.find("pubkey");
    if (pubkey == settings_.end() || !pubkey->is_string()) return Error("No update key is configured for this build");
    auto key = updater::parse_public_key(pubkey->get<std::string>());
    if (!key.ok()) return key.error();
    auto target = install_target();
    if (!target.ok()) return target.error();

    const auto progress = [&](json payload) {
      if (call.app) (void)call.app->emit_to(call.window_label, "updater://download-progress", payload);
    };
    TempFile download;
    QF_TRY(download.create(target.value()));
    QF_TRY(http_get("update download", release->url,
                    Get{[&](std::optional<std::uint64_t> length) -> Result<void> {
                          progress({{"event", "Started"}, {"contentLength", length ? json(*length) : json(nullptr)}});
                          return {};
                        },
                        [&](const char* data, std::size_t n) -> Result<void> {
                          QF_TRY(download.write(data, n));
                          progress({{"event", "Progress"}, {"chunkLength", n}});
                          return {};
                        }}));
    QF_TRY(download.finish());
    progress({{"event", "Finished"}});

    // Nothing is put in place unless the signature holds.
    if (auto verified = updater::verify_file(key.value(), download.path(), release->signature); !verified.ok()) {
      return verified.error().context(verified.error().message() + "; nothing was installed");
    }
    if (::chmod(download.path().c_str(), 0755) != 0 ||
        ::rename(download.path().c_str(), target->c_str()) != 0) {
      return Error("Cannot install the update at " + target->string() + ": " + std::strerror(errno));
    }
    download.release();
    QF_INFO(kTarget, "update installed", log::kv("version", release->version), log::kv("path", target->string()));
    return json(nullptr);
  }

  json settings_;
  std::string current_version_;
  std::mutex mutex_;
  std::optional<updater::Release> found_;
};

class UpdaterPlugin final : public Plugin {
 public:
  UpdaterPlugin(json settings, std::string current_version)
      : updater_(std::make_shared<Updater>(std::move(settings), std::move(current_version))) {}

  std::string name() const override { return "updater"; }

  bool handle(CommandCall& call) override {
    if (call.name != "check" && call.name != "download_and_install") return false;
    // Network work runs off the calling thread; the responder answers from there.
    std::thread([updater = updater_, call]() mutable { updater->run(std::move(call)); }).detach();
    return true;
  }

 private:
  std::shared_ptr<Updater> updater_;
};

}  // namespace

PluginPtr make_updater_plugin(nlohmann::json settings, std::string current_version) {
  return std::make_unique<UpdaterPlugin>(std::move(settings), std::move(current_version));
}

}  // namespace qf::shell
