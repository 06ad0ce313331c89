// Checks minisign signatures: the plain Ed25519 form over the whole file and the pre-hashed
// form over the file's BLAKE2b-512 digest, each with its signed trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelmor::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> file_signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> comment_signature{};
};

// Either the key line of a public key file or the base64 text of the whole file (its comment
// line and key line), the form the build setting holds.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// The text of a .minisig file: untrusted comment, signature, trusted comment, its signature.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// True when `signature` was made by `key` over `file` and over its trusted comment; on
// success the trusted comment is returned. A plain signature reads the file whole.
std::expected<std::string, std::string> verify_file(const PublicKey& key,
                                                    const Signature& signature,
                                                    const std::filesystem::path& file);

// The BLAKE2b-512 digest a pre-hashed signature covers, taken a piece at a time, so a file
// can be hashed while it downloads.
class FileDigest {
 public:
  FileDigest();
  ~FileDigest();
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given; nothing if hashing failed.
  std::optional<std::array<std::uint8_t, 64>> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// As verify_file, for a pre-hashed signature, given the digest of the file it signs.
std::expected<std::string, std::string> verify_digest(const PublicKey& key,
                                                      const Signature& signature,
                                                      std::span<const std::uint8_t> digest);

}  // namespace pelmor::update
