#include "app/startup_config.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/url_checks.h"
#include "service/endpoints.h"
#include "service/identity.h"
#include "service/urls.h"
#include "util/files.h"
#include "util/text.h"

namespace pelmor::app {

std::string resolve_web_url() {
  if (const char* value = std::getenv("PELMOR_WEB_URL"); value && util::is_valid_utf8(value)) {
    const auto trimmed = util::trim(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(service::service_origin());
}

bool has_spa(const std::filesystem::path& folder) {
  const auto text = util::read_file(folder / "index.html");
  if (!text || !util::is_valid_utf8(*text)) return false;
  return text->find("/assets/") != std::string::npos &&
         text->find("id=\"root\"") != std::string::npos;
}

std::expected<std::string, std::string> start_url(std::string_view base_url) {
  std::string url(service::strip_trailing_slashes(base_url));
  url += service::endpoints::start_path;
  // The parser of the navigation rules: a start URL they would refuse (a port beyond 65535, a
  // host that runs on into the path) stops the program here instead of leaving a blank view.
  if (!parse_url(url)) return std::unexpected("web url");
  return url;
}

std::string compose_init_script(std::string_view bridge_script, std::string_view gate_script,
                                std::string_view web_url) {
  std::string origin_json;
  try {
    origin_json = nlohmann::json(std::string(web_url)).dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be a JSON string; the page then gets an empty origin.
    origin_json = "\"\"";
  }
  std::string script;
  script.reserve(bridge_script.size() + gate_script.size() + origin_json.size() + 80);
  script += bridge_script;
  script += gate_script;
  script += "window.__PELMOR_DESKTOP__&&(window.__PELMOR_DESKTOP__.webOrigin=";
  script += origin_json;
  script += ");";
  return script;
}

std::string app_user_agent(unsigned short loopback_port) {
  return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/131.0.0.0 Safari/537.36 PelmorDesktop/" +
         std::string(service::version) + " (loopback " + std::to_string(loopback_port) + "; " +
         std::string(service::os_word) + ")";
}

std::optional<std::filesystem::path> resource_folder() {
  const auto exe = util::running_executable();
  if (!exe.has_parent_path()) return std::nullopt;
  return exe.parent_path().parent_path() / "share" / "pelmor";
}

}  // namespace pelmor::app
