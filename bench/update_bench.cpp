// Self-update of a 50 MB package from the check to the restart — manifest, download, signature,
// unpacking, the new version's files made durable, the swap of the install folder and the start
// of the new program — beside what the same file costs with standard tools in the same run: curl
// downloading it and `minisign -V` verifying it. For scale, it also times the disk's durable
// write of the same 50 MB by itself (dd with conv=fdatasync). Prints figures and the ratio; never
// fails on a time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "update/updater.h"

using namespace pelmor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t package_megabytes = 50;
constexpr int rounds = 5;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Starts `program` and waits for it: the restart's share of the update.
void start_and_wait(const fs::path& program) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::waitpid(child, nullptr, 0);
}

// The install folder as an installed 0.0.15 leaves it.
void reset_install(const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root);
  test::make_installed(root, "0.0.15", "#!/bin/sh\nexit 0\n");
}

}  // namespace

int main() {
  if (!test::have_minisign() || run("command -v curl >/dev/null") != 0) {
    std::puts("update_bench: minisign and curl are needed");
    return 1;
  }
  test::TempDir dir;
  const auto key = test::make_signing_key(dir.path());
  const auto key_line = [&] {
    const auto text = test::read_whole(key.pub);
    const auto start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
  }();

  // Random bytes do not compress: the package is as large as its contents.
  std::string blob(package_megabytes << 20, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= blob.size(); i += 8) {
    const auto value = random();
    std::memcpy(blob.data() + i, &value, 8);
  }
  const auto package = dir / "package.zip";
  test::make_zip(package, "pelmor-0.0.16",
                 {{"bin/pelmor", "#!/bin/sh\nexit 0\n", true}, {"share/pelmor/data.bin", blob}});
  blob.clear();
  const auto signature = test::sign_file(key, package, test::release_comment("0.0.16"));
  test::ReleaseService service;
  service.publish("0.0.16", test::read_whole(package), signature,
                  std::string(update::platform_key()));
  const auto package_url = service.url("/desktop/pelmor-0.0.16.zip");
  std::printf("package: %.1f MB\n", static_cast<double>(fs::file_size(package)) / (1 << 20));

  const auto root = dir / "installed";
  std::vector<double> ours, tools, fetching, installing, durable_write;
  for (int round = 0; round < rounds; ++round) {
    reset_install(root);
    fs::remove_all(dir / "updates");
    const update::Updater configured({service.manifest_url(), key.public_text(), "0.0.15",
                                      root / "pelmor-0.0.15" / "bin" / "pelmor", dir / "updates"});

    const auto start = Clock::now();
    const auto found = configured.check();
    if (!found || !*found) return std::puts("update_bench: no release found"), 1;
    const auto downloaded = configured.download(**found);
    if (!downloaded) return std::printf("update_bench: %s\n", downloaded.error().c_str()), 1;
    const auto fetched = Clock::now();
    const auto program = configured.install(**downloaded);
    installing.push_back(ms(Clock::now() - fetched));
    fetching.push_back(ms(fetched - start));
    if (!program) return std::printf("update_bench: %s\n", program.error().c_str()), 1;
    start_and_wait(*program);
    ours.push_back(ms(Clock::now() - start));

    const auto copy = dir / "curl.zip";
    const auto tools_start = Clock::now();
    if (run("curl -sf -o '" + copy.string() + "' '" + package_url + "'") != 0 ||
        run("minisign -V -q -P " + key_line + " -x '" + package.string() + ".minisig' -m '" +
            copy.string() + "'") != 0) {
      return std::puts("update_bench: curl or minisign failed"), 1;
    }
    tools.push_back(ms(Clock::now() - tools_start));
    fs::remove(copy);

    const auto written = dir / "dd.out";
    const auto dd_start = Clock::now();
    if (run("dd if='" + package.string() + "' of='" + written.string() +
            "' bs=1M conv=fdatasync status=none") != 0) {
      return std::puts("update_bench: dd failed"), 1;
    }
    durable_write.push_back(ms(Clock::now() - dd_start));
    fs::remove(written);
    std::printf("round %d: update %.0f ms, curl + minisign -V %.0f ms\n", round + 1,
                ours.back(), tools.back());
  }
  const double ours_median = median(ours), tools_median = median(tools);
  std::printf("update from check to restart: %.0f ms (median of %d)\n", ours_median, rounds);
  std::printf("curl download + minisign -V:  %.0f ms (median of %d)\n", tools_median, rounds);
  std::printf("  of which check, download (unpacked as it arrives) and signature: %.0f ms;\n"
              "  the new files' wait for the disk and the swap: %.0f ms\n",
              median(fetching), median(installing));
  std::printf("durable write of the same 50 MB (dd conv=fdatasync): %.0f ms (median of %d)\n",
              median(durable_write), rounds);
  std::printf("ratio: %.2fx (target <= 1.2x)\n", ours_median / tools_median);
  return 0;
}
