/*
 * Finds the download folder on Linux from the user's user-dirs.dirs file, falling back to the
 * working directory. The parser reports every failure as an empty string, which is what triggers
 * the fallback. Whether the folder exists is not checked.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "plugins/native-utils/src/lib/plugin.hpp"

namespace quillferry_native_utils {
namespace {

// XDG_DOWNLOAD_DIR from user-dirs.dirs: "$HOME/..." or an absolute path, in
// double quotes with backslash escapes.
std::string xdg_download_dir() {
  const char* home = std::getenv("HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored in favour of $HOME/.config.
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else if (home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.config";
  } else {
    return "";
  }
  std::ifstream in(base + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    if (line.rfind(key, 0) != 0) continue;
    const auto end = line.rfind('"');
    // The key's last character is the opening quote, at index 17. Finding no later quote means the
    // value is unterminated.
    if (end <= key.size() - 1) return "";
    std::string raw = line.substr(key.size(), end - key.size()), value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Drops the backslash and keeps the character after it; a lone trailing backslash stays.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    if (value.rfind("$HOME", 0) == 0) {
      if (home == nullptr || home[0] != '/') return "";
      value = std::string(home) + value.substr(5);
    }
    // "$HOME/" alone means the folder is switched off.
    if (value.empty() || value[0] != '/' || (home != nullptr && value == std::string(home) + "/")) return "";
    return value;
  }
  return "";
}

}  // namespace

std::string safe_download_dir() {
  std::string dir = xdg_download_dir();
  if (!dir.empty()) return dir;
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) != nullptr) return buffer;
  return "";
}

}  // namespace quillferry_native_utils
