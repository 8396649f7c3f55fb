/*
 * Checks logging from the filter text to the finished line. Filters and line formatting are called
 * directly with fixed inputs, while the output tests send messages through the macros and look at
 * what reaches a sink. The output in force is shared by the whole process: captures nest and hand
 * back to the previous output when their scope ends, but an install stays. The install test
 * therefore needs a process in which nothing was installed before it.
 */
#include "platform/log/log.hpp"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using qf::log::Filter;
using qf::log::Level;

namespace {

// One question to a filter. A null value and an empty one differ: unset falls back to info, while
// an empty text has no directive and passes nothing.
struct FilterCase {
  const char* value;  // nullptr: unset
  const char* target;
  Level level;
  bool passes;
};

}  // namespace

// Among the directives that match a target, the longest one decides, not the loudest or the last.
// With "info,quillferry_lib::api=off", the target quillferry_lib::api matches both and gets off,
// while quillferry_lib matches only the bare info and passes at Info.
TEST(LogFilter, DirectivesFallbackAndEmptyValues) {
  const FilterCase cases[] = {
      {nullptr, "quillferry", Level::Info, true},
      {nullptr, "quillferry_lib::app_state", Level::Debug, false},
      {"warn", "quillferry", Level::Info, false},
      {"warn", "quillferry", Level::Warn, true},
      {"WARN", "quillferry", Level::Error, true},
      // one target only: other targets pass nothing
      {"quillferry_core=debug", "quillferry_core::core::outbound", Level::Debug, true},
      {"quillferry_core=debug", "quillferry_lib", Level::Error, false},
      // prefixes go by whole module path segments
      {"quillferry=trace", "quillferry_lib", Level::Error, false},
      {"quillferry_lib::api", "quillferry_lib::api", Level::Trace, true},
      // the most specific directive wins
      {"info,quillferry_lib::api=off", "quillferry_lib::api", Level::Error, false},
      {"info,quillferry_lib::api=off", "quillferry_lib", Level::Info, true},
      {"error,quillferry_lib=debug", "quillferry_lib::tray_menu", Level::Debug, true},
      // one bad directive: the whole value falls back to info
      {"debug,quillferry=loud", "quillferry", Level::Info, true},
      {"debug,quillferry=loud", "quillferry", Level::Debug, false},
      {"debug,=info", "x", Level::Debug, false},
      // no directive at all passes nothing
      {"", "quillferry", Level::Error, false},
      {",,,", "quillferry", Level::Error, false},
      {" debug , ", "x", Level::Debug, true},
      // not valid UTF-8: fallback
      {"\xff\xfe", "x", Level::Info, true},
      {"\xff\xfe", "x", Level::Debug, false},
  };
  for (const auto& c : cases) {
    const auto f = Filter::from_value(c.value);
    // The message replaces a null value with "<unset>" because streaming a null character pointer
    // is undefined.
    EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
        << "value=" << (c.value ? c.value : "<unset>") << " target=" << c.target;
  }
}

// Unlike from_value, which hides a bad text behind the info fallback, parse reports it, so the
// syntax itself can be tested here.
TEST(LogFilter, ParseRejectsMalformedPieces) {
  for (const char* bad : {"foo=bar", "=", "a b", "x=info=debug", "target[span]=info"}) {
    EXPECT_FALSE(Filter::parse(bad).ok()) << bad;
  }
  for (const char* good : {"info", "off", "a::b=trace", "a", "3", "quillferry-relay=warn"}) {
    EXPECT_TRUE(Filter::parse(good).ok()) << good;
  }
}

TEST(LogFormat, FieldsInOrder) {
  const auto line = qf::log::format_line(Level::Info, "quillferry", 42, "share metadata prepared",
                                         {qf::log::kv("path_stem", "report"),
                                          qf::log::kv("size", 1024),
                                          qf::log::kv("has_thumbnail", false)},
                                         false);
  // Two spaces stand before INFO: one separates it from the timestamp, the other pads the level to
  // five characters. Fields follow the message in the order they were passed.
  const std::regex shape(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO ThreadId\(\d{2,}\) quillferry: 42: )"
      R"(share metadata prepared path_stem=report size=1024 has_thumbnail=false\n$)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;

  for (auto [level, text] : {std::pair{Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"},
                             {Level::Warn, " WARN"}, {Level::Error, "ERROR"}}) {
    const auto l = qf::log::format_line(level, "t", 1, "m", {}, false);
    // The timestamp takes 27 characters: 10 for the date, the T, 8 for the time, the dot, 6 digits
    // and the Z. Position 27 is therefore the separating space, and the five after it are the
    // level, right-aligned.
    EXPECT_EQ(l.substr(27, 6), std::string(" ") + text) << l;
  }
}

TEST(LogFormat, ColoursOnlyWhenAsked) {
  const auto plain = qf::log::format_line(Level::Warn, "t", 1, "m", {}, false);
  const auto coloured = qf::log::format_line(Level::Warn, "t", 1, "m", {}, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // The colour code goes before the padding space, so colouring leaves the level's visible width
  // unchanged.
  EXPECT_NE(coloured.find("\x1b[33m WARN"), std::string::npos) << coloured;
}

TEST(LogFormat, SpansPrecedeTheTarget) {
  // Spans are not passed to format_line; it picks up those still open, outermost first. Both
  // objects must stay alive until the line is built. A span without fields, such as "connect", is
  // written without braces.
  qf::log::Span outer("endpoint", {qf::log::kv("me", "ab12")});
  qf::log::Span inner("connect");
  const auto line = qf::log::format_line(Level::Info, "p2p", 7, "dialling", {}, false);
  EXPECT_NE(line.find(") endpoint{me=ab12}:connect: p2p: 7: dialling\n"), std::string::npos)
      << line;
}

TEST(LogOutput, CaptureSeesFilteredLinesFromAnyThread) {
  // The sink also runs on the worker thread, so the list needs a lock. Both are declared outside
  // the capture's scope, since the sink refers to them for as long as the capture lasts.
  std::mutex m;
  std::vector<std::string> lines;
  {
    qf::log::ScopedCapture capture(
        [&](std::string_view l) {
          std::lock_guard lock(m);
          lines.emplace_back(l);
        },
        "info");
    QF_INFO("quillferry", "Starting QuillFerry v1.0.2");
    QF_DEBUG("quillferry", "not shown");
    // Joining inside the scope makes sure the worker's line arrives while the capture is still in
    // force.
    std::thread([] { QF_WARN("quillferry_lib", "from a worker", qf::log::kv("n", 3)); }).join();
  }
  // An error would pass the "info" filter, so its absence from the list shows that the capture has
  // ended.
  QF_ERROR("quillferry", "after the capture");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO "), std::string::npos);
  EXPECT_NE(lines[0].find("quillferry: "), std::string::npos);
  EXPECT_NE(lines[1].find("from a worker n=3\n"), std::string::npos);
  EXPECT_NE(lines[0].substr(28, 14), lines[1].substr(28, 14));  // distinct thread ids
}

// The answer follows the output in force, a capture that ends included: a
// level that only one target lets through passes for that target alone.
TEST(LogOutput, EnabledFollowsTheOutputInForce) {
  // The sink discards its lines because only the answers of enabled() matter here.
  const auto none = [](std::string_view) {};
  qf::log::ScopedCapture outer(none, "warn,import=trace");
  EXPECT_TRUE(qf::log::enabled(Level::Trace, "import"));
  EXPECT_FALSE(qf::log::enabled(Level::Debug, "serve"));
  EXPECT_TRUE(qf::log::enabled(Level::Warn, "serve"));
  {
    // An inner capture replaces the outer filter and does not merge with it: import loses its
    // trace level although "error" never mentions that target.
    qf::log::ScopedCapture inner(none, "error");
    EXPECT_FALSE(qf::log::enabled(Level::Trace, "import"));
    EXPECT_FALSE(qf::log::enabled(Level::Warn, "serve"));
    EXPECT_TRUE(qf::log::enabled(Level::Error, "serve"));
    {
      qf::log::ScopedCapture silent(none, "off");
      EXPECT_FALSE(qf::log::enabled(Level::Error, "serve"));
    }
  }
  // With both inner captures gone, the outer filter answers again, including its rule for import
  // alone.
  EXPECT_TRUE(qf::log::enabled(Level::Trace, "import"));
  EXPECT_TRUE(qf::log::enabled(Level::Warn, "serve"));
}

TEST(LogOutput, InstallTwiceFails) {
  std::vector<std::string> lines;
  qf::log::Options o;
  o.sink = [&](std::string_view l) { lines.emplace_back(l); };
  ASSERT_TRUE(qf::log::install(std::move(o)).ok());
  EXPECT_FALSE(qf::log::install(qf::log::Options{}).ok());
  QF_INFO("x", "hello");
  // Exactly one line shows that the refused second install neither replaced the first sink nor
  // added another.
  EXPECT_EQ(lines.size(), 1u);
}
