#include "platform/shell/gtk/opener_rules.hpp"

#include <string>

#include <glib.h>

namespace qf::shell::plugins::opener {

bool may_open_url(std::string_view url) {
  std::string text(url);
  // Spaces and control characters are never part of an address, though the
  // parser lets some through.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  gchar* lower = g_ascii_strdown(g_uri_get_scheme(uri), -1);
  std::string scheme = lower;
  g_free(lower);
  const char* host = g_uri_get_host(uri);
  bool allowed = false;
  if (scheme == "http" || scheme == "https") allowed = host != nullptr && *host != '\0';
  else if (scheme == "mailto" || scheme == "tel") allowed = *g_uri_get_path(uri) != '\0';
  g_uri_unref(uri);
  return allowed;
}

}  // namespace qf::shell::plugins::opener
