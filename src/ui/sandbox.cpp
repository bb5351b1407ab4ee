// SPDX-License-Identifier: MIT
#include "ui/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <algorithm>
#include <cstring>
#include <utility>

#include "common/spawn.h"

namespace corvellan::ui::sandbox {
namespace {

// bwrap's first line of complaint, without its newline, at most `limit` bytes.
std::string first_line(std::string_view text, std::size_t limit = 200) {
  const auto start = text.find_first_not_of("\n\r \t");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  // Without a newline find gives npos, and substr then keeps the whole text.
  text = text.substr(0, text.find('\n'));
  if (text.size() > limit) return std::string(text.substr(0, limit)) + "…";
  return std::string(text);
}

// The trial as one would type it.
std::string probe_command() {
  std::string command(kBwrap);
  for (const auto& arg : probe_args()) command += " " + arg;
  return command;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct Explanation {
  std::string cause;
  std::string remedy;
};

// What bwrap's words mean here and what lets it run. Its messages (bubblewrap 0.8):
// AppArmor's restriction of unprivileged user namespaces (Ubuntu 23.10 and later) lets
// the namespace be made but takes the capabilities in it, so writing the uid map or
// setting up the loopback device is denied; a kernel without unprivileged user
// namespaces refuses to make one; a container's system-call filter refuses clone/unshare.
Explanation explain_exit(const ProbeOutcome& probe) {
  const std::string said = first_line(probe.error_output);
  // A blank complaint leaves only the number to quote: status 1 with no output gives "exit status
  // 1". The tests below search the whole output, so a telling line counts even when it isn't the
  // first.
  const std::string quoted = said.empty() ? "exit status " + std::to_string(probe.code) : said;
  const std::string_view text = probe.error_output;
  // This must stay ahead of the "Operation not permitted" test: a complaint such as "loopback:
  // Failed RTM_NEWADDR: Operation not permitted" matches both, and only this branch names the
  // AppArmor remedy.
  if (contains(text, "uid map") || contains(text, "loopback:")) {
    return {"bwrap may not use the user namespace it made (" + quoted +
                "), as when AppArmor restricts unprivileged user namespaces",
            "allow them for /usr/bin/bwrap with an AppArmor profile that grants \"userns,\" (Ubuntu 23.10 and "
            "later), or set the sysctl kernel.apparmor_restrict_unprivileged_userns=0"};
  }
  // The word is cut at "creat" so that both "create" and "creating" match.
  if (contains(text, "No permissions to creat") || contains(text, "does not allow non-privileged user namespaces")) {
    return {"the kernel does not allow unprivileged user namespaces (" + quoted + ")",
            "set the sysctl kernel.unprivileged_userns_clone=1 and user.max_user_namespaces above 0"};
  }
  // The broadest match comes last, since "Operation not permitted" is the system's text for many
  // failures.
  if (contains(text, "Creating new namespace failed") || contains(text, "Operation not permitted")) {
    return {"namespaces cannot be made here (" + quoted + "), as inside a container or another sandbox",
            "start the shell outside it, or let it create user namespaces"};
  }
  return {"bwrap failed (" + quoted + ")", "check that the bubblewrap package works: " + probe_command()};
}

// decide returns before this for exit status 0, so kExited here means a nonzero status.
Explanation explain(const ProbeOutcome& probe) {
  switch (probe.kind) {
    case ProbeOutcome::Kind::kExited:
      return explain_exit(probe);
    case ProbeOutcome::Kind::kSignalled:
      return {"bwrap was killed by signal " + std::to_string(probe.code) +
                  (probe.error_output.empty() ? std::string() : " (" + first_line(probe.error_output) + ")"),
              "check that the bubblewrap package works"};
    case ProbeOutcome::Kind::kNotStarted:
      return {std::string(kBwrap) + " cannot be run (" + std::strerror(probe.code) + ")",
              probe.code == ENOENT ? "install the bubblewrap package" : "reinstall the bubblewrap package"};
    case ProbeOutcome::Kind::kTimedOut:
      return {"bwrap did not finish within " + std::to_string(kProbeTimeout.count() / 1000) + " s",
              "check that the bubblewrap package works"};
  }
  // Reached only if kind holds a value outside the enumerators.
  return {"bwrap failed", "check that the bubblewrap package works"};
}

}  // namespace

std::vector<std::string> probe_args() {
  // bwrap passes on its command's exit status, so 0 shows both that the namespaces were made and
  // that "true" ran in them.
  return {"--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "true"};
}

bool opt_out_set(const std::optional<std::string>& value) { return value && *value != "0"; }

std::optional<std::string> bus_socket_directory(std::string_view address) {
  constexpr std::string_view kUnixPath = "unix:path=";
  // substr clamps to the length, so an address shorter than the prefix simply compares unequal.
  if (address.substr(0, kUnixPath.size()) != kUnixPath) return std::nullopt;
  std::string_view path = address.substr(kUnixPath.size());
  // Cuts at the first option or further address: "/run/user/1000/bus,guid=ab" becomes
  // "/run/user/1000/bus", and the last slash then gives "/run/user/1000".
  path = path.substr(0, path.find_first_of(",;"));
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // A socket directly under the root, "/bus", has its slash at 0; cutting there would leave an
  // empty name instead of "/".
  return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

bool needs_probe(const Setting& setting) {
  // These conditions mirror the cases decide settles without a probe. A case added to one belongs
  // in the other, or decide is left without an outcome it needs.
  return !opt_out_set(setting.engine_opt_out) && !setting.inside_flatpak && setting.dbus_proxy_error == 0 &&
         !setting.missing_bus_directory;
}

Decision decide(const Setting& setting, const std::optional<ProbeOutcome>& probe) {
  if (opt_out_set(setting.engine_opt_out)) {
    return {false, "web content runs without its sandbox: " + std::string(kEngineOptOut) +
                       " is set; unset it to run web content in the sandbox"};
  }
  // Comes before the bus checks: web processes go through the portal here, so a missing proxy must
  // not turn the sandbox off.
  if (setting.inside_flatpak) return {true, {}};
  if (setting.dbus_proxy_error != 0) {
    return {false, "web content runs without its sandbox: " + std::string(kDbusProxy) + " cannot be run (" +
                       std::strerror(setting.dbus_proxy_error) +
                       "), which the engine needs to reach the buses from the sandbox; to turn it on, " +
                       (setting.dbus_proxy_error == ENOENT ? "install" : "reinstall") + " the xdg-dbus-proxy package"};
  }
  if (setting.missing_bus_directory) {
    return {false, "web content runs without its sandbox: the session bus address (DBUS_SESSION_BUS_ADDRESS) names "
                   "a socket in a directory that does not exist (" + *setting.missing_bus_directory +
                       "), which the engine's bus proxy needs; to turn it on, start the shell with the address of a "
                       "running session bus, or with none"};
  }
  if (!probe) return {false, "web content runs without its sandbox: bwrap was not tried; this is a fault of the shell"};
  // Only the exit status counts; warnings on standard error with status 0 still enable the
  // sandbox.
  if (probe->kind == ProbeOutcome::Kind::kExited && probe->code == 0) return {true, {}};
  const Explanation why = explain(*probe);
  return {false, "web content runs without its sandbox: " + why.cause + "; to turn it on, " + why.remedy};
}

// The clock starts before the spawn, so starting up counts against the timeout. A failure is
// stored in outcome_ with pid_ left at -1: finish then returns it at once and the destructor has
// nothing to do.
ProbeRun::ProbeRun(const std::string& program, const std::vector<std::string>& args) : started_(Clock::now()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome_ = ProbeOutcome{ProbeOutcome::Kind::kNotStarted, errno, {}};
    return;
  }
  UniqueFd read_end(fds[0]);
  // Closed when the constructor returns. If this process kept its write end, finish would never
  // see end-of-file and would wait out the whole timeout.
  UniqueFd write_end(fds[1]);
  ChildStreams streams;
  streams.in = ChildStreams::kNull;
  streams.out = ChildStreams::kNull;
  streams.err = write_end.get();
  const SpawnSetup setup(streams, false);
  auto pid = spawn(program, args, setup, false);
  if (!pid) {
    // spawn reports the system's text; the errno value is what explains it.
    const int e = setup.error() != 0 ? setup.error() : (::access(program.c_str(), X_OK) == 0 ? EIO : errno);
    // An error recorded by setup comes first. Otherwise access supplies one: a missing program
    // gives ENOENT, which explain turns into advice to install the package. EIO stands for a
    // program that is executable yet did not start.
    outcome_ = ProbeOutcome{ProbeOutcome::Kind::kNotStarted, e, {}};
    return;
  }
  pid_ = *pid;
  error_pipe_ = std::move(read_end);
}

ProbeRun::~ProbeRun() {
  // Covers a run that never started or is already reaped. kill with 0 or -1 would signal a whole
  // process group or every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

const ProbeOutcome& ProbeRun::finish(std::chrono::milliseconds timeout) {
  if (outcome_) return *outcome_;
  // Counted from the start, not from this call: called 2 s after the start with the default 5 s,
  // it waits at most 3 s more.
  const auto deadline = started_ + timeout;
  auto remaining_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, because poll takes a negative timeout as no limit.
    return left > 0 ? static_cast<int>(left) : 0;
  };
  std::string output;
  // Standard error until it closes (bwrap and its command ended) or time is up.
  while (error_pipe_) {
    pollfd p{error_pipe_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    // Time is up or poll failed. The process may have ended all the same, so its status is still
    // asked for below.
    if (ready <= 0) break;
    char buffer[1024];
    const ssize_t n = ::read(error_pipe_.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      error_pipe_.reset();
      break;
    }
    // Output past the limit is read and dropped, so a talkative child doesn't block on a full
    // pipe. With 4000 bytes held, a read of 1024 adds 96; the size never passes the limit, so the
    // subtraction can't wrap.
    output.append(buffer, std::min(static_cast<std::size_t>(n), kMaxProbeOutput - output.size()));
  }
  // Then its exit, within what is left of the time.
  int status = 0;
  pid_t ended = 0;
  for (;;) {
    ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended < 0 && errno == EINTR) continue;
    // Tested after waitpid, so a process that has already ended gets its real status even when no
    // time is left.
    if (ended != 0 || remaining_ms() == 0) break;
    ::poll(nullptr, 0, std::min(5, remaining_ms()));
  }
  ProbeOutcome outcome;
  outcome.error_output = std::move(output);
  if (ended == pid_ && WIFEXITED(status)) {
    outcome.kind = ProbeOutcome::Kind::kExited;
    outcome.code = WEXITSTATUS(status);
  } else if (ended == pid_ && WIFSIGNALED(status)) {
    outcome.kind = ProbeOutcome::Kind::kSignalled;
    outcome.code = WTERMSIG(status);
  } else if (ended == 0) {
    outcome.kind = ProbeOutcome::Kind::kTimedOut;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  } else {
    // Reaped by someone else: nothing is known of how it ended.
    outcome.kind = ProbeOutcome::Kind::kNotStarted;
    outcome.code = errno;
  }
  // Once reaped, the number may be given to another process; -1 keeps the destructor from killing
  // that one.
  pid_ = -1;
  error_pipe_.reset();
  outcome_ = std::move(outcome);
  return *outcome_;
}

namespace {

std::unique_ptr<ProbeRun>& process_probe() {
  // Never freed, so no destructor runs for it at exit.
  static auto* run = new std::unique_ptr<ProbeRun>();
  return *run;
}

}  // namespace

Setting current_setting() {
  Setting setting;
  if (const char* value = std::getenv(std::string(kEngineOptOut).c_str())) setting.engine_opt_out = value;
  setting.inside_flatpak = ::access("/.flatpak-info", F_OK) == 0;
  // The errno picks the advice in decide: ENOENT says install, any other value says reinstall.
  if (::access(std::string(kDbusProxy).c_str(), X_OK) != 0) setting.dbus_proxy_error = errno;
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    auto directory = bus_socket_directory(address);
    if (directory && ::access(directory->c_str(), F_OK) != 0) setting.missing_bus_directory = std::move(directory);
  }
  return setting;
}

void start_probe() {
  static bool started = false;
  if (started) return;
  // Set before the check, so a setting that needs no trial isn't looked at again by later calls.
  started = true;
  if (needs_probe(current_setting())) process_probe() = std::make_unique<ProbeRun>(std::string(kBwrap), probe_args());
}

const Decision& decision() {
  static const Decision* made = [] {
    start_probe();
    std::optional<ProbeOutcome> outcome;
    if (auto& run = process_probe()) {
      // Copied out before the reset, since finish returns a reference into the run.
      outcome = run->finish();
      run.reset();
    }
    // The setting is read afresh here, while start_probe judged an earlier reading; the
    // environment should not change in between. With no run, outcome is empty and decide settles
    // the matter from the setting.
    return new Decision(decide(current_setting(), outcome));
  }();
  return *made;
}

}  // namespace corvellan::ui::sandbox
