/*
 * Checks DeepLinks, which picks out arguments that are links of the program's own scheme. The
 * constructor keeps such links among the start arguments. take_arguments takes the arguments of a
 * later launch and raises the open-url event, through the on_open_urls callback, with a JSON
 * array.
 */
#include "shell/deep_links.h"

#include <gtest/gtest.h>

namespace pelmor::shell {
namespace {

TEST(DeepLinks, KeepsTheLinksOfTheSchemeThatTheProgramWasStartedWith) {
  const DeepLinks links({"pelmor://program/path", "pelmor://a?token=1", "--flag",
                         "PELMOR:b", "https://x.example/", "pelmor", "pelmorx://c"},
                        [] { return std::expected<void, std::string>(); });
  EXPECT_EQ(links.start_urls(), (std::vector<std::string>{"pelmor://a?token=1", "PELMOR:b"}));
}

TEST(DeepLinks, RaisesTheOpenUrlEventForASingleLinkOfALaterLaunch) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> payload;
  };
  // Only exactly one link raises the event. Two links, none, or one that is not UTF-8 raise
  // nothing. The quote inside a link is escaped in the payload.
  const Case cases[] = {
      {{"pelmor", "pelmor://signin?token=a\"b"}, R"(["pelmor://signin?token=a\"b"])"},
      {{"pelmor", "Pelmor://x"}, R"(["Pelmor://x"])"},
      {{"pelmor", "pelmor://x", "pelmor://y"}, std::nullopt},
      {{"pelmor", "https://x.example/"}, std::nullopt},
      {{"pelmor"}, std::nullopt},
      // Not text: it cannot travel in the event's JSON.
      {{"pelmor", "pelmor://x\xff"}, std::nullopt},
  };
  for (const auto& c : cases) {
    DeepLinks links({"pelmor"}, [] { return std::expected<void, std::string>(); });
    std::optional<std::string> raised;
    links.on_open_urls([&raised](const std::string& payload) { raised = payload; });
    // take_arguments returns whether it raised the event.
    EXPECT_EQ(links.take_arguments(c.args), c.payload.has_value()) << c.args.back();
    EXPECT_EQ(raised, c.payload) << c.args.back();
  }
}

}  // namespace
}  // namespace pelmor::shell
