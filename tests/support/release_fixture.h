// Releases for updater tests: a minisign key pair made by the real `minisign` program, zip
// packages in the install folder's shape, their signatures, and a loopback service that serves
// "/desktop/latest.json" and the packages.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <openssl/evp.h>
#include <string>
#include <vector>
#include <zip.h>

#include "support/http_service.h"
#include "update/manifest.h"

namespace pelmor::test {

inline bool have_minisign() { return std::system("command -v minisign >/dev/null 2>&1") == 0; }

inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_whole(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                 static_cast<std::streamsize>(bytes.size()));
}

inline std::string to_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// A key pair without a password, as the release script's development key.
struct SigningKey {
  std::filesystem::path secret;
  std::filesystem::path pub;
  // The build setting's form: base64 of the whole .pub file.
  std::string public_text() const { return to_base64(read_whole(pub)); }
};

inline SigningKey make_signing_key(const std::filesystem::path& dir) {
  SigningKey key{dir / "key.sec", dir / "key.pub"};
  const auto command = "minisign -G -W -f -p " + quoted(key.pub) + " -s " + quoted(key.secret) +
                       " </dev/null >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -G failed");
  return key;
}

// The .minisig text of `file` with `trusted` as its trusted comment; `legacy` signs the file
// itself rather than its BLAKE2b-512 digest.
inline std::string sign_file(const SigningKey& key, const std::filesystem::path& file,
                             const std::string& trusted, bool legacy = false) {
  const auto signature = std::filesystem::path(file).concat(".minisig");
  const auto command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                       quoted(key.secret) + " -m " + quoted(file) + " -x " + quoted(signature) +
                       " -t '" + trusted + "' </dev/null >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -S failed");
  return read_whole(signature);
}

// The trusted comment the release script signs: the package's version and platform.
inline std::string release_comment(const std::string& version,
                                   std::string_view platform = update::platform_key()) {
  return "pelmor version:" + version + " platform:" + std::string(platform);
}

struct PackageFile {
  std::string name;  // below the package's top folder
  std::string bytes;
  bool executable = false;
};

// A zip whose entries lie under `top`/, with Unix modes as the release script writes them.
inline void make_zip(const std::filesystem::path& zip_path, const std::string& top,
                     const std::vector<PackageFile>& files) {
  int error = 0;
  zip_t* zip = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("zip_open failed");
  for (const auto& file : files) {
    auto* source = zip_source_buffer(zip, file.bytes.data(), file.bytes.size(), 0);
    const auto index = zip_file_add(zip, (top + "/" + file.name).c_str(), source, ZIP_FL_OVERWRITE);
    const zip_uint32_t mode = (file.executable ? 0100755u : 0100644u) << 16;
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode);
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
}

// The same zip as Python's zipfile writes it to a pipe, as a tool streaming its output would:
// each entry's sizes follow its data in a data descriptor.
inline void make_piped_zip(const std::filesystem::path& zip_path, const std::string& top,
                           const std::vector<PackageFile>& files) {
  const auto source = std::filesystem::path(zip_path).concat(".files");
  for (const auto& file : files) {
    std::filesystem::create_directories((source / file.name).parent_path());
    write_whole(source / file.name, file.bytes);
    if (file.executable) {
      std::filesystem::permissions(source / file.name, std::filesystem::perms::owner_all);
    }
  }
  const auto script = std::filesystem::path(zip_path).concat(".py");
  write_whole(script,
              "import os, sys, zipfile\n"
              "source, top = sys.argv[1], sys.argv[2]\n"
              "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "    for folder, _, names in sorted(os.walk(source)):\n"
              "        for name in sorted(names):\n"
              "            path = os.path.join(folder, name)\n"
              "            info = zipfile.ZipInfo(top + '/' + os.path.relpath(path, source))\n"
              "            info.create_system = 3\n"
              "            mode = 0o755 if os.access(path, os.X_OK) else 0o644\n"
              "            info.external_attr = (0o100000 | mode) << 16\n"
              "            with open(path, 'rb') as f:\n"
              "                z.writestr(info, f.read())\n");
  const auto command = "python3 " + quoted(script) + " " + quoted(source) + " " + top +
                       " | cat > " + quoted(zip_path);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("python3 zipfile failed");
}

// A package of version `version` holding a program that prints its version.
inline void make_release_package(const std::filesystem::path& zip_path, const std::string& version) {
  make_zip(zip_path, "pelmor-" + version,
           {{"bin/pelmor", "#!/bin/sh\necho " + version + "\n", true},
            {"share/pelmor/ui/index.html", "<div id=\"root\"></div>", false}});
}

// An installed copy: <root>/pelmor-<version>/bin/pelmor holding `program`, with `current`
// pointing at its folder. Returns the program's path.
inline std::filesystem::path make_installed(const std::filesystem::path& root,
                                            const std::string& version,
                                            const std::string& program) {
  const auto folder = root / ("pelmor-" + version);
  std::filesystem::create_directories(folder / "bin");
  write_whole(folder / "bin" / "pelmor", program);
  std::filesystem::permissions(folder / "bin" / "pelmor", std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink("pelmor-" + version, root / "current");
  return folder / "bin" / "pelmor";
}

// The loopback release service: answers GET of the paths it was given, 404 otherwise.
class ReleaseService {
 public:
  ReleaseService()
      : service_([this](const ServiceRequest& request, int fd) {
          std::string body;
          bool found = false;
          std::optional<std::size_t> cut;
          {
            std::lock_guard lock(mutex_);
            const auto it = files_.find(request.target);
            if (it != files_.end()) {
              body = it->second;
              found = true;
            }
            if (const auto at = cuts_.find(request.target); at != cuts_.end()) cut = at->second;
          }
          auto answer = found ? http_answer(200, "OK", {}, body)
                              : http_answer(404, "Not Found", {}, "missing");
          if (found && cut) answer.resize(answer.size() - body.size() + std::min(*cut, body.size()));
          write_bytes(fd, answer);
        }) {}

  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }

  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
  }

  // The answer for `path` announces its whole length but ends after `bytes` of it.
  void cut(const std::string& path, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    cuts_[path] = bytes;
  }

  std::string url(const std::string& path) const { return service_.base_url() + path; }
  std::string manifest_url() const { return url("/desktop/latest.json"); }

  // Serves a manifest for `version` with the package at /desktop/<name> and `signature`.
  void publish(const std::string& version, const std::string& package_bytes,
               const std::string& signature, const std::string& platform) {
    const auto name = "/desktop/pelmor-" + version + ".zip";
    put(name, package_bytes);
    const std::string manifest = std::string("{\"version\":\"") + version +
                                 "\",\"notes\":\"n\",\"pubDate\":\"2026-12-12T00:00:00Z\"," +
                                 "\"platforms\":{\"" + platform + "\":{\"url\":\"" + url(name) +
                                 "\",\"signature\":" + json_string(signature) + "}}}";
    put("/desktop/latest.json", manifest);
  }

  std::size_t requests_for(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : service_.requests()) count += request.target == path;
    return count;
  }

 private:
  static std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '\n') out += "\\n";
      else if (c == '"' || c == '\\') out += std::string("\\") + c;
      else out += c;
    }
    return out + "\"";
  }

  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::size_t> cuts_;
  HttpService service_;
};

}  // namespace pelmor::test
