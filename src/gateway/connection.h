// The gate's side of one loopback connection: the socket it owns and the ways it answers.
#pragma once

#include <chrono>
#include <expected>
#include <sys/time.h>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace pelmor::gateway {

// One socket descriptor, closed when its owner drops it.
using Socket = util::UniqueFd;

// Sends every byte of `first` and then of `second`, retrying short writes. Two parts go out in
// one call, so a head and its body need no copy into one buffer and no second system call.
std::expected<void, std::string> write_all(const Socket& connection, std::string_view first,
                                           std::string_view second = {});

// A duration as the socket options for time limits take it.
timeval as_timeval(std::chrono::milliseconds duration);

// The reason phrase the gate writes for one of its own statuses; "Error" for any other.
std::string_view reason_phrase(int status);

// Writes a whole answer with an exact Content-Length and "Connection: close".
std::expected<void, std::string> write_simple_response(const Socket& connection, int status,
                                                       std::string_view content_type,
                                                       std::string_view body);

// Writes "pelmor origin: {error}" as one line on standard error, in a single write so that
// lines from concurrent connections never interleave.
void log_gate_error(std::string_view error);

}  // namespace pelmor::gateway
