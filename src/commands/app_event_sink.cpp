/*
 * Sends named events to the app through handle_, after checking that the name holds only permitted
 * characters. The plain sink sends a null or string payload; the share and receive sinks wrap an
 * identifier in a JSON object. A bad name returns an error before anything is emitted.
 */
#include "src/commands/app_event_sink.hpp"

#include <locale.h>
#include <wctype.h>

#include <nlohmann/json.hpp>

#include "core/inbound/events.hpp"
#include "core/text.hpp"

namespace quillferry_lib {
namespace {

bool is_letter_or_digit(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  // The Unicode character classes of the C.UTF-8 locale, independent of the
  // process's own locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

}  // namespace

// An empty name passes, as the loop never runs. Names that do not decode are refused.
bool is_valid_event_name(std::string_view name) {
  while (!name.empty()) {
    char32_t cp = 0;
    if (!quillferry_core::core::next_code_point(name, cp)) return false;
    if (!(is_letter_or_digit(cp) || cp == '-' || cp == '/' || cp == ':' || cp == '_')) return false;
  }
  return true;
}

namespace {
qf::Result<void> check_name(std::string_view name) {
  if (is_valid_event_name(name)) return {};
  return qf::Error("only alphanumeric, '-', '/', ':', '_' permitted for event names: " + std::string(name));
}
}  // namespace

qf::Result<void> AppEventSink::emit(std::string_view name) {
  QF_TRY(check_name(name));
  return handle_->emit(name, nullptr);
}

qf::Result<void> AppEventSink::emit_with_payload(std::string_view name, std::string_view payload) {
  QF_TRY(check_name(name));
  return handle_->emit(name, nlohmann::json(std::string(payload)));
}

nlohmann::json share_event_payload(std::string_view ticket) {
  return nlohmann::json{{"ticket", std::string(ticket)}};
}

// Later calls of emit carry the new value.
void ShareEventSink::name_share(std::string ticket) {
  std::lock_guard lock(mutex_);
  ticket_ = std::move(ticket);
}

qf::Result<void> ShareEventSink::emit(std::string_view name) {
  QF_TRY(check_name(name));
  nlohmann::json payload;
  {
    // Held only while the payload is built: emitting under the lock would deadlock if a listener
    // called name_share on the same thread.
    std::lock_guard lock(mutex_);
    payload = share_event_payload(ticket_);
  }
  return handle_->emit(name, payload);
}

qf::Result<void> ShareEventSink::emit_with_payload(std::string_view name, std::string_view payload) {
  // Neither the lock nor ticket_ is used on this path.
  return plain_.emit_with_payload(name, payload);
}

nlohmann::json receive_event_payload(std::string_view receive_id) {
  return nlohmann::json{{"receiveId", std::string(receive_id)}};
}

qf::Result<void> ReceiveEventSink::emit(std::string_view name) {
  QF_TRY(check_name(name));
  return handle_->emit(name, receive_event_payload(receive_id_));
}

qf::Result<void> ReceiveEventSink::emit_with_payload(std::string_view name, std::string_view payload) {
  namespace inbound = quillferry_core::core::inbound;
  QF_TRY(check_name(name));
  // The event name picks the member; names other than these two use "text". The payload is stored
  // as a string, not parsed, so progress gives an object with "receiveId" and "progress".
  const char* member = name == inbound::kReceiveProgress    ? "progress"
                       : name == inbound::kReceiveFileNames ? "names"
                                                            : "text";
  auto body = receive_event_payload(receive_id_);
  body[member] = std::string(payload);
  return handle_->emit(name, body);
}

}  // namespace quillferry_lib
