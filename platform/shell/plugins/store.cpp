// The key-value store: one JSON object per file, kept in memory and written
// whole, atomically, after every change. A file that does not parse loads as
// empty and stays on disk untouched until the next change replaces it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/log/log.hpp"
#include "platform/runtime/fd.hpp"
#include "platform/shell/plugins/plugin_args.hpp"
#include "platform/shell/plugins/services.hpp"

namespace qf::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using plugin_args::answer;
using plugin_args::any_arg;
using plugin_args::string_arg;

constexpr std::string_view kTarget = "qf_shell::store";

std::string errno_text(int err) { return std::strerror(err); }

// A store is named by a plain file name inside the store folder.
Result<std::string> checked_name(const CommandCall& call) {
  auto name = string_arg(call, "path");
  if (!name.ok()) return name;
  const std::string& n = name.value();
  if (n.empty() || n == "." || n.find('/') != std::string::npos ||
      n.find("..") != std::string::npos || n.find('\0') != std::string::npos) {
    return Error("Invalid store path \"" + n + "\": a store is named by a plain file name");
  }
  return name;
}

Result<void> write_atomically(const fs::path& dir, const std::string& name, const std::string& text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("Cannot create the store folder " + dir.string() + ": " + ec.message());
  std::string temp = (dir / (name + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Error("Cannot write store " + name + ": " + errno_text(errno));
  const auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Error(std::string("Cannot write store ") + name + ": " + what + ": " + errno_text(err));
  };
  if (const int err = qf::write_all(fd, text.data(), text.size())) {
    errno = err;
    return fail("write");
  }
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error("Cannot write store " + name + ": close: " + errno_text(err));
  }
  if (::rename(temp.c_str(), (dir / name).c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error("Cannot write store " + name + ": rename: " + errno_text(err));
  }
  // Make the rename itself durable.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

class StorePlugin final : public Plugin {
 public:
  explicit StorePlugin(fs::path dir) : dir_(std::move(dir)) {}

  std::string name() const override { return "store"; }

  bool handle(CommandCall& call) override {
    using Handler = void (StorePlugin::*)(CommandCall&);
    static const std::map<std::string, Handler, std::less<>> handlers = {
        {"load", &StorePlugin::load},     {"get", &StorePlugin::get},
        {"set", &StorePlugin::set},       {"has", &StorePlugin::has},
        {"delete", &StorePlugin::remove}, {"keys", &StorePlugin::keys},
        {"values", &StorePlugin::values}, {"entries", &StorePlugin::entries},
        {"length", &StorePlugin::length}, {"clear", &StorePlugin::clear},
        {"reset", &StorePlugin::reset},   {"save", &StorePlugin::save},
        {"reload", &StorePlugin::reload}, {"get_store", &StorePlugin::get_store},
    };
    const auto it = handlers.find(call.name);
    if (it == handlers.end()) return false;
    (this->*(it->second))(call);
    return true;
  }

 private:
  struct Store {
    ordered_json values = ordered_json::object();
    ordered_json defaults = ordered_json::object();
  };

  // Reads the file; a missing file is an empty store, one that does not parse
  // as an object is reported and treated as empty.
  ordered_json read_file(const std::string& name) const {
    const fs::path path = dir_ / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) return ordered_json::object();
    const std::string text(std::istreambuf_iterator<char>(in), {});
    ordered_json parsed = ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      QF_WARN(kTarget, "store file is not a JSON object; starting empty, the file is kept until the next change",
              log::kv("path", path.string()));
      return ordered_json::object();
    }
    return parsed;
  }

  void remove_stale_temp_files(const std::string& name) const {
    std::error_code ec;
    const std::string prefix = name + ".tmp-";
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      if (file.starts_with(prefix) && file.size() == prefix.size() + 6) fs::remove(it->path(), ec);
    }
  }

  // The store of `name`, read on first use. Called with the lock held.
  Store& open(const std::string& name) {
    auto it = stores_.find(name);
    if (it == stores_.end()) {
      remove_stale_temp_files(name);
      it = stores_.emplace(name, Store{read_file(name), ordered_json::object()}).first;
    }
    return it->second;
  }

  Result<void> persist(const std::string& name, const Store& store) {
    return write_atomically(dir_, name, store.values.dump(2));
  }

  // Runs `body` on the named store under the lock and answers with its result.
  template <class F>
  void with_store(CommandCall& call, F body) {
    auto name = checked_name(call);
    if (!name.ok()) return call.responder->reject(name.error().message());
    std::lock_guard lock(mutex_);
    Store& store = open(name.value());
    answer(call, body(name.value(), store));
  }

  void load(CommandCall& call) {
    with_store(call, [&](const std::string&, Store& store) -> Result<void> {
      const auto defaults = call.args.find("defaults");
      if (defaults != call.args.end() && !defaults->is_null()) {
        if (!defaults->is_object()) {
          return Error(invalid_argument_text(call.name, "defaults", "invalid type: expected an object"));
        }
        store.defaults = ordered_json(*defaults);
        for (const auto& [key, value] : defaults->items()) {
          if (!store.values.contains(key)) store.values[key] = value;
        }
      }
      return {};
    });
  }

  void get(CommandCall& call) {
    with_store(call, [&](const std::string&, Store& store) -> Result<json> {
      auto key = string_arg(call, "key");
      if (!key.ok()) return key.error();
      const auto it = store.values.find(key.value());
      if (it == store.values.end()) return json{{"exists", false}, {"value", nullptr}};
      return json{{"exists", true}, {"value", json(*it)}};
    });
  }

  void set(CommandCall& call) {
    with_store(call, [&](const std::string& name, Store& store) -> Result<void> {
      auto key = string_arg(call, "key");
      if (!key.ok()) return key.error();
      auto value = any_arg(call, "value");
      if (!value.ok()) return value.error();
      store.values[key.value()] = ordered_json(value.value());
      return persist(name, store);
    });
  }

  void has(CommandCall& call) {
    with_store(call, [&](const std::string&, Store& store) -> Result<bool> {
      auto key = string_arg(call, "key");
      if (!key.ok()) return key.error();
      return store.values.contains(key.value());
    });
  }

  void remove(CommandCall& call) {
    with_store(call, [&](const std::string& name, Store& store) -> Result<bool> {
      auto key = string_arg(call, "key");
      if (!key.ok()) return key.error();
      if (store.values.erase(key.value()) == 0) return false;
      QF_TRY(persist(name, store));
      return true;
    });
  }

  void keys(CommandCall& call) {
    with_store(call, [&](const std::string&, Store& store) -> Result<json> {
      json out = json::array();
      for (const auto& [key, value] : store.values.items()) out.push_back(key);
      return out;
    });
  }

  void values(CommandCall& call) {
    with_store(call, [&](const std::string&, Store& store) -> Result<json> {
      json out = json::array();
      for (const auto& [key, value] : store.values.items()) out.push_back(json(value));
      return out;
    });
  }

  void entries(CommandCall& call) {
    with_store(call, [&](const std::string&, Store& store) -> Result<json> {
      json out = json::array();
      for (const auto& [key, value] : store.values.items()) out.push_back(json::array({key, json(value)}));
      return out;
    });
  }

  void length(CommandCall& call) {
    with_store(call, [&](const std::string&, Store& store) -> Result<std::size_t> {
      return store.values.size();
    });
  }

  void clear(CommandCall& call) {
    with_store(call, [&](const std::string& name, Store& store) -> Result<void> {
      store.values = ordered_json::object();
      return persist(name, store);
    });
  }

  void reset(CommandCall& call) {
    with_store(call, [&](const std::string& name, Store& store) -> Result<void> {
      store.values = store.defaults;
      return persist(name, store);
    });
  }

  void save(CommandCall& call) {
    with_store(call, [&](const std::string& name, Store& store) -> Result<void> {
      return persist(name, store);
    });
  }

  void reload(CommandCall& call) {
    with_store(call, [&](const std::string& name, Store& store) -> Result<void> {
      store.values = read_file(name);
      return {};
    });
  }

  void get_store(CommandCall& call) {
    auto name = checked_name(call);
    if (!name.ok()) return call.responder->reject(name.error().message());
    std::lock_guard lock(mutex_);
    call.responder->resolve(stores_.contains(name.value()) ? json(name.value()) : json(nullptr));
  }

  fs::path dir_;
  std::mutex mutex_;
  std::map<std::string, Store, std::less<>> stores_;
};

}  // namespace

PluginPtr make_store_plugin(std::filesystem::path dir) {
  return std::make_unique<StorePlugin>(std::move(dir));
}

}  // namespace qf::shell
