/*
 * Reads the JSON release manifest and picks out the release for one platform. The version must
 * parse as a semantic version, and the platform's entry must give an http or https package URL and
 * a signature text; notes and pubDate are optional. A missing platform entry yields a sentence
 * naming the version and the platform, and every other defect yields the one unreadable message.
 */
#include "update/manifest.h"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "update/semver.h"

namespace pelmor::update {
namespace {

constexpr std::string_view unreadable = "The release manifest is not readable.";

bool is_web_url(const std::string& text) {
  const auto url = boost::urls::parse_absolute_uri(text);
  // The scheme is compared exactly, so only lowercase http and https pass, and a URL without an
  // authority, such as http:/path, is refused.
  return url && (url->scheme() == "https" || url->scheme() == "http") && url->has_authority();
}

}  // namespace

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no release platform for this processor"
#endif
}

std::expected<Release, std::string> parse_manifest(std::string_view text,
                                                   std::string_view platform) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // falls to the unreadable message.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::unexpected(std::string(unreadable));
  const auto text_at = [](const nlohmann::json& object, const char* key) -> const std::string* {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
  };
  const auto* version = text_at(json, "version");
  if (!version || !parse_version(*version)) return std::unexpected(std::string(unreadable));
  const auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object()) {
    return std::unexpected(std::string(unreadable));
  }
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected("The release " + *version + " has no package for " +
                           std::string(platform) + ".");
  }
  const auto* url = text_at(*entry, "url");
  const auto* signature = text_at(*entry, "signature");
  if (!url || !is_web_url(*url) || !signature) return std::unexpected(std::string(unreadable));
  // The version string is kept as written, build data included; notes and date stay empty unless
  // the manifest gives them as strings.
  Release release{*version, "", "", *url, *signature};
  if (const auto* notes = text_at(json, "notes")) release.notes = *notes;
  if (const auto* date = text_at(json, "pubDate")) release.pub_date = *date;
  return release;
}

std::string version_word(std::string_view version) {
  return "version:" + std::string(version);
}

std::string platform_word(std::string_view platform) {
  return "platform:" + std::string(platform);
}

}  // namespace pelmor::update
