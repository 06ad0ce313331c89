#include "runner/upload.h"

#include <system_error>

#include "engine/command.h"
#include "service/http_put.h"
#include "util/files.h"

namespace pelmor::runner {
namespace {

constexpr const char* stays_local = "The download stays in the project folder.";
constexpr const char* pack_failed = "Couldn't pack the project.";
constexpr const char* upload_failed = "Couldn't upload the project.";

bool is_https_url(const nlohmann::json* value) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return text.size() >= 8 && text.starts_with("https://");
}

}  // namespace

std::expected<nlohmann::json, std::string> upload_artifacts(const std::filesystem::path& folder,
                                                            const nlohmann::json* upload_url) {
  if (!is_https_url(upload_url)) return std::unexpected(stays_local);

  const std::string name(bundle_file_name);
  // git writes the bundle through a symbolic link of that name, wherever it points: a project
  // holding one (a cloned repository, say) would have a file outside it overwritten.
  std::error_code ignored;
  if (std::filesystem::is_symlink(folder / name, ignored)) return std::unexpected(pack_failed);

  const auto packed = engine::run_command(folder, "git bundle create " + name + " --all", 120);
  if (!packed) {
    // A git ended by a stop or by the time limit leaves its lock file behind, and while that
    // file exists every later bundle of the project would be refused. One ended just after it
    // had put the bundle in place (or whose end met the stop) leaves the whole bundle, which
    // the next save would commit into the project.
    std::filesystem::remove(folder / (name + ".lock"), ignored);
    std::filesystem::remove(folder / name, ignored);
    return std::unexpected(packed.error());
  }
  if (packed->exit_code != 0) return std::unexpected(pack_failed);

  const auto bundle_path = folder / name;
  const auto bundle = util::read_file(bundle_path);
  if (!bundle) return std::unexpected(pack_failed);
  // The bytes are in memory now; the project folder keeps no trace of the upload, whatever
  // becomes of it.
  std::filesystem::remove(bundle_path, ignored);

  if (!service::put_octet_stream(upload_url->get_ref<const std::string&>(), *bundle)) {
    return std::unexpected(upload_failed);
  }
  return nlohmann::json{{"uploaded", true}};
}

}  // namespace pelmor::runner
