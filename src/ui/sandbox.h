// SPDX-License-Identifier: MIT
#pragma once
// Whether the web content process runs in the engine's bubblewrap sandbox. The engine
// starts it under bwrap in namespaces of its own with a seccomp filter; where bwrap
// cannot make namespaces (user namespaces restricted by AppArmor, a container, a
// sandbox around the shell) every web process would fail to start and the window would
// stay blank. So bwrap is tried once with a trivial command first, and the shell runs
// without the sandbox, saying why in one line, when that trial fails.
// The decision is pure (decide); the trial run is its adapter (ProbeRun).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"

namespace corvellan::ui::sandbox {

// The program the engine runs its web processes with.
inline constexpr std::string_view kBwrap = "/usr/bin/bwrap";
// The engine's own switch: set to anything but "0" (the empty value too) it starts web
// processes without bwrap, whatever the shell asks for.
inline constexpr std::string_view kEngineOptOut = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
// The trial's arguments after kBwrap: every namespace the engine asks for, the root
// read-only, a command that does nothing.
std::vector<std::string> probe_args();
// How long the trial may take before it counts as failed; it takes tens of ms.
inline constexpr std::chrono::milliseconds kProbeTimeout{5000};
// How much of bwrap's standard error is kept.
inline constexpr std::size_t kMaxProbeOutput = 4096;

// What the trial run of bwrap gave.
struct ProbeOutcome {
  enum class Kind {
    kExited,      // ended by itself: `code` is its exit status
    kSignalled,   // killed by signal `code`
    kNotStarted,  // could not be run: `code` is the errno value
    kTimedOut,    // still running after kProbeTimeout (then killed)
  };
  Kind kind = Kind::kExited;
  int code = 0;
  std::string error_output;  // its standard error, at most kMaxProbeOutput bytes
};

// What the shell knows before the trial.
struct Setting {
  // The value of kEngineOptOut, when set.
  std::optional<std::string> engine_opt_out;
  // The shell runs inside a Flatpak sandbox (/.flatpak-info exists): the engine then
  // starts web processes through the Flatpak portal, not bwrap.
  bool inside_flatpak = false;
  // The errno value when /usr/bin/xdg-dbus-proxy cannot be run (0 when it can): the
  // engine reaches the buses from the sandbox through it, and ends the whole program
  // when it cannot start it.
  int dbus_proxy_error = 0;
  // The directory of the session bus socket when the bus address names one in a
  // directory that does not exist: the engine binds that directory into its bus
  // proxy's sandbox, and that failing too ends the program.
  std::optional<std::string> missing_bus_directory;
};

struct Decision {
  bool enable = false;
  // One line for standard error when the sandbox stays off; empty when it is on.
  std::string line;
};

// The program that carries the buses into the sandbox.
inline constexpr std::string_view kDbusProxy = "/usr/bin/xdg-dbus-proxy";

// The directory the engine binds for a session bus `address` ("unix:path=/run/user/1000/bus"
// gives "/run/user/1000"), as it reads it: the first entry's path when that is a
// "unix:path=" address; nothing for any other (abstract sockets, TCP).
std::optional<std::string> bus_socket_directory(std::string_view address);

// Whether the trial run is needed at all: not when the engine's switch turns the
// sandbox off anyway, inside Flatpak, nor when the bus proxy could not start.
bool needs_probe(const Setting& setting);

// On, off with the line naming the cause and the remedy. `probe` is the trial's
// outcome when needs_probe(setting) (nothing otherwise).
Decision decide(const Setting& setting, const std::optional<ProbeOutcome>& probe);

// The engine's switch counts as set for any value but "0", as the engine reads it.
bool opt_out_set(const std::optional<std::string>& value);

// The trial run, started at once and read when the answer is needed: `program` with
// `args`, no shell, standard input and output on the null device, standard error on a
// pipe, no other descriptor of the shell. Destroying an unfinished run kills and reaps it.
class ProbeRun {
 public:
  ProbeRun(const std::string& program, const std::vector<std::string>& args);
  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;
  ~ProbeRun();

  // Waits until the program ends, or at most `timeout` from the start, and returns what
  // it gave; later calls return the same.
  const ProbeOutcome& finish(std::chrono::milliseconds timeout = kProbeTimeout);

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point started_;
  pid_t pid_ = -1;
  UniqueFd error_pipe_;
  std::optional<ProbeOutcome> outcome_;
};

// This process's setting: the engine's switch from the environment, Flatpak from
// /.flatpak-info.
Setting current_setting();

// Starts the trial run for this process when it is needed, so that it runs while the
// toolkit starts; later calls do nothing. Main thread.
void start_probe();

// This process's decision, made once: the trial run (started here when start_probe was
// not called) is waited for. Main thread.
const Decision& decision();

}  // namespace corvellan::ui::sandbox
