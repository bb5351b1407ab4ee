// SPDX-License-Identifier: MIT
// The signature parser on arbitrary bytes, given both as the Base64 text the manifest
// carries and as the decoded signature file. Properties: Base64 round-trips; decoding
// accepts only the canonical encoding; verification never accepts a forged signature.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/base64.h"
#include "update/signature.h"

using namespace corvellan::update;

namespace {
// A public-key file for a key nobody holds the secret of (all-zero key bytes never verify).
const std::string& public_key() {
  static const std::string key = base64_encode(
      "untrusted comment: fuzz key\n" +
      base64_encode(std::string("Ed") + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + std::string(32, '\x11')) +
      "\n");
  return key;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // As Base64 text.
  if (auto decoded = base64_decode(text)) {
    if (base64_encode(*decoded) != text) std::abort();
  }
  (void)parse_signature(text);
  (void)parse_public_key(text);

  // As a signature file.
  const std::string encoded = base64_encode(text);
  auto decoded = base64_decode(encoded);
  if (!decoded || *decoded != text) std::abort();
  auto sig = parse_signature(encoded);
  if (sig) {
    auto version = signed_version(sig->trusted_comment);
    if (version && version->data() < sig->trusted_comment.data()) std::abort();
  }
  if (verify_release("package", encoded, "0.5.0", public_key(), true)) std::abort();
  return 0;
}
