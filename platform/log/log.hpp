#pragma once
// The process's one log output. Every line passes through here:
//
//   2026-12-14T15:00:35.123456Z  INFO ThreadId(01) span{a=1}: quillferry: 12: message name=value
//
// The filter is a comma-separated list of directives ("info", "quillferry_core=debug",
// "quillferry_lib::api") read from QUILLFERRY_LOG; colours follow NO_COLOR.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/runtime/result.hpp"

namespace qf::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "QUILLFERRY_LOG";
inline constexpr std::string_view DEFAULT_LOG_FILTER = "info";

struct Field {
  std::string name;
  std::string value;
};

// A structured field: kv("size", 42) shows as size=42.
template <class T>
Field kv(std::string_view name, const T& value) {
  return Field{std::string(name), fmt::format("{}", value)};
}
inline Field kv(std::string_view name, bool value) {
  return Field{std::string(name), value ? "true" : "false"};
}

// One directive: a bare level applies to every target; a target alone passes
// every level of that target; target=level sets the level for the target and
// everything below it in the module path ("a::b" covers "a::b::c").
// A level of nullopt means "off".
struct Directive {
  std::string target;  // empty: every target
  std::optional<Level> level;
};

class Filter {
 public:
  // Parses a directive list. Empty pieces are dropped; any piece that does not
  // parse rejects the whole text.
  static Result<Filter> parse(std::string_view text);
  // The filter the process runs with: the variable's value, or "info" when it
  // is unset, not valid UTF-8, or does not parse.
  static Filter from_value(const char* value_or_null);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through, if any.
  std::optional<Level> most_verbose() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

struct Options {
  Filter filter = Filter::from_value("info");
  bool colours = false;
  // Receives each finished line, line break included. Standard output when empty.
  std::function<void(std::string_view)> sink;
};

// Reads QUILLFERRY_LOG and NO_COLOR; colours are on unless NO_COLOR is non-empty.
Options options_from_environment();

// Installs the process-wide output. Fails when one is installed already.
Result<void> install(Options options);

// Is a line of this level and target let through? Cheap; call before building fields.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, unsigned line, std::string_view message,
           std::initializer_list<Field> fields = {});

// Formats one line as the output would (without colours unless asked).
std::string format_line(Level level, std::string_view target, unsigned line,
                        std::string_view message, std::initializer_list<Field> fields,
                        bool colours);

// A span: while it lives on this thread, lines written here carry its name and
// fields before the target ("connect{peer=ab12}:").
class Span {
 public:
  Span(std::string name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

// For tests: sends every line to `sink` with `filter` while it lives, whether
// or not an output is installed, and restores the previous state afterwards.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::function<void(std::string_view)> sink,
                         std::string_view filter = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace qf::log

#define QF_LOG(level_, target_, message_, ...)                                       \
  do {                                                                               \
    if (::qf::log::enabled(level_, target_))                                         \
      ::qf::log::write(level_, target_, __LINE__, message_, {__VA_ARGS__});          \
  } while (0)

#define QF_TRACE(target_, message_, ...) \
  QF_LOG(::qf::log::Level::Trace, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define QF_DEBUG(target_, message_, ...) \
  QF_LOG(::qf::log::Level::Debug, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define QF_INFO(target_, message_, ...) \
  QF_LOG(::qf::log::Level::Info, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define QF_WARN(target_, message_, ...) \
  QF_LOG(::qf::log::Level::Warn, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define QF_ERROR(target_, message_, ...) \
  QF_LOG(::qf::log::Level::Error, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
