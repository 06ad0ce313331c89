// Figures for the gate: it serves interface files for wrk, and measures what forwarding adds
// to an API call and how long one server-sent event takes to cross it.
//
//   gateway_bench serve <ui_dir> <data_dir>   start a gate, print its origin, run until killed
//   gateway_bench forward [count]              added latency of a forwarded GET
//   gateway_bench events [count]               time for one event to cross the gate
//   gateway_bench idle [count]                 page requests while 1,500 idle clients are open
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <semaphore>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "gateway/gate.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace {

using namespace pelmor;
using Clock = std::chrono::steady_clock;

// Starts a gate in this process against small local test services and times requests to it in
// microseconds with the steady clock. Every mode goes through start, which ends the process if the
// gate cannot start. forward pairs each gated GET with a direct GET to the same service. events
// paces a server-sent stream with a semaphore so each event's send time is known. idle times
// requests before and after opening 1,500 silent connections. summarize reduces each list of
// samples to its median and 99th percentile, and main picks the mode from the first argument.
double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Summary {
  double median;
  double p99;
};

// Takes the sample list by value, sorts it, and picks index floor(q × n) capped at n − 1. For n =
// 500 the median is index 250 and p99 is index 495; for n = 1 both are index 0.
Summary summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  return {at(0.5), at(0.99)};
}

std::shared_ptr<gateway::GateState> start(const std::filesystem::path& ui_dir,
                                          const std::filesystem::path& data_dir,
                                          std::string api_base) {
  // Exits with status 1 when start_gate returns null, so no caller needs to check the pointer.
  auto gate = gateway::start_gate(
      ui_dir, "https://web.pelmor.test",
      {.cookie_file = data_dir / "session-cookies.json",
       .api_base = std::move(api_base),
       .random_source = util::random_bytes,
       .limits = {}});
  if (!gate) std::exit(1);
  return gate;
}

int serve(const char* ui_dir, const char* data_dir) {
  // serve returns only if the process is killed; pause() sleeps until a signal arrives, and the
  // loop goes back to sleep after each one.
  const auto gate = start(ui_dir, data_dir, "http://127.0.0.1:9");
  std::printf("%s\n", gate->origin.c_str());
  std::fflush(stdout);
  while (true) ::pause();
}

int forward(int count) {
  // Every answer carries the same 200-byte body, so the direct and gated calls move identical
  // bytes.
  const std::string payload(200, 'j');
  test::HttpService service([&](const test::ServiceRequest&, int fd) {
    test::write_bytes(fd, test::http_answer(200, "OK", {"Content-Type: application/json"},
                                            payload));
  });
  test::TempDir ui;
  test::TempDir data;
  const auto gate = start(ui.path(), data.path(), service.base_url() + "/_api");
  const auto gate_port = test::port_of(gate->origin);
  const std::string direct_request = "GET /_api/projects HTTP/1.1\r\nHost: service\r\n\r\n";
  const std::string gated_request = "GET /_api/projects HTTP/1.1\r\nHost: gate\r\n"
                                    "X-Pelmor-Origin: " + gate->secret + "\r\n\r\n";
  // Any status other than 200 ends the process, so a failed call is never counted as a fast
  // sample.
  const auto timed = [](std::uint16_t port, const std::string& request) {
    const auto begin = Clock::now();
    const auto answer = test::exchange(port, request);
    const auto took = micros(Clock::now() - begin);
    if (answer.status != 200) std::exit(1);
    return took;
  };
  // Runs 100 untimed pairs first to warm up connections and caches; their timings are thrown away.
  for (int i = 0; i < 100; ++i) {
    timed(service.port(), direct_request);
    timed(gate_port, gated_request);
  }
  std::vector<double> direct, gated;
  // Interleaved, so that both see the same state of a busy machine.
  for (int i = 0; i < count; ++i) {
    direct.push_back(timed(service.port(), direct_request));
    gated.push_back(timed(gate_port, gated_request));
  }
  // What the gate adds, call by call: each gated call less the direct call just before it.
  std::vector<double> added;
  // A single difference can be negative when the direct call happened to be the slower one.
  for (int i = 0; i < count; ++i) added.push_back(gated[i] - direct[i]);
  const auto d = summarize(direct);
  const auto g = summarize(gated);
  const auto a = summarize(added);
  std::printf("forwarded GET, %d calls: direct median %.0f us p99 %.0f us; through the gate "
              "median %.0f us p99 %.0f us; added median %.0f us p99 %.0f us (target < 1000 us "
              "median)\n",
              count, d.median, d.p99, g.median, g.p99, a.median, a.p99);
  return 0;
}

int events(int count) {
  // The service writes event i only after the client loop releases the semaphore. The send time is
  // therefore stamped while the client is already waiting for that event.
  std::counting_semaphore<> next(0);
  std::vector<Clock::time_point> sent(count);
  test::HttpService service([&](const test::ServiceRequest&, int fd) {
    test::write_bytes(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
    for (int i = 0; i < count; ++i) {
      next.acquire();
      // The service thread writes sent[i] before writing the event. The main thread reads it only
      // after read_until has seen that event, so the value is already set.
      sent[i] = Clock::now();
      test::write_bytes(fd, "data: " + std::to_string(i) + "\n\n");
    }
  });
  test::TempDir ui;
  test::TempDir data;
  const auto gate = start(ui.path(), data.path(), service.base_url());
  test::RawClient client(test::port_of(gate->origin));
  // On this path the gate's secret travels in the pelmor_gate query parameter rather than in the
  // X-Pelmor-Origin header.
  client.send("GET /_api/events?pelmor_gate=" + gate->secret + " HTTP/1.1\r\n\r\n");
  std::vector<double> crossing;
  for (int i = 0; i < count; ++i) {
    next.release();
    client.read_until("data: " + std::to_string(i) + "\n\n");
    crossing.push_back(micros(Clock::now() - sent[i]));
  }
  // Reads whatever the stream still holds until it closes, after the service has written its last
  // event.
  client.read_to_end();
  const auto s = summarize(crossing);
  std::printf("server-sent event through the gate, %d events: median %.0f us p99 %.0f us "
              "(target < 1000 us)\n",
              count, s.median, s.p99);
  return 0;
}

// How long the page waits for a small file and for an API call while a crowd of local
// connections sits open without sending a byte, beside the same requests without the crowd.
int idle(int count) {
  rlimit files{};
  // Raises the soft limit on open files to the hard limit, because each of the 1,500 crowd sockets
  // needs a descriptor. If getrlimit fails the limit stays as it is, and the result of setrlimit
  // is ignored.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  test::HttpService service([](const test::ServiceRequest&, int fd) {
    test::write_bytes(fd, test::http_answer(200, "OK", {}, "{}"));
  });
  test::TempDir ui;
  test::TempDir data;
  std::filesystem::create_directories(ui.path());
  // Writes a 2,000-byte page into the interface folder before the gate starts.
  if (!util::write_file_whole(ui / "index.html", std::string(2000, 'p'))) return 1;
  const auto gate = start(ui.path(), data.path(), service.base_url() + "/_api");
  const auto port = test::port_of(gate->origin);
  const std::string file_request = "GET /dashboard HTTP/1.1\r\nHost: gate\r\n\r\n";
  const std::string api_request =
      "GET /_api/me HTTP/1.1\r\nHost: gate\r\nX-Pelmor-Origin: " + gate->secret + "\r\n\r\n";
  const auto measure = [&](const std::string& request) {
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
      const auto begin = Clock::now();
      if (test::exchange(port, request).status != 200) std::exit(1);
      samples.push_back(micros(Clock::now() - begin));
    }
    return summarize(samples);
  };
  // The quiet figures come before the crowd opens, so both sets of runs use the same gate and the
  // same requests.
  const auto quiet_file = measure(file_request);
  const auto quiet_api = measure(api_request);
  std::vector<std::unique_ptr<test::RawClient>> crowd;
  // The crowd's connections stay open until idle returns, when the unique_ptrs destroy the
  // clients.
  for (int i = 0; i < 1500; ++i) crowd.push_back(std::make_unique<test::RawClient>(port));
  const auto busy_file = measure(file_request);
  const auto busy_api = measure(api_request);
  std::printf("page requests, %d each: file median %.0f us p99 %.0f us, API call median %.0f us "
              "p99 %.0f us; with 1,500 idle clients open: file median %.0f us p99 %.0f us, API "
              "call median %.0f us p99 %.0f us\n",
              count, quiet_file.median, quiet_file.p99, quiet_api.median, quiet_api.p99,
              busy_file.median, busy_file.p99, busy_api.median, busy_api.p99);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // serve needs exactly two paths after the mode; any other count falls through to the usage
  // message.
  if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
  // The counts default to 2000, 500 and 500. A count that atoi cannot read becomes 0.
  if (mode == "forward") return forward(argc > 2 ? std::atoi(argv[2]) : 2000);
  if (mode == "events") return events(argc > 2 ? std::atoi(argv[2]) : 500);
  if (mode == "idle") return idle(argc > 2 ? std::atoi(argv[2]) : 500);
  std::fprintf(stderr,
               "usage: gateway_bench serve <ui_dir> <data_dir> | forward [count] | "
               "events [count] | idle [count]\n");
  return 2;
}
