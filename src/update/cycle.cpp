// SPDX-License-Identifier: MIT
#include "update/cycle.h"

#include "common/log.h"
#include "config/config.h"
#include "config/bundle_type.h"
#include "shell/message_dialog.h"
#include "update/http_client.h"
#include "update/install.h"
#include "update/signature.h"
#include "update/updater.h"

namespace corvellan::update {
namespace {

// Builds the updater, checks, downloads, verifies and installs: the installed version,
// nothing when no update is offered, or the updater error. The package is held once, in
// memory, and gone when this returns.
Result<std::optional<std::string>> check_and_install(const UpdaterComponentState& component,
                                                     const semver::Version& current_version,
                                                     const shell::AppHandle& app) {
  const UpdaterSettings& settings = component.settings;
  // The AppImage when the shell runs from one, else this executable.
  const Result<std::string> installed_file = app.appimage() ? Result<std::string>(*app.appimage()) : app.executable();
  auto updater = build_updater(settings, current_version, installed_file, component.bundle_type);
  if (!updater) return unexpected(updater.error());

  auto offer = check(*updater, http_get);
  if (!offer) return unexpected(offer.error());
  if (!*offer) return std::optional<std::string>();

  // The whole body is held in memory; progress is not reported.
  auto package = download(*updater, **offer, http_get);
  if (!package) return unexpected(package.error());
  auto verified = verify_release(package->view(), (*offer)->signature, (*offer)->version, updater->pubkey,
                                 (*offer)->require_signed_version);
  if (!verified) return unexpected(verified.error());

  auto installed = install_update(package->view(), updater->installed_file, updater->bundle_type,
                                  location_inputs_from_process(updater->installed_file));
  if (!installed) return unexpected(installed.error());
  return std::optional<std::string>((*offer)->version);
}

}  // namespace

shell::MessageDialog restart_prompt(std::string_view version) {
  shell::MessageDialog prompt;
  prompt.title = "Update ready";
  prompt.text = "Update ready";
  prompt.secondary_text = "Corvellan Core " + std::string(version) + " is ready. Restart now to apply the update?";
  prompt.buttons = {{"Restart", shell::kResponseOk}, {"Later", shell::kResponseCancel}};
  return prompt;
}

void run_update_cycle(shell::AppHandle app) {
  // The component is always registered; a missing state ends the process naming it.
  const UpdaterComponentState& component = app.state<UpdaterComponentState>();
  auto installed = check_and_install(component, config::package_info().version, app);
  if (!installed) {
    log_line("update check failed: " + installed.error());
    return;
  }
  if (!*installed) return;  // no newer release
  // Installed; the answer only decides when it takes effect. Anything but "Restart"
  // (Later, the close control, the prompt destroyed unanswered) means the next start.
  if (app.ask(restart_prompt(**installed)) == shell::kResponseOk) app.request_restart();
}

}  // namespace corvellan::update
