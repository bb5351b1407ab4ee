// SPDX-License-Identifier: MIT
#include "update/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/utf8.h"
#include "update/base64.h"
#include "update/errors.h"
#include "common/semver.h"

namespace corvellan::update {
namespace {

// Its length, 17 characters, is also what parse_signature cuts off the third line to leave the
// comment's own text.
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

// libsodium expects its initialisation before other calls, so verify_release runs this first. The
// once flag makes concurrent callers wait for the first run, and later calls cost nothing.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only fails when no entropy source exists; verification needs none.
    if (sodium_init() < 0) return;
  });
}

// Lines split at "\n", each without a trailing "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  // A final newline adds no empty line, while a blank line in between does count: "a\n\nb\n" gives
  // "a", "" and "b". Empty text gives no lines. The views point into the caller's text, which has
  // to outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Base64 of a whole minisign file → its UTF-8 text.
Result<std::string> decode_file(std::string_view base64_text) {
  // A Base64 failure passes on the decoder's own error. Bytes that decode but are not UTF-8 are
  // reported with the original Base64 text, not with the decoded bytes.
  auto bytes = base64_decode(base64_text);
  if (!bytes) return unexpected(bytes.error());
  if (!is_valid_utf8(*bytes)) return unexpected(errors::signature_not_text(base64_text));
  return std::move(*bytes);
}

// A line of the file → exactly `size` bytes, else the encoding error.
Result<std::string> decode_line(std::string_view line, size_t size) {
  // Both a bad encoding and a wrong length end in the same error. The exact length is what lets
  // the callers cut fixed offsets out of the result without further checks.
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != size) return unexpected(std::string(errors::kInvalidEncoding));
  return std::move(*bytes);
}

// Copies exactly N bytes and checks nothing, so `bytes` must hold at least N. The callers
// guarantee that by decoding to a fixed size first.
template <size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view pubkey_base64) {
  auto text = decode_file(pubkey_base64);
  if (!text) return unexpected(text.error());
  const auto lines = split_lines(*text);
  // Only the second line is used: the comment line above it is not examined, and lines after it
  // are ignored.
  if (lines.size() < 2) return unexpected(std::string(errors::kInvalidEncoding));
  // "Ed" (2 bytes) + key ID (8 bytes) + Ed25519 public key (32 bytes).
  auto bytes = decode_line(lines[1], 42);
  if (!bytes) return unexpected(bytes.error());
  // The second letter is accepted in either case here, and the choice is not kept in PublicKey.
  // Whether the package or its digest is checked depends on the signature's algorithm alone.
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D'))
    return unexpected(std::string(errors::kUnsupportedAlgorithm));
  PublicKey key;
  // The offsets add up to the decoded size: 2 + 8 + 32 = 42.
  copy_to(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_to(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view signature_base64) {
  auto text = decode_file(signature_base64);
  if (!text) return unexpected(text.error());
  const auto lines = split_lines(*text);
  // The first line, the untrusted comment, only has to exist. Lines past the fourth are ignored.
  if (lines.size() < 4) return unexpected(std::string(errors::kInvalidEncoding));
  // Line 2: algorithm (2 bytes) + key ID (8 bytes) + Ed25519 signature (64 bytes).
  auto sig = decode_line(lines[1], 74);
  if (!sig) return unexpected(sig.error());
  // Line 3: the trusted comment.
  if (!lines[2].starts_with(kTrustedCommentPrefix)) return unexpected(std::string(errors::kInvalidEncoding));
  // Line 4: the global signature.
  auto global = decode_line(lines[3], 64);
  if (!global) return unexpected(global.error());

  Signature out;
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  // The letter case matters here, because it decides which bytes verify_release hands to the
  // Ed25519 check.
  if (algorithm == "Ed") out.algorithm = SignatureAlgorithm::kEd;
  else if (algorithm == "ED") out.algorithm = SignatureAlgorithm::kED;
  else return unexpected(std::string(errors::kUnsupportedAlgorithm));
  copy_to(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_to(out.signature, std::string_view(*sig).substr(10, 64));
  // This must be the exact text that was signed, since verify_release rebuilds the global message
  // from it. The line has already lost any trailing "\r", so a file with CRLF line ends yields the
  // same text.
  out.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));
  copy_to(out.global_signature, *global);
  return out;
}

std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
  // For "timestamp:1\tversion:1.2.0\tfile:x" the first field is skipped and the result is "1.2.0".
  // A bare "version:" gives an empty view, which is distinct from having no such field. The result
  // points into the argument and is valid only as long as that text is.
  constexpr std::string_view kField = "version:";
  while (true) {
    size_t tab = trusted_comment.find('\t');
    std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with(kField)) return field.substr(kField.size());
    // The last field has no tab after it. It has been tested by now, so the search ends here.
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

Result<void> verify_release(std::string_view package, std::string_view signature_base64,
                            std::string_view announced_version, std::string_view pubkey_base64,
                            bool require_signed_version) {
  // The order below matters: both files are parsed, the key IDs compared, the package signature
  // checked, then the global signature, and only then is the trusted comment read for its version.
  // Reading the version earlier would act on text that nothing had yet proved.
  init_sodium();
  auto key = parse_public_key(pubkey_base64);
  if (!key) return unexpected(key.error());
  auto sig = parse_signature(signature_base64);
  if (!sig) return unexpected(sig.error());
  // The key ID is a plain label, not a proof. Comparing it first gives a clearer error than a
  // failed verification when the release was signed with another key.
  if (sig->key_id != key->key_id) return unexpected(std::string(errors::kKeyIdMismatch));

  // The signature covers the package bytes ("Ed") or their BLAKE2b-512 digest ("ED").
  int verified;
  if (sig->algorithm == SignatureAlgorithm::kED) {
    std::array<unsigned char, crypto_generichash_blake2b_BYTES_MAX> digest{};
    // The null key of length 0 selects plain, unkeyed BLAKE2b, and the 64-byte buffer sets the
    // 512-bit output length.
    crypto_generichash_blake2b(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(package.data()),
                               package.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key->key.data());
  } else {
    verified = crypto_sign_verify_detached(sig->signature.data(), reinterpret_cast<const unsigned char*>(package.data()),
                                           package.size(), key->key.data());
  }
  // libsodium returns 0 for a valid signature and -1 otherwise.
  if (verified != 0) return unexpected(std::string(errors::kVerificationFailed));
  // The global signature covers the signature followed by the trusted comment text.
  std::string global_message(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  // Including the signature bytes ties the comment to this one package: a comment taken from
  // another release's file would not match.
  global_message += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key->key.data()) != 0)
    return unexpected(std::string(errors::kVerificationFailed));

  // The trusted comment names the version the package was signed for.
  const auto signed_text = signed_version(sig->trusted_comment);
  // Without the setting, a signature that names no version passes and `announced_version` is not
  // compared at all.
  if (!signed_text) {
    if (require_signed_version) return unexpected(std::string(errors::kSignedVersionMissing));
    return {};
  }
  // Drops every leading "v", so "v1.2.0" and "1.2.0" both become "1.2.0". Text made only of "v"
  // becomes empty.
  auto strip_v = [](std::string_view s) {
    size_t i = s.find_first_not_of('v');
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
  };
  const auto signed_parsed = semver::parse(strip_v(*signed_text));
  const auto announced_parsed = semver::parse(strip_v(announced_version));
  // Parsed versions are compared when both sides parse. If either does not, the two original texts
  // must be identical, including any leading "v".
  const bool same = signed_parsed && announced_parsed ? *signed_parsed == *announced_parsed
                                                      : *signed_text == announced_version;
  if (!same) return unexpected(errors::signed_version_mismatch(*signed_text, announced_version));
  return {};
}

}  // namespace corvellan::update
