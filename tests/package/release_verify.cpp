// SPDX-License-Identifier: MIT
// Checks a release made by scripts/release with the shell's own verifier, as the update
// cycle does after a download: for every platform of DIR/latest.json, the package named
// by the last segment of its URL is read from DIR and verified against the entry's
// signature, the manifest's version (a signed version is required) and the public key.
//
//   package_release_verify PUBLIC_KEY_FILE DIR
//
// Prints one line per platform, "<key> ok" or "<key> <error>"; exit status 0 when every
// platform verifies.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "update/base64.h"
#include "update/signature.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PUBLIC_KEY_FILE DIR\n", argv[0]);
    return 2;
  }
  const std::string pubkey = corvellan::update::base64_encode(read_file(argv[1]));
  const std::string dir = argv[2];
  const auto manifest = nlohmann::json::parse(read_file(dir + "/latest.json"));
  const std::string version = manifest.at("version").get<std::string>();
  bool all_ok = !manifest.at("platforms").empty();
  for (const auto& [key, entry] : manifest.at("platforms").items()) {
    const std::string url = entry.at("url").get<std::string>();
    const std::string package = read_file(dir + "/" + url.substr(url.rfind('/') + 1));
    const auto verified = corvellan::update::verify_release(package, entry.at("signature").get<std::string>(),
                                                            version, pubkey, /*require_signed_version=*/true);
    std::printf("%s %s\n", key.c_str(), verified ? "ok" : verified.error().c_str());
    all_ok = all_ok && verified.has_value();
  }
  return all_ok ? 0 : 1;
}
