// The threads that serve the gate's connections. Every worker accepts for itself, so a
// connection never waits for a hand-over between threads, and a connection whose request has
// not arrived yet waits without a thread: it costs only its descriptor until its first bytes
// come, its time runs out, or room is needed for a newer connection.
#pragma once

#include <expected>
#include <string>

#include "gateway/gate.h"

namespace pelmor::gateway {

// Starts the workers on a listening socket (non-blocking); they run for the life of the
// process. Fails when the event set, the timer or the first worker cannot be made.
std::expected<void, std::string> start_workers(Socket listener, GateState state);

}  // namespace pelmor::gateway
