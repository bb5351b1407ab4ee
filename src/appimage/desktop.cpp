// SPDX-License-Identifier: MIT
#include "appimage/desktop.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "appimage/desktop_entry.h"
#include "common/log.h"
#include "common/spawn.h"
#include "common/system.h"

#ifndef CORVELLAN_APP_ID
#error "CORVELLAN_APP_ID names the application (the configuration's identifier)"
#endif
#ifndef CORVELLAN_APPIMAGE_VERSION
#define CORVELLAN_APPIMAGE_VERSION "0"
#endif

extern char** environ;

namespace corvellan::appimage {
namespace {

constexpr std::string_view kAppId = CORVELLAN_APP_ID;
constexpr size_t kMaxFile = 1 << 20;   // an entry or an icon; anything larger is not ours
constexpr int kProgramMilliseconds = 5000;  // each of the desktop's tools, then it is ended
constexpr std::string_view kSchemeType = "x-scheme-handler/";

// $XDG_DATA_HOME, else ~/.local/share; relative values count as unset, as the XDG Base
// Directory Specification asks.
std::optional<std::string> data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share";
  return std::nullopt;
}

// The folders $XDG_DATA_DIRS names (absolute ones), else /usr/local/share and /usr/share.
std::vector<std::string> data_dirs() {
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    if (dir.starts_with('/')) out.emplace_back(dir);
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  return out;
}

Result<std::string> read_fd(int fd, const std::string& shown) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return unexpected("cannot read " + shown + ": " + os_error(errno));
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxFile) {
    return unexpected(shown + " is not a file of at most 1 MiB");
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected("cannot read " + shown + ": " + os_error(errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFile) return unexpected(shown + " is not a file of at most 1 MiB");
  }
}

// A file of the image (inside its mount or copy, which the runtime made itself), or an
// installed entry: only read.
Result<std::string> read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected("cannot read " + path + ": " + os_error(errno));
  return read_fd(fd.get(), path);
}

// The folder `name` in `parent`, made (mode 0755) when missing and `make`. A link there is
// followed only when it is the user's own, and the folder must belong to the user.
Result<UniqueFd> folder_in(int parent, const std::string& name, const std::string& shown, bool make) {
  if (make && ::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return unexpected("cannot make " + shown + ": " + os_error(errno));
  }
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  // A link there: ELOOP, or ENOTDIR as O_DIRECTORY sees the link itself.
  if (!fd && (errno == ELOOP || errno == ENOTDIR) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid()) return unexpected(shown + " is a link of another user");
    fd.reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!fd) return unexpected("cannot open " + shown + ": " + os_error(errno));
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return unexpected(shown + " belongs to another user");
  return fd;
}

// The folder `relative` ("a/b") below `base`, each step as folder_in.
Result<UniqueFd> folders_in(int base, const std::string& base_shown, std::string_view relative, bool make) {
  UniqueFd dir(::fcntl(base, F_DUPFD_CLOEXEC, 3));
  if (!dir) return unexpected("cannot open " + base_shown + ": " + os_error(errno));
  std::string shown = base_shown;
  while (!relative.empty()) {
    const size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    shown += "/" + name;
    auto next = folder_in(dir.get(), name, shown, make);
    if (!next) return unexpected(next.error());
    dir = std::move(*next);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
  }
  return dir;
}

// The data folder, made with mode 0700 (with the folders above it) when missing and
// `make`: the user's own folder, as configured, so links on its path are followed.
Result<UniqueFd> open_data_home(const std::string& path, bool make) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno == ENOENT && make) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
      const std::string prefix = path.substr(0, slash);
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        return unexpected("cannot make " + prefix + ": " + os_error(errno));
      }
      if (slash == std::string::npos) break;
    }
    fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!fd) return unexpected("cannot open " + path + ": " + os_error(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return unexpected(path + " belongs to another user");
  return fd;
}

// `content` as the file `name` in `dir`: written to a new file beside it, then renamed
// over it, so a reader sees the old file or the new one, and a link of that name is
// replaced, not written through.
Result<void> write_atomically(int dir, const std::string& name, std::string_view content, const std::string& shown) {
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != sizeof random) {
      return unexpected("cannot write " + shown + ": no random bytes");
    }
    char suffix[13];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3],
                  random[4], random[5]);
    temporary = "." + name + "." + suffix;
    fd.reset(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd && errno != EEXIST) return unexpected("cannot write " + shown + ": " + os_error(errno));
  }
  if (!fd) return unexpected("cannot write " + shown + ": " + os_error(EEXIST));
  auto fail = [&](int err) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return unexpected("cannot write " + shown + ": " + os_error(err));
  };
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd.get(), 0644) != 0) return fail(errno);  // whatever the umask
  if (::close(fd.release()) != 0) return fail(errno);
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return fail(errno);
  return {};
}

long now_milliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// A tool's end as a result: it exited with status 0, or what happened.
Result<void> tool_status(std::string_view name, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return unexpected(std::string(name) + " ended with status " + std::to_string(WEXITSTATUS(status)));
  }
  return unexpected(std::string(name) + " ended by signal " + std::to_string(WTERMSIG(status)));
}

// The program `name` on PATH (else the default search path), if there is one.
std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view list = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  return std::nullopt;
}

// Runs a tool of the desktop to its end, within kProgramMilliseconds: the null device as
// its streams, no other descriptor, a session of its own (ended as a whole when it takes
// longer). Reaped before this returns, so the shell that takes this process's place
// inherits no child. Nothing when the tool is not installed.
Result<void> run_tool(std::string_view name, const std::vector<std::string>& args) {
  const auto program = find_program(name);
  if (!program) return {};
  const SpawnSetup setup({ChildStreams::kNull, ChildStreams::kNull, ChildStreams::kNull}, true);
  const std::vector<std::string> env = desktop_environment(environ);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  auto pid = spawn(*program, args, setup, false, envp.data());
  if (!pid) return unexpected("cannot run " + *program + ": " + pid.error());

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  const long deadline = now_milliseconds() + kProgramMilliseconds;
  bool ended = false;
  int status = 0;
  for (long left; !ended && (left = deadline - now_milliseconds()) > 0;) {
    if (pidfd) {
      pollfd fds{pidfd.get(), POLLIN, 0};
      const int n = ::poll(&fds, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      ended = n > 0;
      break;
    }
    // Without pidfds (Linux before 5.3): look again every few milliseconds.
    if (::waitpid(*pid, &status, WNOHANG) == *pid) return tool_status(name, status);
    const timespec pause{0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  if (!ended) ::kill(-*pid, SIGKILL);  // the tool and whatever it started
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    return unexpected(std::string(name) + " took longer than " + std::to_string(kProgramMilliseconds / 1000) + " s");
  }
  return tool_status(name, status);
}

// The image's icons: usr/share/icons/hicolor/<size>/apps/<id>.{png,svg} of the image into
// the same folders below icons/ in the data folder `data`.
void copy_icons(const std::string& appdir, int data, const std::string& data_shown,
                std::vector<std::string>& problems) {
  const std::string from = appdir + "/usr/share/icons/hicolor";
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  const std::unique_ptr<DIR, CloseDir> sizes(::opendir(from.c_str()));
  if (!sizes) {
    problems.push_back("the image has no icons in " + from);
    return;
  }
  while (const dirent* size = ::readdir(sizes.get())) {
    const std::string name = size->d_name;
    if (name == "." || name == "..") continue;
    for (const char* extension : {".png", ".svg"}) {
      const std::string file = std::string(kAppId) + extension;
      const std::string source = from + "/" + name + "/apps/" + file;
      if (::access(source.c_str(), R_OK) != 0) continue;
      auto icon = read_whole_file(source);
      auto folder = icon ? folders_in(data, data_shown, "icons/hicolor/" + name + "/apps", true)
                         : Result<UniqueFd>(unexpected(icon.error()));
      const std::string shown = data_shown + "/icons/hicolor/" + name + "/apps/" + file;
      auto written = folder ? write_atomically(folder->get(), file, *icon, shown)
                            : Result<void>(unexpected(folder.error()));
      if (!written) problems.push_back(written.error());
    }
  }
}

// Whether an installed copy's entry (<id>.desktop in a data folder, the user's own among
// them) handles `type`: that copy keeps the scheme.
bool installed_copy_handles(const std::string& home, std::string_view type) {
  std::vector<std::string> dirs = data_dirs();
  dirs.insert(dirs.begin(), home);
  for (const auto& dir : dirs) {
    auto entry = read_whole_file(dir + "/applications/" + std::string(kAppId) + ".desktop");
    if (!entry) continue;
    for (const auto& handled : mime_types(*entry)) {
      if (handled == type) return true;
    }
  }
  return false;
}

void write_registration(const std::string& appdir, const std::string& home, const std::string& entry,
                        std::vector<std::string>& problems) {
  auto data = open_data_home(home, true);
  if (!data) {
    problems.push_back(data.error());
    return;
  }
  copy_icons(appdir, data->get(), home, problems);
  const std::string name = image_entry_name(kAppId);
  const std::string applications = home + "/applications";
  auto folder = folder_in(data->get(), "applications", applications, true);
  auto written = folder ? write_atomically(folder->get(), name, entry, applications + "/" + name)
                        : Result<void>(unexpected(folder.error()));
  if (!written) {
    problems.push_back(written.error());
    return;
  }
  if (auto cache = run_tool("update-desktop-database", {applications}); !cache) problems.push_back(cache.error());
  std::vector<std::string> args = {"default", name};
  for (const auto& type : mime_types(entry)) {
    if (type.starts_with(kSchemeType) && !installed_copy_handles(home, type)) args.push_back(type);
  }
  if (args.size() > 2) {
    if (auto made = run_tool("xdg-mime", args); !made) problems.push_back(made.error());
  }
}

}  // namespace

void register_with_desktop(const Image& image, const std::string& appdir) {
  const char* opt_out = std::getenv(kOptOutVariable);
  struct statvfs medium{};
  const auto home = data_home();
  const std::string packaged_path = appdir + "/usr/share/applications/" + std::string(kAppId) + ".desktop";
  auto packaged = read_whole_file(packaged_path);
  auto wanted = packaged ? image_entry(*packaged, {image.path, kAppId, CORVELLAN_APPIMAGE_VERSION})
                         : Result<std::string>(unexpected(packaged.error()));
  std::optional<std::string> current;
  if (home) {
    auto data = open_data_home(*home, false);
    auto folder = data ? folder_in(data->get(), "applications", *home + "/applications", false)
                       : Result<UniqueFd>(unexpected(data.error()));
    UniqueFd fd(folder ? ::openat(folder->get(), image_entry_name(kAppId).c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                       : -1);
    if (fd) {
      if (auto text = read_fd(fd.get(), "the entry")) current = std::move(*text);
    }
  }
  const Situation situation{
      .opt_out = opt_out ? std::optional<std::string_view>(opt_out) : std::nullopt,
      .read_only_medium = ::fstatvfs(image.fd.get(), &medium) == 0 && (medium.f_flag & ST_RDONLY) != 0,
      .has_data_home = home.has_value(),
      .current = current ? std::optional<std::string_view>(*current) : std::nullopt,
      .wanted = wanted ? std::optional<std::string_view>(*wanted) : std::nullopt,
  };
  std::vector<std::string> problems;
  switch (decide(situation)) {
    case Step::kSkip:
    case Step::kLeave:
      return;
    case Step::kFail:
      problems.push_back(wanted.error());
      break;
    case Step::kWrite:
      write_registration(appdir, *home, *wanted, problems);
      break;
  }
  if (problems.empty()) return;
  std::string line = "corvellan-appimage: cannot register the image with the desktop: ";
  for (size_t i = 0; i < problems.size(); ++i) line += (i ? "; " : "") + problems[i];
  log_line(line + " (" + kOptOutVariable + "=1 turns this off)");
}

}  // namespace corvellan::appimage
