#include "runner/upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/build_state.h"
#include "engine/processes.h"
#include "runner/project_fixture.h"
#include "runner/requests.h"
#include "support/local_service.h"
#include "util/text.h"

namespace pelmor::runner {
namespace {

using nlohmann::json;

// The answers for the user, as the hub passes them on.
std::unexpected<std::string> answer(const char* sentence) {
  return std::unexpected(std::string(sentence));
}
const auto stays_local = answer("The download stays in the project folder.");
const auto pack_failed = answer("Couldn't pack the project.");
const auto upload_failed = answer("Couldn't upload the project.");

class Upload : public test::ProjectFixture {
 protected:
  Upload() : trust_("SSL_CERT_FILE", service.ca_file().string()) {
    static_cast<void>(engine::take_stop_request());
  }

  // A fresh upload URL of the service's https endpoint.
  std::string upload_url() {
    const auto answer = service.console("POST", "/__uploads");
    EXPECT_EQ(answer.status, 200) << answer.raw;
    return json::parse(answer.body)["url"].get<std::string>();
  }
  json uploads() { return json::parse(service.console("GET", "/__uploads").body); }
  bool bundle_left() const { return std::filesystem::exists(project / ".pelmor-bundle"); }

  std::expected<json, std::string> upload(const json& url) {
    return upload_artifacts(project.path(), &url);
  }

  test::LocalServiceProcess service;

 private:
  test::ScopedEnv trust_;
};

TEST_F(Upload, AnythingButAnHttpsUrlPacksNothing) {
  make_repository_with_a_commit();
  const std::string https = upload_url();
  const json refused[] = {
      "http" + https.substr(5),  // the same place over http
      "HTTPS://127.0.0.1/x",     // the scheme is compared exactly
      "https:/",                 // too short
      "ftp://example.com/x",
      "",
      json(nullptr),
      json(7),
      json::object({{"url", https}}),
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url.dump());
    EXPECT_EQ(upload(url), stays_local);
  }
  EXPECT_EQ(upload_artifacts(project.path(), nullptr), stays_local);
  EXPECT_EQ(take_git_log(), "");
  EXPECT_FALSE(bundle_left());
  EXPECT_EQ(uploads(), json::array());
}

TEST_F(Upload, AnEmptyRepositoryCannotBePacked) {
  ASSERT_EQ(setup("git init -q").status, 0);
  EXPECT_EQ(upload(upload_url()), pack_failed);
  EXPECT_EQ(take_git_log(), "bundle create .pelmor-bundle --all\n");
  EXPECT_FALSE(bundle_left());
  EXPECT_EQ(uploads(), json::array());
  // Not a repository at all: the same answer.
  test::TempDir plain;
  const json url = upload_url();
  EXPECT_EQ(upload_artifacts(plain.path(), &url), pack_failed);
}

TEST_F(Upload, TheWholeRepositoryArrivesAsABundleGitAccepts) {
  make_repository_with_a_commit();
  ASSERT_EQ(setup("git checkout -qb feature && echo two > b.txt && git add -A && "
                  "git commit -qm second && git checkout -q main")
                .status,
            0);
  const std::string folder = json(project.path().string()).dump();
  const std::string url = upload_url();
  EXPECT_EQ(handle_hub_text(R"({"op":"uploadArtifacts","requestId":"u","cwd":)" + folder +
                            R"(,"args":{"uploadUrl":)" + json(url).dump() + "}}"),
            R"({"ok":true,"payload":{"uploaded":true},"requestId":"u","type":"result"})");
  EXPECT_FALSE(bundle_left());

  const json received = uploads();
  ASSERT_EQ(received.size(), 1u);
  // Only what HTTP needs to carry the body, and the one header the upload is made with.
  std::vector<std::string> names;
  for (const auto& header : received[0]["headers"]) {
    names.push_back(util::ascii_lower(header[0].get<std::string>()));
    if (names.back() == "content-type") {
      EXPECT_EQ(header[1], "application/octet-stream");
    }
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host"}));

  const auto body = service.console("GET", "/__uploads/0").body;
  EXPECT_EQ(body.size(), received[0]["size"].get<std::size_t>());
  test::TempDir copy;
  ASSERT_TRUE(util::write_file_whole(copy / "project.bundle", body));
  // A bundle is checked against a repository; an empty one has none of the commits.
  const auto verified =
      test::run_in(copy.path(), "git init -q empty && cd empty && git bundle verify ../project.bundle");
  EXPECT_EQ(verified.status, 0) << verified.output;
  // Every branch came along.
  const auto cloned =
      test::run_in(copy.path(), "git clone -q project.bundle clone && cd clone && "
                                "git rev-parse origin/main origin/feature");
  ASSERT_EQ(cloned.status, 0) << cloned.output;
  EXPECT_EQ(cloned.output, setup("git rev-parse main feature").output);
}

TEST_F(Upload, ARefusedUploadLeavesNoBundleBehind) {
  make_repository_with_a_commit();
  // The service refuses a URL whose signature is wrong with 403.
  const std::string forged = upload_url() + "0";
  EXPECT_EQ(upload(forged), upload_failed);
  EXPECT_FALSE(bundle_left());
  EXPECT_EQ(uploads(), json::array());
  // The PUT did reach the endpoint.
  EXPECT_NE(service.console("GET", "/__records?path_prefix=/uploads/").body.find("\"PUT\""),
            std::string::npos);
}

TEST_F(Upload, ABundleNameThatLinksElsewhereIsNotWrittenThrough) {
  // git writes a bundle through a symbolic link, wherever it points: a project holding one
  // under the bundle's name would have a file outside it overwritten.
  make_repository_with_a_commit();
  test::TempDir outside;
  ASSERT_TRUE(util::write_file_whole(outside / "notes.txt", "precious"));
  std::filesystem::create_symlink(outside / "notes.txt", project / ".pelmor-bundle");
  take_git_log();
  EXPECT_EQ(upload(upload_url()), pack_failed);
  EXPECT_EQ(take_git_log(), "");
  EXPECT_EQ(util::read_file(outside / "notes.txt"), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(project / ".pelmor-bundle"));
  EXPECT_EQ(uploads(), json::array());
}

TEST_F(Upload, AUrlThatCannotBeSentAsGivenIsNotCutShort) {
  make_repository_with_a_commit();
  // Cut at the NUL, this would be a valid upload URL.
  EXPECT_EQ(upload(upload_url() + std::string("\0extra", 6)), upload_failed);
  EXPECT_FALSE(bundle_left());
  EXPECT_EQ(uploads(), json::array());
}

TEST_F(Upload, AnUnknownAuthorityIsRefused) {
  make_repository_with_a_commit();
  const std::string url = upload_url();
  // The system's own store, which does not hold the throw-away authority.
  test::ScopedEnv system_store("SSL_CERT_FILE", std::nullopt);
  EXPECT_EQ(upload(url), upload_failed);
  EXPECT_FALSE(bundle_left());
  EXPECT_EQ(uploads(), json::array());
}

TEST_F(Upload, AStopLeavesNothingBehindThatWouldBlockTheNextUpload) {
  make_repository_with_a_commit();
  // Pressed before the upload: nothing is packed.
  engine::request_stop();
  EXPECT_EQ(upload(upload_url()), answer("Stopped."));
  EXPECT_FALSE(bundle_left());

  // Pressed while git writes the bundle, or once it has put the bundle in place but before it
  // has ended: a git killed there leaves its lock file or the finished bundle, as these
  // stand-ins do before they wait to be stopped.
  const auto wrapper = tools / "bin" / "git";
  const auto real = util::read_file(wrapper).value();
  for (const char* file : {".pelmor-bundle.lock", ".pelmor-bundle"}) {
    SCOPED_TRACE(file);
    const std::string sleep_arg = test::unique_sleep_arg();
    ASSERT_TRUE(util::write_file_whole(
        wrapper, std::string("#!/bin/sh\ntouch ") + file + "\nexec sleep " + sleep_arg + "\n",
        0755));
    std::thread stopper([&] {
      test::eventually([&] { return !test::alive_with_arg(sleep_arg).empty(); });
      engine::request_stop();
    });
    EXPECT_EQ(upload(upload_url()), answer("That command was stopped."));
    stopper.join();
    EXPECT_FALSE(std::filesystem::exists(project / ".pelmor-bundle.lock"));
    EXPECT_FALSE(bundle_left());
    EXPECT_EQ(uploads(), json::array());
  }

  ASSERT_TRUE(util::write_file_whole(wrapper, real, 0755));
  EXPECT_EQ(upload(upload_url()), json({{"uploaded", true}}));
  EXPECT_EQ(uploads().size(), 1u);
}

}  // namespace
}  // namespace pelmor::runner
