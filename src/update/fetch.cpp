/*
 * Runs HTTP GET requests through libcurl and passes the body to a Tap: fetch_text collects it into
 * a string, fetch_streamed hands it to the caller, and fetch_to_file writes it to a ".partial"
 * file that is renamed into place. Each request goes through get(), which sets up one easy handle
 * and points both callbacks at a Sink. The Sink holds the tap, the running byte count checked
 * against the cap, and any non-200 status seen while the body arrived. get() then turns those
 * flags and curl's result into a single message.
 */
#include "update/fetch.h"

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "service/http_client.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace pelmor::update {
namespace {

constexpr std::string_view unreachable = "Couldn't reach the update service.";
constexpr std::string_view too_large = "The update is larger than an update can be.";

constexpr long receive_buffer_bytes = 256 * 1024;

using Curl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// State shared by both callbacks for one transfer; refused_status stays 0 unless a piece of body
// arrived under a non-200 status, and `over` records that the cap, not the tap, ended the
// transfer.
struct Sink {
  Tap write;
  CURL* curl = nullptr;
  long refused_status = 0;
  std::uint64_t received = 0;
  std::uint64_t max_bytes = 0;
  bool over = false;
  const Progress* progress = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  // An error answer's body is not the resource: it never reaches the sink.
  long status = 0;
  curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    sink.refused_status = status;
    return 0;
  }
  const auto length = size * count;
  // The count includes the piece being refused: with a cap of 100, 90 already received and a piece
  // of 20, `received` becomes 110, `over` is set, and returning 0 makes curl abort the transfer.
  sink.received += length;
  if (sink.received > sink.max_bytes) {
    sink.over = true;
    return 0;
  }
  // A tap that says no also returns 0; curl then ends with an error while refused_status is still
  // 0, so get() reports the service as unreachable.
  return sink.write({data, length}) ? length : 0;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  const auto& sink = *static_cast<Sink*>(user);
  // fetch_text leaves `progress` null, and a caller may pass an empty function; either way no
  // progress is reported.
  if (sink.progress && *sink.progress) {
    (*sink.progress)(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total));
  }
  return 0;
}

std::expected<void, std::string> get(const std::string& url, Sink& sink) {
  if (const auto ready = service::ensure_http_client(); !ready) {
    return std::unexpected(std::string(unreachable));
  }
  Curl curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string(unreachable));
  sink.curl = curl.get();
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  service::keep_sockets_from_children(curl.get());
  service::trust_system_store(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 15L);
  // A stalled download is given up; a slow one that keeps moving is not.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  // Larger pieces than the default 16 KB: each piece of a package is handed to the unpacking
  // thread, and fewer, larger hand-overs cost less.
  curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, receive_buffer_bytes);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &sink);
  const auto result = curl_easy_perform(curl.get());
  // Checked first because the abort for the cap also makes `result` fail, which would otherwise be
  // reported as unreachable.
  if (sink.over) return std::unexpected(std::string(too_large));
  long status = sink.refused_status;
  if (status == 0 && result != CURLE_OK) return std::unexpected(std::string(unreachable));
  // No body piece arrived, for example with an empty body, so the status is read from the finished
  // transfer instead.
  if (status == 0) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return std::unexpected("The update service answered " + std::to_string(status) + ".");
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> fetch_text(const std::string& url, std::size_t max_bytes) {
  std::string body;
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.write = [&body](std::string_view bytes) {
    body.append(bytes);
    return true;
  };
  if (auto got = get(url, sink); !got) return std::unexpected(got.error());
  return body;
}

std::expected<void, std::string> fetch_streamed(const std::string& url, std::uint64_t max_bytes,
                                                const Progress& progress, const Tap& take) {
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.progress = &progress;
  sink.write = take;
  return get(url, sink);
}

std::expected<void, std::string> fetch_to_file(const std::string& url,
                                               const std::filesystem::path& file,
                                               std::uint64_t max_bytes, const Progress& progress) {
  // O_TRUNC clears whatever an earlier failed attempt left at the ".partial" path, so no old bytes
  // precede the new body.
  const auto partial = std::filesystem::path(file).concat(".partial");
  util::UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected("Couldn't save the update.");
  auto got = fetch_streamed(url, max_bytes, progress, [&fd](std::string_view bytes) {
    return util::write_all(fd.get(), bytes);
  });
  // No fsync: the file is checked against its signature before every use, so one that a crash
  // left short is refused, never installed.
  if (got && ::rename(partial.c_str(), file.c_str()) != 0) {
    got = std::unexpected("Couldn't save the update.");
  }
  // Runs for a failed download and for a failed rename alike, so nothing partial is left beside
  // `file`.
  if (!got) ::unlink(partial.c_str());
  return got;
}

}  // namespace pelmor::update
