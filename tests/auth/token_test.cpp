#include "auth/token.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace pelmor::auth {
namespace {

// Holds 32 characters of digits, lowercase and capital hex. From it, t.substr(1) gives 31 (too
// short), t + "0" gives 33 (too long), and t.substr(1) + "g" keeps 32 but adds a non-hex
// character.
constexpr std::string_view mixed = "0123456789abcdefABCDEF0123456789";

TEST(TokenFromUrl, TakesTheFirstTokenPairOfOkOrOfAnyPelmorAddress) {
  struct Case {
    std::string url;
    std::optional<std::string> token;
  };
  const std::string t(mixed);
  const Case cases[] = {
      {"http://127.0.0.1/ok?token=" + t, t},
      {"http://127.0.0.1/ok?a=1&token=" + t + "&b", t},
      {"pelmor://signin?token=" + t, t},
      {"pelmor://any/where/at/all?x=y&token=" + t, t},
      {"PELMOR:?token=" + t, t},
      // Escapes are decoded before the check: %61 is "a".
      {"http://127.0.0.1/ok?token=%61" + t.substr(1), "a" + t.substr(1)},
      {"http://127.0.0.1/ok?token=" + t.substr(1), std::nullopt},
      {"http://127.0.0.1/ok?token=" + t + "0", std::nullopt},
      {"http://127.0.0.1/ok?token=" + t.substr(1) + "g", std::nullopt},
      {"http://127.0.0.1/ok?token=" + t.substr(1) + "+", std::nullopt},
      {"http://127.0.0.1/ok/?token=" + t, std::nullopt},
      {"http://127.0.0.1/OK?token=" + t, std::nullopt},
      {"http://127.0.0.1/?token=" + t, std::nullopt},
      {"http://127.0.0.1/ok?Token=" + t, std::nullopt},
      {"http://127.0.0.1/ok", std::nullopt},
      {"pelmor://signin", std::nullopt},
      // Only the first pair counts, good or bad.
      {"pelmor://signin?token=bad&token=" + t, std::nullopt},
      {"pelmor://signin?token=" + t + "&token=ffffffffffffffffffffffffffffffff", t},
  };
  for (const auto& c : cases) {
    const auto url = boost::urls::parse_uri(c.url);
    // Every case string must parse as a URI, so that a mismatch below is the fault of
    // token_from_url and not of the parser.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(token_from_url(*url), c.token) << c.url;
  }
}

}  // namespace
}  // namespace pelmor::auth
