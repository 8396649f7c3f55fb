// minisign signatures over Ed25519 (libsodium).

#include <sodium.h>

#include <fstream>
#include <iterator>

#include "platform/shell/plugins/updater.hpp"

namespace qf::shell::updater {
namespace {

// Decodes with padding first, then without. Line ends and spaces are cut from the end only; inside
// the text they make it fail, as no characters to ignore are given. Empty text gives an empty
// vector, so callers must check the size.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  // libsodium takes its buffers as never null, and an empty vector has none.
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Four base64 characters give at most three bytes, so the text's own length is always enough
  // room.
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  for (const int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr, variant) == 0) {
      out.resize(len);
      return out;
    }
  }
  return std::nullopt;
}

// Splits at "\n" and drops one "\r" before it. A final line end adds no empty line: "a\r\nb\n"
// gives "a" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  // minisign shows the id as a little-endian 64-bit number.
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The last byte comes first: an id of 01 followed by seven zero bytes prints as
  // "0000000000000001".
  for (int i = 7; i >= 0; --i) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 15];
  }
  return out;
}

std::optional<std::string> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Takes base64 of either the bare key or a whole key file. In the second case the decoded text
// starts with a comment line, and the key on its second line is decoded once more.
Result<PublicKey> parse_public_key(std::string_view text) {
  if (sodium_init() < 0) return Error("libsodium did not initialise");
  auto decoded = from_base64(text);
  if (!decoded) return Error("The update key is not valid base64");
  std::vector<std::uint8_t> raw = *decoded;
  const std::string as_text(decoded->begin(), decoded->end());
  if (as_text.starts_with("untrusted comment:")) {
    const auto lines = lines_of(as_text);
    auto key_line = lines.size() >= 2 ? from_base64(lines[1]) : std::nullopt;
    if (!key_line) return Error("The update key file has no key line");
    raw = *key_line;
  }
  // 42 bytes are 2 algorithm letters, 8 of key id and 32 of key. The size is tested first, so an
  // empty result is never indexed.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') return Error("The update key is not a minisign Ed25519 public key");
  PublicKey key;
  std::copy(raw.begin() + 2, raw.begin() + 10, key.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), key.key.begin());
  return key;
}

// Takes the signature as minisign text or as base64 of it, and succeeds only after two checks with
// the same key: one over the file, one over the trusted comment.
Result<void> verify_file(const PublicKey& key, const std::filesystem::path& path, std::string_view signature) {
  if (sodium_init() < 0) return Error("libsodium did not initialise");
  std::string sig_text(signature);
  if (!sig_text.starts_with("untrusted comment:")) {
    auto decoded = from_base64(signature);
    if (!decoded) return Error("The update signature is not valid base64");
    sig_text.assign(decoded->begin(), decoded->end());
  }
  const auto lines = lines_of(sig_text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return Error("The update signature is not a minisign signature");
  }
  const auto sig = from_base64(lines[1]);
  // 74 bytes are 2 algorithm letters, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return Error("The update signature is not a minisign signature");
  // "ED" signs the BLAKE2b hash of the file and "Ed" the file's bytes themselves, which decides
  // what message is built below.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) {
    return Error("The update signature uses an unknown algorithm");
  }
  std::array<std::uint8_t, 8> key_id{};
  std::copy(sig->begin() + 2, sig->begin() + 10, key_id.begin());
  // The id only picks out a wrong key early, with a clearer error; the signature check below is
  // what proves the file.
  if (key_id != key.key_id) {
    return Error("The update was signed with another key (key id " + hex_id(key_id) + ", expected " +
                 hex_id(key.key_id) + ")");
  }
  // Points into sig, past the letters and the id, so sig must stay unchanged until the end.
  const std::uint8_t* detached = sig->data() + 10;

  const auto content = read_all(path);
  if (!content) return Error("Cannot read the downloaded update");
  std::vector<std::uint8_t> message;
  if (prehashed) {
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(message.data(), message.size(), reinterpret_cast<const unsigned char*>(content->data()),
                       content->size(), nullptr, 0);
  } else {
    message.assign(content->begin(), content->end());
  }
  if (crypto_sign_verify_detached(detached, message.data(), message.size(), key.key.data()) != 0) {
    return Error("The update's signature does not match the downloaded file");
  }

  const auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return Error("The update signature's trusted comment is not signed");
  // The prefix is not part of the signed text and has to be cut exactly, space included.
  const std::string trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  // The second signature covers the 64 bytes of the first followed by the comment, which ties the
  // comment to this file's signature.
  std::vector<std::uint8_t> signed_comment(detached, detached + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0) {
    return Error("The update signature's trusted comment does not verify");
  }
  return {};
}

}  // namespace qf::shell::updater
