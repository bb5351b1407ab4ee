// SPDX-License-Identifier: MIT
// The installation's pure decisions on arbitrary bytes. Properties: a plan exists exactly
// when the bytes are in a format the bundle type takes (a package for deb and rpm, a gzip
// tar archive or an ELF file otherwise); a password read from a prompt is valid UTF-8,
// trimmed, and reads back as itself; an archive member counts only when its name ends in
// ".AppImage"; a Content-Length is read only from digits, as their value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "update/body.h"
#include "update/install_plan.h"

using namespace corvellan::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const PackageFormat format = package_format(bytes);

  for (BundleType bundle : {BundleType::kDeb, BundleType::kRpm, BundleType::kAppImage, BundleType::kUnknown}) {
    const auto plan = plan_install(bundle, bytes);
    bool expected;
    if (bundle == BundleType::kDeb) expected = format == PackageFormat::kDebian;
    else if (bundle == BundleType::kRpm) expected = format == PackageFormat::kRpm;
    else expected = format == PackageFormat::kGzipTar || format == PackageFormat::kElf;
    if (plan.has_value() != expected) std::abort();
    if (plan && (plan->kind == InstallKind::kReplaceFromArchive) != (format == PackageFormat::kGzipTar)) std::abort();
  }

  const std::string password = password_from_output(bytes);
  if (!corvellan::is_valid_utf8(password)) std::abort();
  if (!password.empty()) {
    const char first = password.front(), last = password.back();
    if (first == ' ' || first == '\n' || first == '\t' || last == ' ' || last == '\n' || last == '\r') std::abort();
  }
  if (password_from_output(password) != password) std::abort();

  std::string_view name = bytes;
  while (name.ends_with('/')) name.remove_suffix(1);
  if (has_appimage_extension(bytes) && !name.ends_with(".AppImage")) std::abort();

  if (const auto length = content_length(bytes)) {
    std::string_view digits = bytes;
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t' || digits.back() == '\r' ||
                               digits.back() == '\n'))
      digits.remove_suffix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (std::to_string(*length) != digits) std::abort();
  }
  return 0;
}
