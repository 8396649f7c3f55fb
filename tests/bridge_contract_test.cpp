// The written contract of the bridge (frontend/src/contract/bridge.json),
// which the page checks every answer and event against, held against the
// native side: the dispatcher's table, the argument each command reads
// first, the names of the emitted events, the shapes of what the native
// side answers and emits, and the permission table of the plugin commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/file_metadata.hpp"
#include "core/inbound/events.hpp"
#include "core/outbound/events.hpp"
#include "platform/shell/command_args.hpp"
#include "platform/shell/download.hpp"
#include "src/media/compress.hpp"
#include "src/network/local_http.hpp"
#include "src/network/presence_table.hpp"
#include "src/commands/receive_errors.hpp"
#include "src/commands/receiving.hpp"
#include "src/app_state/app_state.hpp"
#include "src/commands/command_table.hpp"
#include "src/commands/permissions.hpp"
#include "src/desktop/launch_intent.hpp"
#include "platform/os/network_state.hpp"
#include "src/desktop/tray_menu.hpp"
#include "src/commands/app_event_sink.hpp"
#include "support/fake_app.hpp"
#include "support/recording_handle.hpp"
#include "support/temp_folder.hpp"
#include "tests/support/dispatch_fixture.hpp"

namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using qf::testing::RecordingResponder;
using Answer = RecordingResponder::Answer;

const json& contract() {
  static const json document = [] {
    std::ifstream in(QF_BRIDGE_CONTRACT);
    if (!in) throw std::runtime_error("cannot read " QF_BRIDGE_CONTRACT);
    return json::parse(in);
  }();
  return document;
}

std::multiset<std::string> keys_of(const json& object) {
  std::multiset<std::string> out;
  for (const auto& [key, value] : object.items()) out.insert(key);
  return out;
}

// The first place where `value` does not have `shape` (the contract's words,
// as the page reads them), or an empty text.
std::string mismatch(const json& shape, const nlohmann::json& value, const std::string& path = "value") {
  const auto fail = [&](const std::string& expected) { return path + ": expected " + expected + ", got " + value.dump(); };
  if (shape.is_string()) {
    const std::string word = shape.get<std::string>();
    if (word == "any") return {};
    if (word == "null") return value.is_null() ? std::string() : fail(word);
    if (word == "string") return value.is_string() ? std::string() : fail(word);
    if (word == "boolean") return value.is_boolean() ? std::string() : fail(word);
    if (word == "number") return value.is_number() ? std::string() : fail(word);
    if (word == "uint") return value.is_number_unsigned() ? std::string() : fail(word);
    return path + ": unknown shape " + word;
  }
  if (shape.contains("ref")) {
    const std::string name = shape["ref"].get<std::string>();
    if (!contract()["types"].contains(name)) return path + ": unknown type " + name;
    return mismatch(contract()["types"][name], value, path);
  }
  if (shape.contains("oneOf")) {
    std::string all;
    for (const auto& option : shape["oneOf"]) {
      std::string found = mismatch(option, value, path);
      if (found.empty()) return {};
      all += (all.empty() ? "" : "; or ") + found;
    }
    return all;
  }
  if (shape.contains("enum")) {
    for (const auto& word : shape["enum"]) {
      if (value.is_string() && value.get<std::string>() == word.get<std::string>()) return {};
    }
    return fail("one of " + shape["enum"].dump());
  }
  if (shape.contains("array")) {
    if (!value.is_array()) return fail("an array");
    for (std::size_t i = 0; i < value.size(); ++i) {
      std::string found = mismatch(shape["array"], value[i], path + "[" + std::to_string(i) + "]");
      if (!found.empty()) return found;
    }
    return {};
  }
  if (!value.is_object()) return fail("an object");
  for (const auto& [member, member_shape] : shape["object"].items()) {
    if (!value.contains(member)) return path + "." + member + ": missing";
    std::string found = mismatch(member_shape, value[member], path + "." + member);
    if (!found.empty()) return found;
  }
  if (shape.contains("optional")) {
    for (const auto& [member, member_shape] : shape["optional"].items()) {
      if (!value.contains(member)) continue;
      std::string found = mismatch(member_shape, value[member], path + "." + member);
      if (!found.empty()) return found;
    }
  }
  return {};
}

const json& answer_shape(const std::string& command) { return contract()["commands"][command]["answer"]; }
const json& payload_shape(const std::string& event) { return contract()["events"][event]["payload"]; }

TEST(BridgeContract, NamesTheDispatchersCommandsExactly) {
  std::multiset<std::string> native;
  for (std::string_view name : quillferry_lib::command_names()) native.insert(std::string(name));
  const std::multiset<std::string> written = keys_of(contract()["commands"]);
  EXPECT_EQ(native.size(), written.size());
  EXPECT_EQ(native, written);
}

// The words a failed receive or preview names its kind by: the page's type
// is made from the contract's list, the native side's from its own.
TEST(BridgeContract, ListsTheErrorKindsExactly) {
  std::vector<std::string> native;
  for (std::string_view word : quillferry_lib::commands::kWireErrorKinds) native.emplace_back(word);
  std::vector<std::string> written;
  for (const auto& [word, doc] : contract()["errorKinds"].items()) written.push_back(word);
  EXPECT_EQ(native, written);
}

// Each plugin command the contract lists is allowed, or refused, in every
// window on every desktop system exactly as written.
TEST(BridgeContract, PluginCommandsAreGrantedAsWritten) {
  const json& listed = contract()["pluginCommands"];
  ASSERT_FALSE(listed.empty());
  for (const char* platform : {"linux", "macOS", "windows"}) {
    const auto table = quillferry_lib::resolve_permission_table(platform);
    for (const auto& [name, entry] : listed.items()) {
      const std::string desktop = entry.at("desktop").get<std::string>();
      ASSERT_TRUE(desktop == "allowed" || desktop == "refused") << name << ": " << desktop;
      for (const char* window : {"main", "dropzone", "tray-popup"}) {
        EXPECT_EQ(qf::shell::check_permission(table, window, name).allowed, desktop == "allowed")
            << platform << ", window " << window << ": " << name << " is written " << desktop;
      }
    }
  }
}

// What a capability record grants by the command's own name
// ("core:window:allow-set-size") is a command the contract lists; the
// default sets grant whole plugins and are left to the plugin's manifest.
TEST(BridgeContract, CommandsGrantedByNameAreListed) {
  const json& listed = contract()["pluginCommands"];
  for (const auto& capability : quillferry_lib::capabilities()) {
    for (const std::string& reference : capability.permissions) {
      const auto colon = reference.rfind(':');
      ASSERT_NE(colon, std::string::npos) << reference;
      std::string plugin = reference.substr(0, colon);
      std::string command = reference.substr(colon + 1);
      if (!command.starts_with("allow-")) continue;
      command.erase(0, std::string_view("allow-").size());
      std::replace(command.begin(), command.end(), '-', '_');
      if (plugin.starts_with("core:")) plugin.erase(0, std::string_view("core:").size());
      const std::string name = "plugin:" + plugin + "|" + command;
      EXPECT_TRUE(listed.contains(name)) << capability.identifier << " grants " << reference << " (" << name
                                         << "), which the contract does not list";
    }
  }
}

TEST(BridgeContract, NamesTheEmittedEventsExactly) {
  namespace core = quillferry_core::core;
  namespace commands = quillferry_lib::commands;
  // Every name an emitter of the application passes to the shell.
  const std::vector<std::string_view> emitted = {
      core::outbound::kTransferStarted,
      core::outbound::kTransferProgress,
      core::outbound::kActiveConnectionCount,
      core::outbound::kTransferCompleted,
      core::outbound::kTransferFailed,
      core::inbound::kReceiveStarted,
      core::inbound::kReceiveFileNames,
      core::inbound::kReceiveProgress,
      core::inbound::kReceiveCompleted,
      commands::RECEIVE_CANCELLED_EVENT,
      quillferry_lib::media::COMPRESS_STARTED_EVENT,
      quillferry_lib::media::COMPRESS_PROGRESS_EVENT,
      quillferry_lib::media::COMPRESS_DONE_EVENT,
      quillferry_lib::tray_menu::CHECK_UPDATE_REQUEST_EVENT,
      qf::os::NETWORK_STATE_EVENT,
      quillferry_lib::LAUNCH_INTENT_EVENT,
      quillferry_lib::network::RECEIVE_REQUEST_EVENT,
      quillferry_lib::network::TRANSFER_DECLINED_EVENT,
      quillferry_lib::network::SHAKE_RECEIVED_EVENT,
      quillferry_lib::network::CLIP_RECEIVED_EVENT,
      // The shell's own, to the window whose page started a download.
      qf::shell::download::kSavedEvent,
      qf::shell::download::kFailedEvent,
  };
  std::multiset<std::string> native;
  for (std::string_view name : emitted) native.insert(std::string(name));
  const std::multiset<std::string> written = keys_of(contract()["events"]);
  EXPECT_EQ(native.size(), written.size());
  EXPECT_EQ(native, written);
}

TEST(BridgeContract, PayloadsTheNativeSideBuildsKeepTheirShapes) {
  namespace core = quillferry_core::core;
  namespace network = quillferry_lib::network;
  const auto progress = core::outbound::ProgressPayload::make(5, 10, 2.5).to_string();
  EXPECT_EQ(mismatch(payload_shape("quill:transfer-progress"), progress), "");
  // The receive events, as the sink of one receive sends them: each names its receive.
  auto handle = std::make_shared<qf::testing::RecordingHandle>();
  quillferry_lib::ReceiveEventSink sink(handle, "r-1");
  ASSERT_TRUE(sink.emit(core::inbound::kReceiveStarted).ok());
  ASSERT_TRUE(sink.emit_with_payload(core::inbound::kReceiveFileNames, "[\"a.txt\"]").ok());
  ASSERT_TRUE(sink.emit_with_payload(core::inbound::kReceiveProgress, progress).ok());
  ASSERT_TRUE(sink.emit(core::inbound::kReceiveCompleted).ok());
  ASSERT_EQ(handle->events().size(), 4u);
  for (const auto& e : handle->events()) EXPECT_EQ(mismatch(payload_shape(e.name), e.payload), "") << e.name;
  EXPECT_EQ(mismatch(payload_shape("quill:receive-cancelled"), quillferry_lib::receive_event_payload("r-1")), "");
  // The send events, as the sink of one share sends them: those without a
  // text name the share by its ticket, the others keep their text.
  auto share_handle = std::make_shared<qf::testing::RecordingHandle>();
  quillferry_lib::ShareEventSink share_sink(share_handle);
  share_sink.name_share("blobT");
  for (auto name : {core::outbound::kTransferStarted, core::outbound::kTransferCompleted,
                    core::outbound::kTransferFailed}) {
    ASSERT_TRUE(share_sink.emit(name).ok());
  }
  ASSERT_TRUE(share_sink.emit_with_payload(core::outbound::kTransferProgress, progress).ok());
  ASSERT_TRUE(share_sink.emit_with_payload(core::outbound::kActiveConnectionCount, "1").ok());
  ASSERT_EQ(share_handle->events().size(), 5u);
  for (const auto& e : share_handle->events()) EXPECT_EQ(mismatch(payload_shape(e.name), e.payload), "") << e.name;
  EXPECT_EQ(mismatch(payload_shape("quill://download-saved"), qf::shell::download::saved_payload("a.png", "/d/a.png")), "");
  EXPECT_EQ(mismatch(payload_shape("quill://download-failed"), qf::shell::download::failed_payload("a.png", "full")), "");
  EXPECT_EQ(mismatch(payload_shape("quill:network-state"), qf::os::network_state()), "");

  // The preview record, with and without its optional members.
  core::FileMetadata full{"a.txt", 3, "AAAA", "text/plain", "Desk", "linux", "1.0.2"};
  for (const core::FileMetadata& record : {core::FileMetadata{"a.txt", 3}, full}) {
    const auto value = nlohmann::json::parse(core::serialize_file_metadata(record));
    EXPECT_EQ(mismatch(answer_shape("fetch_ticket_metadata"), value), "") << value.dump();
  }
  network::NearbyPeer peer{"id", "Desk", "linux", "127.0.0.1", 53317, 1700000000};
  EXPECT_EQ(mismatch(answer_shape("scan_nearby_peers"), nlohmann::json::array({network::nearby_peer_json(peer)})), "");

  // What the local endpoint hands on has the name the contract gives it.
  for (const char* path : {"/receive", "/declined", "/shake", "/clip"}) {
    network::LocalRequest request;
    request.path = path;
    request.body = R"({"ticket":"blobT","text":"hi","senderName":"Desk"})";
    auto event = network::route_local_request(request, "127.0.0.1");
    ASSERT_TRUE(event.has_value()) << path;
    ASSERT_TRUE(contract()["events"].contains(event->name)) << event->name;
    EXPECT_EQ(mismatch(payload_shape(event->name), event->payload), "");
  }
  // The words themselves fail as they should.
  EXPECT_EQ(mismatch(answer_shape("get_file_size"), nlohmann::json(-1)), "value: expected uint, got -1");
  EXPECT_EQ(mismatch(answer_shape("fetch_ticket_metadata"), nlohmann::json{{"file_name", "a"}}), "value.size: missing");
}

using Dispatched = qf::testing::DispatchFixture;

// The value of the wrong type for an argument of `shape`, and the native
// side's word for what it expected; none for a choice of shapes.
std::optional<std::pair<nlohmann::json, std::string>> wrong_value(const json& shape) {
  if (shape == "string") return std::pair{nlohmann::json(5), "a string"};
  if (shape == "boolean") return std::pair{nlohmann::json("yes"), "a boolean"};
  if (shape == "uint") return std::pair{nlohmann::json("7"), "an unsigned integer"};
  if (shape.is_object() && shape.contains("array")) return std::pair{nlohmann::json("a"), "a sequence"};
  return std::nullopt;
}

// Each command reads the first argument the contract names under that name
// and with that type, before anything else happens.
TEST_F(Dispatched, CommandsReadTheirFirstArgumentAsWritten) {
  int checked = 0;
  for (const auto& [name, entry] : contract()["commands"].items()) {
    SCOPED_TRACE(name);
    const json& args = entry["args"];
    std::string key;
    json shape;
    bool required = false;
    if (!args["object"].empty()) {
      key = args["object"].begin().key();
      shape = args["object"].begin().value();
      required = true;
    } else if (args.contains("optional") && !args["optional"].empty()) {
      key = args["optional"].begin().key();
      shape = args["optional"].begin().value();
    } else {
      continue;  // without arguments: the body would run
    }
    ++checked;
    if (required) {
      const Answer a = call(name, nlohmann::json::object());
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, qf::shell::missing_argument_text(name, key));
    }
    if (auto wrong = wrong_value(shape)) {
      const Answer a = call(name, {{key, wrong->first}});
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, qf::shell::invalid_argument_text(
                             name, key, qf::shell::args::type_text(wrong->first, wrong->second)));
    }
  }
  EXPECT_GT(checked, 0);
}

// The answers of the commands that only read keep the contract's shapes.
TEST_F(Dispatched, AnswersKeepTheirShapes) {
  const fs::path file = root / "five.bin";
  qf::testing::write_file(file, "12345");
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"get_file_size", {{"path", file.string()}}},
      {"check_path_type", {{"path", root.path().string()}}},
      {"check_path_type", {{"path", file.string()}}},
      {"get_sharing_status", nlohmann::json::object()},
      {"get_transport_status", nlohmann::json::object()},
      {"check_launch_intent", nlohmann::json::object()},
      {"get_os_username", nlohmann::json::object()},
      {"scan_nearby_peers", nlohmann::json::object()},
      {"get_local_server_port", nlohmann::json::object()},
      {"check_ticket", {{"ticket", "not a ticket"}}},
      {"get_network_state", nlohmann::json::object()},
      {"stop_sharing", nlohmann::json::object()},
      {"cancel_receive", nlohmann::json::object()},
      {"nearby_inbox_done", {{"inboxId", 12345}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    const Answer a = call(name, args);
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(mismatch(answer_shape(name), a.value), "");
  }
}

}  // namespace
