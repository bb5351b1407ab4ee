// SPDX-License-Identifier: MIT
// The manifest reader on arbitrary bytes. Properties: an accepted manifest's version
// re-renders to a text that parses back to the same version; an accepted publication
// date parses again the same; the semantic-version order is consistent with equality.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "update/manifest.h"
#include "common/semver.h"
#include "update/updater.h"

using namespace corvellan::update;
namespace semver = corvellan::semver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The same text as a version on its own.
  if (auto v = semver::parse(text)) {
    auto again = semver::parse(v->to_string());
    if (!again || !(*again == *v) || compare(*v, *again) != 0) std::abort();
    if (v->to_string() != text) std::abort();  // the text form is canonical
  }
  if (auto d = parse_rfc3339(text)) {
    if (d->nanoseconds >= 1000000000u) std::abort();
  }

  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;
  auto manifest = read_manifest(json);
  if (!manifest) return 0;
  auto again = semver::parse(manifest->version.to_string());
  if (!again || !(*again == manifest->version)) std::abort();
  if (manifest->pub_date && !parse_rfc3339(*manifest->pub_date)) std::abort();

  // Ordering against a fixed version is antisymmetric.
  const semver::Version current{0, 4, 0, {}, {}};
  const auto ab = compare(current, manifest->version);
  const auto ba = compare(manifest->version, current);
  if ((ab < 0) != (ba > 0) || (ab == 0) != (current == manifest->version)) std::abort();

  const auto keys = fallback_platform_keys("linux", "x86_64", BundleType::kAppImage);
  auto release = select_release(*manifest, keys);
  if (!manifest->platforms && !release) std::abort();  // a dynamic manifest serves every key
  return 0;
}
