// SPDX-License-Identifier: MIT
// Release signature verification against keys and signatures made by the minisign tool.
#include <gtest/gtest.h>

#include "test_support.h"
#include "update/base64.h"
#include "update/errors.h"
#include "update/signature.h"

namespace corvellan::update {
namespace {

using namespace testing_support;

// Exercises verify_release with signatures that the minisign tool makes while the tests run. The
// suite setup creates two key pairs and one package in a temporary directory, and the tests share
// them through static pointers. Each test signs that package with a trusted comment of its choice,
// alters the signature, the package or the public key where its case needs it, and compares the
// result as text. Signature and public key are both passed as Base64 of a whole file, so a test
// that changes one decodes it, edits it and encodes it again.
class Signatures : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GTEST_SKIP returns from this function at once, so without the tool the pointers below stay
    // null and the teardown has to test dir_ before using it.
    if (!run("minisign -v")) GTEST_SKIP() << "the minisign tool is not installed";
    dir_ = new std::string(make_temp_dir());
    key_ = new KeyPair(make_key(*dir_, "release"));
    other_ = new KeyPair(make_key(*dir_, "other"));
    package_ = new std::string(*dir_ + "/package.AppImage");
    std::string bytes(100000, '\0');
    // The i / 251 term keeps the content from repeating every 256 bytes: byte 0 is 0, while byte
    // 256 is 1792 + 1 = 1793, which is 1 modulo 256.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    write_file(*package_, bytes);
  }
  static void TearDownTestSuite() {
    if (dir_) std::filesystem::remove_all(*dir_);
  }
  static std::string package() { return read_file(*package_); }
  // The signature file beside the package is written anew by the next call of the same form, but
  // the returned text is a copy, so earlier signatures stay usable. It is empty if minisign fails.
  static std::string sign_with(const KeyPair& key, const std::string& comment,
                               SignatureForm form = SignatureForm::kPrehashed) {
    return sign(key, *package_, comment, form);
  }
  // Checks against key_ whichever key signed, so a signature made with other_ stands for a foreign
  // one.
  static Result<void> verify(const std::string& signature, const std::string& announced, bool require = false) {
    return verify_release(package(), signature, announced, key_->pubkey_setting(), require);
  }
  // Turns success and failure into one string, so that a failed comparison prints the actual
  // error.
  static std::string outcome(const Result<void>& r) { return r ? "ok" : r.error(); }

  static inline std::string* dir_ = nullptr;
  static inline KeyPair* key_ = nullptr;
  static inline KeyPair* other_ = nullptr;
  static inline std::string* package_ = nullptr;
};

TEST_F(Signatures, SignedVersionMatchesTheAnnouncement) {
  // The trusted comment holds fields separated by tabs; the version is found here although it
  // comes last.
  const std::string sig = sign_with(*key_, "timestamp:1714564800\tfile:package.AppImage\tversion:0.5.0");
  EXPECT_EQ(outcome(verify(sig, "0.5.0")), "ok");
  EXPECT_EQ(outcome(verify(sig, "0.5.1")),
            "The update was signed for version 0.5.0 but the update endpoint announced version 0.5.1. The endpoint "
            "response may have been tampered with to force installing a different release.");
  // Compared as versions when both parse, byte for byte otherwise.
  EXPECT_EQ(outcome(verify(sign_with(*key_, "version:v0.5.0"), "0.5.0")), "ok");
  // Build metadata counts in this comparison: 0.5.0+1 is not 0.5.0, although semantic versioning
  // gives both the same precedence.
  EXPECT_EQ(outcome(verify(sign_with(*key_, "version:0.5.0+1"), "0.5.0")),
            errors::signed_version_mismatch("0.5.0+1", "0.5.0"));
  // "nightly" does not parse as a version, so equal bytes are what makes it match.
  EXPECT_EQ(outcome(verify(sign_with(*key_, "version:nightly"), "nightly")), "ok");
}

TEST_F(Signatures, PrehashedAndLegacyBothPass) {
  const std::string prehashed = sign_with(*key_, "version:0.5.0", SignatureForm::kPrehashed);
  const std::string legacy = sign_with(*key_, "version:0.5.0", SignatureForm::kLegacy);
  // Decodes the second line of the signature file and returns its first two bytes, the algorithm
  // identifier. The assertions on it make sure that minisign really produced the two different
  // forms.
  auto line2 = [](const std::string& sig) {
    const std::string text = *base64_decode(sig);
    const size_t a = text.find('\n') + 1;
    return base64_decode(text.substr(a, text.find('\n', a) - a))->substr(0, 2);
  };
  ASSERT_EQ(line2(prehashed), "ED");
  ASSERT_EQ(line2(legacy), "Ed");
  EXPECT_EQ(outcome(verify(prehashed, "0.5.0")), "ok");
  EXPECT_EQ(outcome(verify(legacy, "0.5.0")), "ok");
  // Either form fails on other bytes.
  std::string tampered = package();
  // Flips one bit and keeps the length: byte 500 is 3501 modulo 256 = 173 and becomes 172.
  tampered[500] ^= 1;
  for (const auto& sig : {prehashed, legacy})
    EXPECT_EQ(outcome(verify_release(tampered, sig, "0.5.0", key_->pubkey_setting(), false)),
              errors::kVerificationFailed);
}

TEST_F(Signatures, AnotherKeyIsRefusedByItsId) {
  EXPECT_EQ(outcome(verify(sign_with(*other_, "version:0.5.0"), "0.5.0")), errors::kKeyIdMismatch);
}

TEST_F(Signatures, MissingSignedVersion) {
  const std::string sig = sign_with(*key_, "timestamp:1714564800\tfile:package.AppImage");
  EXPECT_EQ(outcome(verify(sig, "0.5.0", /*require=*/false)), "ok");
  EXPECT_EQ(outcome(verify(sig, "0.5.0", /*require=*/true)), errors::kSignedVersionMissing);
}

TEST_F(Signatures, TamperedTrustedCommentBreaksTheGlobalSignature) {
  std::string text = *base64_decode(sign_with(*key_, "version:0.5.0"));
  // Both texts are 13 bytes long, and the new version is also the one announced below. The version
  // comparison would therefore pass, and only the signature over the trusted comment can fail.
  text.replace(text.find("version:0.5.0"), 13, "version:0.6.0");
  EXPECT_EQ(outcome(verify(base64_encode(text), "0.6.0")), errors::kVerificationFailed);
}

// Structural faults of the signature file, each built from a valid one.
TEST_F(Signatures, MalformedSignatureFiles) {
  const std::string text = *base64_decode(sign_with(*key_, "version:0.5.0"));
  std::vector<std::string> lines;
  // Splits without adding an empty last line: after the final line feed pos equals the size and
  // the loop ends. Without a final line feed, substr takes the rest.
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return base64_encode(out);
  };
  // Works on a copy, so each case carries exactly one fault.
  auto with_line = [&](size_t i, const std::string& replacement) {
    auto copy = lines;
    copy[i] = replacement;
    return join(copy);
  };
  // The fourth line decodes to a 64-byte signature, the second to 74 bytes: 2 for the algorithm, 8
  // for the key id and 64 for the signature. The cases of 63 and 73 bytes are each one short.
  const std::string global = *base64_decode(lines[3]);
  const std::string sig_bytes = *base64_decode(lines[1]);
  const struct {
    const char* name;
    std::string signature;
    std::string error;
  } cases[] = {
      {"fourth line of 63 bytes", with_line(3, base64_encode(global.substr(0, 63))), std::string(errors::kInvalidEncoding)},
      {"second line of 73 bytes", with_line(1, base64_encode(sig_bytes.substr(0, 73))), std::string(errors::kInvalidEncoding)},
      {"three lines", join({lines[0], lines[1], lines[2]}), std::string(errors::kInvalidEncoding)},
      {"no trusted comment prefix", with_line(2, "comment: version:0.5.0"), std::string(errors::kInvalidEncoding)},
      {"unknown algorithm", with_line(1, base64_encode("Xd" + sig_bytes.substr(2))), std::string(errors::kUnsupportedAlgorithm)},
      {"bad Base64", "not*base64", "Invalid symbol 42, offset 3."},
      {"bad Base64 length", "QUJDRA=", "Invalid padding"},
      {"not UTF-8", base64_encode("\xff\xfe" + text), errors::signature_not_text(base64_encode("\xff\xfe" + text))},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(verify(c.signature, "0.5.0")), c.error) << c.name;
  // The table takes its expected text from the same function, so the wording needs this check of
  // its own.
  EXPECT_TRUE(errors::signature_not_text("QQ==").find("`.sig` file") != std::string::npos);
}

TEST_F(Signatures, MalformedPublicKeys) {
  const std::string sig = sign_with(*key_, "version:0.5.0");
  const std::string pub = read_file(key_->public_path);
  // Cuts out the second line: with line feeds at 10 and 20 this is substr(11, 9).
  const std::string key_line = pub.substr(pub.find('\n') + 1, pub.find('\n', pub.find('\n') + 1) - pub.find('\n') - 1);
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key, so 41 is one short.
  const std::string key_bytes = *base64_decode(key_line);
  const struct {
    const char* name;
    std::string pubkey;
    std::string error;
  } cases[] = {
      {"one line", base64_encode("untrusted comment: x\n"), std::string(errors::kInvalidEncoding)},
      {"41 bytes", base64_encode("c\n" + base64_encode(key_bytes.substr(0, 41)) + "\n"), std::string(errors::kInvalidEncoding)},
      {"algorithm", base64_encode("c\n" + base64_encode("Xx" + key_bytes.substr(2)) + "\n"), std::string(errors::kUnsupportedAlgorithm)},
      {"upper-case algorithm", base64_encode("c\n" + base64_encode("ED" + key_bytes.substr(2)) + "\n"), "ok"},
      {"bad Base64", "@@@@", "Invalid symbol 64, offset 0."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(verify_release(package(), sig, "0.5.0", c.pubkey, false)), c.error) << c.name;
}

}  // namespace
}  // namespace corvellan::update
