/*
 * Runs a program in place of the current process with execv, with the program path as the first
 * argument; it returns only on failure.
 */
#include "update/restart.h"

#include <unistd.h>
#include <vector>

#include "util/errno_text.h"

namespace pelmor::update {

std::string exec_program(const std::filesystem::path& program,
                         const std::vector<std::string>& args) {
  std::string first = program.string();
  // The copies give the non-const char pointers that execv takes.
  std::vector<std::string> texts = args;
  std::vector<char*> argv{first.data()};
  for (auto& arg : texts) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(first.c_str(), argv.data());
  return util::errno_text("couldn't start " + first);
}

}  // namespace pelmor::update
