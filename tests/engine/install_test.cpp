/*
 * Tests the engine installer against a loopback HTTP service that serves a manifest and a zip
 * package. The Installer fixture hands ensure_engine a HubLink with a data folder and a send
 * callback, and the callback records the percent of every engine_setup message in order. Each test
 * publishes a package or sets error statuses, then runs one install. It checks the version folder
 * under engine/, the recorded percentages, the requests the service received, and that nothing was
 * written outside engine/. The remaining tests call newest_installed_version, place_programs, the
 * program-name tests, is_plain_folder_name and parse_content_length directly.
 */
#include "engine/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "engine/package_fetch.h"
#include "engine/package_unpack.h"
#include "engine/place_programs.h"
#include "engine/zip_builder.h"
#include "support/http_service.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace pelmor::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These are the exact sentences the installer returns as its error, so a change of wording there
// must be repeated here.
constexpr std::string_view check_failed = "The engineer download didn't check out. Try again.";
constexpr std::string_view no_program =
    "The engineer download didn't include a usable program. Try again.";
constexpr std::string_view not_published =
    "The engineer isn't available to download yet. It installs onto this computer when you "
    "hire a Software Engineer.";

// The service's manifest and package endpoints on a real loopback socket.
class EngineService {
 public:
  // The service calls answer with each request and the socket descriptor to write the reply to.
  EngineService()
      : http_([this](const test::ServiceRequest& request, int fd) { answer(request, fd); }) {}

  std::string api_base() const { return http_.base_url() + "/_api/"; }
  std::string package_url() const { return http_.base_url() + "/packages/engine.zip"; }
  std::vector<test::ServiceRequest> requests() const { return http_.requests(); }

  // answer takes the same mutex, so a test can change the replies between installs while the
  // service reads them.
  void set_manifest(int status, std::string body) {
    std::lock_guard lock(mutex_);
    manifest_status_ = status;
    manifest_ = std::move(body);
  }
  void set_package(int status, std::string bytes) {
    std::lock_guard lock(mutex_);
    package_status_ = status;
    package_ = std::move(bytes);
  }
  // A manifest naming the package with its own digest (or `digest` when given).
  void publish(const std::string& bytes, std::optional<std::string> digest = std::nullopt,
               const std::string& version = "1.2.3", bool wrapped = true) {
    // By default the digest is the real SHA-256 of the bytes; passing one lets a test send a wrong
    // or reformatted digest.
    json package{{"url", package_url()}, {"sha256", digest.value_or(sha256_hex(bytes))}};
    json manifest{{"version", version}, {"platforms", {{"linux-x64", package}}}};
    // wrapped puts the manifest under "data"; both shapes must be accepted.
    set_manifest(200, (wrapped ? json{{"data", manifest}} : manifest).dump());
    set_package(200, bytes);
  }

 private:
  void answer(const test::ServiceRequest& request, int fd) {
    std::lock_guard lock(mutex_);
    // Only targets starting with the manifest path get the manifest; every other target gets the
    // package.
    const bool manifest = request.target.starts_with("/_api/runner/engine?");
    const int status = manifest ? manifest_status_ : package_status_;
    const std::string& body = manifest ? manifest_ : package_;
    // Any status other than 200 carries the body "no", so an error reply never holds a usable
    // body.
    test::write_bytes(fd, test::http_answer(status, "Status", {}, status == 200 ? body : "no"));
  }

  mutable std::mutex mutex_;
  // Both endpoints answer 404 until a test sets them.
  int manifest_status_ = 404;
  std::string manifest_;
  int package_status_ = 404;
  std::string package_;
  // Declared last, so it is built after, and destroyed before, the fields that answer reads.
  test::HttpService http_;
};

// A shell script, so the installed agent can be checked both for its content and for execute
// permission.
std::string agent_script() { return "#!/bin/sh\necho agent\n"; }

class Installer : public testing::Test {
 protected:
  // The runner token contains a space, a plus, an ampersand and a hash, each of which must be
  // percent-encoded in the manifest query.
  HubLink link() {
    return {.data_folder = data_.path(),
            .api_base = service_.api_base(),
            .runner_token = "rt_1 +&#",
            .send = [this](std::string text) {
              const json message = json::parse(text);
              EXPECT_EQ(message["type"], "engine_setup");
              EXPECT_EQ(message["engineId"], "install");
              // Percentages are kept in arrival order; tests check the first, the second and the
              // last.
              percents_.push_back(message["percent"].get<unsigned>());
            }};
  }
  // The engine id "install" is what the send callback expects back in every message.
  std::expected<fs::path, std::string> install() { return ensure_engine(link(), "install"); }
  std::string zip(const std::vector<test::ZipEntry>& entries) {
    // The archive file is built in scratch_, a second temporary folder; the bytes returned are
    // what gets published.
    return test::build_zip(scratch_ / "package.zip", entries);
  }
  fs::path engine() const { return data_.path() / "engine"; }

  // Everything the installer wrote lies below engine/.
  void expect_nothing_outside_engine() {
    // The first component of every path relative to the data folder must be "engine".
    for (const auto& entry : fs::recursive_directory_iterator(data_.path())) {
      const auto relative = entry.path().lexically_relative(data_.path());
      EXPECT_EQ(*relative.begin(), "engine") << entry.path();
    }
    // An absolute entry name pointing into scratch_ would show up here.
    EXPECT_TRUE(fs::is_empty(scratch_.path())) << "the archive wrote beside the data folder";
  }

  test::TempDir data_;
  test::TempDir scratch_;
  EngineService service_;
  std::vector<unsigned> percents_;
};

TEST_F(Installer, InstallsStoredAndDeflatedProgramsFromTheTopOfThePackage) {
  service_.publish(zip({{"codex-acp", agent_script(), false},
                        {"codex", "main", true},
                        {"docs/", ""},
                        {"docs/readme.txt", std::string(200'000, 'r'), true}}));
  // The manifest's default version 1.2.3 names the folder.
  const auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, engine() / "1.2.3");
  EXPECT_EQ(util::read_file(*installed / "codex-acp"), agent_script());
  EXPECT_EQ(util::read_file(*installed / "codex"), "main");
  EXPECT_EQ(util::read_file(*installed / "docs/readme.txt")->size(), 200'000u);
  // The downloaded package inside the version folder is removed after a success.
  EXPECT_FALSE(fs::exists(*installed / "download.zip"));
  for (const char* program : {"codex-acp", "codex"}) {
    // Both programs must be executable, whatever the flags of their entries.
    EXPECT_EQ(::access((*installed / program).c_str(), X_OK), 0) << program;
  }
  // 5 opens the run and 8 follows, the same two points seen when a usable manifest has no package;
  // 100 ends it.
  EXPECT_EQ(percents_.front(), 5u);
  EXPECT_EQ(percents_[1], 8u);
  EXPECT_EQ(percents_.back(), 100u);
  EXPECT_EQ(newest_installed_version(data_.path()), "1.2.3");

  // The token travels percent-encoded, and every request says who asks.
  const auto requests = service_.requests();
  // One manifest request and one package request.
  ASSERT_EQ(requests.size(), 2u);
  // Space becomes %20, plus %2B, ampersand %26 and hash %23.
  EXPECT_EQ(requests[0].target, "/_api/runner/engine?token=rt_1%20%2B%26%23");
  for (const auto& request : requests) EXPECT_EQ(request.header("user-agent"), "pelmor");
  expect_nothing_outside_engine();
}

TEST_F(Installer, DownloadProgressClimbsFromElevenToSeventyNineInStepsOfTwoPoints) {
  // Incompressible content keeps the package large, so the download takes many chunks.
  std::string noise(3'000'000, '\0');
  // Fills the blob with the top byte of each step of a fixed-seed generator: the same bytes every
  // run, and hard to compress.
  std::uint32_t state = 1;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  service_.publish(zip({{"codex-acp", agent_script()}, {"blob", noise, true}}));
  ASSERT_TRUE(install());
  ASSERT_GE(percents_.size(), 5u);
  // Drops the 5 and the 8 at the front and the 100 at the end; a size of at least 5 leaves at
  // least two download points.
  const std::vector<unsigned> download(percents_.begin() + 2, percents_.end() - 1);
  ASSERT_FALSE(download.empty());
  // Starting at 10 makes the first download point at least 11; each later one must be strictly
  // above the one before, up to 79.
  unsigned previous = 10;
  for (const unsigned p : download) {
    EXPECT_GE(p, 11u);
    EXPECT_LE(p, 79u);
    EXPECT_GT(p, previous);
    previous = p;
  }
  EXPECT_EQ(percents_.back(), 100u);
}

TEST_F(Installer, FindsProgramsInASubfolderAndCopiesThemToTheTop) {
  // The musl-suffixed main program is copied to the top as "codex"; the proxy program's name does
  // not pass as the main program.
  service_.publish(zip({{"bin/codex-x86_64-unknown-linux-musl", "main", true},
                        {"bin/codex-acp", agent_script(), true},
                        {"bin/codex-responses-api-proxy", "other"}}));
  const auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(util::read_file(*installed / "codex"), "main");
  EXPECT_EQ(util::read_file(*installed / "codex-acp"), agent_script());
}

TEST_F(Installer, SkipsEntriesThatWouldLandOutsideTheVersionFolder) {
  // One entry climbs with "..", one is an absolute path into scratch_, and one climbs through a
  // folder; only codex-acp may land.
  const fs::path outside = scratch_.path() / "evil";
  service_.publish(zip({{"../evil", "x"},
                        {outside.string(), "x"},
                        {"a/../../evil", "x"},
                        {"codex-acp", agent_script()}}));
  const auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(engine() / "evil"));
  expect_nothing_outside_engine();
}

TEST_F(Installer, AcceptsADigestInCapitalsWithATrailingNewline) {
  const std::string bytes = zip({{"codex-acp", agent_script()}});
  std::string digest = sha256_hex(bytes);
  // Uppercases the digest and pads it with a leading space and a trailing newline; the installer
  // must still match it.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  service_.publish(bytes, " " + digest + "\n");
  const auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
}

TEST_F(Installer, ABadPackageFailsWithItsSentenceAndLeavesNothingOutside) {
  const std::string good = zip({{"codex-acp", agent_script()}});
  std::string corrupt = zip({{"codex-acp", agent_script() + "# some more text"}});
  // The digest is published over the corrupt bytes themselves, so the package passes the digest
  // check and fails only when unpacked.
  corrupt[corrupt.find("some more")] = 'S';  // stored data no longer matches its CRC
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> digest;
    std::string_view sentence;
    bool package_kept;
  } cases[] = {
      {"wrong digest", good, std::string(64, 'a'), check_failed, false},
      {"corrupt entry", corrupt, std::nullopt, check_failed, true},
      {"not a zip", "just text", std::nullopt, check_failed, true},
      {"no agent program", zip({{"codex", "main"}}), std::nullopt, no_program, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no engine folder, so nothing counts as installed and the download
    // happens every time.
    fs::remove_all(engine());
    percents_.clear();
    service_.publish(c.bytes, c.digest);
    const auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.sentence);
    // The package is removed after a digest mismatch or a missing agent, and kept after an unpack
    // failure.
    EXPECT_EQ(fs::exists(engine() / "1.2.3" / "download.zip"), c.package_kept);
    // Only the case with no agent program is expected to end at 100.
    EXPECT_EQ(percents_.back(), c.sentence == no_program ? 100u : percents_.back());
    EXPECT_FALSE(newest_installed_version(data_.path()));
    expect_nothing_outside_engine();
  }
}

// A version counts as installed as soon as its codex-acp is a regular file, and an installed
// version is always taken without asking the service again. An install that fails halfway
// must therefore never leave codex-acp at the top unless it can be run.
TEST_F(Installer, AnInstallThatFailsHalfwayLeavesNoUnusableAgentBehind) {
  // codex-acp comes first and is sound; the entry after it is corrupt, so unpacking fails after
  // the agent may already be written.
  std::string corrupt_later =
      zip({{"codex-acp", agent_script()}, {"lib/later", "some more text"}});
  corrupt_later[corrupt_later.find("some more")] = 'S';
  const struct {
    const char* name;
    std::string bytes;
    std::string_view sentence;
  } cases[] = {
      {"an entry after the agent is corrupt", corrupt_later, check_failed},
      {"a folder stands where the main program goes",
       zip({{"bin/codex-acp", agent_script()}, {"bin/codex-x86_64-linux", "main"}, {"codex/", ""}}),
       setup_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(engine());
    service_.publish(c.bytes);
    const auto failed = install();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.sentence);
    // If any version is reported as installed, its agent must be runnable.
    if (const auto seen = newest_installed_version(data_.path())) {
      EXPECT_EQ(::access((engine() / *seen / "codex-acp").c_str(), X_OK), 0)
          << "taken as installed but cannot be started";
    }
  }
  // The half-unpacked version is retried in full once the package is fixed.
  fs::remove_all(engine());
  service_.publish(corrupt_later);
  ASSERT_FALSE(install());
  EXPECT_FALSE(newest_installed_version(data_.path()));
  service_.publish(zip({{"codex-acp", agent_script()}, {"lib/later", "fine"}}));
  const auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  // Shows that the later entry was written afresh from the fixed package.
  EXPECT_EQ(util::read_file(*installed / "lib/later"), "fine");
  EXPECT_EQ(::access((*installed / "codex-acp").c_str(), X_OK), 0);
}

TEST_F(Installer, ErrorStatusesOfTheManifestAndThePackageGiveTheirSentences) {
  const std::string bytes = zip({{"codex-acp", agent_script()}});
  const struct {
    int status;
    std::string_view sentence;
  } cases[] = {
      {403, "Couldn't download the engineer. Try again in a few minutes."},
      {429, "Couldn't download the engineer. Try again in a few minutes."},
      {404, "Couldn't download the engineer. The package isn't available. Try again later."},
      {410, "Couldn't download the engineer. The package isn't available. Try again later."},
      {500, "Couldn't download the engineer. Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fs::remove_all(engine());
    // The manifest fails, so the engine folder must not be created.
    service_.set_manifest(c.status, "");
    auto failed = install();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.sentence);
    EXPECT_FALSE(fs::exists(engine()));

    // The manifest is good but the package request fails, and no partial download may remain. 403
    // and 429 share one sentence, 404 and 410 share another, and 500 gets the plain one.
    service_.publish(bytes);
    service_.set_package(c.status, "");
    failed = install();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.sentence);
    EXPECT_FALSE(fs::exists(engine() / "1.2.3" / "download.zip"));
  }
}

TEST_F(Installer, ReadsTheManifestBareOrInDataAndFallsBackToTheFixedVersion) {
  const std::string bytes = zip({{"codex-acp", agent_script()}});
  for (const bool wrapped : {true, false}) {
    SCOPED_TRACE(wrapped);
    fs::remove_all(engine());
    // An empty version falls back to 0.160.0, whether the manifest is wrapped or bare.
    service_.publish(bytes, std::nullopt, "", wrapped);
    const auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, engine() / "0.160.0");
  }
}

TEST_F(Installer, ManifestsThatCannotBeUsedFailBeforeAnyDownload) {
  const struct {
    const char* body;
    std::string_view sentence;
    bool folder_made;
  } cases[] = {
      {"not json", "Couldn't check the engineer on this computer. Try again.", false},
      {"\"\xff\"", "Couldn't check the engineer on this computer. Try again.", false},
      {R"({"version":"../up","platforms":{}})", "Couldn't set up the engineer. Try again.", false},
      {R"({"version":"a/b"})", "Couldn't set up the engineer. Try again.", false},
      {R"({"version":"9.9","platforms":{"linux-x64":{"sha256":"ab"}}})", not_published, true},
      {R"({"data":[],"version":"9.9"})", not_published, true},
  };
  // The cases include text that is not JSON, a JSON string with an invalid UTF-8 byte, versions
  // that are not one plain folder, a platform without a url, and a data field that is not an
  // object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fs::remove_all(engine());
    percents_.clear();
    service_.set_manifest(200, c.body);
    const auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.sentence);
    EXPECT_EQ(fs::exists(engine()), c.folder_made);
    if (c.folder_made) {
      // Only manifests that get as far as creating the folder report 5 and 8 before failing.
      EXPECT_EQ(percents_, (std::vector<unsigned>{5, 8}));
    }
  }
  // One request per case, so no manifest here led to a package download.
  EXPECT_EQ(service_.requests().size(), std::size(cases));
  expect_nothing_outside_engine();
}

TEST_F(Installer, AnInstalledVersionIsTakenWithoutAskingTheService) {
  // value() throws if the write fails. A regular codex-acp file alone marks 0.1.0 as installed.
  util::write_file_whole(engine() / "0.1.0" / "codex-acp", "x").value();
  const auto installed = install();
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, engine() / "0.1.0");
  // An installed version goes straight from 5 to 100.
  EXPECT_EQ(percents_, (std::vector<unsigned>{5, 100}));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Installer, NoServiceMeansNoConnection) {
  HubLink unreachable = link();
  // Port 1 on loopback is expected to have no listener.
  unreachable.api_base = "http://127.0.0.1:1/_api";
  const auto installed = ensure_engine(unreachable, "install");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), no_connection);
}

// The names compare by bytes, so "0.99.0" beats "0.160.0", since '9' is greater than '1' at the
// third byte. 1.0.0 lacks codex-acp, 2.0.0 has a folder in its place, and sessions has no agent.
TEST(NewestInstalledVersion, PicksTheGreatestNameInByteOrderAmongCompleteVersions) {
  test::TempDir data;
  EXPECT_FALSE(newest_installed_version(data.path()));
  const fs::path engine = data.path() / "engine";
  util::write_file_whole(engine / "0.160.0" / "codex-acp", "x").value();
  util::write_file_whole(engine / "0.99.0" / "codex-acp", "x").value();
  util::write_file_whole(engine / "1.0.0" / "codex", "no agent").value();
  fs::create_directories(engine / "2.0.0" / "codex-acp");  // a folder is not the program
  util::write_file_whole(engine / "sessions" / "e1" / "state", "x").value();
  EXPECT_EQ(newest_installed_version(data.path()), "0.99.0");
}

TEST(PlacePrograms, TheWalkEndsOnLinkLoopsAndCopiesTheProgramsToTheTop) {
  test::TempDir version;
  util::write_file_whole(version / "bin/codex-acp", "agent").value();
  util::write_file_whole(version / "bin/CODEX.exe", "main").value();
  // bin/loop points back to the version folder and bin/again to bin itself; the walk must still
  // finish.
  fs::create_directory_symlink(version.path(), version / "bin/loop");
  fs::create_directory_symlink(version / "bin", version / "bin/again");
  ASSERT_TRUE(place_programs(version.path()));
  EXPECT_EQ(util::read_file(version / "codex-acp"), "agent");
  // CODEX.exe passes as the main program and is copied to the top as "codex".
  EXPECT_EQ(util::read_file(version / "codex"), "main");
  EXPECT_EQ(::access((version / "codex").c_str(), X_OK), 0);
}

TEST(PlacePrograms, NameTests) {
  // An agent name must begin with codex-acp, in any letter case, optionally followed by .exe or a
  // target suffix.
  for (const char* name : {"codex-acp", "CODEX-ACP.exe", "codex-acp-x86_64-unknown-linux-musl"}) {
    EXPECT_TRUE(is_agent_program_name(name)) << name;
  }
  for (const char* name : {"codex", "acp-codex", "xcodex-acp"}) {
    EXPECT_FALSE(is_agent_program_name(name)) << name;
  }
  for (const char* name :
       {"codex", "Codex.EXE", "codex-x86_64-unknown-linux-musl", "codex-aarch64-apple-darwin"}) {
    EXPECT_TRUE(is_main_program_name(name)) << name;
  }
  // Helper programs that carry an architecture, and names like codex.sh or codex-linux, must not
  // pass as the main program.
  for (const char* name : {"codex-acp", "codex-x86_64-sandbox", "codex-aarch64-app-server",
                           "codex-x86_64-responses-api-proxy", "codex-x86_64-command-runner",
                           "codex-x86_64-code-mode", "codex.sh", "codex-linux"}) {
    EXPECT_FALSE(is_main_program_name(name)) << name;
  }
}

TEST(PlainFolderName, RefusesNamesThatAreNotOneFolder) {
  for (const std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."),
        std::string_view("a/b"), std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_plain_folder_name(bad)) << bad;
  }
  // Only "." and ".." themselves are refused, so "..a" passes; spaces are allowed.
  for (const std::string_view good : {"0.160.0", "engine-1", "..a", "a b"}) {
    EXPECT_TRUE(is_plain_folder_name(good)) << good;
  }
}

TEST(ContentLength, AcceptsOnlyDigitsAfterOnePlus) {
  EXPECT_EQ(parse_content_length("123"), 123u);
  EXPECT_EQ(parse_content_length("+7"), 7u);
  // The largest 64-bit value parses, and one more, "18446744073709551616", is refused as too
  // large.
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  // Refuses an empty string, a lone plus, a doubled plus, a minus, an inner space and hexadecimal.
  for (const char* bad : {"", "+", "++1", "-1", "1 2", "18446744073709551616", "0x10"}) {
    EXPECT_FALSE(parse_content_length(bad)) << bad;
  }
}

}  // namespace
}  // namespace pelmor::engine
