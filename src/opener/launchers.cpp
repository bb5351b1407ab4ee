// SPDX-License-Identifier: MIT
#include "opener/launchers.h"

#include "common/ascii.h"

namespace corvellan::opener {
namespace {

// Opens the target with its Windows handler. The target is read from the environment so
// that no part of it is ever parsed as PowerShell code.
constexpr std::string_view kWslScript = "Start-Process -FilePath $env:CORVELLAN_OPEN_TARGET";

// "./" keeps a target that begins with "-" from being read as an option by launchers
// that do not accept "--".
std::string guarded(std::string_view target) {
  std::string out;
  if (!target.empty() && target.front() == '-') out = "./";
  out.append(target);
  return out;
}

}  // namespace

std::vector<Launcher> launcher_list(std::string_view target, bool under_wsl, std::string_view wslenv) {
  std::vector<Launcher> list;
  list.reserve(7);
  if (under_wsl) {
    std::string shared(wslenv);
    if (!shared.empty()) shared.push_back(':');
    // "/u": passed only from Linux to Windows programs.
    shared.append(kWslTargetVariable).append("/u");
    list.push_back({"powershell.exe",
                    {"-NoProfile", "-NonInteractive", "-Command", std::string(kWslScript)},
                    {{std::string(kWslTargetVariable), std::string(target)}, {"WSLENV", shared}}});
  }
  const std::string plain = guarded(target);
  list.push_back({"xdg-open", {plain}, {}});
  list.push_back({"gio", {"open", plain}, {}});
  list.push_back({"gnome-open", {plain}, {}});
  for (const char* kde : {"kde-open6", "kde-open5", "kde-open"}) {
    list.push_back({kde, {"--", std::string(target)}, {}});
  }
  return list;
}

bool is_wsl_kernel(std::string_view osrelease) {
  const std::string lower = ascii_lowercase(osrelease);
  return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

std::string command_line(const Launcher& launcher) {
  std::string out = launcher.program;
  for (const auto& arg : launcher.args) out.append(" ").append(arg);
  return out;
}

std::string describe(ExitStatus status) {
  if (status.kind == ExitStatus::Kind::kSignaled) return "signal " + std::to_string(status.code);
  return "exit status " + std::to_string(status.code);
}

void LaunchErrors::launcher_failed(const Launcher& launcher, ExitStatus status) {
  if (first_failure_) return;
  first_failure_ = "Launcher " + command_line(launcher) + " failed with " + describe(status);
}

void LaunchErrors::start_failed(std::string description) { last_start_error_ = std::move(description); }

std::string LaunchErrors::final_error() const {
  if (first_failure_) return *first_failure_;
  if (last_start_error_) return *last_start_error_;
  return "no launcher to try";
}

}  // namespace corvellan::opener
