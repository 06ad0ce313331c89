// The claim: the one-time sign-in token exchanged with the service for the session, whose
// cookies go into the gate's jar.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "gateway/gate.h"

namespace pelmor::auth {

// The whole claim call, connection and answer, is given up after this long.
inline constexpr std::chrono::milliseconds claim_time_limit{15'000};

// GETs the claim address below the gate's API base URL, without following a redirect and with
// no cookies or client headers. The answer's Set-Cookie headers go into the jar whatever its
// status. True for a status from 200 to 399; false for any other, and when no answer came.
bool claim_session(const gateway::GateState& gate, std::string_view token,
                   std::chrono::milliseconds time_limit = claim_time_limit);

// Where the app view goes on the gate's origin once a claim has ended.
std::string after_claim_address(std::string_view gate_origin, bool signed_in);

}  // namespace pelmor::auth
