// SPDX-License-Identifier: MIT
#include "update_helper/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "common/system.h"
#include "update/install_plan.h"

namespace corvellan::update {
namespace {

// Six random bytes for a name; the names need to differ, not to be secret, and the
// directory is created exclusively, so a short read is filled from the clock.
std::array<std::uint8_t, kStagingRandomChars> random_bytes() {
  std::array<std::uint8_t, kStagingRandomChars> bytes{};
  const ssize_t n = getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK);
  if (n != static_cast<ssize_t>(bytes.size())) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    auto seed = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(getpid()) << 20);
    for (auto& b : bytes) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<std::uint8_t>(seed >> 56);
    }
  }
  return bytes;
}

// A location opened for making a staging directory in it, and the path its entries are
// named by.
struct OpenLocation {
  UniqueFd fd;
  std::string path;  // ends in "/"
};

Result<OpenLocation> open_as_named(const std::string& location) {
  UniqueFd fd(open(location.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return unexpected(os_error(errno));
  return OpenLocation{std::move(fd), location.ends_with('/') ? location : location + "/"};
}

// The canonical path of `location`, walked from the root one directory at a time without
// following a symbolic link, each directory checked through its own descriptor: what the
// checks saw is what the path names, and nobody but root and this user can change that.
Result<OpenLocation> open_whole_path(const std::string& location) {
  if (!location.starts_with('/')) return unexpected("staging location " + location + " is not an absolute path");
  std::unique_ptr<char, decltype(&free)> resolved(realpath(location.c_str(), nullptr), &free);
  if (!resolved) return unexpected(os_error(errno));
  const std::string canonical = resolved.get();
  const uid_t user = geteuid();
  UniqueFd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string walked = "/";
  for (size_t begin = 0;;) {
    if (!dir) return unexpected(os_error(errno));
    struct stat st {};
    if (fstat(dir.get(), &st) != 0) return unexpected(os_error(errno));
    if (!changed_only_by_root_or(st, user)) return unexpected(walked + " may be changed by other users");
    while (begin < canonical.size() && canonical[begin] == '/') ++begin;
    if (begin == canonical.size()) break;
    const size_t end = std::min(canonical.find('/', begin), canonical.size());
    const std::string component = canonical.substr(begin, end - begin);
    dir = UniqueFd(openat(dir.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    walked += component + "/";
    begin = end;
  }
  return OpenLocation{std::move(dir), walked};
}

}  // namespace

bool changed_only_by_root_or(const struct stat& st, uid_t user) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != user) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

Result<StagingDir> StagingDir::create(const std::string& location, std::string_view prefix, LocationCheck check,
                                      const std::function<void()>& made) {
  auto opened = check == LocationCheck::kWholePath ? open_whole_path(location) : open_as_named(location);
  if (!opened) return unexpected(opened.error());
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
    std::string name = staging_name(prefix, random_bytes());
    // Private from the start: nobody else may put anything in it or look inside.
    if (mkdirat(opened->fd.get(), name.c_str(), 0700) != 0) {
      last_error = errno;
      if (last_error == EEXIST) continue;
      break;
    }
    if (made) made();
    std::string path = opened->path + name;
    UniqueFd fd(openat(opened->fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      // Whatever is there now is not known to be ours: it stays.
      last_error = errno;
      break;
    }
    // What was opened must be the directory just made: this user's, closed to everybody
    // else. Another one put in its place (where others may rename entries) is left alone.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return unexpected(os_error(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0)
      return unexpected(path + " is not the staging directory that was made");
    if (fchmod(fd.get(), 0700) != 0) {
      last_error = errno;
      unlinkat(opened->fd.get(), name.c_str(), AT_REMOVEDIR);
      break;
    }
    return StagingDir(std::move(opened->fd), std::move(name), std::move(path), std::move(fd));
  }
  return unexpected(os_error(last_error));
}

StagingDir::StagingDir(StagingDir&& other) noexcept
    : location_(std::move(other.location_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      kept_(other.kept_) {
  other.kept_ = true;
}

StagingDir::~StagingDir() {
  if (!fd_ || kept_) return;
  // Only files (and the password socket) are ever made in here.
  UniqueFd listing(dup(fd_.get()));
  if (DIR* dir = listing ? fdopendir(listing.get()) : nullptr) {
    (void)listing.release();  // the listing owns it now
    while (const dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") unlinkat(fd_.get(), entry->d_name, 0);
    }
    closedir(dir);
  }
  // The name is removed only while it still names this directory.
  struct stat mine {}, named {};
  if (fstat(fd_.get(), &mine) == 0 &&
      fstatat(location_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == named.st_dev &&
      mine.st_ino == named.st_ino)
    unlinkat(location_.get(), name_.c_str(), AT_REMOVEDIR);
  fd_.reset();
}

Result<struct stat> StagingDir::status() const {
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) return unexpected(os_error(errno));
  return st;
}

Result<void> StagingDir::make_private() const {
  if (fchmod(fd_.get(), 0700) != 0) return unexpected(os_error(errno));
  return {};
}

Result<NewFile> NewFile::create(const StagingDir& dir, std::string_view name) {
  const std::string file(name);
  UniqueFd fd(openat(dir.fd(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return unexpected(os_error(errno));
  return NewFile(std::move(fd));
}

Result<void> NewFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> NewFile::finish(mode_t mode) {
  if (fchmod(fd_.get(), mode) != 0 || fsync(fd_.get()) != 0) return unexpected(os_error(errno));
  if (close(fd_.release()) != 0) return unexpected(os_error(errno));
  return {};
}

}  // namespace corvellan::update
