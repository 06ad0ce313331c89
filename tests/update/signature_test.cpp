// Signatures made by the real minisign program, read and checked by ours.
#include <gtest/gtest.h>

#include "support/release_fixture.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "update/minisign.h"

namespace pelmor::update {
namespace {

using test::TempDir;

// Each test gets a fresh key pair from the real minisign program and a file of 100003 bytes to
// sign, large enough that the offset 5000 flipped below lies inside it; without minisign the test
// is skipped.
class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_minisign()) PELMOR_SKIP("minisign is not installed");
    key = test::make_signing_key(dir.path());
    file = dir / "package.zip";
    test::write_whole(file, std::string(100000, 'p') + "end");
  }

  // Parses the key, then the signature, and returns the first parse error; otherwise it returns
  // verify_file's answer, which on success is the signature's trusted comment.
  std::expected<std::string, std::string> check(const std::string& key_text,
                                                const std::string& signature_text) {
    const auto public_key = parse_public_key(key_text);
    if (!public_key) return std::unexpected(public_key.error());
    const auto signature = parse_signature(signature_text);
    if (!signature) return std::unexpected(signature.error());
    return verify_file(*public_key, *signature, file);
  }

  TempDir dir;
  test::SigningKey key;
  std::filesystem::path file;
};

TEST_F(Signatures, AcceptsBothFormsWithTheirTrustedComment) {
  // The default form signs a digest of the file (prehashed), and the legacy form signs the file
  // itself; both must check and give back the trusted comment.
  for (const bool legacy : {false, true}) {
    const auto signature = test::sign_file(key, file, "pelmor version:0.0.16", legacy);
    EXPECT_EQ(parse_signature(signature)->prehashed, !legacy);
    const auto checked = check(key.public_text(), signature);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, "pelmor version:0.0.16");
    // The key line alone names the same key.
    const auto key_line = test::read_whole(key.pub).substr(test::read_whole(key.pub).find('\n') + 1);
    EXPECT_TRUE(check(key_line.substr(0, key_line.find('\n')), signature));
  }
}

TEST_F(Signatures, RefusesEveryTamperedPiece) {
  TempDir other_dir;
  const auto other = test::make_signing_key(other_dir.path());
  for (const bool legacy : {false, true}) {
    const auto good = test::sign_file(key, file, "pelmor version:0.0.16", legacy);
    const auto lines = [&good] {
      std::vector<std::string> out;
      std::size_t start = 0;
      // Splits at each newline; the signature text ends with one, so all four lines are kept:
      // untrusted comment, signature, trusted comment and global signature.
      for (std::size_t end; (end = good.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(good.substr(start, end - start));
      }
      return out;
    }();
    ASSERT_EQ(lines.size(), 4u);
    const auto join = [](const std::vector<std::string>& parts) {
      std::string text;
      for (const auto& part : parts) text += part + "\n";
      return text;
    };

    // Another key pair's public key, and one that claims this key's id.
    EXPECT_FALSE(check(other.public_text(), good)) << "other key";
    // This key has the same id but the other pair's key bytes, so a check that matched ids alone
    // would pass; verify_file must refuse it on the key itself.
    auto impostor = *parse_public_key(other.public_text());
    impostor.key_id = parse_public_key(key.public_text())->key_id;
    EXPECT_FALSE(verify_file(impostor, *parse_signature(good), file)) << "same id, other key";

    // A flipped byte in the signature itself (the last signature byte, inside the base64).
    auto flipped_signature = lines;
    auto& sig_line = flipped_signature[1];
    // Swapping between 'A' and 'B' always changes the character, whatever it was.
    sig_line[sig_line.size() - 5] = sig_line[sig_line.size() - 5] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(check(key.public_text(), join(flipped_signature))) << "signature byte";

    // The trusted comment changed after signing.
    auto comment = lines;
    // The global signature covers the trusted comment, so an edited comment is refused with its
    // own message even though the file and the signature line are unchanged.
    comment[2] = "trusted comment: pelmor version:9.9.9";
    const auto tampered = check(key.public_text(), join(comment));
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "The update's signed comment does not match.");

    // A flipped byte in the package.
    auto bytes = test::read_whole(file);
    bytes[5000] ^= 0x01;
    test::write_whole(file, bytes);
    const auto changed = check(key.public_text(), good);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "The update's signature does not match it.");
    // Undoing the flip makes the same signature check again, showing that the earlier refusal came
    // from that byte alone.
    bytes[5000] ^= 0x01;
    test::write_whole(file, bytes);
    EXPECT_TRUE(check(key.public_text(), good)) << "restored";
  }
}

// The digest taken as a download's pieces pass holds exactly where the whole file's does.
TEST_F(Signatures, ADigestTakenInPiecesChecksLikeTheFile) {
  const auto key_ = *parse_public_key(key.public_text());
  const auto signature = *parse_signature(test::sign_file(key, file, "pelmor version:0.0.16"));
  const auto bytes = test::read_whole(file);
  // Feeds the data to FileDigest in pieces of `piece` bytes; substr clamps the last piece, so
  // sizes that do not divide the data still cover every byte.
  const auto digest_of = [](std::string_view data, std::size_t piece) {
    FileDigest digest;
    for (std::size_t at = 0; at < data.size(); at += piece) digest.update(data.substr(at, piece));
    return *digest.finish();
  };
  // One byte at a time, a size that leaves a short last piece, and the whole file at once must all
  // give the same digest.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, bytes.size()}) {
    const auto checked = verify_digest(key_, signature, digest_of(bytes, piece));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, "pelmor version:0.0.16");
  }
  auto flipped = bytes;
  flipped[5000] ^= 0x01;
  EXPECT_FALSE(verify_digest(key_, signature, digest_of(flipped, 4093)));
  // A signature over the file itself cannot be checked against a digest.
  const auto legacy = *parse_signature(test::sign_file(key, file, "pelmor version:0.0.16", true));
  EXPECT_FALSE(verify_digest(key_, legacy, digest_of(bytes, 4093)));
}

TEST_F(Signatures, RefusesUnreadableTexts) {
  const auto good = test::sign_file(key, file, "t");
  EXPECT_FALSE(parse_public_key(""));
  EXPECT_FALSE(parse_public_key("RWQ"));
  EXPECT_FALSE(parse_public_key(test::to_base64("untrusted comment: x\nnot a key\n")));
  EXPECT_FALSE(parse_signature(""));
  // Half the text leaves lines missing or a base64 line cut short.
  EXPECT_FALSE(parse_signature(good.substr(0, good.size() / 2)));
  EXPECT_FALSE(parse_signature("untrusted comment: a\n!!!!\ntrusted comment: b\nAAAA\n"));
  // A signature from another key is refused before any file is read.
  TempDir other_dir;
  const auto other = test::make_signing_key(other_dir.path());
  const auto refused = check(other.public_text(), good);
  ASSERT_FALSE(refused);
}

}  // namespace
}  // namespace pelmor::update
