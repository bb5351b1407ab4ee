// SPDX-License-Identifier: MIT
#include "update/install_plan.h"

#include <sodium.h>

#include "common/utf8.h"
#include "update/errors.h"

namespace corvellan::update {
namespace {

constexpr std::string_view kStagingWord = "corvellan";

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) { return bytes.starts_with(prefix); }

// The prefix is itself 21 bytes long, so the size condition holds whenever the prefix matches.
bool is_debian(std::string_view b) { return b.size() > 20 && starts_with_bytes(b, "!<arch>\ndebian-binary"); }
// The four leading bytes are not enough: a 96-byte input that starts with them is still refused.
bool is_rpm(std::string_view b) { return b.size() >= 97 && starts_with_bytes(b, "\xED\xAB\xEE\xDB"); }
bool is_gzip(std::string_view b) { return b.size() > 2 && starts_with_bytes(b, "\x1F\x8B\x08"); }
// The literal is split because a hex escape takes every hex digit that follows: unsplit, the E of
// "ELF" would become part of the escape.
bool is_elf(std::string_view b) { return b.size() >= 53 && starts_with_bytes(b, "\x7F" "ELF"); }

Unexpected invalid_format() { return unexpected(std::string(errors::kInvalidBinaryFormat)); }

// `location` made absolute against `cwd`; left relative when the working directory is
// unknown (the system then resolves it against the same directory).
std::string absolute(const std::string& location, const std::string& cwd) {
  // With cwd "/a", "x" becomes "/a/x" and an empty location becomes "/a". With no cwd, "x" stays
  // "x" and an empty location becomes ".".
  if (location.starts_with('/')) return location;
  if (cwd.empty()) return location.empty() ? "." : location;
  if (location.empty()) return cwd;
  return cwd.ends_with('/') ? cwd + location : cwd + "/" + location;
}

// Unicode White_Space, the set trimmed around a password.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}


}  // namespace

// The four prefixes start with different bytes, so at most one rule can match and the order of the
// tests does not affect the result.
PackageFormat package_format(std::string_view bytes) {
  if (is_debian(bytes)) return PackageFormat::kDebian;
  if (is_rpm(bytes)) return PackageFormat::kRpm;
  if (is_gzip(bytes)) return PackageFormat::kGzipTar;
  if (is_elf(bytes)) return PackageFormat::kElf;
  return PackageFormat::kUnknown;
}

Result<InstallPlan> plan_install(BundleType bundle_type, std::string_view bytes) {
  switch (bundle_type) {
    case BundleType::kDeb:
      // There is no fallback: a deb build given a gzip archive or an ELF file gets an error, not a
      // file replacement.
      if (!is_debian(bytes)) return invalid_format();
      return InstallPlan{InstallKind::kPackage, "dpkg", "-i", "deb"};
    case BundleType::kRpm:
      if (!is_rpm(bytes)) return invalid_format();
      return InstallPlan{InstallKind::kPackage, "rpm", "-U", "rpm"};
    default:
      break;
  }
  // Installer, flag and extension stay empty for file replacements, so such a plan must not be
  // passed to pkexec_command() or sudo_command().
  if (is_gzip(bytes)) return InstallPlan{InstallKind::kReplaceFromArchive, {}, {}, {}};
  if (is_elf(bytes)) return InstallPlan{InstallKind::kReplaceWithElf, {}, {}, {}};
  return invalid_format();
}

std::string replacement_staging_prefix() { return std::string(kStagingWord) + "_current_app"; }

std::string package_staging_prefix(std::string_view extension) {
  return std::string(kStagingWord) + "_" + std::string(extension) + "_update";
}

std::string package_file_name(std::string_view extension) { return "package." + std::string(extension); }

std::string staging_name(std::string_view prefix, const std::array<std::uint8_t, kStagingRandomChars>& random) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(prefix);
  // The remainder keeps the index inside the 62 characters: 0 gives 'A', 61 gives '9', 62 gives
  // 'A' again and 200 gives 'O' (200 - 186 = 14).
  for (std::uint8_t byte : random) name += kAlphabet[byte % kAlphabet.size()];
  return name;
}

std::vector<std::string> candidate_locations(const LocationInputs& in) {
  std::vector<std::string> out;
  // An empty TMPDIR is treated like an unset one. This entry is always added, so the list is never
  // empty.
  out.push_back(absolute(in.tmpdir && !in.tmpdir->empty() ? *in.tmpdir : "/tmp", in.cwd));
  // A relative or empty XDG_CACHE_HOME is ignored, not resolved against cwd, and the home
  // directory is used instead.
  if (in.xdg_cache_home && in.xdg_cache_home->starts_with('/')) {
    out.push_back(*in.xdg_cache_home);
  } else if (in.home && !in.home->empty()) {
    out.push_back(absolute(*in.home + "/.cache", in.cwd));
  }
  // The directory holding the installed file: what comes before its last component.
  std::string_view file = in.installed_file;
  while (file.size() > 1 && file.ends_with('/')) file.remove_suffix(1);
  // "/opt/app/x" gives "/opt/app", "/x" gives "/", and "/opt/app/" loses its slash first and gives
  // "/opt". An empty path or "/" adds nothing.
  if (!file.empty() && file != "/") {
    const size_t slash = file.rfind('/');
    if (slash == std::string_view::npos) out.push_back(absolute("", in.cwd));  // a bare name lives in cwd
    else out.push_back(absolute(slash == 0 ? "/" : std::string(file.substr(0, slash)), in.cwd));
  }
  // Duplicates are kept: an installed file directly in /tmp can put /tmp in the list twice.
  return out;
}

bool has_appimage_extension(std::string_view member_path) {
  while (member_path.ends_with('/')) member_path.remove_suffix(1);
  const size_t slash = member_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? member_path : member_path.substr(slash + 1);
  if (name == "..") return false;
  const size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden name, not an extension, so ".AppImage" is refused while
  // "dir/App.AppImage" is accepted.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "AppImage";
}

Command pkexec_command(const InstallPlan& plan, std::string_view package_file) {
  return {"pkexec", {plan.installer, plan.flag, std::string(package_file)}};
}

Command zenity_command() {
  return {"zenity",
          {"--password", "--title=Authentication Required", "--text=Enter your password to install the update:"}};
}

Command kdialog_command() { return {"kdialog", {"--password", "Enter your password to install the update:"}}; }

Command sudo_command(const InstallPlan& plan, std::string_view package_file, SudoPassword password) {
  Command c{"sudo", {}};
  // Has to come before the installer: sudo stops reading its own options at the command name and
  // would pass a later -A on to the installer.
  if (password == SudoPassword::kFromAskpassHelper) c.args.push_back("-A");
  c.args.insert(c.args.end(), {plan.installer, plan.flag, std::string(package_file)});
  return c;
}

// Only the ends are trimmed, such as the newline a prompt prints after the password; white space
// inside it is kept. Output of nothing but white space gives an empty password.
std::string password_from_output(std::string_view output) {
  // After this the text is valid UTF-8, which both loops rely on to move by whole characters.
  std::string text = utf8_lossy(output);
  size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = decode_utf8_at(text, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the last character. A no-break
    // space, C2 A0, is thus decoded and removed as one unit, not as a stray A0.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_utf8_at(text, start).code_point)) break;
    end = start;
  }
  std::string password = text.substr(begin, end - begin);
  sodium_memzero(text.data(), text.size());  // the password's only other copy
  return password;
}

}  // namespace corvellan::update
