#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "gateway/running_gate.h"

namespace pelmor::gateway {
namespace {

constexpr std::string_view index_html = "<!doctype html><title>Pelmor</title>";
constexpr std::string_view app_js = "console.log('app');";
constexpr std::string_view policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; media-src 'self' blob: https:; font-src 'self' data:; "
    "connect-src 'self' https: wss:; worker-src 'self' blob:; object-src 'none'; "
    "base-uri 'self'";

class InterfaceFiles : public ::testing::Test {
 protected:
  InterfaceFiles() {
    gate_.add_file("index.html", index_html);
    gate_.add_file("assets/app.JS", app_js);
    gate_.add_file("assets/site.webmanifest", "{}");
    gate_.add_file("assets/my file.txt", "spaced");
    gate_.add_file("assets/.env", "dotfile");
    gate_.add_file("fonts/a.b.WOFF2", "font");
    // A file beside the interface folder that no request may reach.
    std::ofstream(gate_.ui_dir().parent_path() / "secret") << "outside";
  }
  RunningGate gate_;
};

TEST_F(InterfaceFiles, AnswersFilesRoutesAndRefusals) {
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view content_type, body;
  };
  const Case cases[] = {
      // Routes of the single-page application fall back to index.html.
      {"GET", "/dashboard", 200, "text/html; charset=utf-8", index_html},
      {"GET", "/chat/abc?x=1", 200, "text/html; charset=utf-8", index_html},
      {"GET", "/", 200, "text/html; charset=utf-8", index_html},
      {"GET", "//settings//", 200, "text/html; charset=utf-8", index_html},
      // Files, typed by their extension in any letter case, with the name percent-decoded.
      {"GET", "/assets/app.JS", 200, "text/javascript; charset=utf-8", app_js},
      {"GET", "/assets/app.JS?v=3", 200, "text/javascript; charset=utf-8", app_js},
      {"GET", "/assets/my%20file.txt", 200, "text/plain; charset=utf-8", "spaced"},
      {"GET", "/fonts/a.b.WOFF2", 200, "font/woff2", "font"},
      {"GET", "/assets/site.webmanifest", 200, "application/octet-stream", "{}"},
      {"GET", "/assets/.env", 200, "application/octet-stream", "dotfile"},
      // A missing asset is an error, not the application page.
      {"GET", "/assets/missing.js", 404, "text/plain", "Not Found"},
      {"GET", "/assets/missing.js/", 404, "text/plain", "Not Found"},
      // No way out of the interface folder, encoded or not.
      {"GET", "/%2e%2e/secret", 400, "text/plain", "Bad Request"},
      {"GET", "/a/../b", 400, "text/plain", "Bad Request"},
      {"GET", "/assets/%2E%2E/%2e%2E/secret", 400, "text/plain", "Bad Request"},
      {"GET", "/..%2fsecret", 400, "text/plain", "Bad Request"},
      // Only GET and HEAD, spelt exactly so, outside the API.
      {"POST", "/dashboard", 405, "text/plain", "Method Not Allowed"},
      {"DELETE", "/assets/app.JS", 405, "text/plain", "Method Not Allowed"},
      {"get", "/dashboard", 405, "text/plain", "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const auto answer = gate_.request(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("content-type"), std::string(c.content_type));
    EXPECT_EQ(answer.header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(answer.header("connection"), "close");
    EXPECT_EQ(answer.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(answer.reason, "OK");
      EXPECT_EQ(answer.header("content-security-policy"), std::string(policy));
    }
  }
}

TEST_F(InterfaceFiles, ErrorAnswersCarryTheirReasonPhrases) {
  const auto bad = gate_.request("GET", "/a/../b");
  EXPECT_EQ(bad.raw,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
            "Connection: close\r\n\r\nBad Request");
  EXPECT_TRUE(gate_.request("GET", "/x.js").raw.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(
      gate_.request("PUT", "/").raw.starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
}

TEST_F(InterfaceFiles, HeadAnswersExactlyTheBytesOfGet) {
  for (const auto target : {"/", "/assets/app.JS", "/chat/1", "/assets/missing.js"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(gate_.request("HEAD", target).raw, gate_.request("GET", target).raw);
  }
}

TEST_F(InterfaceFiles, AFileLargerThanTheSocketBuffersArrivesWhole) {
  std::string bundle;
  for (int i = 0; bundle.size() < 3'000'000; ++i) bundle += "line " + std::to_string(i) + "\n";
  gate_.add_file("assets/bundle.js", bundle);
  const auto answer = gate_.request("GET", "/assets/bundle.js");
  EXPECT_EQ(answer.header("content-length"), std::to_string(bundle.size()));
  EXPECT_TRUE(answer.body == bundle);
}

// A page that leaves while a file is on its way (a cancelled load, a media element that wants
// only the start) must cost the gate that one answer, not the whole program.
TEST_F(InterfaceFiles, AClientThatHangsUpMidFileLeavesTheGateServing) {
  gate_.add_file("assets/movie.webm", std::string(32 * 1024 * 1024, 'v'));
  for (int i = 0; i < 3; ++i) {
    test::RawClient client(gate_.port());
    client.send("GET /assets/movie.webm HTTP/1.1\r\n\r\n");
    client.read_until("\r\n\r\n");
    // Unread bytes make the close a reset, which the gate meets in the middle of its send.
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(gate_.request("GET", "/").body, index_html);
}

TEST(InterfaceFolder, WithoutIndexHtmlRoutesAnswerUiMissing) {
  RunningGate gate;
  gate.add_file("assets/app.js", "x");
  const auto answer = gate.request("GET", "/dashboard");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.reason, "Service Unavailable");
  EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer.body, "UI missing");
  EXPECT_EQ(gate.request("GET", "/assets/app.js").body, "x");
}

}  // namespace
}  // namespace pelmor::gateway
