// SPDX-License-Identifier: MIT
// Starting real launcher processes: fake launchers first (and alone) on PATH record what
// they were given and how they were started.
#include "opener/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvellan::opener {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  for (char c : text) {
    if (c == '\0') {
      out.push_back(item);
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  return out;
}

// A temporary directory that is the whole PATH of this test process.
class FakeLaunchers : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvellan-launchers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "bin");
    fs::create_directory(dir_ / "out");
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A launcher that records its environment, arguments, its standard streams, whether it
  // leads its own session, and its pid, then runs `tail` (shell code) and exits with its
  // status.
  void fake(const std::string& name, const std::string& tail = "exit 0") {
    const fs::path out = dir_ / "out" / name;
    std::ofstream script(dir_ / "bin" / name);
    script << "#!/bin/sh\n"
           << "out='" << out.string() << "'\n"
           << "/usr/bin/env -0 > \"$out.environ\"\n"
           << "PATH=/usr/bin:/bin\n"
           << "echo $$ > \"$out.pid\"\n"
           << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.args\"\n"
           << "printf '%s\\n%s\\n%s\\n' \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
              "\"$(readlink /proc/$$/fd/2)\" > \"$out.fds\"\n"
           // Every open descriptor but the one the shell reads this script from, looked
           // at with the shell's own `test` (no command that opens descriptors of its own).
           << "open=''; n=0; while [ $n -lt 256 ]; do if [ -e /proc/$$/fd/$n ] && ! [ /proc/$$/fd/$n -ef \"$0\" ]; "
              "then open=\"$open$n \"; fi; n=$((n+1)); done; echo \"$open\" > \"$out.open\"\n"
           << "set -- $(cut -d' ' -f6 /proc/$$/stat); echo \"$1\" > \"$out.sid\"\n"
           << "printenv " << kWslTargetVariable << " > \"$out.env\"; printenv WSLENV >> \"$out.env\"\n"
           << "echo started >&2\n"
           << tail << "\n";
    script.close();
    fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
  }

  bool started(const std::string& name) const { return fs::exists(dir_ / "out" / (name + ".args")); }
  std::vector<std::string> args(const std::string& name) const {
    return split_nul(read_file(dir_ / "out" / (name + ".args")));
  }
  std::string recorded(const std::string& name, const std::string& what) const {
    return read_file(dir_ / "out" / (name + "." + what));
  }
  // The launcher's environment by name.
  std::map<std::string, std::string> environment(const std::string& name) const {
    std::map<std::string, std::string> env;
    for (const auto& entry : split_nul(recorded(name, "environ"))) {
      const auto eq = entry.find('=');
      env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return env;
  }

  fs::path dir_;
  std::string saved_path_;
};

const std::string kMail = "mailto:a@b.example?subject=Two words&body=x%20y";

TEST_F(FakeLaunchers, WorkingXdgOpenIsTheOnlyLauncher) {
  fake("xdg-open");
  fake("gio");
  // Descriptors the shell's libraries leave inheritable must not reach the launcher.
  const int leaked = ::open("/dev/urandom", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto result = open_with_default_handler(kMail);
  ::close(leaked);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(args("xdg-open"), (std::vector<std::string>{kMail}));
  EXPECT_FALSE(started("gio"));
  // Standard streams on the null device, and a session of its own.
  EXPECT_EQ(recorded("xdg-open", "fds"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(recorded("xdg-open", "open"), "0 1 2 \n");
  EXPECT_EQ(recorded("xdg-open", "sid"), recorded("xdg-open", "pid"));
}

TEST_F(FakeLaunchers, MissingXdgOpenFallsBackToGio) {
  fake("gio");
  auto result = open_with_default_handler("tel:+1-555-0100");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(args("gio"), (std::vector<std::string>{"open", "tel:+1-555-0100"}));
}

TEST_F(FakeLaunchers, EachLauncherInTurnWithItsArguments) {
  // Every launcher but the last fails quickly; the last one takes the URL.
  for (const char* name : {"xdg-open", "gio", "gnome-open", "kde-open6", "kde-open5"}) fake(name, "exit 1");
  fake("kde-open");
  auto result = open_with_default_handler("-sms:1");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(args("xdg-open"), (std::vector<std::string>{"./-sms:1"}));
  EXPECT_EQ(args("gio"), (std::vector<std::string>{"open", "./-sms:1"}));
  EXPECT_EQ(args("gnome-open"), (std::vector<std::string>{"./-sms:1"}));
  EXPECT_EQ(args("kde-open6"), (std::vector<std::string>{"--", "-sms:1"}));
  EXPECT_EQ(args("kde-open5"), (std::vector<std::string>{"--", "-sms:1"}));
  EXPECT_EQ(args("kde-open"), (std::vector<std::string>{"--", "-sms:1"}));
}

TEST_F(FakeLaunchers, NoLauncherInstalledFailsWithFileNotFound) {
  auto result = open_with_default_handler("https://a.example/");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No such file or directory");
}

TEST_F(FakeLaunchers, FirstLauncherFailureIsReportedOverLaterStartErrors) {
  fake("xdg-open", "exit 1");
  fake("gio", "exit 3");
  fake("gnome-open", "kill -KILL $$");
  auto result = open_with_default_handler("https://a.example/");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Launcher xdg-open https://a.example/ failed with exit status 1");
  EXPECT_TRUE(started("gio"));
  EXPECT_TRUE(started("gnome-open"));
}

TEST_F(FakeLaunchers, KilledLauncherCountsAsFailure) {
  fake("xdg-open", "kill -TERM $$");
  auto result = open_with_default_handler("https://a.example/");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Launcher xdg-open https://a.example/ failed with signal 15");
}

TEST_F(FakeLaunchers, NonExecutableLauncherIsAStartError) {
  fake("xdg-open");
  fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
  auto result = open_with_default_handler("https://a.example/");
  ASSERT_FALSE(result.has_value());
  // The kde-open launcher tried last is missing: its error replaces "Permission denied".
  EXPECT_EQ(result.error(), "No such file or directory");
}

// The environment of this test process by name.
std::map<std::string, std::string> own_environment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    env[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
  }
  return env;
}

// The variables whose values differ between two environments, one "NAME: got … wanted …"
// line each.
std::string differences(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> both;
  for (const auto& [name, value] : got) both[name].first = value;
  for (const auto& [name, value] : want) both[name].second = value;
  std::string out;
  for (const auto& [name, values] : both) {
    if (values.first == values.second) continue;
    out += name + ": got " + (values.first ? "'" + *values.first + "'" : "nothing") + ", wanted " +
           (values.second ? "'" + *values.second + "'" : "nothing") + "\n";
  }
  return out;
}

// Sets variables for one test and puts the earlier values back afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::map<std::string, std::string> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A shell started from its AppImage has the runtime's variables for its image. The
// program that takes a link is the desktop's, not part of that image: it gets every
// other variable as the shell has it, and none of those four.
TEST_F(FakeLaunchers, LaunchersGetTheEnvironmentWithoutTheImagesVariables) {
  const ScopedEnvironment image({{"APPIMAGE", "/home/u/Corvellan.AppImage"},
                                 {"APPDIR", "/tmp/.mount_Corvel1"},
                                 {"OWD", "/home/u"},
                                 {"ARGV0", ""},
                                 // Neighbours by name, and the user's own settings, stay.
                                 {"APPIMAGE_EXTRACT_AND_RUN", "1"},
                                 {"XAPPDIR", "x"},
                                 {"OWD2", "y"},
                                 {"LANG", "de_DE.UTF-8"},
                                 {"CORVELLAN_TEST_VALUE", "a=b c\nd"}});
  std::map<std::string, std::string> expected = own_environment();
  for (const char* name : {"APPIMAGE", "APPDIR", "OWD", "ARGV0"}) expected.erase(name);

  const struct {
    const char* name;
    std::string token;
  } cases[] = {{"without_token", ""}, {"with_token", "launch-token-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "out");
    fs::create_directory(dir_ / "out");
    fake("xdg-open", "exit 1");
    fake("gio");
    ASSERT_TRUE(open_with_default_handler("https://a.example/", c.token).has_value());
    auto want = expected;
    if (!c.token.empty()) want["XDG_ACTIVATION_TOKEN"] = want["DESKTOP_STARTUP_ID"] = c.token;
    // The first launcher, which failed, and the one that took the URL alike.
    for (const char* launcher : {"xdg-open", "gio"}) {
      auto got = environment(launcher);
      for (const char* shells_own : {"PWD", "SHLVL", "_"}) {  // the launcher script's shell sets these
        got.erase(shells_own);
        want.erase(shells_own);
      }
      EXPECT_EQ(differences(got, want), "") << launcher;
    }
  }
}

// The WSL launcher too: it gets the same environment with its own entries added.
TEST_F(FakeLaunchers, WslLauncherGetsNoImageVariables) {
  fake("powershell.exe");
  const ScopedEnvironment image({{"APPIMAGE", "/a.AppImage"}, {"APPDIR", "/m"}, {"OWD", "/"}, {"ARGV0", "x"}});
  ASSERT_TRUE(run_launchers(launcher_list("https://a.example/", true, "")).has_value());
  const auto got = environment("powershell.exe");
  for (const char* name : {"APPIMAGE", "APPDIR", "OWD", "ARGV0"}) EXPECT_EQ(got.count(name), 0u) << name;
  EXPECT_EQ(got.at(std::string(kWslTargetVariable)), "https://a.example/");
}

bool has_thread_named(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

// /proc/<pid>/stat's state field: 'Z' while a finished child is unreaped, nothing once
// it has been reaped.
std::optional<char> process_state(const std::string& pid) {
  std::string stat = read_file("/proc/" + pid + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

TEST_F(FakeLaunchers, SlowLauncherSucceedsAfterGracePeriodAndIsReaped) {
  fake("xdg-open", "sleep 3; exit 1");
  fake("gio");
  const auto before = std::chrono::steady_clock::now();
  auto result = open_with_default_handler("https://a.example/");
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_GE(took, kLaunchGracePeriod);
  EXPECT_LT(took, 2500ms) << "returned only after the launcher ended";
  EXPECT_FALSE(started("gio"));
  // Its waiter thread (the kernel keeps 15 bytes of the name) waits for it ...
  EXPECT_TRUE(has_thread_named("open-launcher-w"));
  std::string pid = recorded("xdg-open", "pid");
  pid.pop_back();
  // ... and reaps it once it ends, then ends itself.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((process_state(pid) || has_thread_named("open-launcher-w")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(process_state(pid), std::nullopt) << "launcher left unreaped";
  EXPECT_FALSE(has_thread_named("open-launcher-w"));
}

TEST_F(FakeLaunchers, WaiterThreadsEndWhenLaunchersExitEarly) {
  fake("xdg-open", "exit 1");
  fake("gio");
  ASSERT_TRUE(open_with_default_handler("https://a.example/").has_value());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (has_thread_named("open-launcher-w") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(has_thread_named("open-launcher-w"));
}

TEST_F(FakeLaunchers, WslLauncherGetsTheTargetInItsEnvironment) {
  fake("powershell.exe");
  ::setenv("WSLENV", "USERPROFILE/p", 1);
  const std::string url = "https://a.example/?q=1&r='x'\"$(y)";
  auto result = run_launchers(launcher_list(url, true, "USERPROFILE/p"));
  ::unsetenv("WSLENV");
  ASSERT_TRUE(result.has_value()) << result.error();
  auto got = args("powershell.exe");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "-NoProfile");
  EXPECT_EQ(got[3].find(url), std::string::npos);
  EXPECT_EQ(recorded("powershell.exe", "env"), url + "\nUSERPROFILE/p:" + std::string(kWslTargetVariable) + "/u\n");
}

}  // namespace
}  // namespace corvellan::opener
