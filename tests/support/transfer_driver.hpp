/*
 * Runs the transfer driver as a child process and turns its printed lines into values that tests
 * can compare. One-shot modes go through run_driver, which waits for the exit and keeps the
 * output. Sender instead keeps a sharing child alive, so a test can hand its ticket to a receiver,
 * signal it and stop it. Both yield plain lines, from which events_of picks the events.
 */
#pragma once
// The transfer driver (QF_TRANSFER_EXE) as tests run it: a sender child up to
// its ticket, one-shot runs of its other modes, and the events it prints.


#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/process.hpp"
#include "tests/support/line_child.hpp"
#include "tests/support/patience.hpp"

namespace qf::testing {

struct Event {
  std::string name;
  nlohmann::json payload;
};

// "event NAME JSON" lines as events; other lines are skipped.
inline std::vector<Event> events_of(const std::vector<std::string>& lines) {
  std::vector<Event> out;
  for (const auto& line : lines) {
    if (!line.starts_with("event ")) continue;
    // The 6 skips "event ". In "event quill:receive-started null" the next space is at 27, so the
    // name is the 21 characters from 6 and the JSON starts at 28. A payload that is not valid JSON
    // throws.
    const auto space = line.find(' ', 6);
    out.push_back({line.substr(6, space - 6), nlohmann::json::parse(line.substr(space + 1))});
  }
  return out;
}

// Keeps order and duplicates, so tests can check the sequence and count repeats.
inline std::vector<std::string> names_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}


struct DriverRun {
  // Stays -1 when the process ended without an exit code.
  int exit_code = -1;
  std::vector<std::string> lines;
  std::string stderr_text;
};

inline DriverRun run_program(const std::string& program, const std::vector<std::string>& args) {
  qf::runtime::ProcessOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.timeout = patient(std::chrono::milliseconds(std::chrono::seconds(60)));
  auto out = qf::runtime::run_process(program, args, options);
  // Throws when the run itself failed; the program's own failure shows in exit_code.
  if (!out.ok()) throw std::runtime_error(out.error().message);
  DriverRun run;
  run.exit_code = out->exit_code.value_or(-1);
  run.stderr_text = out->stderr_data;
  std::istringstream in(out->stdout_data);
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

inline DriverRun run_driver(const std::vector<std::string>& args) { return run_program(QF_TRANSFER_EXE, args); }

// The driver's send mode in a child process, up to its ticket.
class Sender {
 public:
  // Returns once the ticket is printed, so a constructed Sender has a share ready to be received;
  // throws if none comes in time.
  explicit Sender(const std::filesystem::path& path, std::vector<std::string> options = {})
      : child_(QF_TRANSFER_EXE, with_path(std::move(options), path)) {
    auto line = child_.wait_for_line("ticket ", patient(std::chrono::seconds(30)));
    if (!line) throw std::runtime_error("the sender printed no ticket");
    // Drops the 7 characters of "ticket ".
    ticket_ = line->substr(7);
  }
  const std::string& ticket() const { return ticket_; }
  bool wait_for(std::string_view prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return child_.wait_for_line(prefix, patient(limit)).has_value();
  }
  void signal(int sig) const { child_.signal(sig); }
  // SIGTERM (or `sig`), then the exit code.
  int stop(int sig = SIGTERM) { return child_.stop(sig, patient(std::chrono::seconds(10))); }
  // Parsed afresh from the child's lines at each call; tests also call it after stop().
  std::vector<Event> events() const { return events_of(child_.lines()); }

 private:
  static std::vector<std::string> with_path(std::vector<std::string> options, const std::filesystem::path& path) {
    // Mode first, path last: options {"--relay", url} become send --loopback --relay url path.
    options.insert(options.begin(), {"send", "--loopback"});
    options.push_back(path.string());
    return options;
  }

  LineChild child_;
  std::string ticket_;
};

}  // namespace qf::testing
