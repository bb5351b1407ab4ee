// SPDX-License-Identifier: MIT
// corvellan-update: the shell's update cycle up to the installation, in a process of its
// own (the shell starts it from its update task and asks "Update ready" itself). It
// checks the update feed, downloads the offered package, verifies its signature and
// installs it, then prints how that ended as one line of JSON on standard output
// (report.h) and exits with status 0.
//
//   corvellan-update INSTALLED-FILE BUNDLE-TYPE [ROLLED-BACK-VERSION]
//
// INSTALLED-FILE is the file an update replaces (the AppImage, else the executable),
// BUNDLE-TYPE how the running copy was packaged ("deb", "appimage", …, "unknown"),
// ROLLED-BACK-VERSION a version that did not start here and was rolled back: announced
// again, it counts as no update, with one line (update/rollback.h). The
// updater settings and the current version are the compiled-in configuration, read and
// validated as the shell's `updater` component does. Programs run during the
// installation get standard input and error, and standard error as their output: standard
// output is the report's alone. It ends with the shell: a cycle the shell no longer waits
// for stops where it is, as it did when it ran in the shell's own process. Exit status 2
// on wrong arguments, 1 when the report cannot be written.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/log.h"
#include "common/system.h"
#include "config/bundle_type.h"
#include "config/config.h"
#include "update_helper/http_client.h"
#include "update_helper/install.h"
#include "update/report.h"
#include "update/rollback.h"
#include "update/settings.h"
#include "update/signature.h"
#include "update/updater.h"

namespace {

using namespace corvellan;
using namespace corvellan::update;

std::optional<BundleType> bundle_type_named(std::string_view name) {
  for (BundleType type : {BundleType::kDeb, BundleType::kRpm, BundleType::kAppImage, BundleType::kMsi,
                          BundleType::kNsis, BundleType::kUnknown}) {
    if (config::bundle_type_name(type) == name) return type;
  }
  return std::nullopt;
}

// Builds the updater, checks, downloads, verifies and installs. The package is held
// once, in memory.
CycleOutcome check_and_install(const std::string& installed_file, BundleType bundle_type,
                               const std::optional<std::string>& rolled_back) {
  const std::optional<nlohmann::json> entry = config::app_config().plugin_settings("updater");
  auto settings = load_settings(entry ? &*entry : nullptr);
  if (!settings) return unexpected("invalid settings of component `updater`: " + settings.error());
  auto updater = build_updater(*settings, config::package_info().version, installed_file, bundle_type);
  if (!updater) return unexpected(updater.error());

  auto offer = check(*updater, http_get);
  if (!offer) return unexpected(offer.error());
  if (!*offer) return std::optional<std::string>();
  if (skip_announced((*offer)->version, rolled_back)) {
    log_line(skipped_line((*offer)->version));
    return std::optional<std::string>();
  }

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

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<BundleType> bundle_type = argc == 3 || argc == 4 ? bundle_type_named(argv[2]) : std::nullopt;
  if (!bundle_type) {
    log_line("usage: corvellan-update INSTALLED-FILE BUNDLE-TYPE [ROLLED-BACK-VERSION]");
    return 2;
  }
  const std::optional<std::string> rolled_back = argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt;
  // The report keeps the descriptor of standard output; standard output becomes a copy
  // of standard error for everything the installation runs.
  const UniqueFd report(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!report || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    log_line("corvellan-update: standard output: " + os_error(errno));
    return 1;
  }
  // Ended with the shell's thread that waits for it. A shell that ended before this
  // holds no reader of the report any more.
  pollfd reader{report.get(), 0, 0};
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || poll(&reader, 1, 0) != 0) return 1;
  const std::string line = report_line(check_and_install(argv[1], *bundle_type, rolled_back));
  if (const int err = write_all(report.get(), line); err != 0) {
    log_line("corvellan-update: writing the outcome: " + os_error(err));
    return 1;
  }
  return 0;
}
