/*
 * Checks the gateway's access secret. rewrite_api_target takes every pelmor_gate parameter out of
 * the query and keeps its decoded value. presented_secret prefers a non-empty x-pelmor-origin
 * header over that value. secret_matches compares in constant time and never accepts when the gate
 * secret is empty.
 */
#include "gateway/api_access.h"

#include "util/constant_time.h"
#include "util/text.h"

namespace pelmor::gateway {

ApiTarget rewrite_api_target(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {std::string(target), std::nullopt};

  ApiTarget result{std::string(target.substr(0, question)), std::nullopt};
  std::string kept;
  std::string_view query = target.substr(question + 1);
  // Example: "/a?x=1&pelmor_gate=s%20t&&y" forwards "/a?x=1&y" with secret "s t". Empty pieces are
  // dropped, and with several pelmor_gate parameters the last one wins.
  while (true) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto equals = piece.find('=');
      if (piece.substr(0, equals) == "pelmor_gate") {
        result.query_secret = util::percent_decode(
            equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
      } else {
        if (!kept.empty()) kept += '&';
        kept += piece;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // When no parameter is kept, the '?' is dropped as well.
  if (!kept.empty()) result.forwarded += "?" + kept;
  return result;
}

std::optional<std::string> presented_secret(const HeaderList& headers,
                                            const std::optional<std::string>& query_secret) {
  for (const auto& header : headers) {
    // Only the first header whose name matches, ignoring ASCII case, counts. If its value is
    // empty, the query value is used.
    if (!util::iequals_ascii(header.name, "x-pelmor-origin")) continue;
    if (!header.value.empty()) return header.value;
    break;
  }
  return query_secret;
}

bool secret_matches(std::string_view gate_secret, const std::optional<std::string>& presented) {
  return !gate_secret.empty() && presented && util::constant_time_equal(gate_secret, *presented);
}

}  // namespace pelmor::gateway
