// The local service (tools/local_service/server.py) as a real child process of a test, with
// its https upload endpoint on a throw-away certificate authority of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/temp_dir.h"
#include "util/files.h"

// The child gets the test's own environment through this.
extern char** environ;

namespace pelmor::test {

class LocalServiceProcess {
 public:
  // Starts python3 with port 0 and a port file, sending stdout and stderr to service.log in `dir`.
  // It polls every 20 ms, for up to 30 s, until the port file appears.
  LocalServiceProcess() {
    const std::string server = std::string(PELMOR_SOURCE_DIR) + "/tools/local_service/server.py";
    const std::string port_file = (dir / "port").string(), tls = (dir / "tls").string();
    const std::string log = (dir / "service.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const char* argv[] = {"python3", server.c_str(), "--port", "0", "--port-file",
                          port_file.c_str(), "--tls-dir", tls.c_str(), nullptr};
    const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr,
                                  const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("python3 could not be started");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(port_file)) {
      // A nonzero waitpid result means the child is gone, so there is no point waiting further.
      // The log is put into the error so the test failure shows why.
      if (std::chrono::steady_clock::now() > give_up || ::waitpid(pid_, nullptr, WNOHANG) != 0) {
        stop();
        throw std::runtime_error("the local service did not start: " +
                                 util::read_file(log).value_or(""));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = static_cast<std::uint16_t>(std::stoi(util::read_file(port_file).value_or("0")));
  }
  ~LocalServiceProcess() { stop(); }
  LocalServiceProcess(const LocalServiceProcess&) = delete;
  LocalServiceProcess& operator=(const LocalServiceProcess&) = delete;

  std::filesystem::path ca_file() const { return dir / "tls" / "ca.pem"; }

  // A console call on the plain port.
  HttpAnswer console(const std::string& method, const std::string& target) const {
    // Connection: close lets exchange's read-to-end finish when the service closes its side.
    return test::exchange(port_, method + " " + target +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                               "Connection: close\r\n\r\n");
  }

  // Holds the port file, the tls folder and the log. As a member it is built before the
  // constructor body uses it.
  TempDir dir;

 private:
  // SIGTERM followed by a blocking waitpid reaps the child. Setting pid_ to -1 makes any further
  // call do nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace pelmor::test
