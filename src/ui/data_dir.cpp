// SPDX-License-Identifier: MIT
#include "ui/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/fd.h"
#include "common/system.h"

namespace corvellan::ui {

namespace {

// Checks what `fd` (opened from `path`) is and tightens its mode to `mode`.
Result<void> make_private(int fd, const std::string& path, std::string_view what, bool directory, mode_t mode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(std::string(what) + " " + path + ": " + os_error(errno));
  const bool right_type = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!right_type) {
    return unexpected(std::string(what) + " " + path + " is not " + (directory ? "a directory" : "a regular file"));
  }
  if (st.st_uid != ::geteuid()) {
    return unexpected(std::string(what) + " " + path + " is owned by another user (uid " +
                      std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    return unexpected("cannot make the " + std::string(what) + " " + path + " private: " + os_error(errno));
  }
  return {};
}

// The reason an open without following links failed.
std::string open_failure(std::string_view what, const std::string& path, int err, bool directory) {
  struct stat st;
  // With O_DIRECTORY a link to a directory fails as "not a directory": ask the link itself.
  if (err == ELOOP || (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
    return std::string(what) + " " + path + " is a symbolic link";
  }
  if (directory && err == ENOTDIR) return std::string(what) + " " + path + " is not a directory";
  if (!directory && (err == EISDIR || err == ENXIO)) return std::string(what) + " " + path + " is not a regular file";
  return "cannot open the " + std::string(what) + " " + path + ": " + os_error(err);
}

}  // namespace

Result<void> prepare_data_dir(const std::string& dir) {
  constexpr std::string_view kDir = "web view data directory";
  constexpr std::string_view kCookies = "cookie file";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);  // 0777 less the umask
    if (ec) return unexpected("failed to create the " + std::string(kDir) + " " + dir + ": " + ec.message());
    ::mkdir(dir.c_str(), 0700);
  }
  // O_NOFOLLOW: another user who planted a link here does not get the session.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    if (errno == ENOENT) return unexpected("failed to create the " + std::string(kDir) + " " + dir);
    return unexpected(open_failure(kDir, dir, errno, true));
  }
  if (auto ok = make_private(dir_fd.get(), dir, kDir, true, 0700); !ok) return ok;

  const std::string cookies = dir + "/cookies";
  // O_NONBLOCK: a FIFO planted under the name must not hang start-up.
  UniqueFd cookies_fd(::openat(dir_fd.get(), "cookies",
                         O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (cookies_fd.get() < 0) return unexpected(open_failure(kCookies, cookies, errno, false));
  return make_private(cookies_fd.get(), cookies, kCookies, false, 0600);
}

std::optional<std::string> web_data_dir(const std::optional<std::string_view>& xdg_data_home,
                                        const std::optional<std::string_view>& home,
                                        std::string_view identifier) {
  std::string base;
  // XDG Base Directory rules: a relative XDG_DATA_HOME is invalid and ignored.
  if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') {
    base = *xdg_data_home;
  } else if (home && !home->empty()) {
    base = std::string(*home);
    if (base.back() != '/') base += '/';
    base += ".local/share";
  } else {
    return std::nullopt;
  }
  if (base.back() != '/') base += '/';
  base += identifier;
  return base;
}

}  // namespace corvellan::ui
