#include "auth/token.h"

#include <algorithm>

#include "util/text.h"

namespace pelmor::auth {
namespace {

constexpr std::size_t token_length = 32;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::string> token_from_url(boost::urls::url_view url) {
  if (!util::iequals_ascii(url.scheme(), "pelmor") && url.encoded_path() != "/ok") {
    return std::nullopt;
  }
  // Only the first pair counts: a bad first token is not rescued by a good later one.
  for (const auto& param : url.params()) {
    if (param.key != "token") continue;
    const std::string& value = param.value;
    if (value.size() != token_length || !std::ranges::all_of(value, is_hex_digit)) {
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace pelmor::auth
