#include "update/install_folder.h"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unistd.h>

#include "update/durable_files.h"
#include "update/unpack.h"
#include "util/files.h"
#include "util/random.h"

namespace pelmor::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view not_installed =
    "This copy of Pelmor isn't installed in a folder it can update; update it the way it was "
    "installed.";
constexpr std::string_view system_copy =
    "This copy of Pelmor belongs to the system; update it with the system's package manager.";
constexpr std::string_view not_written = "Couldn't write the new version beside the old one.";
constexpr std::string_view no_program = "The update package holds no program.";

constexpr std::string_view current_link = "current";
constexpr std::string_view previous_link = "previous";
constexpr std::string_view pending_file = "update-pending";
constexpr std::string_view staging_prefix = ".unpack-";

// Points the link `name` in `root` at `target` in one rename, so it is never missing.
bool swap_link(const fs::path& root, std::string_view name, const std::string& target) {
  const auto suffix = util::random_hex(8);
  if (!suffix) return false;
  std::string fresh_name = ".";
  fresh_name.append(name).append("-").append(*suffix);
  const auto fresh = root / fresh_name;
  std::error_code ec;
  fs::create_directory_symlink(target, fresh, ec);
  if (ec) return false;
  fs::rename(fresh, root / name, ec);
  if (ec) fs::remove(fresh, ec);
  return !ec;
}

std::string link_target(const fs::path& link) {
  std::error_code ec;
  const auto target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

// Version folders other than the current and the previous one are from older updates.
void remove_old_versions(const fs::path& root) {
  const auto keep_current = link_target(root / current_link);
  const auto keep_previous = link_target(root / previous_link);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with("pelmor-") || name == keep_current || name == keep_previous) continue;
    if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
    fs::remove_all(entry.path(), ec);
  }
}

// /usr outside /usr/local is the package manager's, whoever runs the program (root too).
bool belongs_to_package_manager(const fs::path& program) {
  const auto& text = program.native();
  return text.starts_with("/usr/") && !text.starts_with("/usr/local/");
}

struct Pending {
  std::string version;
  std::string previous;
  bool started = false;
  // The process of the version's first start; absent in records written before it was kept.
  std::optional<pid_t> first_start;
};

std::string text_at(const nlohmann::json& json, const char* key) {
  const auto found = json.find(key);
  return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The pending update's record; nothing when there is none. A record that cannot be read counts
// as one for no version, which every start then clears.
std::optional<Pending> read_pending(const fs::path& root) {
  const auto text = util::read_file(root / pending_file);
  if (!text) return std::nullopt;
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return Pending{};
  const auto starts = json.find("starts");
  Pending pending{text_at(json, "version"), text_at(json, "previous"),
                  starts != json.end() && starts->is_number_integer() && *starts != 0,
                  std::nullopt};
  if (const auto pid = json.find("pid"); pid != json.end() && pid->is_number_integer() &&
                                         *pid > 0 && *pid <= std::numeric_limits<pid_t>::max()) {
    pending.first_start = pid->get<pid_t>();
  }
  return pending;
}

bool write_pending(const fs::path& root, const Pending& pending) {
  nlohmann::json json = {{"version", pending.version},
                         {"previous", pending.previous},
                         {"starts", pending.started ? 1 : 0}};
  if (pending.first_start) json["pid"] = *pending.first_start;
  return static_cast<bool>(util::write_file_whole(root / pending_file, json.dump()));
}

// Whether the version's first start still runs as another process: a launch meanwhile (the
// launcher clicked again, a link opened) is not the start after it. Its program file tells a
// reused process id of something else apart.
bool first_start_running(const fs::path& root, const Pending& pending) {
  if (!pending.first_start || *pending.first_start == ::getpid()) return false;
  std::error_code ec;
  const auto program =
      fs::canonical(root / version_folder(pending.version) / "bin" / "pelmor", ec);
  if (ec) return false;
  const auto running =
      fs::read_symlink("/proc/" + std::to_string(*pending.first_start) + "/exe", ec);
  return !ec && running == program;
}

}  // namespace

std::expected<InstallFolder, std::string> locate_install(const fs::path& executable,
                                                         std::string_view version) {
  std::error_code ec;
  const auto program = fs::canonical(executable, ec);
  if (ec) return std::unexpected(std::string(not_installed));
  const auto folder = program.parent_path().parent_path();
  const auto root = folder.parent_path();
  if (program.filename() != "pelmor" || program.parent_path().filename() != "bin" ||
      folder.filename() != version_folder(version) ||
      fs::canonical(root / current_link, ec) != folder) {
    return std::unexpected(
        std::string(belongs_to_package_manager(program) ? system_copy : not_installed));
  }
  if (::access(root.c_str(), W_OK) != 0) return std::unexpected(std::string(system_copy));
  return InstallFolder{root, std::string(version)};
}

// Built by appending: GCC 12's optimiser warns falsely about "literal" + std::string(...).
std::string version_folder(std::string_view version) {
  std::string name = "pelmor-";
  return name.append(version);
}

fs::path launcher_path(const InstallFolder& folder) {
  return folder.root / current_link / "bin" / "pelmor";
}

std::unique_ptr<Staging> Staging::create(const InstallFolder& folder) {
  const auto suffix = util::random_hex(8);
  if (!suffix) return nullptr;
  auto path = folder.root / (std::string(staging_prefix) + *suffix);
  std::error_code ec;
  if (!fs::create_directory(path, ec) || ec) return nullptr;
  fs::permissions(path, fs::perms::owner_all, ec);
  return std::unique_ptr<Staging>(new Staging(std::move(path)));
}

Staging::~Staging() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::expected<void, std::string> install_package(const InstallFolder& folder,
                                                 const fs::path& package,
                                                 std::string_view version,
                                                 const Staging* unpacked) {
  // A newer download can be held while the older one is being installed, and the page can ask
  // for it then: one install at a time, or each would clear away the other's unpacked version
  // and leave `current` pointing at nothing.
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  const auto name = version_folder(version);
  if (name == version_folder(folder.version)) {
    return std::unexpected("Version " + std::string(version) + " is already running.");
  }
  std::error_code ec;
  std::unique_ptr<Staging> own;
  std::expected<void, std::string> done;
  // An earlier attempt may have taken the unpacked version already; the package is still there.
  if (!unpacked || !fs::is_directory(unpacked->path() / name, ec)) {
    own = Staging::create(folder);
    if (!own) return std::unexpected(std::string(not_written));
    unpacked = own.get();
    done = unpack_package(package, own->path(), name);
  }
  const auto fresh = unpacked->path() / name;
  if (done && (!fs::is_regular_file(fresh / "bin" / "pelmor", ec) ||
               ::access((fresh / "bin" / "pelmor").c_str(), X_OK) != 0)) {
    done = std::unexpected(std::string(no_program));
  }
  const auto running = version_folder(folder.version);
  const auto undo = [&] {
    fs::remove(folder.root / pending_file, ec);
    fs::remove_all(folder.root / name, ec);
    return std::unexpected(std::string(not_written));
  };
  // The new version's files and the record of the update reach the disk before `current`
  // names the version: after a power cut the link's rename could otherwise be on disk while
  // the program it points at is still empty.
  if (done) {
    auto syncs = tree_syncs(fresh);
    if (syncs) {
      syncs->push_back([root = folder.root, pending = Pending{std::string(version), folder.version,
                                                              false, std::nullopt}] {
        return write_pending(root, pending);
      });
    }
    if (!syncs || !run_side_by_side(std::move(*syncs))) done = undo();
  }
  if (done) {
    // A folder of this version left by an earlier attempt is not the one running: replace it.
    fs::remove_all(folder.root / name, ec);
    fs::rename(fresh, folder.root / name, ec);
    if (ec) done = undo();
  }
  // Emptied, the folder goes now: the restart that follows runs no destructor.
  if (done) fs::remove(unpacked->path(), ec);
  own.reset();
  if (!done) return done;

  // The version's folder and the record are on disk before the link names the version, and the
  // link before the restart, so a start after a power cut finds one whole version or the other.
  if (!sync_folder(folder.root) || !swap_link(folder.root, current_link, name)) return undo();
  if (!sync_folder(folder.root)) {
    // Should even the way back fail, the new version, whole on disk, stays current.
    if (!swap_link(folder.root, current_link, running)) {
      return std::unexpected(std::string(not_written));
    }
    return undo();
  }
  static_cast<void>(swap_link(folder.root, previous_link, running));
  remove_old_versions(folder.root);
  return {};
}

void remove_unpack_leftovers(const InstallFolder& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder.root, ec)) {
    if (!entry.path().filename().string().starts_with(staging_prefix)) continue;
    if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
    fs::remove_all(entry.path(), ec);
  }
}

AfterUpdate check_after_update(const InstallFolder& folder, std::string& why) {
  auto pending = read_pending(folder.root);
  if (!pending) return AfterUpdate::settled;
  std::error_code ec;
  const auto version = pending->version;
  const auto previous = pending->previous;
  // A record of another version is left from an update that never became current.
  if (version != folder.version) {
    fs::remove(folder.root / pending_file, ec);
    return AfterUpdate::settled;
  }
  if (!pending->started) {
    pending->started = true;
    pending->first_start = ::getpid();
    // Without the record of this start the next one would be a first start again: better
    // than a roll-back of a version that may be fine.
    static_cast<void>(write_pending(folder.root, *pending));
    return AfterUpdate::on_trial;
  }
  if (first_start_running(folder.root, *pending)) return AfterUpdate::on_trial_elsewhere;
  if (previous.empty() || !fs::is_directory(folder.root / version_folder(previous), ec) ||
      !swap_link(folder.root, current_link, version_folder(previous))) {
    why = "version " + version + " did not become ready after the update, and version " +
          previous + " is no longer there to go back to";
    fs::remove(folder.root / pending_file, ec);
    return AfterUpdate::settled;
  }
  static_cast<void>(swap_link(folder.root, previous_link, version_folder(version)));
  fs::remove(folder.root / pending_file, ec);
  why = "rolled back to version " + previous + ": version " + version +
        " did not become ready in its first start after the update";
  return AfterUpdate::rolled_back;
}

void confirm_update(const InstallFolder& folder) {
  const auto pending = read_pending(folder.root);
  if (!pending || pending->version != folder.version) return;
  std::error_code ec;
  fs::remove(folder.root / pending_file, ec);
}

void retry_first_start(const InstallFolder& folder) {
  auto pending = read_pending(folder.root);
  if (!pending || pending->version != folder.version || !pending->started) return;
  pending->started = false;
  pending->first_start.reset();
  static_cast<void>(write_pending(folder.root, *pending));
}

}  // namespace pelmor::update
