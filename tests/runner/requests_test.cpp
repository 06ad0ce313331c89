/*
 * Checks handle_hub_text, which turns one text message from the hub into an optional reply, byte
 * for byte. The first test runs a table of requests through one HubConnection whose sender feeds
 * an OutboxQueue. It then drains that queue for the replies that the engine_start and
 * engine_install workers send later on their own. The other tests give engine_status a data folder
 * with installed versions, and check that a stop is recorded only when the request carries an
 * identifier.
 */
#include "runner/requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/build_state.h"
#include "runner/outbox.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace pelmor::runner {
namespace {

// JSON-encodes text so a path can be spliced into a request literal; quotes or backslashes in a
// folder name are escaped and the request stays valid JSON.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

TEST(HandleHubText, AnswersInTheOrderOfItsChecksWithExactBytes) {
  test::TempDir dir;
  ASSERT_TRUE(util::write_file_whole(dir / "file", "x"));
  // The link points at the folder itself, so it counts as a folder: its request gets past the
  // folder checks and ends at the unknown-operation answer, while the plain file is refused as not
  // a folder.
  std::filesystem::create_symlink(dir.path(), dir / "link");
  const std::string folder = quoted(dir.path().string());
  const std::string file = quoted((dir / "file").string());
  const std::string link = quoted((dir / "link").string());
  // Replies are compared as exact strings, with keys in alphabetical order and no payload on an
  // error.
  const std::string pick = R"({"error":"Pick a folder first.","ok":false,"requestId":"r","type":"result"})";
  const std::string gone =
      R"({"error":"That folder isn't available.","ok":false,"requestId":"r","type":"result"})";
  const std::string unavailable =
      R"({"error":"That action isn't available.","ok":false,"requestId":"r","type":"result"})";
  // Unparsable text has no requestId to echo, so this reply carries none.
  const std::string ignored = R"({"error":"That request was ignored.","ok":false,"type":"result"})";
  struct Case {
    std::string request;
    // nullopt means no reply at all, which is not the same as an error reply.
    std::optional<std::string> reply;
  };
  // The rows follow the order of the checks. Text that does not parse is ignored. A message
  // without a string requestId gets no answer. A missing, empty or non-string cwd asks for a
  // folder. A cwd that is not an existing folder is unavailable. Only then is the operation name
  // looked up.
  const Case cases[] = {
      {"not json", ignored},
      {"", ignored},
      {"[1,2", ignored},
      // Not an object: no identifier and no operation, so nothing happens.
      {"[1,2]", std::nullopt},
      {"\"stop\"", std::nullopt},
      {R"({"op":"stop"})", std::nullopt},
      {R"({"op":"stop","requestId":7})", std::nullopt},
      {R"({"op":"stop","requestId":"r1","type":"request"})",
       R"({"ok":true,"payload":{},"requestId":"r1","type":"result"})"},
      {R"({"op":"nope","requestId":"r"})", pick},
      {R"({"op":"nope","requestId":"r","cwd":""})", pick},
      {R"({"op":"nope","requestId":"r","cwd":5})", pick},
      {R"({"op":"git_head","requestId":"r","cwd":)" + file + "}", gone},
      {R"({"op":"git_head","requestId":"r","cwd":")" + dir.path().string() + R"(/missing"})", gone},
      {R"({"op":"nope","requestId":"r","cwd":)" + folder + "}", unavailable},
      {R"({"requestId":"r","cwd":)" + link + "}", unavailable},
      // Operation names are exact.
      {R"({"op":"Git_save","requestId":"r","cwd":)" + folder + "}", unavailable},
      {R"({"op":"upload","requestId":"r","cwd":)" + folder + "}", unavailable},
      // The engine operations need no identifier and no folder.
      {R"({"op":"engine_in","args":{"engineId":"e","line":"hi"}})", std::nullopt},
      {R"({"op":"engine_in","requestId":"r"})", std::nullopt},
      {R"({"op":"engine_stop"})", std::nullopt},
      {R"({"op":"engine_stop","requestId":"r"})",
       R"({"ok":true,"payload":{},"requestId":"r","type":"result"})"},
      {R"({"op":"engine_status"})",
       R"({"ok":true,"payload":{"installed":false,"version":null},"requestId":"","type":"result"})"},
      // The workers of these two send their own replies.
      {R"({"op":"engine_start","requestId":"r","args":{"cwd":"/"}})", std::nullopt},
      {R"({"op":"engine_install"})", std::nullopt},
      // Identifiers come back as sent, non-ASCII included.
      {R"({"op":"stop","requestId":"é\"x"})",
       R"({"ok":true,"payload":{},"requestId":"é\"x","type":"result"})"},
  };
  // The queue gets nullptr; the workers started by the table reach it only through
  // connection.sender, and the test drains it after the loop.
  auto outbox = std::make_shared<OutboxQueue>(nullptr);
  HubConnection connection;
  // An empty data folder: engine_status answers installed false and version null.
  connection.data_folder = dir.path();
  connection.api_base = "http://127.0.0.1:1/_api";
  connection.sender = OutboxSender(outbox);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(handle_hub_text(c.request, connection), c.reply);
  }
  // The two workers answer once they have failed (the install reports its progress first); the
  // test waits for them, or they would still be running into the folder and libraries this test
  // tears down.
  std::vector<std::string> worker_replies;
  // Polls every 10 ms for up to 60 s, keeping only messages of type result, so the install's
  // progress messages are skipped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (worker_replies.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    for (auto& text : outbox->take_all()) {
      if (text.find(R"("type":"result")") != std::string::npos) {
        worker_replies.push_back(std::move(text));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exactly one result from each worker, and each of them a failure.
  ASSERT_EQ(worker_replies.size(), 2u);
  for (const auto& text : worker_replies) {
    EXPECT_NE(text.find(R"("ok":false)"), std::string::npos) << text;
  }
}

// Version folders are compared as byte strings, not as numbers: at the third byte '9' is greater
// than '1', so 0.99.0 beats 0.160.0.
TEST(HandleHubText, EngineStatusNamesTheNewestInstalledVersionInByteOrder) {
  test::TempDir dir;
  for (const char* version : {"0.160.0", "0.99.0"}) {
    // Each version folder holds a codex-acp file.
    ASSERT_TRUE(util::write_file_whole(dir / "engine" / version / "codex-acp", "x"));
  }
  // No sender and no api_base: engine_status answers from the data folder alone.
  HubConnection connection;
  connection.data_folder = dir.path();
  EXPECT_EQ(handle_hub_text(R"({"op":"engine_status","requestId":"s"})", connection),
            R"({"ok":true,"payload":{"installed":true,"version":"0.99.0"},"requestId":"s","type":"result"})");
}

TEST(HandleHubText, StopNeedsAnIdentifier) {
  // Discards any stop left pending by an earlier test, so the checks below start from a cleared
  // request.
  static_cast<void>(engine::take_stop_request());
  // Uses the overload without a connection; without an identifier the stop is dropped and nothing
  // is recorded.
  EXPECT_EQ(handle_hub_text(R"({"op":"stop"})"), std::nullopt);
  EXPECT_FALSE(engine::take_stop_request());
  // With an identifier there is a reply, and the stop is left for take_stop_request to find.
  EXPECT_TRUE(handle_hub_text(R"({"op":"stop","requestId":"r1"})"));
  EXPECT_TRUE(engine::take_stop_request());
}

}  // namespace
}  // namespace pelmor::runner
