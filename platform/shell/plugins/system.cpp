// The plugins "os", "path" and "process": facts of the running system, its
// well-known folders, and the way the page restarts or ends the program.

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/installation.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/plugins/plugin_args.hpp"
#include "platform/shell/plugins/services.hpp"

namespace qf::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
}

// "KEY=value" or KEY="value" from a shell-style assignment file.
std::optional<std::string> assignment(const std::string& text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

// --- os

std::string os_version() {
  // The distribution's version ("12"), else the kernel's release.
  if (auto id = assignment(read_text("/etc/os-release"), "VERSION_ID"); id && !id->empty()) return *id;
  utsname u{};
  return ::uname(&u) == 0 ? u.release : "";
}

std::string os_arch() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  const std::string machine = u.machine;
  if (machine == "amd64") return "x86_64";
  if (machine == "arm64") return "aarch64";
  return machine;
}

// The user's language as a BCP 47 tag ("de_AT.UTF-8" gives "de-AT"), or null.
json os_locale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] == '\0') continue;
    std::string tag = value;
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag == "C" || tag == "POSIX" || tag.empty()) return nullptr;
    for (auto& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return nullptr;
}

class OsPlugin final : public Plugin {
 public:
  std::string name() const override { return "os"; }
  bool handle(CommandCall& call) override {
#if defined(_WIN32)
    constexpr const char* kPlatform = "windows";
    constexpr const char* kFamily = "windows";
    constexpr const char* kExeExtension = "exe";
#else
    constexpr const char* kPlatform = "linux";
    constexpr const char* kFamily = "unix";
    constexpr const char* kExeExtension = "";
#endif
    json answer;
    if (call.name == "platform" || call.name == "os_type") {
      answer = kPlatform;
    } else if (call.name == "family") {
      answer = kFamily;
    } else if (call.name == "arch") {
      answer = os_arch();
    } else if (call.name == "version") {
      answer = os_version();
    } else if (call.name == "locale") {
      answer = os_locale();
    } else if (call.name == "exe_extension") {
      answer = kExeExtension;
    } else {
      return false;
    }
    call.responder->resolve(std::move(answer));
    return true;
  }
};

// --- path

// The Downloads folder: XDG_DOWNLOAD_DIR of the user-dirs file, else ~/Downloads.
fs::path download_dir() {
  const fs::path home = home_dir();
  fs::path config = home / ".config";
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && c[0] == '/') config = c;
  if (auto value = assignment(read_text(config / "user-dirs.dirs"), "XDG_DOWNLOAD_DIR")) {
    std::string v = *value;
    if (v == "$HOME") return home;
    if (v.starts_with("$HOME/")) return home / v.substr(6);
    if (!v.empty() && v.front() == '/') return v;
  }
  return home / "Downloads";
}

class PathPlugin final : public Plugin {
 public:
  explicit PathPlugin(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string name() const override { return "path"; }
  bool handle(CommandCall& call) override {
    if (call.name != "resolve_directory") return false;
    auto directory = plugin_args::string_arg(call, "directory");
    if (!directory.ok()) {
      call.responder->reject(directory.error().message());
      return true;
    }
    const std::string& d = directory.value();
    fs::path path;
    if (d == "download") {
      path = download_dir();
    } else if (d == "home") {
      path = home_dir();
    } else if (d == "appData") {
      path = app_data_dir(identifier_);
    } else if (d == "temp") {
      std::error_code ec;
      path = fs::temp_directory_path(ec);
      if (ec) path = "/tmp";
    } else {
      call.responder->reject("Unknown directory \"" + d + "\"");
      return true;
    }
    call.responder->resolve(path.string());
    return true;
  }

 private:
  std::string identifier_;
};

// --- process

// The arguments this process was started with, program path first.
std::vector<std::string> own_arguments() {
  const std::string text = read_text("/proc/self/cmdline");
  std::vector<std::string> args;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\0', pos);
    args.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return args;
}

class ProcessPlugin final : public Plugin {
 public:
  std::string name() const override { return "process"; }
  bool handle(CommandCall& call) override {
    if (call.name == "exit") {
      int code = 0;
      if (const auto it = call.args.find("code"); it != call.args.end() && !it->is_null()) {
        if (!it->is_number_integer()) {
          call.responder->reject(invalid_argument_text(call.name, "code", "invalid type: expected an integer"));
          return true;
        }
        code = it->get<int>();
      }
      call.responder->resolve(nullptr);
      if (call.app) {
        call.app->exit(code);
      } else {
        std::exit(code);
      }
      return true;
    }
    if (call.name == "restart") {
      restart(call);
      return true;
    }
    return false;
  }

 private:
  // The new program replaces this one in place: same executable file (the
  // updated one after an install), same arguments, same environment.
  static void restart(CommandCall& call) {
    std::vector<std::string> args = own_arguments();
    if (args.empty()) {
      call.responder->reject("Cannot restart: the program's arguments are unknown");
      return;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // By its path: after an install /proc/self/exe still leads to the
    // replaced file.
    auto program = running_program();
    const std::string path = program ? program->string() : std::string("/proc/self/exe");
    QF_INFO("qf_shell::process", "restarting");
    std::fflush(nullptr);
    ::execv(path.c_str(), argv.data());
    call.responder->reject(std::string("Cannot restart: ") + std::strerror(errno));
  }
};

}  // namespace

std::filesystem::path downloads_folder() { return download_dir(); }

std::filesystem::path app_data_dir(std::string_view identifier) {
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr && data_home[0] == '/') {
    return fs::path(data_home) / identifier;
  }
  return home_dir() / ".local" / "share" / identifier;
}

PluginPtr make_os_plugin() { return std::make_unique<OsPlugin>(); }
PluginPtr make_path_plugin(std::string identifier) { return std::make_unique<PathPlugin>(std::move(identifier)); }
PluginPtr make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace qf::shell
