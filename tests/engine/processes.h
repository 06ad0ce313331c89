// Looking at the processes of this machine through /proc, to check from the outside which
// children a command left behind.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pelmor::test {

struct ProcessInfo {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  std::vector<std::string> args;

  bool ended() const { return state == 'Z' || state == 'X'; }
};

// Reads a /proc file with plain system calls: a process that ends while it is read makes the
// read fail, which must count as "nothing there" rather than throw.
inline std::string read_proc_file(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
}

inline std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> processes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string stat = read_proc_file(entry.path() / "stat");
    // The command name sits in parentheses and may hold anything, so fields are counted from
    // the last closing parenthesis.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;  // the process ended while we looked
    ProcessInfo info;
    info.pid = std::stoi(name);
    std::istringstream rest(stat.substr(close + 1));
    rest >> info.state >> info.ppid >> info.pgrp;

    const std::string cmdline = read_proc_file(entry.path() / "cmdline");
    std::string arg;
    for (char c : cmdline) {
      if (c == '\0') {
        info.args.push_back(arg);
        arg.clear();
      } else {
        arg.push_back(c);
      }
    }
    processes.push_back(std::move(info));
  }
  return processes;
}

// Processes still alive (not zombies) with an argument equal to `arg`.
inline std::vector<ProcessInfo> alive_with_arg(const std::string& arg) {
  std::vector<ProcessInfo> found;
  for (auto& p : list_processes()) {
    if (!p.ended() && std::ranges::find(p.args, arg) != p.args.end()) found.push_back(p);
  }
  return found;
}

// Group leaders still alive with an argument that contains `text`.
inline std::vector<ProcessInfo> alive_leaders_mentioning(const std::string& text) {
  std::vector<ProcessInfo> found;
  for (auto& p : list_processes()) {
    const bool mentions = std::ranges::any_of(
        p.args, [&](const std::string& a) { return a.find(text) != std::string::npos; });
    if (!p.ended() && p.pid == p.pgrp && mentions) found.push_back(p);
  }
  return found;
}

inline std::vector<ProcessInfo> zombie_children() {
  std::vector<ProcessInfo> found;
  for (auto& p : list_processes()) {
    if (p.ppid == ::getpid() && p.state == 'Z') found.push_back(p);
  }
  return found;
}

// Waits for something that happens on its own shortly (a killed process disappearing, a
// detached thread reaping its child). The bound only keeps a broken build from hanging; it
// is never the thing under test.
inline bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A duration for `sleep` that no other process on the machine uses, so the sleeps a test
// starts can be found again by their argument.
inline std::string unique_sleep_arg() {
  static std::atomic<int> counter{0};
  return "100." + std::to_string(::getpid()) + "0" + std::to_string(++counter);
}

}  // namespace pelmor::test
