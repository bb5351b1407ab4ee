// SPDX-License-Identifier: MIT
#pragma once
// Settings of the `updater` component: its entry in the configuration's plugin settings.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/bundle_type.h"

namespace corvellan::update {

struct UpdaterSettings {
  // Update endpoints in the URL parser's serialised form, tried in this order.
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool require_signed_version = false;
  bool allow_downgrades = false;
};

// Reads the settings object: keys matched exactly, each boolean also under its
// hyphenated name, unknown keys ignored. Fails with the reader's message on a missing
// `pubkey`, a wrong type or an endpoint that is not a URL.
Result<UpdaterSettings> read_settings(const nlohmann::json& value);

// Start-up validation: unless dangerousInsecureTransportProtocol is set, every endpoint
// must use the scheme "https".
Result<void> validate_settings(const UpdaterSettings& settings);

// Reads and validates: what the component's init runs. An absent entry reads as an
// empty object (and so fails on the missing `pubkey`).
Result<UpdaterSettings> load_settings(const nlohmann::json* value);

// Shared state stored by the `updater` component's init at start-up: its validated
// settings, and how this executable was packaged (read from its marker in the executable
// that carries it: the update cycle runs in libcorvellan-ui.so).
struct UpdaterComponentState {
  UpdaterSettings settings;
  config::BundleType bundle_type = config::BundleType::kUnknown;
};

}  // namespace corvellan::update
