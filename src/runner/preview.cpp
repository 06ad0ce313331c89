#include "runner/preview.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include "engine/command.h"
#include "engine/policy.h"
#include "util/threads.h"
#include "util/unique_fd.h"

namespace pelmor::runner {
namespace {

constexpr const char* could_not_start = "Couldn't start the preview.";

// A port the system deems free on the loopback address. The listener is closed again at
// once, so the development server can take the port; nothing holds it in between.
std::optional<std::uint16_t> free_loopback_port() {
  const util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

}  // namespace

std::expected<nlohmann::json, std::string> start_preview(const std::filesystem::path& folder,
                                                         const nlohmann::json* command) {
  const std::string text =
      command && command->is_string() ? command->get<std::string>() : std::string();
  if (const auto reason = engine::blocked_reason(text)) return std::unexpected(std::string(*reason));

  const auto port = free_loopback_port();
  if (!port) return std::unexpected(could_not_start);

  const bool started =
      util::start_thread([folder, line = text + " --port " + std::to_string(*port)] {
        static_cast<void>(engine::run_command(folder, line, preview_limit_secs));
      });
  // Answering with a port nobody is going to listen on would report a failure as a success.
  if (!started) return std::unexpected(could_not_start);
  return nlohmann::json{{"port", *port}};
}

}  // namespace pelmor::runner
