// The engineer's figures: installing a large package from the local service beside the
// command-line pipeline curl && sha256sum && unzip, and agent lines relayed through a real hub
// session (the stand-in agent, the runner thread, a Beast hub on loopback): lines per second
// and the latency of one line from the agent's write to the hub's receipt. Prints figures;
// never fails on a time.
//
//   engineer_bench <api base of a local service> <runner token> <stand-in agent>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "engine/install.h"
#include "engine/session.h"
#include "runner/client.h"
#include "runner/enrollment.h"
#include "runner_context.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"

using namespace pelmor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void install_figures(const std::string& api_base, const std::string& token) {
  std::vector<double> ours, pipeline;
  std::string url;
  for (int round = 0; round < 3; ++round) {
    test::TempDir data;
    const engine::HubLink hub{.data_folder = data.path(),
                              .api_base = api_base,
                              .runner_token = token,
                              .send = [](std::string) {}};
    const auto start = Clock::now();
    const auto installed = engine::ensure_engine(hub, "install");
    ours.push_back(ms(Clock::now() - start));
    if (!installed) {
      std::printf("install failed: %s\n", installed.error().c_str());
      return;
    }

    // The same download, check and unpack with the usual tools; the URL comes from the
    // manifest, as it does for the program.
    if (url.empty()) {
      const std::string manifest = (data.path() / "manifest.json").string();
      const std::string fetch =
          "curl -s -o '" + manifest + "' '" + api_base + "/runner/engine?token=" + token + "'";
      if (std::system(fetch.c_str()) != 0) return;
      std::FILE* file = std::fopen(manifest.c_str(), "rb");
      const json document = json::parse(file);
      std::fclose(file);
      url = document["data"]["platforms"]["linux-x64"]["url"];
    }
    const std::string folder = (data.path() / "cli").string();
    const std::string command = "mkdir -p '" + folder + "' && cd '" + folder +
                                "' && curl -s -o p.zip '" + url +
                                "' && sha256sum p.zip >/dev/null && unzip -q -o p.zip -d out";
    const auto cli_start = Clock::now();
    if (std::system(command.c_str()) != 0) return;
    pipeline.push_back(ms(Clock::now() - cli_start));
  }
  std::printf(
      "install of the published package: %.0f ms (median of 3); curl && sha256sum && "
      "unzip: %.0f ms; ratio %.2fx (target <= 1.2x)\n",
      median(ours), median(pipeline), median(ours) / median(pipeline));
}

void line_figures(const std::string& agent) {
  test::TempDir data;
  test::TempDir project;
  std::filesystem::create_directories(data.path() / "engine/0.160.0");
  std::filesystem::copy_file(agent, data.path() / "engine/0.160.0/codex-acp");
  test::TestHub hub;
  const std::string api_base = hub.api_base();
  runner::RunnerFlags flags;
  std::atomic<bool> connected{false};
  const auto context = bench::runner_context(
      flags, data.path(), api_base, [&](const runner::OutboxSender&) { connected = true; });
  if (!runner::save_runner_token(data.path(), "bench")) return;
  std::jthread thread([&](std::stop_token stop) { runner::run_runner_client(context, stop); });
  while (!connected) std::this_thread::sleep_for(1ms);

  const auto wait_count = [&](std::size_t n) {
    hub.wait_for([&] { return hub.received_count() >= n; }, 600s);
  };
  hub.send_text(json{{"op", "engine_start"},
                     {"requestId", "s"},
                     {"args", {{"engineId", "bench"}, {"cwd", project.path().string()}}}}
                    .dump());
  wait_count(3);  // progress 5, progress 100, the result

  // Latency: the agent stamps each line with the monotonic clock just before writing it.
  constexpr int samples = 1000;
  std::vector<double> latencies;
  for (int i = 0; i < samples; ++i) {
    const auto before = hub.received_count();
    hub.send_text(
        R"({"op":"engine_in","args":{"engineId":"bench","line":"{\"method\":\"stamp\"}"}})");
    wait_count(before + 1);
    const auto arrived = hub.received_at()[before];
    const json message = json::parse(hub.received()[before]);
    const auto written = Clock::time_point(std::chrono::nanoseconds(
        json::parse(message["line"].get<std::string>())["result"]["t"].get<std::int64_t>()));
    latencies.push_back(ms(arrived - written));
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "agent write -> hub receipt over %d lines: median %.3f ms, p99 %.3f ms "
      "(target < 1 ms median)\n",
      samples, latencies[samples / 2], latencies[samples * 99 / 100]);

  constexpr std::size_t lines = 100'000;
  const auto before = hub.received_count();
  const auto start = Clock::now();
  hub.send_text(
      R"({"op":"engine_in","args":{"engineId":"bench","line":"{\"method\":\"flood\",\"params\":{\"count\":100000}}"}})");
  wait_count(before + lines);
  const auto took = Clock::now() - start;
  std::printf("%zu agent lines to the hub: %.0f ms, %.0f lines/s (target >= 50,000/s)\n", lines,
              ms(took), lines / (ms(took) / 1000.0));
  engine::stop_engine_sessions("");
  thread.request_stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: engineer_bench <api base> <runner token> <stand-in agent>\n");
    return 2;
  }
  install_figures(argv[1], argv[2]);
  line_figures(argv[3]);
  return 0;
}
