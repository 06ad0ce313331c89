// A gate started for one test: its own interface folder, its own cookie file, and an API base
// URL of the test's choosing.
#pragma once

#include <fstream>
#include <gtest/gtest.h>

#include "gateway/gate.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace pelmor::gateway {

// An API base on which nothing listens, for gates whose tests never forward.
inline std::string unused_api_base() { return "http://127.0.0.1:9/_api"; }

class RunningGate {
 public:
  explicit RunningGate(std::string api_base = unused_api_base(),
                       std::string web_url = "https://web.pelmor.test/", GateLimits limits = {}) {
    state_ = start_gate(ui_.path(), web_url,
                        GateOptions{.cookie_file = cookie_file(),
                                    .api_base = std::move(api_base),
                                    .random_source = util::random_bytes,
                                    .limits = limits});
    if (!state_) throw std::runtime_error("the gate did not start");
  }

  const GateState& state() const { return *state_; }
  const std::string& secret() const { return state_->secret; }
  std::uint16_t port() const { return test::port_of(state_->origin); }
  std::filesystem::path cookie_file() const { return data_ / "session-cookies.json"; }
  const std::filesystem::path& ui_dir() const { return ui_.path(); }

  void add_file(const std::string& relative, std::string_view bytes) const {
    const auto path = ui_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  test::HttpAnswer request(std::string_view bytes) const { return test::exchange(port(), bytes); }

  // A request with the given method and target, and extra header lines ("Name: value\r\n").
  test::HttpAnswer request(std::string_view method, std::string_view target,
                           std::string_view header_lines = "", std::string_view body = "") const {
    std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bytes += "Host: " + state_->origin.substr(7) + "\r\n";
    bytes += header_lines;
    if (!body.empty()) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += "\r\n";
    bytes += body;
    return request(bytes);
  }

 private:
  test::TempDir ui_;
  test::TempDir data_;
  std::shared_ptr<GateState> state_;
};

}  // namespace pelmor::gateway
