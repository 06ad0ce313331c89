/*
 * Tests how Set-Cookie headers from service answers are folded into the shared cookie jar and
 * written to the cookie file, and how load_jar reads that file back. Each test builds a minimal
 * GateState with jar_state, passes header lists through store_set_cookies, then checks both the
 * jar's entries and the file's exact text. Loading is checked against well-formed and malformed
 * JSON. A forked writer killed at varying points checks that the file on disk still loads with all
 * its cookies.
 */
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gateway/gate.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace pelmor::gateway {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Flattens the jar to name/value pairs in stored order, so tests compare the order as well as the
// content.
Entries entries_of(const CookieJar& jar) {
  Entries entries;
  for (const auto& cookie : jar.entries) entries.emplace_back(cookie.name, cookie.value);
  return entries;
}

// The part of a gate that the jar needs: its cookie file and the shared jar.
GateState jar_state(const std::filesystem::path& file) {
  GateState state;
  state.cookie_file = file;
  // A fresh SharedJar for each state, so every case starts empty and no two cases share entries.
  state.jar = std::make_shared<SharedJar>();
  return state;
}

// Turns each value into its own Set-Cookie header, kept in order, so one answer can carry several
// cookies.
HeaderList set_cookies(const std::vector<std::string>& values) {
  HeaderList headers;
  for (const auto& value : values) headers.push_back({"Set-Cookie", value});
  return headers;
}

TEST(StoreSetCookies, AppliesEachAnswerInTurn) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> answers;
    Entries jar;
    std::optional<std::string> file;  // nothing: the file was never written
  };
  // The removal cases still write the file, as "[]", because the jar changed. Only the case where
  // no header yields a cookie leaves the file unwritten.
  const Case cases[] = {
      {"attributes are ignored", {{"sid=abc; Path=/; HttpOnly"}}, {{"sid", "abc"}},
       R"([["sid","abc"]])"},
      {"an empty value with Max-Age=0 removes", {{"sid=abc"}, {"sid=; Max-Age=0"}}, {}, "[]"},
      {"setting again moves a cookie to the end", {{"a=1"}, {"b=2"}, {"a=3"}},
       {{"b", "2"}, {"a", "3"}}, R"([["b","2"],["a","3"]])"},
      {"Max-Age=0 removes even with a value", {{"token=abc"}, {"token=abc; Max-Age=0"}}, {},
       "[]"},
      {"max-age=0 anywhere in the header removes",
       {{"note=x", "keep=1"}, {"note=x; Comment=MAX-AGE=0"}}, {{"keep", "1"}},
       R"([["keep","1"]])"},
      {"an empty value alone removes", {{"a=1", "b=2"}, {"a="}}, {{"b", "2"}}, R"([["b","2"]])"},
      {"no name, no = before the first ;, or no text is no cookie",
       {{"novalue; a=b", "=x", " = y", "", "  ;x=1"}}, {}, std::nullopt},
      {"quotes stay and blanks are trimmed", {{"q=\"v\"", "  spaced  =  v 1  ; Path=/"}},
       {{"q", "\"v\""}, {"spaced", "v 1"}}, R"([["q","\"v\""],["spaced","v 1"]])"},
      {"names are compared byte for byte", {{"SID=1", "sid=2"}}, {{"SID", "1"}, {"sid", "2"}},
       R"([["SID","1"],["sid","2"]])"},
      {"a value with = keeps it", {{"t=a=b==; Secure"}}, {{"t", "a=b=="}}, R"([["t","a=b=="]])"},
      {"text is written unchanged, control characters escaped", {{"u=\xc3\xa9\x01"}},
       {{"u", "\xc3\xa9\x01"}}, "[[\"u\",\"\xc3\xa9\\u0001\"]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // The cookie file sits in a subfolder of the fresh temp dir, so the expected file text can
    // match only if the write creates that folder.
    const auto state = jar_state(dir / "data/session-cookies.json");
    for (const auto& answer : c.answers) store_set_cookies(state, set_cookies(answer));
    EXPECT_EQ(entries_of(state.jar->jar), c.jar);
    EXPECT_EQ(util::read_file(state.cookie_file), c.file);
  }
}

TEST(StoreSetCookies, ReadsOnlySetCookieHeadersThatAreText) {
  test::TempDir dir;
  const auto state = jar_state(dir / "session-cookies.json");
  // Header names match without regard to case, so SET-COOKIE counts. Cookie and X-Set-Cookie are
  // other headers, and c is dropped because its value is not text.
  store_set_cookies(state, {{"Cookie", "a=1"},
                            {"SET-COOKIE", "b=2"},
                            {"set-cookie", "c=\xff"},
                            {"X-Set-Cookie", "d=4"}});
  EXPECT_EQ(entries_of(state.jar->jar), (Entries{{"b", "2"}}));
  struct stat info {};
  ASSERT_EQ(::stat(state.cookie_file.c_str(), &info), 0);
  // The file holds session cookies, so only its owner may read or write it (mode 0600).
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(StoreSetCookies, AFailedWriteKeepsTheJarAndTheNextWriteStoresIt) {
  test::TempDir dir;
  // A plain file where the cookie file's folder should be makes every write fail.
  ASSERT_TRUE(util::write_file_whole(dir / "blocked", "x"));
  auto state = jar_state(dir / "blocked/session-cookies.json");
  // The write fails, yet the jar keeps a=1 in memory.
  store_set_cookies(state, set_cookies({"a=1"}));
  EXPECT_EQ(entries_of(state.jar->jar), (Entries{{"a", "1"}}));

  // With a writable path, the next store writes the whole jar, including the a=1 that never
  // reached disk.
  state.cookie_file = dir / "session-cookies.json";
  store_set_cookies(state, set_cookies({"b=2"}));
  EXPECT_EQ(util::read_file(state.cookie_file), R"([["a","1"],["b","2"]])");
}

TEST(LoadJar, ReadsPairsAndRefusesEverythingElse) {
  struct Case {
    std::string file;
    Entries jar;
    std::optional<std::string> cookie_header;
  };
  // A valid file is a JSON array of two-string arrays, with blanks allowed around tokens. Any
  // other shape, text after the array or a cut-off file gives an empty jar, never a partial one.
  // cookie_header_value keeps a="" in the jar but leaves it out of the header, and gives nullopt
  // when nothing is left.
  const Case cases[] = {
      {R"([["a",""],["b","2"]])", {{"a", ""}, {"b", "2"}}, "b=2"},
      {" \n[ [\"x\" , \"y\"] ,[\"z\",\"1\"]]\n\t", {{"x", "y"}, {"z", "1"}}, "x=y; z=1"},
      {R"([["a\"b","\u00e9\n"]])", {{"a\"b", "\xc3\xa9\n"}}, "a\"b=\xc3\xa9\n"},
      {"[]", {}, std::nullopt},
      {"", {}, std::nullopt},
      {"not json", {}, std::nullopt},
      {R"({"a":"b"})", {}, std::nullopt},
      {R"([["a"]])", {}, std::nullopt},
      {R"([["a","b","c"]])", {}, std::nullopt},
      {R"([["a",1]])", {}, std::nullopt},
      {R"([["a","b"],"c"])", {}, std::nullopt},
      {R"([["a","b"]] [])", {}, std::nullopt},
      {R"([["a","b"])", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    test::TempDir dir;
    ASSERT_TRUE(util::write_file_whole(dir / "session-cookies.json", c.file));
    const auto jar = load_jar(dir / "session-cookies.json");
    EXPECT_EQ(entries_of(jar), c.jar);
    EXPECT_EQ(cookie_header_value(jar), c.cookie_header);
  }
  // A missing file and a path that is a folder both load as an empty jar.
  test::TempDir empty;
  EXPECT_TRUE(load_jar(empty / "missing.json").entries.empty());
  EXPECT_TRUE(load_jar(empty.path()).entries.empty());
}

TEST(LoadJar, ADamagedFileIsReplacedByTheNextWrite) {
  test::TempDir dir;
  const auto file = dir / "session-cookies.json";
  // A file cut off inside a string loads as empty. The next store overwrites it with a whole,
  // valid jar instead of failing on the old text.
  ASSERT_TRUE(util::write_file_whole(file, "[[\"sid\",\"ab"));
  auto state = jar_state(file);
  state.jar->jar = load_jar(file);
  EXPECT_TRUE(state.jar->jar.entries.empty());
  store_set_cookies(state, set_cookies({"sid=new"}));
  EXPECT_EQ(util::read_file(file), R"([["sid","new"]])");
}

TEST(CookieFile, AWriterKilledAtAnyMomentLeavesAFileThatLoads) {
  test::TempDir dir;
  const auto file = dir / "session-cookies.json";
  // A jar big enough that each write of it takes a while, so the kills land mid-write.
  HeaderList answer;
  // 200 cookies of about 210 bytes each make a file of roughly 40 KB.
  for (int i = 0; i < 200; ++i) {
    answer.push_back({"Set-Cookie", "c" + std::to_string(i) + "=" + std::string(200, 'v')});
  }
  store_set_cookies(jar_state(file), answer);

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    // Each round forks a writer that loads the file and then rewrites it endlessly, changing one
    // cookie each time. The parent kills it at a different moment each round.
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(started[0]);
      const auto state = jar_state(file);
      state.jar->jar = load_jar(file);
      // Signals the parent only after the load, so the kill always lands once the write loop is
      // under way.
      ASSERT_TRUE(::write(started[1], "x", 1) == 1);
      // Names cycle through c0 to c199, so every write still holds exactly 200 cookies and only
      // the values change.
      for (int i = 0;; ++i) {
        store_set_cookies(state, {{"Set-Cookie", "c" + std::to_string(i % 200) + "=" +
                                                     std::to_string(i)}});
      }
    }
    ::close(started[1]);
    char byte;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);
    // Each round waits a little longer, so the kill falls at a different point of the loop.
    for (int spin = 0; spin < round * 2000; ++spin) ::getppid();
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    // A file cut off by the kill would load as empty, as LoadJar's cases show. So 200 or more
    // entries means each kill left a whole file behind.
    EXPECT_GE(load_jar(file).entries.size(), 200u);
  }
}

}  // namespace
}  // namespace pelmor::gateway
