/*
 * Runs HTTP GET requests through libcurl and hands the body to a Sink. http_get fills a Transfer
 * that both callbacks share: on_header keeps the current answer's length, and on_body passes
 * chunks to sink.take or stops at an error status. The result is then chosen in a fixed order:
 * error status, write failure, curl failure, and finally sink.finish.
 */
#include "engine/package_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "service/http_client.h"
#include "util/files.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace pelmor::engine {
namespace {

// Passed as curl's buffer size, so on_body gets at most this many bytes per call.
constexpr long chunk_size = 64 * 1024;

// The body's destination: false from `take` ends the transfer as a write failure.
struct Sink {
  std::function<bool(std::string_view chunk, std::optional<std::uint64_t> length)> take;
  // Called once when the transfer succeeded, whether or not any body arrived.
  std::function<bool()> finish;
};

// Lives on http_get's stack for the whole transfer; both callbacks reach it through the pointer
// set as their user data.
struct Transfer {
  CURL* curl;
  Sink* sink;
  std::optional<std::uint64_t> length;
  long refused_status = 0;
  bool write_failed = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Each answer of a redirect chain starts with its own status line and its own length.
  if (line.starts_with("HTTP/")) transfer.length.reset();
  const auto colon = line.find(':');
  if (colon != std::string_view::npos &&
      util::iequals_ascii(line.substr(0, colon), "content-length")) {
    // With "Content-Length:  1234\r\n", the value loses its leading blanks and its trailing CR, LF
    // and blanks, leaving "1234".
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    transfer.length = parse_content_length(value);
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // An error answer's body is not the package: the transfer ends at its status.
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    transfer.refused_status = status;
    // Taking fewer bytes than offered makes curl abort with a write error; the kept status lets
    // http_get name the refusal instead of a lost connection.
    return 0;
  }
  if (!transfer.sink->take(std::string_view(data, size * count), transfer.length)) {
    transfer.write_failed = true;
    return 0;
  }
  return size * count;
}

std::string status_sentence(long status) {
  if (status == 403 || status == 429) {
    return "Couldn't download the engineer. Try again in a few minutes.";
  }
  if (status == 404 || status == 410) {
    return "Couldn't download the engineer. The package isn't available. Try again later.";
  }
  return "Couldn't download the engineer. Try again.";
}

std::expected<void, std::string> http_get(const std::string& url,
                                          std::optional<std::chrono::seconds> time_limit,
                                          Sink& sink) {
  if (!service::ensure_http_client()) return std::unexpected(std::string(no_connection));
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string(no_connection));
  Transfer transfer{.curl = curl.get(), .sink = &sink, .length = std::nullopt};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "pelmor");
  // Only http and https are allowed, for the first request and for every redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // libcurl then uses no signals, for its timeouts or otherwise.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, chunk_size);
  if (time_limit) curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(time_limit->count()));
  service::keep_sockets_from_children(c);
  service::trust_system_store(c);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(c);

  // A 404 makes on_body return 0, so curl reports a write error, yet the status is tested first
  // and yields the package-unavailable sentence.
  long status = transfer.refused_status;
  // An error answer with no body never reaches on_body, so its status is read from the handle.
  if (status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return std::unexpected(status_sentence(status));
  if (transfer.write_failed) return std::unexpected(std::string(save_failed));
  if (code != CURLE_OK) return std::unexpected(std::string(no_connection));
  if (!sink.finish()) return std::unexpected(std::string(save_failed));
  return {};
}

// For example, done = 50 of total = 200 gives 5000 / 200 = 25. A done too large to multiply by 100
// saturates instead of wrapping. total must not be 0, which the caller checks.
std::uint64_t saturating_percent(std::uint64_t done, std::uint64_t total) {
  const std::uint64_t scaled = done > UINT64_MAX / 100 ? UINT64_MAX : done * 100;
  return scaled / total;
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test runs before multiplying, so a digit that would pass UINT64_MAX is refused and
    // number never wraps.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

std::expected<std::string, std::string> fetch_manifest(const std::string& url) {
  std::string body;
  Sink sink{.take =
                [&](std::string_view chunk, auto) {
                  body.append(chunk);
                  return true;
                },
            .finish = [] { return true; }};
  if (auto fetched = http_get(url, std::nullopt, sink); !fetched) {
    return std::unexpected(fetched.error());
  }
  return body;
}

std::expected<void, std::string> download_package(const std::string& url,
                                                  const std::filesystem::path& target,
                                                  std::chrono::seconds time_limit,
                                                  const std::function<void(unsigned)>& progress) {
  util::UniqueFd file;
  // The file is opened on the first chunk, or at finish for an empty body, so a refused answer
  // creates or truncates nothing. O_NOFOLLOW refuses a link at the target, and O_TRUNC drops an
  // earlier partial download.
  const auto open_target = [&] {
    if (file) return true;
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return false;
    file.reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    return static_cast<bool>(file);
  };
  std::uint64_t downloaded = 0;
  std::uint64_t reported = 0;
  Sink sink{.take =
                [&](std::string_view chunk, std::optional<std::uint64_t> length) {
                  if (!open_target() || !util::write_all(file.get(), chunk)) return false;
                  downloaded += chunk.size();
                  // An unknown or zero length gives no progress and keeps saturating_percent from
                  // dividing by zero.
                  if (length && *length != 0) {
                    const std::uint64_t p =
                        std::min<std::uint64_t>(saturating_percent(downloaded, *length), 99);
                    // Progress is sent only after a rise of two points: with reported at 0, p = 1
                    // is silent and p = 2 is sent.
                    if (p >= reported + 2) {
                      progress(static_cast<unsigned>(p));
                      reported = p;
                    }
                  }
                  return true;
                },
            .finish = [&] { return open_target() && ::close(file.release()) == 0; }};
  return http_get(url, time_limit, sink);
}

}  // namespace pelmor::engine
