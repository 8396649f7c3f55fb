/*
 * Sends outbound events through an AppEventSink into a recording handle and reads back what
 * arrived, with the log captured beside it because a failed send shows there and not in a result.
 * The name rule and the progress text are checked as tables over plain function calls, which need
 * neither a sink nor a log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "core/outbound/events.hpp"
#include "platform/log/log.hpp"
#include "src/commands/app_event_sink.hpp"
#include "support/recording_handle.hpp"

namespace {

using namespace quillferry_core::core::outbound;

// Collects log lines from "trace" up. The callback writes through `this`, so an object must stay
// where it was built, and `lines` is declared first so that it exists before the capture starts
// and is destroyed after it ends.
struct LogLines {
  std::vector<std::string> lines;
  qf::log::ScopedCapture capture{[this](std::string_view l) { lines.emplace_back(l); }, "trace"};
};

TEST(EmitFunctions, WithoutSinkNothingHappens) {
  LogLines log;
  emit_transfer_event(nullptr, kTransferStarted);
  emit_active_connection_count(nullptr, 3);
  EXPECT_TRUE(log.lines.empty());
}

TEST(EmitFunctions, ReachTheApplicationAsNullOrString) {
  auto handle = std::make_shared<qf::testing::RecordingHandle>();
  EventSinkPtr sink = std::make_shared<quillferry_lib::AppEventSink>(handle);
  emit_transfer_event(sink, kTransferStarted);
  emit_active_connection_count(sink, 0);
  // The largest 64-bit count must keep all its digits, which a pass through a signed number or a
  // double would change.
  emit_active_connection_count(sink, 18446744073709551615ull);
  ASSERT_TRUE(sink->emit_with_payload("quill:receive-file-names", "[\"a\\\"b\"]\n").ok());
  const auto events = handle->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "quill:transfer-started");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_EQ(events[1].name, "quill:active-connection-count");
  EXPECT_EQ(events[1].payload, nlohmann::json("0"));
  EXPECT_EQ(events[2].payload, nlohmann::json("18446744073709551615"));
  EXPECT_EQ(events[3].payload.get<std::string>(), "[\"a\\\"b\"]\n");
  // The payload stays one string that holds JSON text, so writing it out escapes its quotes and
  // backslash a second time.
  EXPECT_EQ(events[3].payload.dump(), R"("[\"a\\\"b\"]\n")");
}

TEST(EmitFunctions, FailuresAreLoggedAndSwallowed) {
  auto handle = std::make_shared<qf::testing::RecordingHandle>();
  EventSinkPtr sink = std::make_shared<quillferry_lib::AppEventSink>(handle);
  LogLines log;
  emit_transfer_event(sink, "quill:bad name");
  emit_transfer_event(sink, "quill.dot");
  // The two events before this fail on their names, so only the third warning comes from the
  // delivery.
  handle->set_failing(true);
  emit_active_connection_count(sink, 2);
  EXPECT_TRUE(handle->events().empty());
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_NE(log.lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(log.lines[0].find("quillferry_core::core::outbound"), std::string::npos);
  EXPECT_NE(log.lines[0].find("Failed to emit event quill:bad name: only alphanumeric, '-', '/', ':', "
                              "'_' permitted for event names: quill:bad name"),
            std::string::npos);
  EXPECT_NE(log.lines[1].find("permitted for event names: quill.dot"), std::string::npos);
  EXPECT_NE(log.lines[2].find("Failed to emit active connection count event: event delivery failed"),
            std::string::npos);
}

TEST(EventNames, Rule) {
  // Letters and digits outside ASCII count as alphanumeric, and an empty name has no character
  // that could break the rule.
  for (const char* ok : {"", "quill:transfer-started", "a/b_c", "\xc3\xa9v\xc3\xa9nement", "x\xd9\xa3"}) {
    EXPECT_TRUE(quillferry_lib::is_valid_event_name(ok)) << ok;
  }
  // The last three are a byte that cannot start a UTF-8 character, a character cut short, and a
  // whole character that is neither letter nor digit.
  for (const char* bad : {"a b", "a.b", "a\nb", "\xff", "a\xc3", "\xe2\x80\xa2"}) {
    EXPECT_FALSE(quillferry_lib::is_valid_event_name(bad)) << bad;
  }
}

TEST(ProgressPayloadText, Table) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::uint64_t done, total;
    double speed;
    const char* text;
  };
  // The speed is multiplied by 1000 and cut toward zero: 1234.5678 gives 1234567 and -0.0009 gives
  // 0. NaN becomes 0, and values beyond the signed 64-bit range stop at its ends.
  const Case cases[] = {
      {524288, 1048576, 1234.5678, "524288:1048576:1234567"},
      {0, 0, 0.0, "0:0:0"},
      {10, 4, 1.0, "4:4:1000"},  // done capped at total
      {1, 2, std::nan(""), "1:2:0"},
      {1, 2, 1e300, "1:2:9223372036854775807"},
      {1, 2, std::numeric_limits<double>::infinity(), "1:2:9223372036854775807"},
      {1, 2, -1e300, "1:2:-9223372036854775808"},
      {1, 2, -0.0009, "1:2:0"},
      {18446744073709551615ull, 18446744073709551615ull, 0.0015, "18446744073709551615:18446744073709551615:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressPayload::make(c.done, c.total, c.speed).to_string(), c.text);
  }
  // 9.3e15 is itself in range, but times 1000 it is 9.3e18, above the maximum of about 9.22e18, so
  // the limit must apply after the multiplication.
  EXPECT_EQ(ProgressPayload::make(0, 0, 9.3e15).speed, kMax);
  EXPECT_EQ(ProgressPayload::make(0, 0, -9.3e15).speed, kMin);
}

}  // namespace
