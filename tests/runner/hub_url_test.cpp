/*
 * Checks hub_socket_url against a table of API bases and tokens. http and https map to ws and wss,
 * trailing slashes collapse into one, and "/runner/ws" is appended. The token is form-encoded: a
 * space becomes "+", other reserved bytes become %XX of their UTF-8 bytes, and "*-._" stay as they
 * are. An upper-case scheme, another scheme, a leading space or a space in the host all give "bad
 * api url".
 */
#include "runner/hub_url.h"

#include <gtest/gtest.h>

namespace pelmor::runner {
namespace {

TEST(HubSocketUrl, TurnsTheApiBaseIntoTheHubAddress) {
  struct Case {
    const char* base;
    const char* token;
    const char* expected;  // empty: "bad api url"
  } cases[] = {
      {"https://api.example/v1/", "t", "wss://api.example/v1/runner/ws?token=t"},
      {"https://api.example///", "t", "wss://api.example/runner/ws?token=t"},
      {"http://127.0.0.1:8080/_api", "t", "ws://127.0.0.1:8080/_api/runner/ws?token=t"},
      {"http://h/_api?x=1", "t", "ws://h/_api?x=1/runner/ws&token=t"},
      {"http://h", "a b+c/é", "ws://h/runner/ws?token=a+b%2Bc%2F%C3%A9"},
      {"http://h", "*-._~!", "ws://h/runner/ws?token=*-._%7E%21"},
      {"http://h", "", "ws://h/runner/ws?token="},
      {"HTTPS://api.example", "t", ""},
      {"ftp://api.example", "t", ""},
      {" https://api.example", "t", ""},
      {"https://exa mple", "t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const auto url = hub_socket_url(c.base, c.token);
    // An empty expected string marks a case that must fail.
    if (*c.expected) {
      // An unexpected error is shown in angle brackets, so the failure message tells an error
      // apart from an address.
      EXPECT_EQ(url ? *url : "<" + url.error() + ">", c.expected);
    } else {
      EXPECT_EQ(url ? "<" + *url + ">" : url.error(), "bad api url");
    }
  }
}

}  // namespace
}  // namespace pelmor::runner
