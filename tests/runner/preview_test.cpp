#include "runner/preview.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/build_state.h"
#include "engine/processes.h"
#include "runner/requests.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace pelmor::runner {
namespace {

using nlohmann::json;

// The tests' development server, which answers each client with its folder and arguments.
const std::string dev_server =
    "python3 '" + std::string(PELMOR_SOURCE_DIR) + "/tests/support/dev_server.py'";

class Preview : public ::testing::Test {
 protected:
  Preview() {
    static_cast<void>(engine::take_stop_request());
  }
  ~Preview() override {
    engine::request_stop();
    test::eventually([] { return !engine::build_busy(); });
    static_cast<void>(engine::take_stop_request());
  }

  std::string ask(const std::string& command) {
    return handle_hub_text(R"({"op":"startProcess","requestId":"p","cwd":)" +
                           json(project.path().string()).dump() +
                           R"(,"args":{"command":)" + json(command).dump() + "}}")
        .value_or("<no reply>");
  }

  test::TempDir project;
};

TEST_F(Preview, AnswersThePortTheServerThenListensOn) {
  // The server takes its time to come up; the answer does not wait for it.
  const auto asked = std::chrono::steady_clock::now();
  const json reply = json::parse(ask("sleep 3; " + dev_server + " --mode dev"));
  ASSERT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const auto port = reply["payload"]["port"];
  ASSERT_TRUE(port.is_number_unsigned()) << reply.dump();
  EXPECT_EQ(reply, json({{"type", "result"}, {"requestId", "p"}, {"ok", true},
                         {"payload", {{"port", port}}}}));

  std::string greeting;
  ASSERT_TRUE(test::eventually([&] {
    try {
      greeting = test::RawClient(port.get<std::uint16_t>()).read_to_end();
    } catch (const std::exception&) {
      return false;
    }
    return !greeting.empty();
  }));
  EXPECT_EQ(greeting,
            project.path().string() + " --mode dev --port " + std::to_string(port.get<int>()) + "\n");
  // The preview is a running build until it is stopped.
  EXPECT_TRUE(engine::build_busy());
  engine::request_stop();
  EXPECT_TRUE(test::eventually([] { return !engine::build_busy(); }));
}

TEST_F(Preview, ARefusedCommandStartsNothing) {
  EXPECT_EQ(ask("sudo touch refused"),
            R"({"error":"That command needs administrator rights, so it was blocked.",)"
            R"("ok":false,"requestId":"p","type":"result"})");
  // A command asked afterwards has run to its end; the refused one never began.
  ASSERT_EQ(json::parse(ask("touch allowed; true"))["ok"], true);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(project / "allowed"); }));
  EXPECT_TRUE(test::eventually([] { return !engine::build_busy(); }));
  EXPECT_FALSE(std::filesystem::exists(project / "refused"));
}

}  // namespace
}  // namespace pelmor::runner
