// SPDX-License-Identifier: MIT
#include "ui/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace corvellan::ui::sandbox {
namespace {

// A non-empty decision line has to begin with this text. The parts listed in a row are searched
// for anywhere in the line, so rows don't repeat it.
constexpr std::string_view kOff = "web content runs without its sandbox: ";

// --- the decision ----------------------------------------------------------------------

struct DecisionCase {
  const char* name;
  Setting setting;
  // No value where the setting alone settles the matter. The rows pair that with needs_probe
  // false, and an outcome with needs_probe true; a new row has to keep the two in step.
  std::optional<ProbeOutcome> probe;
  bool needs_probe;
  bool enable;
  std::vector<std::string> says;  // parts of the line (none: no line)
};

using Kind = ProbeOutcome::Kind;

class Decide : public testing::TestWithParam<DecisionCase> {};

// needs_probe() sees the setting alone, as it must be answered before there is an outcome;
// decide() then gets the same setting together with the row's outcome.
TEST_P(Decide, AnswersAndNamesCauseAndRemedy) {
  const auto& c = GetParam();
  EXPECT_EQ(needs_probe(c.setting), c.needs_probe);
  const Decision d = decide(c.setting, c.probe);
  EXPECT_EQ(d.enable, c.enable);
  if (c.says.empty()) {
    EXPECT_EQ(d.line, "");
  } else {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: 0 if the line begins with kOff, npos otherwise.
    EXPECT_EQ(d.line.rfind(kOff, 0), 0u) << d.line;
    // The line quotes what the program printed, which may span several lines. In
    // "other_failure_multiline" the output starts with an empty line and has a second message, yet
    // the quotation must hold just the text between them.
    EXPECT_EQ(d.line.find('\n'), std::string::npos) << d.line;
    // Keeps quoted output from swelling the line; the row that tests this bound feeds in kLong.
    EXPECT_LT(d.line.size(), 600u) << d.line;
    for (const auto& part : c.says) EXPECT_NE(d.line.find(part), std::string::npos) << part << " not in: " << d.line;
  }
}

// A setting with `change` made to the defaults.
template <typename Change>
Setting setting(Change change) {
  // The untouched defaults are those of the rows with {}: nothing in them decides by itself, so
  // the probe's outcome does. A row made this way shows just the field that matters to it.
  Setting s;
  change(s);
  return s;
}

// The meaning of code depends on the kind: the exit status here, the signal number for kSignalled,
// an errno value for kNotStarted. Without error output the line has nothing to quote and must fall
// back on the status, as in "silent_failure".
ProbeOutcome exited(int code, std::string error_output = {}) { return {Kind::kExited, code, std::move(error_output)}; }

// Well over the 600 characters allowed for a line, and without a newline, so that cutting at the
// end of the first line would not shorten it.
const std::string kLong(5000, 'x');

// The cause is told from the program's words, not its status: "apparmor_loopback" and "container"
// both exit with 1 and end in "Operation not permitted", yet must name different causes. Likewise
// ENOENT leads to installing the package and EACCES to reinstalling it. The later rows vary the
// setting; those that decide by themselves carry no outcome, while an opt-out of "0" counts as not
// set and so still goes to the probe.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decide,
    testing::Values(
        DecisionCase{"probe_succeeded", {}, exited(0), true, true, {}},
        DecisionCase{"probe_succeeded_with_output", {}, exited(0, "bwrap: note\n"), true, true, {}},
        DecisionCase{"apparmor_uid_map",
                     {},
                     exited(1, "bwrap: setting up uid map: Permission denied\n"),
                     true,
                     false,
                     {"bwrap: setting up uid map: Permission denied", "AppArmor", "userns,",
                      "kernel.apparmor_restrict_unprivileged_userns=0"}},
        DecisionCase{"apparmor_loopback",
                     {},
                     exited(1, "bwrap: loopback: Failed RTM_NEWADDR: Operation not permitted\n"),
                     true,
                     false,
                     {"AppArmor", "RTM_NEWADDR"}},
        DecisionCase{"kernel_without_userns",
                     {},
                     exited(1, "bwrap: No permissions to creating new namespace, likely because the kernel does not "
                               "allow non-privileged user namespaces. On e.g. debian this can be enabled with "
                               "'sysctl kernel.unprivileged_userns_clone=1'.\n"),
                     true,
                     false,
                     {"kernel does not allow unprivileged user namespaces", "kernel.unprivileged_userns_clone=1"}},
        DecisionCase{"container",
                     {},
                     exited(1, "bwrap: Creating new namespace failed: Operation not permitted\n"),
                     true,
                     false,
                     {"namespaces cannot be made here", "Creating new namespace failed", "container"}},
        DecisionCase{"other_failure_multiline",
                     {},
                     exited(1, "\nbwrap: Can't mount proc on /newroot/proc: Device busy\nsecond line\n"),
                     true,
                     false,
                     {"bwrap failed (bwrap: Can't mount proc on /newroot/proc: Device busy)",
                      "/usr/bin/bwrap --unshare-all --die-with-parent --ro-bind / / true"}},
        DecisionCase{"silent_failure", {}, exited(127), true, false, {"exit status 127"}},
        DecisionCase{"long_output_kept_short", {}, exited(1, kLong), true, false, {"bwrap failed (xxx"}},
        DecisionCase{"signalled", {}, ProbeOutcome{Kind::kSignalled, SIGSEGV, {}}, true, false, {"signal 11"}},
        DecisionCase{"missing",
                     {},
                     ProbeOutcome{Kind::kNotStarted, ENOENT, {}},
                     true,
                     false,
                     {"/usr/bin/bwrap cannot be run (No such file or directory)", "install the bubblewrap package"}},
        DecisionCase{"not_executable",
                     {},
                     ProbeOutcome{Kind::kNotStarted, EACCES, {}},
                     true,
                     false,
                     {"Permission denied", "reinstall the bubblewrap package"}},
        DecisionCase{"timed_out", {}, ProbeOutcome{Kind::kTimedOut, 0, {}}, true, false, {"did not finish within 5 s"}},
        DecisionCase{"engine_opt_out", setting([](Setting& s) { s.engine_opt_out = "1"; }), std::nullopt, false, false,
                     {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set", "unset it"}},
        DecisionCase{"engine_opt_out_wins_in_flatpak",
                     setting([](Setting& s) { s.engine_opt_out = "yes"; s.inside_flatpak = true; }),
                     std::nullopt, false, false,
                     {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}},
        DecisionCase{"engine_opt_out_zero_is_not_set",
                     setting([](Setting& s) { s.engine_opt_out = "0"; }),
                     exited(0), true, true, {}},
        DecisionCase{"engine_opt_out_empty_is_set",
                     setting([](Setting& s) { s.engine_opt_out = ""; }),
                     std::nullopt, false, false, {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set"}},
        DecisionCase{"flatpak_uses_its_portal",
                     setting([](Setting& s) { s.inside_flatpak = true; }),
                     std::nullopt, false, true, {}},
        DecisionCase{"bus_proxy_missing",
                     setting([](Setting& s) { s.dbus_proxy_error = ENOENT; }),
                     std::nullopt, false, false,
                     {"/usr/bin/xdg-dbus-proxy cannot be run (No such file or directory)",
                      "install the xdg-dbus-proxy package"}},
        DecisionCase{"bus_directory_missing",
                     setting([](Setting& s) { s.missing_bus_directory = "/nonexistent"; }),
                     std::nullopt, false,
                     false, {"DBUS_SESSION_BUS_ADDRESS", "(/nonexistent)", "running session bus, or with none"}},
        DecisionCase{"engine_opt_out_before_bus",
                     setting([](Setting& s) {
                       // Any of these three refuses the sandbox by itself, as the rows above show.
                       // Together, the line still has to name the opt-out, so the bus checks may
                       // not hide it.
                       s.engine_opt_out = "1";
                       s.dbus_proxy_error = ENOENT;
                       s.missing_bus_directory = "/x";
                     }),
                     std::nullopt, false, false,
                     {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct AddressCase {
  const char* name;
  std::string_view address;
  // No value when the address gives no absolute socket path: an abstract socket, TCP or a relative
  // path.
  std::optional<std::string> directory;
};

class BusSocketDirectory : public testing::TestWithParam<AddressCase> {};

// The expected answer is the parent directory of the first address's socket. For
// "unix:path=/tmp/dbus-x/bus,guid=0123abcd" the path ends at the comma, and without its last
// component it is /tmp/dbus-x. A semicolon ends the first address, and "/bus" must give "/", not
// an empty string.
TEST_P(BusSocketDirectory, AsTheEngineBindsIt) {
  EXPECT_EQ(bus_socket_directory(GetParam().address), GetParam().directory);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, BusSocketDirectory,
    testing::Values(AddressCase{"user_bus", "unix:path=/run/user/1000/bus", "/run/user/1000"},
                    AddressCase{"with_guid", "unix:path=/tmp/dbus-x/bus,guid=0123abcd", "/tmp/dbus-x"},
                    AddressCase{"first_of_several", "unix:path=/a/b;unix:path=/c/d", "/a"},
                    AddressCase{"at_root", "unix:path=/bus", "/"},
                    AddressCase{"abstract", "unix:abstract=/tmp/dbus-x", std::nullopt},
                    AddressCase{"tcp", "tcp:host=127.0.0.1,port=1", std::nullopt},
                    AddressCase{"relative", "unix:path=bus", std::nullopt},
                    AddressCase{"empty", "", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- the trial run -----------------------------------------------------------------------

class Probe : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvellan-probe-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in for bwrap: a shell script with `body`.
  std::string program(const std::string& body) {
    const auto path = dir_ / "bwrap";
    // The stream is a temporary, closed at the end of this statement. That matters: Linux refuses
    // to execute a file that is still open for writing (ETXTBSY).
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // A newly written file has no execute permission; without this the run would end as
    // kNotStarted with EACCES.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  // A body that writes its pid to `pidfile` (whole, by renaming) and then sleeps.
  static std::string sleeper(const fs::path& pidfile) {
    // Once the pidfile exists it holds the complete pid, as renaming is atomic. The exec keeps the
    // shell's pid, so the recorded one is that of the sleeping process. The path goes into the
    // script unquoted and must not contain spaces.
    const std::string p = pidfile.string();
    return "echo $$ > " + p + ".new; mv " + p + ".new " + p + "; exec sleep 60";
  }

  fs::path dir_;
};

TEST_F(Probe, SucceedsWithRealArguments) {
  const auto record = dir_ / "args";
  // The shell's printf repeats its format for each argument, giving one per line, so arguments
  // that were joined, split or reordered would show in the comparison.
  ProbeRun run(program("printf '%s\\n' \"$@\" > " + record.string()), probe_args());
  const auto& outcome = run.finish();
  EXPECT_EQ(outcome.kind, Kind::kExited);
  EXPECT_EQ(outcome.code, 0);
  std::ifstream in(record);
  std::string args((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(args, "--unshare-all\n--die-with-parent\n--ro-bind\n/\n/\ntrue\n");
}

TEST_F(Probe, KeepsExitStatusAndErrorOutput) {
  ProbeRun run(program("echo 'bwrap: setting up uid map: Permission denied' >&2; exit 1"), probe_args());
  const auto& outcome = run.finish();
  EXPECT_EQ(outcome.kind, Kind::kExited);
  EXPECT_EQ(outcome.code, 1);
  // The output is kept raw, with its final newline; shortening it for the message is left to
  // decide().
  EXPECT_EQ(outcome.error_output, "bwrap: setting up uid map: Permission denied\n");
  // Addresses are compared, not values: a second call must hand back the same stored outcome. The
  // child has been waited for by then and could not be waited for again.
  EXPECT_EQ(&run.finish(), &outcome);  // answered once
}

TEST_F(Probe, GetsOnlyTheThreeStandardStreams) {
  // A descriptor the test leaves open across exec must not reach the program; its
  // standard input and output are the null device.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // F_DUPFD takes the lowest free number from 57 up, so the assertion below fails if 57 was
  // already in use. The duplicate would survive a plain fork and exec.
  const int leaked = ::fcntl(opened, F_DUPFD, 57);  // without close-on-exec
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  // find lists its descriptors (those it opens itself, above 2, beside them).
  const auto listing = dir_ / "fds";
  // Standard output is the null device here, so find writes to a file of its own: the descriptor's
  // number (%f) and what it points to (%l). -mindepth 1 leaves out the directory itself, whose
  // name std::stoi could not read.
  ProbeRun run(program("exec find /proc/self/fd/ -mindepth 1 -fprintf " + listing.string() + " '%f %l\\n'"), {});
  const auto& outcome = run.finish();
  ::close(leaked);
  EXPECT_EQ(outcome.kind, Kind::kExited);
  std::map<int, std::string> fds;
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    // A line such as "0 /dev/null" becomes key 0 with the value "/dev/null".
    fds[std::stoi(line.substr(0, space))] = line.substr(space + 1);
  }
  // Indexing adds an empty string for a missing key, so a closed stream fails these comparisons
  // instead of going unnoticed.
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1], "/dev/null");
  EXPECT_EQ(fds[2].rfind("pipe:", 0), 0u) << fds[2];
  EXPECT_EQ(fds.count(leaked), 0u);
}

TEST_F(Probe, BoundsWhatItKeepsAndNeverBlocks) {
  // Far more than a pipe holds: the run reads on, keeps the first part.
  ProbeRun run(program("head -c 300000 /dev/zero | tr '\\0' y >&2; exit 3"), {});
  const auto& outcome = run.finish();
  EXPECT_EQ(outcome.kind, Kind::kExited);
  // The script gets to its exit only if the pipe is emptied all along; otherwise tr would block on
  // a full pipe and the outcome would be kTimedOut.
  EXPECT_EQ(outcome.code, 3);
  EXPECT_EQ(outcome.error_output, std::string(kMaxProbeOutput, 'y'));
}

TEST_F(Probe, TimesOutAndKills) {
  const auto pidfile = dir_ / "pid";
  ProbeRun run(program(sleeper(pidfile)), {});
  // Long enough for the script to write its pidfile, far shorter than its 60 s of sleep.
  const auto& outcome = run.finish(std::chrono::milliseconds(1500));
  EXPECT_EQ(outcome.kind, Kind::kTimedOut);
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  // Guards the next check: with a pid of 0 there would be no such /proc entry either, and the test
  // would pass without having shown anything.
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));  // killed and reaped
}

TEST_F(Probe, KilledBySignal) {
  // $$ is the shell's own pid, so the program itself dies of the signal. The code must be the
  // plain signal number, not the 128 + 11 = 139 by which a shell would report it.
  ProbeRun run(program("kill -SEGV $$"), {});
  const auto& outcome = run.finish();
  EXPECT_EQ(outcome.kind, Kind::kSignalled);
  EXPECT_EQ(outcome.code, SIGSEGV);
}

TEST_F(Probe, MissingProgram) {
  // A failed exec has to be told apart from a program that ran and exited with 127, as decide()
  // words the two differently. The failure comes out through finish(), like any other outcome.
  ProbeRun run((dir_ / "absent").string(), probe_args());
  const auto& outcome = run.finish();
  EXPECT_EQ(outcome.kind, Kind::kNotStarted);
  EXPECT_EQ(outcome.code, ENOENT);
}

TEST_F(Probe, UnfinishedRunIsReapedWhenDropped) {
  const auto pidfile = dir_ / "pid";
  pid_t pid = 0;
  {
    ProbeRun run(program(sleeper(pidfile)), {});
    // Waits up to 5 s (500 times 10 ms), so that the run is dropped while its program is certainly
    // running. finish() is not called: ending and reaping the child is left to the destructor at
    // the closing brace.
    for (int i = 0; i < 500 && !fs::exists(pidfile); ++i) ::usleep(10000);
    std::ifstream(pidfile) >> pid;
  }
  ASSERT_GT(pid, 0);
  // A killed child keeps its /proc entry as a zombie until it is waited for, so a missing entry
  // proves both steps.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace corvellan::ui::sandbox
