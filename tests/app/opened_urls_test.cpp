/*
 * Checks handle_opened_urls, which takes a JSON array of absolute URL strings and hands each one
 * to the same handling as the page's own addresses.
 */
#include "app/opened_urls.h"

#include <gtest/gtest.h>

#include "app_harness.h"

namespace pelmor::app {
namespace {

using test::AppHarness;

// A payload that is not a JSON array of absolute URL strings is dropped whole. This includes a
// bare string, an object, one number or relative entry, and truncated JSON, even when a valid
// ready address is present.
TEST(HandleOpenedUrls, IgnoresAMalformedPayloadAsAWhole) {
  const std::string_view payloads[] = {
      "",
      "not json",
      R"("pelmor://splash/ready")",
      R"({"url":"pelmor://splash/ready"})",
      R"(["pelmor://splash/ready", 3])",
      R"(["pelmor://splash/ready", "/relative"])",
      R"(["pelmor://splash/ready")",
  };
  for (const auto payload : payloads) {
    AppHarness h;
    handle_opened_urls(h.app, payload);
    EXPECT_FALSE(h.app.state.splash_ready_seen) << payload;
  }
}

// An uppercase scheme, a mixed-case "Ready" and a trailing slash still signal ready. Other
// addresses, and an empty array, leave the flag unset.
TEST(HandleOpenedUrls, TheReadySignalArrivesLikeFromThePage) {
  struct Case {
    std::string_view payload;
    bool ready;
  };
  const Case cases[] = {
      {R"(["pelmor://splash/ready"])", true},
      {R"(["pelmor://update/relaunch", "pelmor://notify?title=x", "PELMOR://splash/Ready/"])",
       true},
      {R"(["pelmor://update/relaunch", "pelmor://notify?title=x"])", false},
      {R"(["pelmor://auth?token=0123456789abcdef0123456789abcdef"])", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    AppHarness h;
    handle_opened_urls(h.app, c.payload);
    EXPECT_EQ(h.app.state.splash_ready_seen.load(), c.ready) << c.payload;
  }
}

// Both notifications are shown in array order, and the splash signal between them is handled too.
TEST(HandleOpenedUrls, NotificationAddressesAreShownInOrder) {
  AppHarness h;
  h.app.state.window_focused = false;
  handle_opened_urls(h.app, R"(["pelmor://notify?title=One&kind=oauth", "pelmor://splash/ready",)"
                            R"( "pelmor://notify/?title=Two&force=1"])");
  EXPECT_EQ(h.shell.notifications,
            (std::vector<std::pair<std::string, std::string>>{
                {"One", "Your answer is ready."}, {"Two", "Your answer is ready."}}));
  EXPECT_TRUE(h.app.state.splash_ready_seen);
}

}  // namespace
}  // namespace pelmor::app
