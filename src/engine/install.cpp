/*
 * Finds or installs the agent's version folder below engine/ in the data folder. ensure_engine
 * takes the newest installed version when there is one. Otherwise it fetches the manifest, reads
 * the version, package address and digest, and checks the version as a folder name before any path
 * is built from it. Download, verification with unpacking, removal of the archive and placing of
 * the programs follow in that order, with progress 5, 8, 10 to 79 and 100 sent to the hub.
 */
#include "engine/install.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "engine/package_fetch.h"
#include "engine/package_unpack.h"
#include "engine/place_programs.h"
#include "service/endpoints.h"
#include "service/urls.h"
#include "util/text.h"

namespace pelmor::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view fixed_version = "0.160.0";
// Twenty minutes for the whole package transfer, not per chunk.
constexpr std::chrono::seconds package_time_limit{1200};
constexpr std::string_view unreadable_manifest =
    "Couldn't check the engineer on this computer. Try again.";
constexpr std::string_view not_published =
    "The engineer isn't available to download yet. It installs onto this computer when you "
    "hire a Software Engineer.";
constexpr std::string_view no_program =
    "The engineer download didn't include a usable program. Try again.";

struct Manifest {
  std::string version;
  std::string url;
  std::string sha256;
};

// A lookup in anything but an object finds nothing.
const json* member(const json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::string text_of(const json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The fields may sit at the top level or under "data", and any missing or non-string field reads
// as empty. {"data":{"version":"2.0","platforms":{"linux-x64":{"url":"u","sha256":"h"}}}} gives
// "2.0", "u" and "h".
Manifest read_manifest(const json& document) {
  const json* root = &document;
  if (const json* data = member(root, "data")) root = data;
  // A missing "platforms" yields null, which member passes through, so the package fields come out
  // empty instead of failing.
  const json* package = member(member(root, "platforms"), "linux-x64");
  Manifest manifest{text_of(member(root, "version")), text_of(member(package, "url")),
                    text_of(member(package, "sha256"))};
  if (manifest.version.empty()) manifest.version = fixed_version;
  return manifest;
}

// The token goes into the query percent-encoded: as received, a token holding " ", "+", "&" or
// "#" would break the address or name another token.
std::string manifest_url(const HubLink& hub) {
  std::string url = std::string(service::strip_trailing_slashes(hub.api_base)) +
                    std::string(service::endpoints::engine_manifest) + "?token=";
  // Any other byte becomes % and two upper-case hex digits: "+" is 0x2B, and 0x2B >> 4 = 2 with
  // 0x2B & 0xf = 11 gives "%2B".
  static constexpr char digits[] = "0123456789ABCDEF";
  for (const unsigned char c : hub.runner_token) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      url.push_back(static_cast<char>(c));
    } else {
      url += {'%', digits[c >> 4], digits[c & 0xf]};
    }
  }
  return url;
}

bool has_agent(const fs::path& version_folder) {
  std::error_code error;
  return fs::is_regular_file(version_folder / agent_program, error);
}

std::unexpected<std::string> fail(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

}  // namespace

// The explicit length 3 keeps the NUL in the set; a view built from the literal alone would stop
// before it.
bool is_plain_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> newest_installed_version(const fs::path& data_folder) {
  std::optional<std::string> newest;
  std::error_code error;
  // A missing or unreadable engine/ sets error, so the loop never runs and nothing is returned.
  fs::directory_iterator entries(data_folder / engine_folder_name, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    std::error_code status_error;
    const std::string name = entries->path().filename().string();
    if (!entries->is_directory(status_error) || !has_agent(entries->path()) ||
        !util::is_valid_utf8(name)) {
      continue;
    }
    // This is plain byte order, not version order: "0.9.0" beats "0.10.0" because "9" > "1".
    if (!newest || name > *newest) newest = name;
  }
  return newest;
}

std::expected<fs::path, std::string> ensure_engine(const HubLink& hub,
                                                   std::string_view progress_id) {
  const auto progress = [&](unsigned percent) { hub.send(setup_progress(progress_id, percent)); };
  const fs::path engine = hub.data_folder / engine_folder_name;
  progress(5);
  if (const auto installed = newest_installed_version(hub.data_folder);
      installed && has_agent(engine / *installed)) {
    progress(100);
    return engine / *installed;
  }

  const auto body = fetch_manifest(manifest_url(hub));
  if (!body) return std::unexpected(body.error());
  if (!util::is_valid_utf8(*body)) return fail(unreadable_manifest);
  // With exceptions off, text that is not JSON comes back as a discarded value.
  const json document = json::parse(*body, nullptr, false);
  if (document.is_discarded()) return fail(unreadable_manifest);
  const Manifest manifest = read_manifest(document);
  // read_manifest never leaves the version empty, but a version such as ".." or "a/b" ends the
  // setup here, before any path is built from it.
  if (!is_plain_folder_name(manifest.version)) return fail(setup_failed);

  const fs::path version_folder = engine / manifest.version;
  if (has_agent(version_folder)) {
    progress(100);
    return version_folder;
  }
  progress(8);
  std::error_code error;
  fs::create_directories(version_folder, error);
  if (error) return fail(save_failed);
  if (manifest.url.empty() || manifest.sha256.empty()) return fail(not_published);

  const fs::path package = version_folder / "download.zip";
  if (auto downloaded = download_package(manifest.url, package, package_time_limit,
                                         [&](unsigned p) { progress(10 + p * 7 / 10); });
      !downloaded) {
    return std::unexpected(downloaded.error());
  }
  if (auto unpacked = verify_and_unpack(package, manifest.sha256, version_folder); !unpacked) {
    return std::unexpected(unpacked.error());
  }
  fs::remove(package, error);
  if (auto placed = place_programs(version_folder); !placed) {
    return std::unexpected(placed.error());
  }
  progress(100);
  // place_programs also succeeds when no file matched, so the agent's presence is checked here.
  if (!has_agent(version_folder)) return fail(no_program);
  return version_folder;
}

}  // namespace pelmor::engine
