/*
 * Drives build sessions end to end: start_engine_session launches the agent program in a project
 * folder, engine_in sends it lines, stop_engine_sessions ends one session or, with an empty id,
 * all of them, and build_busy reports whether any still runs. Everything the engine reports goes
 * through a HubRecorder link, from which tests read back results and engine_out, engine_exit and
 * engine_setup messages. The agent answers JSON requests such as env, exit, raw, stderr, spawn and
 * pause, and echoes a plain line back as {"echo":...}. The /proc helpers then confirm that no
 * agent, child or zombie outlives its session.
 */
#include "engine/session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "engine/build_state.h"
#include "engine/hub_recorder.h"
#include "engine/processes.h"
#include "support/env.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace pelmor::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Spells each byte as two lowercase hex digits, high half first, so "\r\n" becomes "0d0a"; this
// lets carriage returns and bytes that are not UTF-8 travel inside a JSON string, which nlohmann's
// dump would otherwise refuse.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  // Reading bytes as unsigned char keeps c >> 4 within 0..15 for bytes from 0x80 up, so 0xff gives
  // "ff".
  for (const unsigned char c : bytes) text += {digits[c >> 4], digits[c & 0xf]};
  return text;
}

// dump writes no line feeds, so the request reaches the agent as a single line; the id is fixed at
// 1.
std::string request(std::string_view method, const json& params = json::object()) {
  return json{{"id", 1}, {"method", method}, {"params", params}}.dump();
}

// Sessions with the stand-in agent installed as version 0.160.0 of a data folder of its own.
class Sessions : public testing::Test {
 protected:
  // Lays out the data folder as an installed version 0.160.0 with the agent program copied in as
  // codex-acp, and makes project subfolder "a" as the usual session folder.
  Sessions() {
    fs::create_directories(data_.path() / "engine/0.160.0");
    fs::copy_file(PELMOR_STAND_IN_AGENT, data_.path() / "engine/0.160.0/codex-acp");
    fs::create_directories(project_.path() / "a");
  }
  // An empty id stops every session; waiting for build_busy to fall keeps one test's agents from
  // still counting as busy in the next.
  ~Sessions() override {
    stop_engine_sessions("");
    EXPECT_TRUE(test::eventually([] { return !build_busy(); }));
  }

  // Fills in the default request id "r-<engine id>", which the env test expects back, and returns
  // the result the hub recorded under that id.
  json start(EngineStart start) {
    if (start.request_id.empty()) start.request_id = "r-" + start.engine_id;
    start_engine_session(hub_.link(data_.path()), start);
    return hub_.result(start.request_id);
  }
  json start(const std::string& engine_id, const std::string& cwd,
             const std::string& request_id = "") {
    EngineStart request;
    request.engine_id = engine_id;
    request.cwd = cwd;
    request.request_id = request_id;
    return start(request);
  }
  std::string folder() const { return (project_.path() / "a").string(); }
  // This test's own agents: other test programs run their own stand-in agents at the same
  // time, from other data folders.
  std::vector<test::ProcessInfo> agents_alive() const {
    return test::alive_leaders_mentioning((data_.path() / "engine/0.160.0/codex-acp").string());
  }

  // The agent's answers to this engine id, as parsed lines.
  static std::vector<std::string> lines_in(const std::vector<json>& messages,
                                           const std::string& engine_id) {
    // Keeps the "line" field of each engine_out message for this id, in the order the hub received
    // them.
    std::vector<std::string> found;
    for (const auto& m : test::HubRecorder::filter(messages, "engine_out", engine_id)) {
      found.push_back(m["line"]);
    }
    return found;
  }
  std::vector<std::string> lines(const std::string& engine_id) const {
    return lines_in(hub_.messages(), engine_id);
  }
  // Passes once at least count lines have arrived, so later extra output does not fail the wait.
  bool wait_lines(const std::string& engine_id, std::size_t count) {
    return hub_.wait([&](const auto& all) { return lines_in(all, engine_id).size() >= count; });
  }
  bool wait_exit(const std::string& engine_id) {
    return hub_.wait([&](const auto& all) {
      return !test::HubRecorder::filter(all, "engine_exit", engine_id).empty();
    });
  }

  test::TempDir data_;
  test::TempDir project_;
  test::HubRecorder hub_;
};

TEST_F(Sessions, TheAgentSeesOnlyTheListedEnvironment) {
  // The secret is set and LANG is changed before the start, so the checks below show the agent
  // gets neither the secret nor the caller's LANG.
  test::ScopedEnv secret("PELMOR_TEST_SECRET", "do not pass");
  test::ScopedEnv lang("LANG", "de_DE.UTF-8");
  const json result = start("env1", folder());
  EXPECT_EQ(result,
            json::parse(
                R"({"ok":true,"payload":{"started":true},"requestId":"r-env1","type":"result"})"));
  // build_busy turns true as soon as one session runs.
  EXPECT_TRUE(build_busy());
  engine_in("env1", request("env"));
  ASSERT_TRUE(wait_lines("env1", 1));
  const json env = json::parse(lines("env1")[0])["result"]["env"];

  const std::set<std::string> allowed = {"PATH",
                                         "PATHEXT",
                                         "SYSTEMROOT",
                                         "WINDIR",
                                         "COMSPEC",
                                         "TEMP",
                                         "TMP",
                                         "USERPROFILE",
                                         "HOME",
                                         "USERNAME",
                                         "USERDOMAIN",
                                         "APPDATA",
                                         "LOCALAPPDATA",
                                         "ProgramFiles",
                                         "ProgramData",
                                         "SystemDrive",
                                         "PROCESSOR_ARCHITECTURE",
                                         "LANG",
                                         "CODEX_PATH",
                                         "CODEX_HOME",
                                         "CODEX_CONFIG",
                                         "INITIAL_AGENT_MODE",
                                         "NO_BROWSER"};
  for (const auto& [name, value] : env.items()) {
    // Python itself may add this one when the locale is C.UTF-8.
    if (name == "LC_CTYPE") continue;
    EXPECT_TRUE(allowed.contains(name)) << name;
  }
  const fs::path version = data_.path() / "engine/0.160.0";
  // LANG is replaced by C.UTF-8 whatever the caller had, while PATH passes through unchanged.
  EXPECT_EQ(env["LANG"], "C.UTF-8");
  EXPECT_EQ(env["PATH"], std::string(std::getenv("PATH")));
  EXPECT_EQ(env["CODEX_PATH"], (version / "codex").string());
  // Each engine id gets its own CODEX_HOME under engine/sessions, and that folder exists once the
  // start has returned.
  EXPECT_EQ(env["CODEX_HOME"], (data_.path() / "engine/sessions/env1").string());
  EXPECT_EQ(env["CODEX_CONFIG"], R"({"features":{"prefer_mxc":true},"model":""})");
  EXPECT_EQ(env["INITIAL_AGENT_MODE"], "agent");
  EXPECT_EQ(env["NO_BROWSER"], "1");
  EXPECT_TRUE(fs::is_directory(data_.path() / "engine/sessions/env1"));

  // The install step reported an installed version without asking anybody.
  std::vector<unsigned> percents;
  for (const auto& m : hub_.of("engine_setup", "env1")) percents.push_back(m["percent"]);
  EXPECT_EQ(percents, (std::vector<unsigned>{5, 100}));
}

TEST_F(Sessions, ModeAndModelReachTheAgent) {
  EngineStart unusual;
  unusual.engine_id = "mode1";
  unusual.cwd = folder();
  // An empty mode passes through as an empty INITIAL_AGENT_MODE rather than the default "agent",
  // and quotes in the model name come out JSON-escaped inside CODEX_CONFIG.
  unusual.mode = "";
  unusual.model = "gpt \"x\"";
  ASSERT_EQ(start(unusual)["ok"], true);
  engine_in("mode1", request("env"));
  ASSERT_TRUE(wait_lines("mode1", 1));
  const json env = json::parse(lines("mode1")[0])["result"]["env"];
  EXPECT_EQ(env["INITIAL_AGENT_MODE"], "");
  EXPECT_EQ(env["CODEX_CONFIG"], R"({"features":{"prefer_mxc":true},"model":"gpt \"x\""})");
}

TEST_F(Sessions, FoldersThatCannotHostASessionAreRefused) {
  test::TempDir home;
  fs::create_symlink(home.path(), project_.path() / "home-link");
  fs::create_symlink("/", project_.path() / "root-link");
  // HOME points at a temporary folder and USERPROFILE is removed, so only HOME defines the home
  // folder; the links show that targets are resolved before comparing, since a link to "/" gets
  // the whole-drive sentence.
  test::ScopedEnv home_env("HOME", home.path().string());
  test::ScopedEnv profile("USERPROFILE", std::nullopt);
  std::ofstream(project_.path() / "file") << "x";
  const struct {
    std::string cwd;
    std::string sentence;
  } cases[] = {
      {"", "That folder isn't available."},
      {(project_.path() / "missing").string(), "That folder isn't available."},
      {(project_.path() / "file").string(), "That folder isn't available."},
      {"/", "Choose a project folder, not the whole drive."},
      {(project_.path() / "root-link").string(), "Choose a project folder, not the whole drive."},
      {home.path().string(), "Choose a project folder, not your home folder."},
      {(project_.path() / "home-link").string(), "Choose a project folder, not your home folder."},
  };
  // Each case gets a fresh engine id, so a refusal cannot come from the one-session-per-id rule.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    const json result = start("refused" + std::to_string(++n), c.cwd);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], c.sentence);
  }
  EXPECT_FALSE(build_busy());
}

TEST_F(Sessions, OneSessionPerEngineIdAndPerFolder) {
  fs::create_symlink(project_.path() / "a", project_.path() / "link");
  ASSERT_EQ(start("one", folder())["ok"], true);
  // A second start under a running id is refused even though the folder differs.
  json second = start("one", project_.path().string(), "again");
  EXPECT_EQ(second["error"], "This build session is already running.");
  // A new id in a folder reached through a symlink to "a" is still seen as the same folder.
  second = start("two", (project_.path() / "link").string());
  EXPECT_EQ(second["error"], "Another build is already running in this folder.");

  // The first session is untouched.
  engine_in("one", "still there?");
  ASSERT_TRUE(wait_lines("one", 1));
  EXPECT_EQ(lines("one")[0], R"({"echo":"still there?"})");
}

TEST_F(Sessions, AnEngineIdThatIsNotAFolderNameIsRefusedBeforeAnyPath) {
  // Empty, ".." and a path with a slash do not name one folder under engine/sessions; all get the
  // generic setup error.
  for (const std::string id : {"", "..", "a/b"}) {
    const json result = start(id, folder(), "bad-" + id);
    EXPECT_EQ(result["error"], "Couldn't set up the engineer. Try again.");
  }
  // Nothing is created on disk for these ids, not even the sessions folder.
  EXPECT_FALSE(fs::exists(data_.path() / "engine/sessions"));
  EXPECT_FALSE(fs::exists(data_.path() / "engine/a"));
}

TEST_F(Sessions, LinesTravelWholeInBothDirections) {
  ASSERT_EQ(start("lines", folder())["ok"], true);
  // A line holding line feeds reaches the agent as several lines.
  engine_in("lines", "first\nsecond");
  ASSERT_TRUE(wait_lines("lines", 2));
  // "\r\n" loses its "\r", an empty line stays, a long line stays whole, and a last line
  // without a newline still comes before the exit.
  const std::string long_line(100'000, 'x');
  // The exit request makes the agent write the hex-decoded bytes to its output as they are and
  // then exit with code 0.
  engine_in("lines", request("exit", {{"hex", hex("crlf\r\n\n" + long_line + "\nlast\r")}}));
  ASSERT_TRUE(wait_exit("lines"));
  // A trailing "\r" is kept on the unterminated last line, unlike the "\r" before a line feed.
  EXPECT_EQ(lines("lines"), (std::vector<std::string>{R"({"echo":"first"})", R"({"echo":"second"})",
                                                      "crlf", "", long_line, "last\r"}));
  const auto all = hub_.messages();
  // engine_exit comes after every line of output.
  EXPECT_EQ(all.back(), json::parse(R"({"code":0,"engineId":"lines","type":"engine_exit"})"));
  EXPECT_TRUE(test::eventually([] { return !build_busy(); }));
  // The id is free again.
  EXPECT_EQ(start("lines", folder(), "again")["ok"], true);
}

TEST_F(Sessions, InvalidUtf8EndsTheSessionAndKillsTheAgent) {
  ASSERT_EQ(start("bad-bytes", folder())["ok"], true);
  // Everything from the first line that is not UTF-8 on is dropped: "fine" arrives, "never" does
  // not.
  engine_in("bad-bytes", request("raw", {{"hex", hex("fine\n\xff\xfe\nnever\n")}}));
  ASSERT_TRUE(wait_exit("bad-bytes"));
  EXPECT_EQ(lines("bad-bytes"), std::vector<std::string>{"fine"});
  EXPECT_TRUE(test::eventually([] { return !build_busy(); }));
  // SIGKILL takes effect when the agent is next scheduled, which on a busy machine is later.
  EXPECT_TRUE(test::eventually([&] { return agents_alive().empty(); }));
  // The killed agent must also be reaped, leaving no zombie child of this process.
  EXPECT_TRUE(test::eventually([] { return test::zombie_children().empty(); }));
}

TEST_F(Sessions, StandardErrorIsLoggedAndNeverReachesTheHub) {
  test::StderrCapture captured;
  ASSERT_EQ(start("errors", folder())["ok"], true);
  // Whitespace-only and empty stderr lines are not logged, while "two  " keeps its trailing spaces
  // after the "pelmor engineer: " prefix.
  engine_in("errors", request("stderr", {{"text", "one\n   \n\ntwo  \n"}}));
  ASSERT_TRUE(wait_lines("errors", 1));
  engine_in("errors", request("exit"));
  ASSERT_TRUE(wait_exit("errors"));
  // The log may be written after engine_exit has reached the hub, so the last line is waited for
  // rather than read at once.
  EXPECT_TRUE(test::eventually(
      [&] { return captured.text().find("pelmor engineer: two  \n") != std::string::npos; }));
  const std::string text = captured.text();
  EXPECT_NE(text.find("pelmor engineer: one\n"), std::string::npos);
  EXPECT_EQ(text.find("pelmor engineer:    \n"), std::string::npos);
  EXPECT_EQ(text.find("pelmor engineer: \n"), std::string::npos);
  for (const auto& m : hub_.messages()) EXPECT_EQ(m.dump().find("two"), std::string::npos);
}

TEST_F(Sessions, AStopKillsEveryProcessOfTheAgentsGroup) {
  fs::create_directories(project_.path() / "b");
  ASSERT_EQ(start("stopped", folder())["ok"], true);
  ASSERT_EQ(start("kept", (project_.path() / "b").string())["ok"], true);
  // The unique sleep argument finds both children through /proc: one started directly, one under a
  // shell.
  const std::string arg = test::unique_sleep_arg();
  engine_in("stopped", request("spawn", {{"args", {"sleep", arg}}}));
  engine_in("stopped", request("spawn", {{"args", {"sh", "-c", "sleep " + arg + "; :"}}}));
  ASSERT_TRUE(wait_lines("stopped", 2));
  // Both sleeps must be running before the stop, or an empty result below would prove nothing.
  ASSERT_TRUE(test::eventually([&] { return test::alive_with_arg(arg).size() == 2; }));

  stop_engine_sessions("stopped");
  EXPECT_TRUE(test::eventually([&] { return test::alive_with_arg(arg).empty(); }));
  ASSERT_TRUE(wait_exit("stopped"));
  // Stopping one id leaves the "kept" session, in its own folder b, running.
  EXPECT_TRUE(build_busy()) << "the other session still runs";

  engine_in("kept", "alive");
  ASSERT_TRUE(wait_lines("kept", 1));
  stop_engine_sessions("");
  ASSERT_TRUE(wait_exit("kept"));
  EXPECT_TRUE(test::eventually([] { return !build_busy(); }));
  EXPECT_TRUE(test::eventually([] { return test::zombie_children().empty(); }));
}

// A write holds the session table; an agent that stops reading must not hold it, and with it
// every stop, for longer than the write's time limit.
TEST_F(Sessions, AnAgentThatStopsReadingCannotHoldOffAStop) {
  ASSERT_EQ(start("deaf", folder())["ok"], true);
  // The agent stops reading for ten minutes, so the 1 MiB write below fills the pipe and blocks
  // while it holds the session table.
  engine_in("deaf", request("pause", {{"seconds", 600}}));
  std::thread writer([] { engine_in("deaf", std::string(1 << 20, 'x')); });
  // 200 ms lets the writer reach its blocked write before the stop asks for the table.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Without the limit this call would never return.
  stop_engine_sessions("deaf");
  // Joining shows the blocked engine_in itself has returned.
  writer.join();
  ASSERT_TRUE(wait_exit("deaf"));
  EXPECT_TRUE(test::eventually([&] { return agents_alive().empty(); }));
}

TEST_F(Sessions, WritesToAMissingSessionOrAClosedInputAreIgnored) {
  engine_in("nobody", "hello");
  ASSERT_EQ(start("closed", folder())["ok"], true);
  // The agent exits but its output stays open through a child: the session is still in the
  // table while its input pipe is broken.
  const std::string arg = test::unique_sleep_arg();
  // inherit hands the sleep the agent's output, which keeps that output open after the agent
  // exits.
  engine_in("closed", request("spawn", {{"args", {"sleep", arg}}, {"inherit", true}}));
  ASSERT_TRUE(wait_lines("closed", 1));
  const auto agents = agents_alive();
  ASSERT_EQ(agents.size(), 1u);
  const pid_t agent = agents[0].pid;
  engine_in("closed", request("exit"));
  // Waits until the agent itself has ended, as a zombie or gone, so the next write meets a closed
  // input.
  ASSERT_TRUE(test::eventually([&] {
    return std::ranges::any_of(test::list_processes(),
                               [&](const auto& p) { return p.pid == agent && p.ended(); });
  }));
  engine_in("closed", "into a broken pipe");
  // The session is still listed and no engine_exit has been sent, because its output has not
  // closed.
  EXPECT_TRUE(build_busy());
  EXPECT_TRUE(hub_.of("engine_exit", "closed").empty());
  stop_engine_sessions("closed");
  ASSERT_TRUE(wait_exit("closed"));
  EXPECT_TRUE(test::eventually([&] { return test::alive_with_arg(arg).empty(); }));
}

}  // namespace
}  // namespace pelmor::engine
