// SPDX-License-Identifier: MIT
#include "update/cycle.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "config/config.h"
#include "update/bundle_type.h"
#include "update/http_client.h"
#include "update/signature.h"
#include "update/updater.h"

namespace corvellan::update {
namespace {

// The path of the running executable, or the operating system's error.
Result<std::string> running_executable() {
  std::string path(4096, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return unexpected(std::strerror(errno));
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Builds the updater, checks, downloads and verifies: the verified package bytes,
// nothing when no update is offered, or the updater error.
Result<std::optional<std::string>> check_download_verify(const UpdaterComponentState& component,
                                                         const semver::Version& current_version,
                                                         const std::optional<std::string>& appimage) {
  const UpdaterSettings& settings = component.settings;
  const Result<std::string> installed_file = appimage ? Result<std::string>(*appimage) : running_executable();
  auto updater = build_updater(settings, current_version, installed_file, component.bundle_type);
  if (!updater) return unexpected(updater.error());

  auto offer = check(*updater, http_get);
  if (!offer) return unexpected(offer.error());
  if (!*offer) return std::optional<std::string>();

  // The whole body is held in memory; progress is not reported.
  auto package = download(*updater, **offer, http_get);
  if (!package) return unexpected(package.error());
  auto verified = verify_release(*package, (*offer)->signature, (*offer)->version, updater->pubkey,
                                 (*offer)->require_signed_version);
  if (!verified) return unexpected(verified.error());
  return std::optional<std::string>(std::move(*package));
}

}  // namespace

void run_update_cycle(shell::AppHandle app) {
  // The component is always registered; a missing state ends the process naming it.
  const UpdaterComponentState& component = app.state<UpdaterComponentState>();
  auto package = check_download_verify(component, config::package_info().version, app.appimage());
  unload_http_client();  // no request runs after this
  if (!package) {
    log_line("update check failed: " + package.error());
    return;
  }
  if (!*package) return;  // no newer release
  // The package is verified. Installing it in place of the installed file and asking
  // whether to restart come next; until then the bytes are dropped here.
}

}  // namespace corvellan::update
