// SPDX-License-Identifier: MIT
#pragma once
// Release signatures in the minisign format (https://jedisct1.github.io/minisign/):
// the public key and the signature file, both handed over as Base64 of the whole file,
// and the verification of a package against them. Pure: no I/O.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvellan::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};  // Ed25519
};

enum class SignatureAlgorithm {
  kEd,  // "Ed": the package bytes were signed directly
  kED,  // "ED": their BLAKE2b-512 digest was signed
};

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::kED;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the `pubkey` setting: Base64 of a public-key file (a comment line, then Base64
// of "Ed" + key ID + Ed25519 key).
Result<PublicKey> parse_public_key(std::string_view pubkey_base64);

// Reads a release signature: Base64 of a signature file of four lines (untrusted
// comment, signature, trusted comment, global signature).
Result<Signature> parse_signature(std::string_view signature_base64);

// The rest of the first TAB-separated field of `trusted_comment` that begins with
// "version:", when there is one.
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

// Proves that `package` was signed by `pubkey_base64` and, through the trusted
// comment, for `announced_version`. Every failure is an updater error text.
Result<void> verify_release(std::string_view package, std::string_view signature_base64,
                            std::string_view announced_version, std::string_view pubkey_base64,
                            bool require_signed_version);

}  // namespace corvellan::update
