/*
 * Reads TXT records out of DNS answers, and builds signed dynamic updates and checks their
 * responses. Reading goes through one bounds-checked cursor that moves over the message; writing
 * appends big-endian fields to a byte vector, with names encoded by a single function. For an
 * update, the parsed key goes into the builder, and the message id given there must be passed
 * again when the response is checked. Nothing is kept between calls.
 */
#include "platform/p2p/dns_wire.hpp"

#include <algorithm>
#include <optional>

#include <sodium.h>

namespace qf::p2p::dns {
namespace {

constexpr std::uint16_t kTypeSoa = 6;
constexpr std::uint16_t kTypeTsig = 250;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kClassAny = 255;
constexpr std::uint16_t kOpUpdate = 5;
// Seconds by which the server's clock may differ from the signing time.
constexpr std::uint16_t kFudge = 300;
constexpr std::string_view kHmacSha256 = "hmac-sha256";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  while (a.ends_with('.')) a.remove_suffix(1);
  while (b.ends_with('.')) b.remove_suffix(1);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// A cursor over a message. pos never passes m.size(), which is why the subtractions in the bounds
// checks cannot wrap. After a failed read pos may have moved part of the way, so callers give up
// at the first failure.
struct Reader {
  std::span<const std::uint8_t> m;
  std::size_t pos = 0;

  bool u16(std::uint16_t& out) {
    if (m.size() - pos < 2) return false;
    out = static_cast<std::uint16_t>(m[pos] << 8 | m[pos + 1]);
    pos += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    out = std::uint32_t{hi} << 16 | lo;
    return true;
  }
  // A possibly compressed name, as dotted text (labels are taken as bytes).
  // Pointers must point backwards, so no loop is possible.
  bool name(std::string& out) {
    out.clear();
    std::size_t at = pos;
    // Where reading continues after the name: just behind the first pointer, however many more are
    // followed from there.
    std::optional<std::size_t> resume;
    std::size_t wire = 0;
    for (;;) {
      if (at >= m.size()) return false;
      const std::uint8_t len = m[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= m.size()) return false;
        // A pointer is 14 bits of offset from the start of the message: 0xC0 0x0C gives 12, the
        // first byte after the header.
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | m[at + 1];
        if (target >= at) return false;
        if (!resume) resume = at + 2;
        at = target;
        continue;
      }
      // Only the top-bit patterns 00 and 11 are known here, so from this point len is at most 63.
      if ((len & 0xC0) != 0) return false;
      wire += 1 + len;
      // Labels read again through a pointer are counted again, so this limit also ends a name
      // whose labels lead back to the same pointer.
      if (wire > 255) return false;
      if (len == 0) {
        // Without a pointer the name ends right after its zero byte.
        pos = resume.value_or(at + 1);
        return true;
      }
      if (m.size() - at - 1 < len) return false;
      if (!out.empty()) out += '.';
      out.append(reinterpret_cast<const char*>(m.data() + at + 1), len);
      at += 1 + len;
    }
  }
};

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// The top 16 of 48 bits, then the low 32; TSIG carries its signing time in this width.
void put48(std::vector<std::uint8_t>& out, std::uint64_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}
void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

Result<std::vector<std::vector<std::string>>> parse_txt_answer(std::span<const std::uint8_t> message,
                                                               std::string_view name, std::size_t max_records) {
  Reader r{message};
  std::uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return Error("DNS answer too short");
  // The top bit of the flags marks a response; 0x0200 below says the server cut the message short,
  // so its records may be incomplete.
  if ((flags & 0x8000) == 0) return Error("DNS message is not a response");
  if ((flags & 0x0200) != 0) return Error("DNS answer truncated");
  const int rcode = flags & 0xF;
  std::vector<std::vector<std::string>> out;
  // "No such name" is an empty list and not an error, so a caller can tell an absent record from a
  // failed lookup.
  if (rcode == 3) return out;
  if (rcode != 0) return Error("DNS answer reports error " + std::to_string(rcode));
  std::string owner;
  // Questions have no fixed size, so they must be read through to find where the answers start.
  for (std::uint16_t i = 0; i < qd; ++i) {
    std::uint16_t type = 0, klass = 0;
    if (!r.name(owner) || !r.u16(type) || !r.u16(klass)) return Error("DNS answer malformed");
  }
  for (std::uint16_t i = 0; i < an; ++i) {
    std::uint16_t type = 0, klass = 0, rdlen = 0;
    std::uint32_t ttl = 0;
    if (!r.name(owner) || !r.u16(type) || !r.u16(klass) || !r.u32(ttl) || !r.u16(rdlen))
      return Error("DNS answer malformed");
    if (message.size() - r.pos < rdlen) return Error("DNS answer malformed");
    const auto rdata = message.subspan(r.pos, rdlen);
    // The cursor moves on before the record is filtered, so skipped records still leave it at the
    // start of the next one.
    r.pos += rdlen;
    if (type != kTypeTxt || klass != kClassIn || !same_name(owner, name)) continue;
    // The loop goes on past the limit, so a malformed header in a later record still fails the
    // whole answer.
    if (out.size() == max_records) continue;
    std::vector<std::string> strings;
    for (std::size_t j = 0; j < rdata.size();) {
      const std::size_t n = rdata[j++];
      // Checked against this record's data, not the message, so a string cannot run into the next
      // record.
      if (rdata.size() - j < n) return Error("DNS answer malformed");
      strings.emplace_back(reinterpret_cast<const char*>(rdata.data() + j), n);
      j += n;
    }
    out.push_back(std::move(strings));
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::vector<std::uint8_t> out;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return Error("invalid DNS name");
    out.push_back(static_cast<std::uint8_t>(label.size()));
    // Lower case is the canonical form TSIG needs for the names under its MAC.
    for (char c : label) out.push_back(static_cast<std::uint8_t>(lower(c)));
    // With no dot left, the label taken above was the whole rest of the name.
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    // One trailing dot was removed at the start, so an empty rest here means a doubled one, as in
    // "a..".
    if (name.empty()) return Error("invalid DNS name");
  }
  out.push_back(0);
  // Counts length bytes and the final zero: "example.org" takes 1 + 7 + 1 + 3 + 1 = 13 bytes.
  if (out.size() > 255) return Error("invalid DNS name");
  return out;
}

Result<TsigKey> parse_tsig_key(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto colon = text.find(':', start);
    // A colon at the very end yields an empty last part, which the check for empty parts below
    // refuses.
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() == 3) {
    if (parts[0] != kHmacSha256) return Error("TSIG key: only hmac-sha256 is supported");
    // Dropping the algorithm leaves name and secret, so both accepted forms go on alike.
    parts.erase(parts.begin());
  }
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty())
    return Error("TSIG key: expected hmac-sha256:NAME:BASE64SECRET");
  TsigKey key;
  key.name = std::string(parts[0]);
  if (!encode_name(key.name).ok()) return Error("TSIG key: invalid key name");
  // The text's length is more than enough room, as four base64 characters give at most three
  // bytes; the vector is cut to the decoded length afterwards.
  key.secret.resize(parts[1].size());
  std::size_t len = 0;
  if (sodium_base642bin(key.secret.data(), key.secret.size(), parts[1].data(), parts[1].size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len == 0)
    return Error("TSIG key: the secret is not base64");
  key.secret.resize(len);
  return key;
}

// Works in three steps whose order matters: write the update without its signature, compute the
// MAC over it and the TSIG variables, then append the TSIG record and count it in the header.
Result<std::vector<std::uint8_t>> build_txt_update(std::uint16_t id, std::string_view zone, std::string_view name,
                                                   const std::vector<std::string>& strings, std::uint32_t ttl,
                                                   const TsigKey& key, std::uint64_t unix_time) {
  auto zone_r = encode_name(zone);
  auto name_r = encode_name(name);
  auto key_r = encode_name(key.name);
  if (!zone_r || !name_r || !key_r) return Error("invalid DNS name in the update");
  const auto& zone_wire = *zone_r;
  const auto& name_wire = *name_r;
  const auto& key_wire = *key_r;
  const auto alg_wire = *encode_name(kHmacSha256);
  std::vector<std::uint8_t> rdata;
  for (const auto& s : strings) {
    if (s.size() > 255) return Error("TXT string longer than 255 bytes");
    rdata.push_back(static_cast<std::uint8_t>(s.size()));
    rdata.insert(rdata.end(), s.begin(), s.end());
  }
  // The record's length field has 16 bits; this check makes the cast to it further down lossless.
  if (rdata.size() > 65535) return Error("TXT record too large");

  std::vector<std::uint8_t> m;
  put16(m, id);
  // The opcode sits above the low 11 bits of the flags: 5 << 11 is 0x2800.
  put16(m, kOpUpdate << 11);
  put16(m, 1);  // zone
  put16(m, 0);  // prerequisites
  put16(m, 2);  // updates
  put16(m, 0);  // additional, before the signature
  append(m, zone_wire);
  put16(m, kTypeSoa);
  put16(m, kClassIn);
  // Delete the name's TXT set, then add the new record.
  append(m, name_wire);
  // Class ANY with zero TTL and no data means "delete this set". Updates are applied in order, so
  // the deletion must come before the addition or it would remove the new record as well.
  put16(m, kTypeTxt);
  put16(m, kClassAny);
  put32(m, 0);
  put16(m, 0);
  append(m, name_wire);
  put16(m, kTypeTxt);
  put16(m, kClassIn);
  put32(m, ttl);
  put16(m, static_cast<std::uint16_t>(rdata.size()));
  append(m, rdata);

  // The MAC covers the unsigned message and the signature's variables.
  std::vector<std::uint8_t> signed_data = m;
  append(signed_data, key_wire);
  put16(signed_data, kClassAny);
  put32(signed_data, 0);
  append(signed_data, alg_wire);
  // Time and fudge must equal those written into the TSIG record below, or the server computes a
  // different MAC.
  put48(signed_data, unix_time);
  put16(signed_data, kFudge);
  put16(signed_data, 0);  // error
  put16(signed_data, 0);  // other length
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.secret.data(), key.secret.size());
  crypto_auth_hmacsha256_update(&st, signed_data.data(), signed_data.size());
  crypto_auth_hmacsha256_final(&st, mac.data());

  std::vector<std::uint8_t> tsig;
  append(tsig, alg_wire);
  put48(tsig, unix_time);
  put16(tsig, kFudge);
  put16(tsig, static_cast<std::uint16_t>(mac.size()));
  append(tsig, mac);
  // The message id as signed, so the server can restore it if a forwarder changed the one in the
  // header.
  put16(tsig, id);
  put16(tsig, 0);
  put16(tsig, 0);
  append(m, key_wire);
  put16(m, kTypeTsig);
  put16(m, kClassAny);
  put32(m, 0);
  put16(m, static_cast<std::uint16_t>(tsig.size()));
  append(m, tsig);
  // Byte 11 is the low byte of the additional count. Setting it before the MAC was computed would
  // make the signature wrong.
  m[11] = 1;  // additional: the signature
  return m;
}

Result<void> check_update_response(std::span<const std::uint8_t> message, std::uint16_t id) {
  Reader r{message};
  std::uint16_t got = 0, flags = 0;
  if (!r.u16(got) || !r.u16(flags)) return Error("DNS update response too short");
  // A successful response has flags such as 0xA800: the response bit plus opcode 5.
  if (got != id || (flags & 0x8000) == 0 || ((flags >> 11) & 0xF) != kOpUpdate)
    return Error("DNS update response does not match the update");
  static constexpr const char* kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                           "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH", "NOTZONE"};
  const int rcode = flags & 0xF;
  if (rcode == 0) return {};
  // The table is indexed by the code, so flags 0xA805 give "REFUSED"; codes 11 to 15 have no entry
  // and are shown as numbers.
  return Error(std::string("DNS update refused: ") + (rcode < 11 ? kNames[rcode] : "rcode " + std::to_string(rcode)));
}

}  // namespace qf::p2p::dns
