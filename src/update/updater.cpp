// SPDX-License-Identifier: MIT
#include "update/updater.h"

#include "update/errors.h"
#include "url/url.h"

namespace corvellan::update {
namespace {

// The search resumes behind the inserted text, so a value that contains `from` is not expanded
// again. `from` must not be empty, since an empty text matches everywhere and the loop would not
// end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// A literal "+" is commonly read as a space in a query, so 1.2.0+b5 goes in as "1.2.0%2Bb5".
std::string encode_version(const semver::Version& v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, both for the range test and as an index
  // into kHex.
  for (unsigned char c : v.to_string()) {
    if (c < 0x20 || c >= 0x7F || c == '+') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool success(int status) { return status >= 200 && status <= 299; }

// Both the check and the download build their requests here, so the transport settings apply to
// each alike. The insecure-transport setting is inverted into https_only.
HttpRequest request_for(const Updater& updater, std::string url, std::string accept, std::size_t body_limit) {
  return HttpRequest{std::move(url),
                     std::move(accept),
                     updater.dangerous_accept_invalid_certs,
                     updater.dangerous_accept_invalid_hostnames,
                     /*https_only=*/!updater.dangerous_insecure_transport_protocol,
                     body_limit};
}

}  // namespace

// Chosen at compile time, so it describes the build and not the machine's processor. The result
// becomes part of the platform keys and endpoint URLs, so changing a name changes which feed
// entries match.
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "unknown processor family"
#endif
}

Result<Updater> build_updater(const UpdaterSettings& settings, const semver::Version& current_version,
                              const Result<std::string>& installed_file, BundleType bundle_type) {
  // These two checks come before anything is copied, so an Updater that is returned has at least
  // one endpoint and a known installed file.
  if (settings.endpoints.empty()) return unexpected(std::string(errors::kNoEndpoints));
  if (!installed_file) return unexpected(installed_file.error());
  Updater u;
  u.endpoints = settings.endpoints;
  u.pubkey = settings.pubkey;
  u.current_version = current_version;
  u.target = "linux";
  u.arch = std::string(build_arch());
  u.installed_file = *installed_file;
  u.bundle_type = bundle_type;
  u.dangerous_insecure_transport_protocol = settings.dangerous_insecure_transport_protocol;
  u.dangerous_accept_invalid_certs = settings.dangerous_accept_invalid_certs;
  u.dangerous_accept_invalid_hostnames = settings.dangerous_accept_invalid_hostnames;
  u.require_signed_version = settings.require_signed_version;
  u.decision = settings.allow_downgrades ? VersionDecision::kDifferent : VersionDecision::kNewer;
  return u;
}

std::string template_endpoint(std::string_view url_text, const semver::Version& current_version, std::string_view target,
                              std::string_view arch, std::string_view bundle_type_name) {
  // A URL's text form keeps braces percent-encoded in the path and raw in the query,
  // so both forms are replaced.
  const std::string version = encode_version(current_version);
  // For version 1.0.0+a, "/%7B%7Btarget%7D%7D?v={{current_version}}" with target "linux" becomes
  // "/linux?v=1.0.0%2Ba". Only the version is encoded; the other values go in as they are.
  std::string out(url_text);
  replace_all(out, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(out, "%7B%7Btarget%7D%7D", target);
  replace_all(out, "%7B%7Barch%7D%7D", arch);
  replace_all(out, "%7B%7Bbundle_type%7D%7D", bundle_type_name);
  replace_all(out, "{{current_version}}", version);
  replace_all(out, "{{target}}", target);
  replace_all(out, "{{arch}}", arch);
  replace_all(out, "{{bundle_type}}", bundle_type_name);
  return out;
}

std::vector<std::string> fallback_platform_keys(std::string_view target, std::string_view arch, BundleType bundle_type) {
  std::vector<std::string> keys;
  const std::string base = std::string(target) + "-" + std::string(arch);
  // The more specific key goes first because select_release stops at the first match. For "linux"
  // and "x86_64" the last key is "linux-x86_64", which serves as the general fallback.
  if (bundle_type != BundleType::kUnknown) keys.push_back(base + "-" + std::string(bundle_type_name(bundle_type)));
  keys.push_back(base);
  return keys;
}

bool should_offer(const semver::Version& current, const semver::Version& announced, VersionDecision decision) {
  // With 2.0.0 running, an announced 1.9.0 is offered under kDifferent but not under kNewer. An
  // equal version is offered under neither.
  return decision == VersionDecision::kDifferent ? announced != current : announced > current;
}

Result<std::pair<std::string, PlatformRelease>> select_release(const Manifest& manifest,
                                                               const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    // The matching key is returned along with the release, so the offer can record which entry was
    // used.
    if (auto release = manifest.release_for(key)) return std::pair{key, std::move(*release)};
  }
  return unexpected(errors::platforms_missing(keys));
}

Result<std::optional<UpdateOffer>> check(const Updater& updater, const HttpGet& get) {
  const std::string bundle_name(bundle_type_name(updater.bundle_type));
  // Holds the latest request or manifest error while the loop moves on to other endpoints. It is
  // reported only if no later endpoint supplies a readable manifest or answers 204.
  std::optional<std::string> last_error;
  std::optional<Manifest> manifest;
  nlohmann::json raw;

  for (const auto& endpoint : updater.endpoints) {
    const std::string url_text =
        template_endpoint(endpoint, updater.current_version, updater.target, updater.arch, bundle_name);
    // Parsed again because the substitution changed the text. A failure here ends the whole check
    // instead of trying the next endpoint.
    auto parsed = url::parse(url_text);
    if (!parsed) return unexpected(parsed.error());
    const std::string url(parsed->href());

    HttpResponse response = get(request_for(updater, url, "application/json", kManifestBodyLimit));
    // A client that could not be prepared ends the check, whereas a request that got no response
    // only moves on to the next endpoint.
    if (response.failure == HttpResponse::Failure::kClient) return unexpected(response.error);
    if (response.failure == HttpResponse::Failure::kRequest) {
      last_error = response.error;
      continue;
    }
    // Another status moves on and leaves the remembered error as it is.
    if (!success(response.status)) continue;
    // No content: no update, whatever earlier endpoints said.
    if (response.status == 204) return std::optional<UpdateOffer>();
    // Tested after the status, so a body failure on an error status or on a 204 does not matter.
    // On any other success status it ends the check.
    if (response.failure == HttpResponse::Failure::kBody) return unexpected(response.error);
    // With exceptions off, malformed JSON comes back as a discarded value. That ends the check,
    // while well-formed JSON that is not a valid manifest only moves on to the next endpoint.
    nlohmann::json json = nlohmann::json::parse(response.body.view(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return unexpected(errors::http_client("error decoding response body", url));
    auto read = read_manifest(json);
    if (!read) {
      last_error = read.error();
      continue;
    }
    // Forgets the failures of earlier endpoints; otherwise the test after the loop would return an
    // old error despite this manifest.
    last_error.reset();
    manifest = std::move(*read);
    raw = std::move(json);
    break;
  }

  // If the first endpoint cannot be reached and the second answers 404, the connection error is
  // returned. If every endpoint answers 404, no error is remembered and kNoRelease is returned.
  if (last_error) return unexpected(*last_error);
  if (!manifest) return unexpected(std::string(errors::kNoRelease));

  // Decided before a platform is looked up, so a copy that needs no update does not fail because
  // the manifest lacks its platform.
  if (!should_offer(updater.current_version, manifest->version, updater.decision)) return std::optional<UpdateOffer>();

  auto release = select_release(*manifest, fallback_platform_keys(updater.target, updater.arch, updater.bundle_type));
  if (!release) return unexpected(release.error());

  UpdateOffer offer;
  offer.version = manifest->version.to_string();
  offer.current_version = updater.current_version;
  offer.pub_date = manifest->pub_date;
  offer.notes = manifest->notes;
  offer.download_url = std::move(release->second.url);
  offer.signature = std::move(release->second.signature);
  offer.platform_key = std::move(release->first);
  offer.require_signed_version = updater.require_signed_version;
  offer.installed_file = updater.installed_file;
  // Keeps the whole document as received, next to the fields picked out above.
  offer.raw_json = std::move(raw);
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<ByteBuffer> download(const Updater& updater, const UpdateOffer& offer, const HttpGet& get) {
  // Uses the larger package limit in place of the manifest one. The bytes are returned unverified:
  // checking them against the offer's signature is the separate job of verify_release.
  HttpResponse response = get(request_for(updater, offer.download_url, "application/octet-stream", kPackageBodyLimit));
  if (response.failure == HttpResponse::Failure::kClient || response.failure == HttpResponse::Failure::kRequest)
    return unexpected(response.error);
  // The status is tested before a body failure, so an error page that could not be read in full is
  // still reported by its status, such as "404 Not Found".
  if (!success(response.status)) return unexpected(errors::download_status(response.status_text));
  if (response.failure == HttpResponse::Failure::kBody) return unexpected(response.error);
  return std::move(response.body);
}

}  // namespace corvellan::update
