// SPDX-License-Identifier: MIT
// Signature verification throughput on a 100 MB package, for prehashed ("ED") and
// legacy ("Ed") signatures. The key pair is made here with libsodium and the signature
// file assembled in the minisign format.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <string>

#include "update/base64.h"
#include "update/signature.h"

namespace {

using corvellan::update::base64_encode;

// Times verify_release on one random package of 100,000,000 bytes, signed once in each of the two
// forms. The first benchmark to run builds the shared fixture, and later ones reuse it. Both
// signatures come from the same key pair, so one public key text serves both.
struct Fixture {
  std::string package;
  std::string pubkey;
  std::string prehashed;
  std::string legacy;
};

std::string signature_file(const std::string& package, bool prehash, const unsigned char* sk, const std::string& key_id) {
  std::array<unsigned char, 64> sig{};
  // The prehashed form signs a 64-byte BLAKE2b digest of the package, the legacy form the package
  // itself.
  if (prehash) {
    std::array<unsigned char, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(package.data()),
                       package.size(), nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk);
  } else {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(package.data()), package.size(), sk);
  }
  const std::string sig_bytes(reinterpret_cast<const char*>(sig.data()), sig.size());
  const std::string comment = "timestamp:0\tfile:package\tversion:0.5.0";
  // The second signature covers the first one's 64 bytes followed by the comment text, without the
  // "trusted comment: " label. The same string must go into the file below, or this signature
  // would not match.
  const std::string global_message = sig_bytes + comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), sk);
  // The signature line encodes 2 + 8 + 64 = 74 bytes: the algorithm mark, the key id and the
  // signature.
  const std::string text = "untrusted comment: bench\n" + base64_encode((prehash ? "ED" : "Ed") + key_id + sig_bytes) +
                           "\ntrusted comment: " + comment + "\n" +
                           base64_encode(std::string(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
  // The finished text is encoded once more as a whole, as the public key text is.
  return base64_encode(text);
}

const Fixture& fixture() {
  static const Fixture f = [] {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) std::abort();
    Fixture out;
    out.package.resize(100 * 1000 * 1000);
    randombytes_buf(out.package.data(), out.package.size());
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    // Eight bytes, none of them zero, because a zero byte would end the string early. The same id
    // goes into the public key and both signatures.
    const std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";
    // The key line holds 2 + 8 + 32 = 42 bytes. Its mark stays "Ed" for both signature forms.
    out.pubkey = base64_encode("untrusted comment: bench key\n" +
                               base64_encode("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk.data()), pk.size())) +
                               "\n");
    out.prehashed = signature_file(out.package, true, sk.data(), key_id);
    out.legacy = signature_file(out.package, false, sk.data(), key_id);
    return out;
  }();
  return f;
}

void verify(benchmark::State& state, bool prehashed) {
  // Fetched before the loop, so making the package, keys and signatures is not timed.
  const Fixture& f = fixture();
  for (auto _ : state) {
    // The version passed here equals the one in the signed comment, "version:0.5.0".
    auto r = corvellan::update::verify_release(f.package, prehashed ? f.prehashed : f.legacy, "0.5.0", f.pubkey, true);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.package.size()));
}

void BM_VerifyPrehashed100MB(benchmark::State& state) { verify(state, true); }
void BM_VerifyLegacy100MB(benchmark::State& state) { verify(state, false); }
BENCHMARK(BM_VerifyPrehashed100MB)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_VerifyLegacy100MB)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
