// The client end of the hub's WebSocket (ws:// or wss://, TLS checked against the system's
// trust store). Every operation runs on the caller's io_context, which only the runner thread
// runs, so waiting for a message can end at a deadline without giving up the read: the read
// stays pending and the next wait picks it up.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace pelmor::runner {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view token_rejected_reason =
    "This computer isn't signed in for builds. Open Pelmor and connect this computer again.";
inline constexpr std::string_view unreachable_reason = "Couldn't reach Pelmor from this computer.";
inline constexpr std::string_view connect_failed_reason = "Couldn't connect this computer.";

struct ConnectFailure {
  std::string reason;
  bool token_rejected = false;  // the hub answered the upgrade with 401 or 403
};

struct Incoming {
  enum class Kind { text, binary, nothing, closed, failed };
  Kind kind = Kind::nothing;
  std::string text;
};

class HubSocket {
 public:
  virtual ~HubSocket() = default;

  // Connects, does TLS for wss:// and the WebSocket upgrade, blocking until each is done. A
  // peer that has not finished all of it by `deadline` is given up as unreachable.
  static std::expected<std::unique_ptr<HubSocket>, ConnectFailure> open(
      boost::asio::io_context& io, const std::string& url, SteadyTime deadline);

  // Sends one text message; false when sending fails or has not finished by `deadline`.
  virtual bool send_text(const std::string& text, SteadyTime deadline) = 0;
  // Sends a WebSocket ping, to which a live hub answers with a pong.
  virtual bool send_ping(SteadyTime deadline) = 0;
  // Waits for the next message until `deadline`, or until `stop_waiting` (asked after every
  // piece of work the io_context does) is true; Kind::nothing then.
  virtual Incoming read(SteadyTime deadline, const std::function<bool()>& stop_waiting) = 0;
  // When the last frame of any kind (pings and pongs included) arrived from the hub.
  virtual SteadyTime last_heard() const = 0;
};

}  // namespace pelmor::runner
