// How quickly run_command notices a stop request and its time limit, and what it costs over
// a bare spawn of the same shell.
//   engine_bench [runs]   (100 by default)

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/build_state.h"
#include "engine/command.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using pelmor::engine::request_stop;
using pelmor::engine::run_command;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void report(const char* what, std::vector<double> samples) {
  std::ranges::sort(samples);
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  std::printf("%-44s median %8.3f ms   p99 %8.3f ms   (%zu runs)\n", what, at(0.5), at(0.99),
              samples.size());
}

double median(std::vector<double> samples) {
  std::ranges::sort(samples);
  return samples[samples.size() / 2];
}

// From request_stop() to run_command returning, with the command known to be running.
std::vector<double> stop_latencies(const std::filesystem::path& dir, int runs) {
  std::vector<double> samples;
  const auto started = dir / "started";
  for (int i = 0; i < runs; ++i) {
    std::filesystem::remove(started);
    Clock::time_point returned;
    std::thread caller([&] {
      (void)run_command(dir, "touch started; sleep 100", 60);
      returned = Clock::now();
    });
    while (!std::filesystem::exists(started))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto requested = Clock::now();
    request_stop();
    caller.join();
    samples.push_back(ms_between(requested, returned));
  }
  return samples;
}

// From the time limit to run_command returning. The limit is counted from the call, so the
// figure also holds the start of the shell and is an upper bound. Calls start 25 ms apart, so
// that their shells do not start at the same moment, while the whole run stays short.
std::vector<double> limit_latencies(const std::filesystem::path& dir, int runs) {
  std::vector<double> samples(static_cast<std::size_t>(runs));
  std::vector<std::thread> callers;
  for (int i = 0; i < runs; ++i) {
    callers.emplace_back([&, i] {
      const auto called = Clock::now();
      (void)run_command(dir, "sleep 100", 1);
      samples[static_cast<std::size_t>(i)] = ms_between(called, Clock::now()) - 1000.0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  for (auto& t : callers) t.join();
  return samples;
}

double bare_spawn_ms(const std::filesystem::path& dir) {
  std::string shell = "sh", dash_c = "-c", text = "true";
  char* argv[] = {shell.data(), dash_c.data(), text.data(), nullptr};
  const auto start = Clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid;
  if (posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
  return ms_between(start, Clock::now());
}

double run_command_ms(const std::filesystem::path& dir) {
  const auto start = Clock::now();
  (void)run_command(dir, "true", 10);
  return ms_between(start, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelmor-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());

  report("stop request -> run_command returns", stop_latencies(dir, runs));
  report("time limit -> run_command returns (bound)", limit_latencies(dir, runs));

  std::vector<double> bare, ours;
  for (int i = 0; i < 3 * runs; ++i) {
    bare.push_back(bare_spawn_ms(dir));
    ours.push_back(run_command_ms(dir));
  }
  report("bare posix_spawn of sh -c true", bare);
  report("run_command(\"true\")", ours);
  std::printf("overhead ratio (medians)                     %.2fx\n", median(ours) / median(bare));

  std::filesystem::remove_all(dir);
  return 0;
}
