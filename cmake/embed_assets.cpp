// Build-time tool: stores a web build folder inside the program.
//
//   qf_embed_assets <dist folder> <output .cpp> <output depfile>
//
// Every file of the folder is compressed with brotli (quality 11, 22-bit
// window) and written as a byte array under its path relative to the folder
// with a leading "/". Every inline script of an HTML page (a <script> element
// with text and without a src attribute) is hashed with SHA-256 over its exact
// text, so the page's policy can let exactly that script run. The generated
// source defines quillferry_lib::embedded_web_assets(). The depfile lists every
// file and folder read, so any change to the folder regenerates the source.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "qf_embed_assets: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 1024, '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether the attribute text of a start tag holds an attribute named `name`.
bool has_attribute(std::string_view attributes, std::string_view name) {
  std::size_t i = 0;
  while (i < attributes.size()) {
    while (i < attributes.size() && (std::isspace(static_cast<unsigned char>(attributes[i])) || attributes[i] == '/')) ++i;
    std::size_t start = i;
    while (i < attributes.size() && !std::isspace(static_cast<unsigned char>(attributes[i])) &&
           attributes[i] != '=' && attributes[i] != '/') {
      ++i;
    }
    if (start == i) break;
    if (lower(attributes.substr(start, i - start)) == name) return true;
    while (i < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[i]))) ++i;
    if (i < attributes.size() && attributes[i] == '=') {
      ++i;
      while (i < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[i]))) ++i;
      if (i < attributes.size() && (attributes[i] == '"' || attributes[i] == '\'')) {
        char quote = attributes[i++];
        while (i < attributes.size() && attributes[i] != quote) ++i;
        ++i;
      } else {
        while (i < attributes.size() && !std::isspace(static_cast<unsigned char>(attributes[i]))) ++i;
      }
    }
  }
  return false;
}

// The exact texts of the inline scripts of an HTML document, in order.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  const std::string text = lower(html);
  std::size_t pos = 0;
  while ((pos = text.find("<script", pos)) != std::string::npos) {
    std::size_t name_end = pos + 7;
    if (name_end < text.size() && !std::isspace(static_cast<unsigned char>(text[name_end])) &&
        text[name_end] != '>' && text[name_end] != '/') {
      pos = name_end;  // <scripts> or similar: not a script element
      continue;
    }
    // The start tag ends at the first '>' outside quotes.
    std::size_t i = name_end;
    char quote = 0;
    for (; i < text.size(); ++i) {
      if (quote) {
        if (text[i] == quote) quote = 0;
      } else if (text[i] == '"' || text[i] == '\'') {
        quote = text[i];
      } else if (text[i] == '>') {
        break;
      }
    }
    if (i >= text.size()) break;
    const std::string_view attributes = std::string_view(html).substr(name_end, i - name_end);
    const std::size_t body_start = i + 1;
    const std::size_t body_end = text.find("</script", body_start);
    if (body_end == std::string::npos) break;
    if (!has_attribute(attributes, "src") && body_end > body_start) {
      scripts.push_back(html.substr(body_start, body_end - body_start));
    }
    pos = body_end + 8;
  }
  return scripts;
}

std::string csp_hash_source(const std::string& script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string depfile_escape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) fail("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: qf_embed_assets <dist folder> <output .cpp> <output depfile>");
  if (sodium_init() < 0) fail("libsodium did not initialise");
  const fs::path dist = fs::absolute(argv[1]);
  const fs::path output = fs::absolute(argv[2]);
  if (!fs::is_directory(dist)) fail(dist.string() + " is not a folder");

  std::vector<fs::path> files;
  std::vector<fs::path> folders{dist};
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_directory()) folders.push_back(entry.path());
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) fail(dist.string() + " holds no files");

  std::ostringstream src;
  src << "// Generated by qf_embed_assets from " << dist.string() << ". Do not edit.\n"
      << "#include <cstdint>\n#include <map>\n#include <string>\n#include <vector>\n\n"
      << "#include \"src/app/app_context.hpp\"\n\nnamespace {\n\n";
  std::vector<std::pair<std::string, std::size_t>> keys;  // key, compressed size
  std::map<std::string, std::vector<std::string>> page_digests;
  for (std::size_t n = 0; n < files.size(); ++n) {
    const std::string key = "/" + fs::relative(files[n], dist).generic_string();
    const std::string data = read_file(files[n]);
    const std::string stored = compress(data);
    const std::string ext = lower(files[n].extension().string());
    if (ext == ".html" || ext == ".htm") {
      for (const auto& script : inline_scripts(data)) page_digests[key].push_back(csp_hash_source(script));
    }
    src << "// " << key << ": " << data.size() << " bytes, " << stored.size() << " stored\n"
        << "const std::uint8_t kAsset" << n << "[] = {";
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (i % 24 == 0) src << "\n";
      src << static_cast<unsigned>(static_cast<unsigned char>(stored[i])) << ",";
    }
    src << "\n};\n\n";
    keys.emplace_back(key, n);
  }
  src << "}  // namespace\n\nnamespace quillferry_lib {\n\n"
      << "qf::shell::EmbeddedAssetTable embedded_web_assets() {\n"
      << "  std::vector<qf::shell::EmbeddedAsset> assets{\n";
  for (const auto& [key, n] : keys) {
    src << "      {" << cpp_string(key) << ", {kAsset" << n << ", sizeof kAsset" << n << "}},\n";
  }
  src << "  };\n"
      << "  std::map<std::string, std::vector<qf::shell::CspDigest>, std::less<>> pages;\n";
  for (const auto& [page, digests] : page_digests) {
    for (const auto& digest : digests) {
      src << "  pages[" << cpp_string(page) << "].push_back({qf::shell::CspDigest::Kind::Script, "
          << cpp_string(digest) << "});\n";
    }
  }
  // The shell adds no script of its own to any page, so no digest applies to every page.
  src << "  return qf::shell::EmbeddedAssetTable(std::move(assets), {}, std::move(pages));\n"
      << "}\n\n}  // namespace quillferry_lib\n";
  write_file(output, src.str());

  std::string dep = depfile_escape(output.string()) + ":";
  for (const auto& f : files) dep += " \\\n  " + depfile_escape(f.string());
  for (const auto& d : folders) dep += " \\\n  " + depfile_escape(d.string());
  dep += "\n";
  write_file(argv[3], dep);
  return 0;
}
