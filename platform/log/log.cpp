/*
 * Turns filter text into rules and writes each log line that passes them to one process-wide
 * output. That output bundles a filter, a colour choice and an optional sink, and is swapped as a
 * whole under a lock, while writers work on their own reference to it. install() sets it once for
 * the process, and ScopedCapture puts another in its place until it is destroyed. A line goes from
 * write() through the filter and format_line() to the sink, or to standard output when there is
 * none. Span names and thread numbers are kept per thread, so reading them for a line needs no
 * lock.
 */
#include "platform/log/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <unistd.h>

namespace qf::log {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips spaces and tabs only, so a newline stays in the text and makes the level or target
// invalid later. The result is a view into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A level name: trace..error, "off", or the numbers 0 (off) to 5 (trace).
struct LevelSpec {
  bool off = false;
  Level level = Level::Trace;
  std::optional<Level> as_optional() const {
    // An empty level stands for "off". It is kept as a directive instead of being dropped, so that
    // "a=off" can override a broader "info".
    if (off) return std::nullopt;
    return level;
  }
};

// The numbers run against the order of the levels: 5 is trace, the lowest in comparisons, and 1 is
// error, the highest.
std::optional<LevelSpec> parse_level(std::string_view text) {
  const std::string s = ascii_lower(text);
  if (s == "trace" || s == "5") return LevelSpec{false, Level::Trace};
  if (s == "debug" || s == "4") return LevelSpec{false, Level::Debug};
  if (s == "info" || s == "3") return LevelSpec{false, Level::Info};
  if (s == "warn" || s == "2") return LevelSpec{false, Level::Warn};
  if (s == "error" || s == "1") return LevelSpec{false, Level::Error};
  if (s == "off" || s == "0") return LevelSpec{true, Level::Trace};
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<Directive> parse_directive(std::string_view piece) {
  piece = trim(piece);
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    // A bare word is tried as a level first, so "info" is never taken for a target. "net" is no
    // level and becomes a target let through from trace up, while "warn" gets the empty target,
    // which covers everything.
    if (auto level = parse_level(piece)) return Directive{"", level->as_optional()};
    if (valid_target(piece)) return Directive{std::string(piece), Level::Trace};
    return std::nullopt;
  }
  // The split is at the first '='. In "a=b=c" the level text is "b=c", which does not parse, so
  // the whole directive is refused.
  const auto target = trim(piece.substr(0, eq));
  const auto level = parse_level(trim(piece.substr(eq + 1)));
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), level->as_optional()};
}

// "a::b" covers "a::b" and "a::b::c", but not "a::bc".
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (target.size() < directive_target.size()) return false;
  if (target.substr(0, directive_target.size()) != directive_target) return false;
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size()).starts_with("::");
}

// Checks lead bytes, continuation bytes and the decoded value. For C3 A9, n is 1 and cp starts as
// 3, then becomes (3 << 6) | 0x29 = 0xE9, which is accepted.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // n counts the bytes after the lead byte, so the last one is at i + n and must lie inside the
    // text. A sequence cut off at the end fails here, before anything past the end is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 0x10FFFF. C0 80, for example, decodes to
    // 0, which belongs in a single byte.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Sequential thread numbers, as the lines show them; the installing thread is 1.
std::atomic<unsigned> g_next_thread_number{1};
unsigned thread_number() {
  // The initializer runs once per thread, at that thread's first call, so numbers follow the order
  // of first use and not of thread creation.
  thread_local unsigned number = g_next_thread_number.fetch_add(1);
  return number;
}

// Names of the spans open on this thread, outermost first. A new thread starts with none, even if
// the thread that created it is inside a span.
thread_local std::vector<std::string> t_spans;

// Filled in before it is published and const from then on, which lets several threads use it
// without holding g_mutex.
struct Output {
  Filter filter;
  bool colours = false;
  std::function<void(std::string_view)> sink;
};

std::shared_mutex g_mutex;
std::shared_ptr<const Output> g_output;  // guarded by g_mutex
bool g_installed = false;                // guarded by g_mutex
// Held for a whole line, as one line may take several write() calls and another thread's text
// could otherwise land in between.
std::mutex g_stdout_mutex;

// The least level that any directive of the current output lets through
// (above Error when none does, or there is no output), set with every change
// of the output. A check of a level below it answers at once: most checks
// are of trace lines nobody asked for, made per file by every thread of a
// large import, and the lock and the count of the output they would take
// otherwise are written by all of those threads at once.
constexpr int kNothingPasses = static_cast<int>(Level::Error) + 1;
std::atomic<int> g_floor{kNothingPasses};

// Sets the output; g_mutex is held for writing.
void set_output_locked(std::shared_ptr<const Output> out) {
  const auto least = out ? out->filter.most_verbose() : std::nullopt;
  g_floor.store(least ? static_cast<int>(*least) : kNothingPasses);
  g_output = std::move(out);
}

std::shared_ptr<const Output> current_output() {
  std::shared_lock lock(g_mutex);
  // The copied reference keeps the output alive after the lock is released, even if it is replaced
  // meanwhile. ScopedCapture's destructor counts these references to see whether a writer is still
  // busy.
  return g_output;
}

// Each text is five characters wide, padded on the left, so the columns after it line up.
const char* level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

// Leaves a space after the last field too. Callers remove or overwrite it, and must do so only
// when there was at least one field.
void append_fields(std::string& out, std::initializer_list<Field> fields) {
  for (const auto& f : fields) {
    out += f.name;
    out += '=';
    out += f.value;
    out += ' ';
  }
}

void write_stdout(std::string_view line) {
  std::lock_guard lock(g_stdout_mutex);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;  // no standard output, or it broke: the line is lost
    done += static_cast<size_t>(n);
  }
}

}  // namespace

Result<Filter> Filter::parse(std::string_view text) {
  Filter f;
  size_t start = 0;
  // The last piece ends at text.size(), which moves start one past it and ends the loop. Blank
  // pieces are skipped, so "info,,a=debug" gives two directives and an empty text gives a filter
  // that lets nothing through.
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const auto piece = text.substr(start, end - start);
    if (!trim(piece).empty()) {
      auto d = parse_directive(piece);
      if (!d) return Error(fmt::format("invalid filter directive \"{}\"", piece));
      f.directives_.push_back(std::move(*d));
    }
    start = end + 1;
  }
  return f;
}

// Falls back to the default filter when the value is null, is not UTF-8 or has any bad directive;
// the good directives beside a bad one are not kept.
Filter Filter::from_value(const char* value) {
  if (value != nullptr && valid_utf8(value)) {
    auto parsed = parse(value);
    if (parsed.ok()) return std::move(parsed).value();
  }
  return std::move(parse(DEFAULT_LOG_FILTER)).value();
}

// With "info,a=warn,a::b=off", target "c" passes at info, "a::x" needs warn, and "a::b::c" is
// refused at every level because the longest match is an "off". A target no directive covers is
// refused as well.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!covers(d.target, target)) continue;
    // The most specific target wins; among equals, the later directive.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  if (best == nullptr || !best->level) return false;
  return level >= *best->level;
}

// Only a lower bound for the whole filter: "info,a=debug" gives debug, although other targets
// still need info. "off" directives do not count.
std::optional<Level> Filter::most_verbose() const {
  std::optional<Level> out;
  for (const auto& d : directives_) {
    if (d.level && (!out || *d.level < *out)) out = d.level;
  }
  return out;
}

Options options_from_environment() {
  Options o;
  o.filter = Filter::from_value(std::getenv(kFilterVariable));
  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset and leaves the colours on.
  o.colours = !(no_colour != nullptr && no_colour[0] != '\0');
  return o;
}

Result<void> install(Options options) {
  std::unique_lock lock(g_mutex);
  // The flag is separate from g_output because captures set an output too, and one that came and
  // went must not use up the single installation.
  if (g_installed) {
    return Error("a global default log output has already been set");
  }
  g_installed = true;
  (void)thread_number();
  auto out = std::make_shared<Output>();
  out->filter = std::move(options.filter);
  out->colours = options.colours;
  out->sink = std::move(options.sink);
  set_output_locked(std::move(out));
  return {};
}

bool enabled(Level level, std::string_view target) {
  // Passing the floor is not enough: with "info,a=debug" a debug check for target "b" gets past
  // this line and is refused by the filter below.
  if (static_cast<int>(level) < g_floor.load()) return false;
  auto out = current_output();
  return out && out->filter.enabled(level, target);
}

// Without colours a line reads, after the time, " INFO ThreadId(01) outer:inner{id=7}: net: 42:
// message n=1", with 42 the source line. The text ends in a newline, which sinks receive too.
std::string format_line(Level level, std::string_view target, unsigned line,
                        std::string_view message, std::initializer_list<Field> fields,
                        bool colours) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = time_point_cast<seconds>(now);
  // The part of the second left after the cut to whole seconds, printed as six digits, so 123
  // microseconds show as ".000123".
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);

  std::string out;
  out.reserve(128 + message.size());
  if (colours) out += kDim;
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (colours) out += kReset;
  out += ' ';
  if (colours) out += level_colour(level);
  out += level_text(level);
  if (colours) out += kReset;
  out += fmt::format(" ThreadId({:02}) ", thread_number());
  if (!t_spans.empty()) {
    for (size_t i = 0; i < t_spans.size(); ++i) {
      if (i > 0) out += ':';
      out += t_spans[i];
    }
    out += ": ";
  }
  if (colours) out += kDim;
  out += target;
  out += ':';
  if (colours) out += kReset;
  out += ' ';
  if (colours) out += kDim;
  out += fmt::format("{}:", line);
  if (colours) out += kReset;
  out += ' ';
  out += message;
  if (fields.size() > 0) {
    out += ' ';
    append_fields(out, fields);
    out.pop_back();
  }
  out += '\n';
  return out;
}

void write(Level level, std::string_view target, unsigned line, std::string_view message,
           std::initializer_list<Field> fields) {
  auto out = current_output();
  // Filters again in full, so callers that did not ask enabled() first are still held to the
  // filter.
  if (!out || !out->filter.enabled(level, target)) return;
  const auto text = format_line(level, target, line, message, fields, out->colours);
  if (out->sink) {
    // Runs with no lock held here, so lines from several threads can reach the sink at the same
    // time and the sink must cope with that.
    out->sink(text);
  } else {
    write_stdout(text);
  }
}

Span::Span(std::string name, std::initializer_list<Field> fields) {
  if (fields.size() > 0) {
    name += '{';
    append_fields(name, fields);
    // Overwrites the space append_fields() left: "copy{id=7 " becomes "copy{id=7}".
    name.back() = '}';
  }
  t_spans.push_back(std::move(name));
}

// Drops the newest name on the current thread without checking whose it is, so a span must end on
// the thread that opened it, and spans must end in reverse order of opening.
Span::~Span() { t_spans.pop_back(); }

struct ScopedCapture::Saved {
  std::shared_ptr<const Output> previous;
};

ScopedCapture::ScopedCapture(std::function<void(std::string_view)> sink, std::string_view filter)
    : saved_(std::make_unique<Saved>()) {
  auto out = std::make_shared<Output>();
  // The result is taken without a check, so the filter text given here has to parse.
  out->filter = std::move(Filter::parse(filter)).value();
  out->colours = false;
  out->sink = std::move(sink);
  std::unique_lock lock(g_mutex);
  // May be null when nothing was installed; putting null back makes the floor refuse every level
  // again. Nested captures must end in reverse order, since each restores what it found.
  saved_->previous = g_output;
  set_output_locked(std::move(out));
}

ScopedCapture::~ScopedCapture() {
  // Holds the output past the swap so its references can be counted. The count is watched after
  // the lock is released, leaving other threads free to log to the restored output during the
  // wait.
  std::shared_ptr<const Output> mine;
  {
    std::unique_lock lock(g_mutex);
    mine = g_output;
    set_output_locked(std::move(saved_->previous));
  }
  // A line another thread is writing into this capture ends before the
  // capture does: the sink may use what the capture's owner is about to free.
  // Writers hold the output only while they write one line; the bound keeps a
  // capture that something else still holds from waiting for ever.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (mine.use_count() > 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
}

}  // namespace qf::log
