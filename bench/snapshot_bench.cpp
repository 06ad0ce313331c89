// What git_save costs over running its four git commands by hand: a repository with 10,000
// changed files is saved by git_save and, with the same changes made again, by the same four
// command lines run directly through popen, turn about.
//   snapshot_bench [runs]   (5 by default)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner/snapshot.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int file_count = 10000;

bool run_line(const std::string& line) {
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return false;
  char buffer[65536];
  while (std::fread(buffer, 1, sizeof buffer, pipe) > 0) {
  }
  return ::pclose(pipe) == 0;
}

// Gives every file a new line, so each of them is a change to save.
void change_every_file(const fs::path& repo, int round) {
  for (int i = 0; i < file_count; ++i) {
    std::ofstream(repo / "src" / (std::to_string(i) + ".txt"), std::ios::app)
        << "round " << round << "\n";
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
  std::ranges::sort(samples);
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string tmpl = (fs::temp_directory_path() / "pelmor-snapshot-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path repo = dir / "repo";
  fs::create_directories(repo / "src");
  // A home of its own: no setting of this machine's user changes what git does.
  ::setenv("HOME", dir.c_str(), 1);
  change_every_file(repo, 0);
  const std::string in_repo = "cd '" + repo.string() + "' && ";
  if (!run_line(in_repo + "git init -q && git add -A && git -c user.name=b -c user.email=b@b "
                          "commit -qm start")) {
    std::fprintf(stderr, "could not make the repository\n");
    return 1;
  }

  const std::string commit = "git -c user.name=Pelmor -c user.email=" +
                             std::string(pelmor::runner::commit_email) + " commit -m Save-the-step";
  const auto save = [&] {
    const auto result = pelmor::runner::git_save(repo);
    return result && (*result)["saved"] == true;
  };
  const auto by_hand = [&] {
    for (const std::string& line :
         {std::string("git status --porcelain"), std::string("git add -A"), commit,
          std::string("git rev-parse HEAD")}) {
      if (!run_line(in_repo + line)) return false;
    }
    return true;
  };
  // Each way takes the first turn in every other run, so neither always meets the caches
  // that the other warmed.
  std::vector<double> saved, direct;
  int round = 0;
  for (int run = 0; run < runs; ++run) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool saving = (run + turn) % 2 == 0;
      change_every_file(repo, ++round);
      const auto start = Clock::now();
      if (!(saving ? save() : by_hand())) {
        std::fprintf(stderr, "%s did not save\n", saving ? "git_save" : "the commands");
        return 1;
      }
      (saving ? saved : direct).push_back(seconds_since(start));
    }
  }
  fs::remove_all(dir);

  const double a = median(saved), b = median(direct);
  std::printf("git_save, %d changed files:        median %8.1f ms  (%d runs)\n", file_count,
              a * 1000, runs);
  std::printf("the four git commands directly:      median %8.1f ms\n", b * 1000);
  std::printf("ratio git_save / direct: %.3f  (target <= 1.1)\n", a / b);
  return 0;
}
