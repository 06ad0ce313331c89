// The self-contained install folder the program updates in place:
//
//   <root>/pelmor-<version>/bin/pelmor, share/pelmor/...   one folder per kept version
//   <root>/current  -> pelmor-<version>                    what starts (<root>/current/bin/pelmor)
//   <root>/previous -> pelmor-<older version>              kept for a roll-back
//   <root>/update-pending                                  an update not yet confirmed ready
//   <root>/.unpack-<random>/pelmor-<version>               a version being unpacked
//
// An update unpacks beside the running version and then renames a new `current` link over
// the old one, so a start sees either the old version or the new one, never a mixture.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pelmor::update {

struct InstallFolder {
  std::filesystem::path root;
  std::string version;  // the running version
};

// The install folder of the program at `executable` (its real path), or why it cannot update
// itself there: a copy elsewhere (a build tree, a system package) is not replaced, and a folder
// the user cannot write is refused rather than asking for a password.
std::expected<InstallFolder, std::string> locate_install(const std::filesystem::path& executable,
                                                         std::string_view version);

// The folder a version is installed in: "pelmor-<version>".
std::string version_folder(std::string_view version);

// The stable path of the program: the version `current` points at.
std::filesystem::path launcher_path(const InstallFolder& folder);

// A private folder in the install folder's root that a new version is unpacked into, so that it
// can be renamed into place; removed with everything left in it when its owner goes.
class Staging {
 public:
  // Nothing when the folder cannot be made.
  static std::unique_ptr<Staging> create(const InstallFolder& folder);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Staging(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Unpacks `package` (whose entries lie under "pelmor-<version>/") as version `version`, points
// `current` at it and `previous` at the running version, and records the update as pending.
// `unpacked`, when given, already holds the version, unpacked from the same package, and is
// taken as it is; `package` may then be empty, and counts as damaged should `unpacked` be
// gone. On failure the running version stays current and nothing of the new one is left.
std::expected<void, std::string> install_package(const InstallFolder& folder,
                                                 const std::filesystem::path& package,
                                                 std::string_view version,
                                                 const Staging* unpacked = nullptr);

// Removes what unpacking left behind in a run that ended before its install.
void remove_unpack_leftovers(const InstallFolder& folder);

enum class AfterUpdate {
  settled,      // no update waits for confirmation
  on_trial,     // this is the first start of a new version: confirm it once it is ready
  rolled_back,  // this version started before without becoming ready; `previous` is current
  on_trial_elsewhere,  // the first start of this new version still runs: this is a second launch
};

// Run early at every start. A new version gets one start to reach its ready signal; at the
// start after one that did not, the previous version becomes current again and `why` says so.
// A start while that first one still runs leaves its trial alone.
AfterUpdate check_after_update(const InstallFolder& folder, std::string& why);

// The new version reached its ready signal: it stays.
void confirm_update(const InstallFolder& folder);

// The first start of the new version is restarting itself before it could become ready: the
// next start is its first again rather than the one that rolls it back.
void retry_first_start(const InstallFolder& folder);

}  // namespace pelmor::update
