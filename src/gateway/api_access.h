// Who may use the gate's door to the API: requests that present this run's secret, in the
// "X-Pelmor-Origin" header or in the `pelmor_gate` query parameter (EventSource cannot set
// headers).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/headers.h"

namespace pelmor::gateway {

struct ApiTarget {
  std::string forwarded;                    // the target without any pelmor_gate parameter
  std::optional<std::string> query_secret;  // the last pelmor_gate value, percent-decoded
};

// Takes the pelmor_gate parameters out of the query; every other piece stays as sent.
ApiTarget rewrite_api_target(std::string_view target);

// The secret a request presents: a non-empty "X-Pelmor-Origin" header, else the query's.
std::optional<std::string> presented_secret(const HeaderList& headers,
                                            const std::optional<std::string>& query_secret);

// True when a secret was presented and equals the gate's, compared in constant time.
bool secret_matches(std::string_view gate_secret, const std::optional<std::string>& presented);

}  // namespace pelmor::gateway
