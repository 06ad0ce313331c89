/*
 * Maps a hub operation name to its project-folder action; a name that matches none gives nothing,
 * so the caller can choose its own answer.
 */
#include "runner/project_ops.h"

#include "runner/preflight.h"
#include "runner/preview.h"
#include "runner/snapshot.h"
#include "runner/upload.h"

namespace pelmor::runner {
namespace {

// Returns a pointer into args rather than a copy, or null when args is absent or lacks the member.
const nlohmann::json* argument(const nlohmann::json* args, const char* name) {
  if (!args) return nullptr;
  const auto it = args->find(name);
  return it != args->end() ? &*it : nullptr;
}

}  // namespace

std::optional<std::expected<nlohmann::json, std::string>> answer_project_op(
    std::string_view op, const std::filesystem::path& folder, const nlohmann::json* args) {
  if (op == "git_save") return git_save(folder);
  if (op == "git_head") return git_head(folder);
  if (op == "uploadArtifacts") return upload_artifacts(folder, argument(args, "uploadUrl"));
  if (op == "preflight") return preflight();
  if (op == "startProcess") return start_preview(folder, argument(args, "command"));
  return std::nullopt;
}

}  // namespace pelmor::runner
