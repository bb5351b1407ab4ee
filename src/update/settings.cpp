// SPDX-License-Identifier: MIT
#include "update/settings.h"

#include <string_view>

#include "update/errors.h"
#include "update/json_messages.h"
#include "url/url.h"

namespace corvellan::update {
namespace {
using json_messages::invalid_type;

// The value under `key` or `alias`; both present is a duplicate.
Result<const nlohmann::json*> find(const nlohmann::json& obj, const char* key, const char* alias) {
  // Three results are possible: an error for a duplicate, a pointer into `obj`, or a null pointer
  // for an absent field, which is a success. Callers test the result first and the pointer second,
  // and `obj` must outlive the pointer.
  auto a = obj.find(key);
  auto b = alias ? obj.find(alias) : obj.end();
  // The message names the main spelling even though the alias is the other half of the clash.
  if (a != obj.end() && b != obj.end()) return unexpected("duplicate field `" + std::string(key) + "`");
  if (a != obj.end()) return &*a;
  if (b != obj.end()) return &*b;
  return static_cast<const nlohmann::json*>(nullptr);
}

// An absent field leaves `out` as it was, so the default in UpdaterSettings stands. A JSON null
// counts as present and is refused, as it is not a boolean.
Result<void> read_bool(const nlohmann::json& obj, const char* key, const char* alias, bool& out) {
  auto v = find(obj, key, alias);
  if (!v) return unexpected(v.error());
  if (!*v) return {};
  if (!(*v)->is_boolean()) return unexpected(invalid_type(**v, "a boolean"));
  out = (*v)->get<bool>();
  return {};
}

}  // namespace

// Checks shape and types and stops at the first error, in the order endpoints, pubkey, flags,
// windows. Unknown keys are ignored. Whether the endpoints' scheme is acceptable is left to
// validate_settings, which needs the flags read here.
Result<UpdaterSettings> read_settings(const nlohmann::json& value) {
  if (!value.is_object()) return unexpected(invalid_type(value, "an object of updater settings"));
  UpdaterSettings s;

  // A missing list is accepted and leaves the default, but a present one must be an array, and one
  // bad entry fails the whole read.
  if (auto it = value.find("endpoints"); it != value.end()) {
    if (!it->is_array()) return unexpected(invalid_type(*it, "a sequence"));
    for (const auto& e : *it) {
      if (!e.is_string()) return unexpected(invalid_type(e, "a URL string"));
      auto parsed = url::parse(e.get<std::string>());
      if (!parsed) return unexpected("invalid value: string " + e.dump() + ", expected a URL: " + parsed.error());
      // Keeps the parser's serialised form rather than the text as written.
      s.endpoints.emplace_back(parsed->href());
    }
  }

  // The one required field. Its content is not examined here, just that it is a string.
  auto pubkey = value.find("pubkey");
  if (pubkey == value.end()) return unexpected(std::string("missing field `pubkey`"));
  if (!pubkey->is_string()) return unexpected(invalid_type(*pubkey, "a string"));
  s.pubkey = pubkey->get<std::string>();

  // Ties the two spellings of a flag to the member it fills, so a new flag needs one more row in
  // kFlags and no new code in the loop.
  struct Flag {
    const char* key;
    const char* alias;
    bool UpdaterSettings::*field;
  };
  static constexpr Flag kFlags[] = {
      {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
       &UpdaterSettings::dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs", &UpdaterSettings::dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
       &UpdaterSettings::dangerous_accept_invalid_hostnames},
      {"requireSignedVersion", "require-signed-version", &UpdaterSettings::require_signed_version},
      {"allowDowngrades", "allow-downgrades", &UpdaterSettings::allow_downgrades},
  };
  for (const auto& f : kFlags) {
    if (auto r = read_bool(value, f.key, f.alias, s.*f.field); !r) return unexpected(r.error());
  }

  // Settings for another operating system: read, not used here.
  if (auto it = value.find("windows"); it != value.end() && !it->is_object())
    return unexpected(invalid_type(*it, "an object"));
  return s;
}

// Requires https for each endpoint unless the insecure transport flag is set, which skips the loop
// altogether. An empty list passes. An endpoint that does not parse gives the same error as one
// with another scheme.
Result<void> validate_settings(const UpdaterSettings& settings) {
  if (settings.dangerous_insecure_transport_protocol) return {};
  for (const auto& endpoint : settings.endpoints) {
    auto parsed = url::parse(endpoint);
    if (!parsed || parsed->scheme() != "https") return unexpected(std::string(errors::kInsecureEndpoint));
  }
  return {};
}

// Reads first, then validates, so a caller gets settings that passed both steps. A null `value` is
// read as an empty object, which ends in the error for the missing `pubkey`.
Result<UpdaterSettings> load_settings(const nlohmann::json* value) {
  const nlohmann::json empty = nlohmann::json::object();
  auto settings = read_settings(value ? *value : empty);
  if (!settings) return unexpected(settings.error());
  if (auto valid = validate_settings(*settings); !valid) return unexpected(valid.error());
  return settings;
}

}  // namespace corvellan::update
