/*
 * Parses minisign public keys and signature files, and verifies either a file or a BLAKE2b-512
 * digest taken by FileDigest against them with OpenSSL's Ed25519. Both parsers go through the
 * strict base64 decoder and the line splitter. verify_file and verify_digest first require the
 * signature's key id to equal the key's, then hand the message to verify_message. verify_message
 * checks the file signature, then the signature over that signature joined with the trusted
 * comment, and returns the comment for the caller to examine.
 */
#include "update/minisign.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <optional>
#include <vector>

namespace pelmor::update {
namespace {

constexpr std::string_view bad_key = "The update key is not a minisign public key.";
constexpr std::string_view bad_signature = "The update's signature is not readable.";
constexpr std::string_view wrong_key = "The update was signed with another key.";
constexpr std::string_view forged = "The update's signature does not match it.";
constexpr std::string_view forged_comment = "The update's signed comment does not match.";
constexpr std::string_view unreadable = "The downloaded update could not be read.";

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Strict base64: whole quartets, padding only at the end, nothing else in between.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Counts trailing '=' signs; for text that is all '=', find_last_not_of gives npos, npos + 1
  // wraps to zero and padding equals the size, which the next check refuses.
  const auto padding = text.size() - text.find_last_not_of('=') - 1;
  if (padding > 2) return std::nullopt;
  const auto is_digit = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
  };
  // Only the characters before the padding are checked, so an '=' anywhere but the end fails here.
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), is_digit)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock yields three bytes per quartet, counting padded positions as zero bytes, so
  // the padding count is taken off: a single quartet ending in '==' decodes to 3 bytes, of which 1
  // is kept.
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

// Splits at "\n", dropping a "\r" before it; a last line without its end counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // The loop stops once the text is used up, so one trailing newline adds no empty last line,
  // while two newlines in a row give an empty line between them.
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& target, const std::uint8_t* from) {
  std::copy(from, from + N, target.begin());
}

bool ed25519_verify(const PublicKey& key, const std::array<std::uint8_t, 64>& signature,
                    const std::uint8_t* message, std::size_t length) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // Ed25519 runs in one-shot mode, so no digest is named and the whole message goes to
  // EVP_DigestVerify at once.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message, length) == 1;
}

// The message the file signature covers: the file itself, or its BLAKE2b-512 digest.
std::optional<std::vector<std::uint8_t>> signed_message(const std::filesystem::path& file,
                                                        bool prehashed) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> message;
  FileDigest digest;
  std::vector<char> buffer(1 << 16);
  // The last read may fill only part of the buffer and set the end-of-file state, so gcount, not
  // the buffer size, tells how many bytes to use.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (prehashed) {
      digest.update({buffer.data(), got});
    } else {
      message.insert(message.end(), buffer.begin(),
                     buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
  }
  // bad() marks a real read error, unlike the end-of-file and fail bits that the final read always
  // sets.
  if (in.bad()) return std::nullopt;
  if (!prehashed) return message;
  const auto hashed = digest.finish();
  if (!hashed) return std::nullopt;
  return std::vector<std::uint8_t>(hashed->begin(), hashed->end());
}

std::expected<std::string, std::string> verify_message(const PublicKey& key,
                                                       const Signature& signature,
                                                       std::span<const std::uint8_t> message) {
  if (!ed25519_verify(key, signature.file_signature, message.data(), message.size())) {
    return std::unexpected(std::string(forged));
  }
  // The comment is signed together with the file's signature, so it cannot be moved to
  // another file either.
  std::vector<std::uint8_t> global(signature.file_signature.begin(),
                                   signature.file_signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key, signature.comment_signature, global.data(), global.size())) {
    return std::unexpected(std::string(forged_comment));
  }
  return signature.trusted_comment;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto line = text;
  // The whole file, base64-encoded: its second line is the key line.
  const auto file = decode_base64(text);
  // Text that itself decodes to 42 bytes is already a key line and skips this branch; other base64
  // text is taken as the whole key file, which must hold exactly an untrusted comment line and a
  // key line.
  if (file && file->size() != 42) {
    const std::string_view file_text(reinterpret_cast<const char*>(file->data()), file->size());
    const auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
      return std::unexpected(std::string(bad_key));
    }
    line = lines[1];
  }
  const auto bytes = decode_base64(line);
  // The 42 bytes are two algorithm bytes, which must be 'E' and 'd', then an 8-byte key id at
  // offset 2 and the 32-byte Ed25519 key at offset 10.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string(bad_key));
  }
  PublicKey key;
  copy_into(key.key_id, bytes->data() + 2);
  copy_into(key.key, bytes->data() + 10);
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  // lines_of drops a final empty line, so a file ending in a newline still has exactly four lines.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix)) {
    return std::unexpected(std::string(bad_signature));
  }
  const auto file_part = decode_base64(lines[1]);
  const auto comment_part = decode_base64(lines[3]);
  // The signature line holds 2 algorithm bytes, the 8-byte key id and the 64-byte signature, 74 in
  // all; the comment's signature line is 64 raw bytes.
  if (!file_part || file_part->size() != 74 || !comment_part || comment_part->size() != 64) {
    return std::unexpected(std::string(bad_signature));
  }
  const auto a = (*file_part)[0], b = (*file_part)[1];
  if (a != 'E' || (b != 'd' && b != 'D')) return std::unexpected(std::string(bad_signature));
  Signature signature;
  // 'D' marks the pre-hashed form, which signs the BLAKE2b-512 digest; 'd' signs the file's bytes.
  signature.prehashed = b == 'D';
  copy_into(signature.key_id, file_part->data() + 2);
  copy_into(signature.file_signature, file_part->data() + 10);
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  copy_into(signature.comment_signature, comment_part->data());
  return signature;
}

std::expected<std::string, std::string> verify_file(const PublicKey& key,
                                                    const Signature& signature,
                                                    const std::filesystem::path& file) {
  // The key id is compared before the file is read, so a signature from another key is reported as
  // such rather than as a mismatch.
  if (signature.key_id != key.key_id) return std::unexpected(std::string(wrong_key));
  const auto message = signed_message(file, signature.prehashed);
  if (!message) return std::unexpected(std::string(unreadable));
  return verify_message(key, signature, *message);
}

std::expected<std::string, std::string> verify_digest(const PublicKey& key,
                                                      const Signature& signature,
                                                      std::span<const std::uint8_t> digest) {
  if (signature.key_id != key.key_id) return std::unexpected(std::string(wrong_key));
  // A plain signature covers the file's bytes, which a digest cannot stand for, so it is refused
  // as not matching.
  if (!signature.prehashed) return std::unexpected(std::string(forged));
  return verify_message(key, signature, digest);
}

struct FileDigest::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  // ok is false when allocation or BLAKE2b-512 setup fails; once false, update does nothing and
  // finish gives no digest, so a failed piece in the middle cannot be hidden by later ones.
  bool ok = md && EVP_DigestInit_ex(md.get(), EVP_blake2b512(), nullptr) == 1;
};

FileDigest::FileDigest() : context_(std::make_unique<Context>()) {}

FileDigest::~FileDigest() = default;

void FileDigest::update(std::string_view bytes) {
  if (context_->ok) {
    context_->ok = EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) == 1;
  }
}

std::optional<std::array<std::uint8_t, 64>> FileDigest::finish() {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!context_->ok || EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length) != 1 ||
      length != 64) {
    return std::nullopt;
  }
  // The context is spent after a successful finish, so a second finish, or an update after it,
  // yields nothing.
  context_->ok = false;
  std::array<std::uint8_t, 64> whole{};
  std::copy_n(digest.begin(), whole.size(), whole.begin());
  return whole;
}

}  // namespace pelmor::update
