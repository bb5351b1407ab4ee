// SPDX-License-Identifier: MIT
#pragma once
// The update check and the download over an injected HTTP transport (the curl adapter
// in http_client.h in the update helper; anything that answers an HttpRequest in tests). The
// decisions here are plain functions over values.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "update/body.h"
#include "config/bundle_type.h"
#include "update/manifest.h"
#include "common/semver.h"
#include "update/settings.h"

namespace corvellan::update {

using config::BundleType;  // how the running copy was packaged: a property of the build

enum class VersionDecision {
  kNewer,      // offer an announced version greater than the current one
  kDifferent,  // offer any announced version that is not identical to the current one
};

// The working record of one update cycle.
struct Updater {
  std::vector<std::string> endpoints;
  std::string pubkey;
  semver::Version current_version;
  std::string target;  // "linux"
  std::string arch;    // e.g. "x86_64"
  std::string installed_file;
  BundleType bundle_type = BundleType::kUnknown;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool require_signed_version = false;
  VersionDecision decision = VersionDecision::kNewer;
};

// What the check yields when a newer release is announced.
struct UpdateOffer {
  std::string version;  // the announced version re-rendered, without any leading "v"
  semver::Version current_version;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  std::string platform_key;
  bool require_signed_version = false;
  std::string installed_file;
  nlohmann::json raw_json;
};

// The processor family this build is for, as the update feed names it ("x86_64").
std::string_view build_arch();

// Fails with "Updater does not have any endpoints set." on an empty list, then with
// the error of `installed_file` (the captured APPIMAGE or the running executable's path).
Result<Updater> build_updater(const UpdaterSettings& settings, const semver::Version& current_version,
                              const Result<std::string>& installed_file, BundleType bundle_type);

// Replaces the template variables of an endpoint URL text, percent-encoded forms first,
// then the raw "{{…}}" forms. The version goes in with controls, DEL, non-ASCII bytes and
// "+" percent-encoded.
std::string template_endpoint(std::string_view url_text, const semver::Version& current_version, std::string_view target,
                              std::string_view arch, std::string_view bundle_type_name);

// "{os}-{arch}-{bundle type}" when the bundle type is known, then "{os}-{arch}".
std::vector<std::string> fallback_platform_keys(std::string_view target, std::string_view arch, BundleType bundle_type);

bool should_offer(const semver::Version& current, const semver::Version& announced, VersionDecision decision);

// Picks the release of the first fallback key the manifest has; the platforms-missing
// error lists the keys tried.
Result<std::pair<std::string, PlatformRelease>> select_release(const Manifest& manifest,
                                                               const std::vector<std::string>& keys);

// --- transport ---------------------------------------------------------------------

struct HttpRequest {
  std::string url;
  std::string accept;  // value of the Accept header
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // The URL and every redirect must be https (unless dangerousInsecureTransportProtocol).
  bool https_only = true;
  // The most body bytes taken, by Content-Length when given and while receiving; more
  // is a body failure.
  std::size_t body_limit = kManifestBodyLimit;
};

struct HttpResponse {
  enum class Failure {
    kNone,
    kClient,   // the client could not be prepared
    kRequest,  // no response: connection, TLS, redirect or similar
    kBody,     // a response arrived but its body could not be read
  };
  Failure failure = Failure::kNone;
  std::string error;  // the HTTP-client error text when failure != kNone
  int status = 0;     // the final response's status (after redirects)
  std::string status_text;  // code and reason phrase, e.g. "404 Not Found"
  ByteBuffer body;
};

using HttpGet = std::function<HttpResponse(const HttpRequest&)>;

// The check: nothing (no newer release, or an endpoint answered 204), an offer, or an
// updater error.
Result<std::optional<UpdateOffer>> check(const Updater& updater, const HttpGet& get);

// The download: the whole body of the offer's URL, held once in memory, or an updater
// error.
Result<ByteBuffer> download(const Updater& updater, const UpdateOffer& offer, const HttpGet& get);

}  // namespace corvellan::update
