// SPDX-License-Identifier: MIT
#pragma once
// Helpers of the update tests: temporary directories, files, and minisign keys and
// signatures made by the minisign tool.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "update/base64.h"

namespace corvellan::update::testing_support {

inline std::string make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvellan-update-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; true on exit status 0.
inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A minisign key pair in `dir`/<name>.key and .pub (unencrypted).
struct KeyPair {
  std::string secret_path;
  std::string public_path;
  // The `pubkey` setting: Base64 of the public-key file.
  std::string pubkey_setting() const { return base64_encode(read_file(public_path)); }
};

inline KeyPair make_key(const std::string& dir, const std::string& name) {
  KeyPair k{dir + "/" + name + ".key", dir + "/" + name + ".pub"};
  run("minisign -G -W -f -s " + quote(k.secret_path) + " -p " + quote(k.public_path));
  return k;
}

enum class SignatureForm { kPrehashed, kLegacy };

// Signs `file` with minisign; returns the release signature (Base64 of the .minisig file).
inline std::string sign(const KeyPair& key, const std::string& file, const std::string& trusted_comment,
                        SignatureForm form = SignatureForm::kPrehashed) {
  const std::string sig = file + (form == SignatureForm::kLegacy ? ".legacy" : "") + ".minisig";
  std::string command = "minisign -S -s " + quote(key.secret_path) + " -m " + quote(file) + " -x " + quote(sig);
  if (form == SignatureForm::kLegacy) command += " -l";
  if (!trusted_comment.empty()) command += " -t " + quote(trusted_comment);
  if (!run(command)) return {};
  return base64_encode(read_file(sig));
}

}  // namespace corvellan::update::testing_support
