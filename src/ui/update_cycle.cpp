// SPDX-License-Identifier: MIT
#include "ui/update_cycle.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"
#include "common/log.h"
#include "common/spawn.h"
#include "common/system.h"
#include "config/config.h"
#include "config/bundle_type.h"
#include "host/check.h"
#include "shell/message_dialog.h"
#include "ui/restart_watch.h"
#include "ui/web_context.h"
#include "update/report.h"
#include "update/updater.h"

namespace corvellan::ui {

using update::BundleType;
using update::CycleOutcome;
using update::kReportLimit;
using update::kUpdateHelperName;
using update::read_report;
using update::UpdaterComponentState;

namespace {

// The update helper program: the file named kUpdateHelperName beside the code of the
// shell's update cycle (libcorvellan-ui.so, or the program that holds it), when it is an
// executable file.
Result<std::string> update_helper() {
  return program_beside(reinterpret_cast<const void*>(&run_update_cycle), kUpdateHelperName);
}

// Everything the child writes until it closes its end, of which the first `limit` bytes
// are kept (reading on keeps a chatty child from blocking on a full pipe).
std::string read_bounded(int fd, std::size_t limit) {
  std::string kept;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (kept.size() < limit) kept.append(buffer, std::min(static_cast<std::size_t>(n), limit - kept.size()));
  }
  return kept;
}

// Runs the update helper for `installed_file` and `bundle_type`: it checks, downloads,
// verifies and installs in a process of its own, so that the network client, its
// libraries and the parsing of what the feed sends never enter the shell's process. Its
// standard input and error are the shell's (the package installers it may run get them),
// its standard output the report (report.h).
CycleOutcome run_update_helper(const std::string& installed_file, BundleType bundle_type,
                               const std::optional<std::string>& rolled_back) {
  const std::string name(kUpdateHelperName);
  auto helper = update_helper();
  if (!helper) return unexpected(name + " not found: " + helper.error());
  // Its libraries first: the loader would end it naming one of them, and no package. The
  // window works without the helper, so a missing one ends this cycle, not the shell.
  // Confirmed with the loader, so a lookup wrong about some system never keeps the helper
  // from running (a library it finds after all stays mapped here, never called).
  if (auto missing = host::missing_host_libraries(host::kUpdateHelper, /*confirm=*/true); !missing.empty()) {
    return unexpected(host::missing_libraries_text(missing, host::running_distribution()));
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return unexpected(name + " could not be started: " + os_error(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  ChildStreams streams;
  streams.out = write_end.get();
  std::vector<std::string> args{installed_file, std::string(config::bundle_type_name(bundle_type))};
  if (rolled_back) args.push_back(*rolled_back);
  auto pid = spawn(*helper, args, SpawnSetup(streams, /*new_session=*/false), /*search_path=*/false);
  write_end.reset();
  if (!pid) return unexpected(name + " could not be started: " + pid.error());
  const std::string output = read_bounded(read_end.get(), kReportLimit);
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(name + " could not be waited for: " + os_error(errno));
  }
  if (WIFSIGNALED(status)) return unexpected(name + " was ended by signal " + std::to_string(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) return unexpected(name + " ended with status " + std::to_string(WEXITSTATUS(status)));
  auto outcome = read_report(output);
  if (!outcome) return unexpected(name + " gave " + outcome.error());
  return std::move(*outcome);
}

// Checks, downloads, verifies and installs: the installed version, nothing when no update
// is offered (or only the version that was rolled back), or the updater error. The
// settings and the installed file are checked here first, as the helper will check them
// (an error needs no helper).
CycleOutcome check_and_install(const UpdaterComponentState& component, const semver::Version& current_version,
                               const Result<std::string>& installed_file,
                               const std::optional<std::string>& rolled_back) {
  auto updater = build_updater(component.settings, current_version, installed_file, component.bundle_type);
  if (!updater) return unexpected(updater.error());
  return run_update_helper(updater->installed_file, component.bundle_type, rolled_back);
}

// Hides every window of the process and has the display see it at once: the restart
// watch blocks the main thread, and a window left on screen would stand there unanswered.
void hide_windows() {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) gtk_widget_hide(GTK_WIDGET(item->data));
  g_list_free(toplevels);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

// From now on a restart starts the installed `version` watched (restart_watch.h): the
// process goes back to this version when the new one does not start. Without a data
// directory the new process has nowhere to prove it started: the plain relaunch stays.
void watch_the_restart(const shell::AppHandle& app, const UpdaterComponentState& component,
                       const std::string& installed_file, const std::string& version) {
  const std::optional<std::string>& data_dir = web_context_data_dir();
  if (!data_dir) return;
  WatchedRestart restart;
  restart.installed_file = installed_file;
  restart.new_version = version;
  restart.old_version = config::package_info().version.to_string();
  restart.data_dir = *data_dir;
  const bool packaged = component.bundle_type == BundleType::kDeb || component.bundle_type == BundleType::kRpm;
  restart.owner = packaged ? WatchedRestart::Owner::kPackageManager : WatchedRestart::Owner::kShell;
  if (!packaged) restart.previous = kept_previous_file(installed_file);
  app.watch_restart([restart](const std::string& program, const std::vector<std::string>& args) {
    hide_windows();
    (void)restart_and_watch(restart, program, args);
  });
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
  // The AppImage when the shell runs from one, else this executable.
  const Result<std::string> installed_file = app.appimage() ? Result<std::string>(*app.appimage()) : app.executable();
  const std::optional<std::string>& data_dir = web_context_data_dir();
  const std::optional<std::string> rolled_back = data_dir ? rolled_back_version(*data_dir) : std::nullopt;
  auto installed = check_and_install(component, config::package_info().version, installed_file, rolled_back);
  if (!installed) {
    log_line("update check failed: " + installed.error());
    return;
  }
  if (!*installed) return;  // no newer release
  watch_the_restart(app, component, *installed_file, **installed);
  // Installed; the answer only decides when it takes effect. Anything but "Restart"
  // (Later, the close control, the prompt destroyed unanswered) means the next start.
  if (app.ask(restart_prompt(**installed)) == shell::kResponseOk) app.request_restart();
}

}  // namespace corvellan::ui
