// SPDX-License-Identifier: MIT
#include "update/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/system.h"
#include "update/install_plan.h"

namespace corvellan::update {
namespace {

// Six random bytes for a name; the names need to differ, not to be secret, and the
// directory is created exclusively, so a short read is filled from the clock.
std::array<std::uint8_t, kStagingRandomChars> random_bytes() {
  // GRND_NONBLOCK makes getrandom fail rather than wait when the kernel's pool is not ready yet.
  // On a failure or short read all the bytes are rewritten from clock and process ID, and each
  // takes the top byte of the multiplied seed, where the bits are mixed best.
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

}  // namespace

Result<StagingDir> StagingDir::create(const std::string& location, std::string_view prefix) {
  const std::string base = location.ends_with('/') ? location : location + "/";
  // Stays EEXIST when every attempt hits a taken name, so running out of attempts reports that
  // error.
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
    std::string path = base + staging_name(prefix, random_bytes());
    // Private from the start: nobody else may put anything in it or look inside.
    if (mkdir(path.c_str(), 0700) != 0) {
      // Only a name collision is worth another try. Other errors, such as a missing parent or no
      // permission, would recur with a new name.
      last_error = errno;
      if (last_error == EEXIST) continue;
      break;
    }
    // O_NOFOLLOW and O_DIRECTORY make the open fail if the name no longer leads to a real
    // directory.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      // Saved before rmdir, which may overwrite errno.
      last_error = errno;
      rmdir(path.c_str());
      break;
    }
    return StagingDir(std::move(path), std::move(fd));
  }
  return unexpected(os_error(last_error));
}

StagingDir::StagingDir(StagingDir&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), kept_(other.kept_) {
  // Marks the moved-from object as kept, so that its destructor does not delete the directory the
  // new object now owns.
  other.kept_ = true;
}

StagingDir::~StagingDir() {
  if (!fd_ || kept_) return;
  // Only files are ever made in here.
  UniqueFd listing(dup(fd_.get()));
  // fdopendir takes over the descriptor it is given and closedir closes it. Listing through a
  // duplicate keeps fd_ open for the unlinkat calls.
  if (DIR* dir = listing ? fdopendir(listing.get()) : nullptr) {
    (void)listing.release();  // the listing owns it now
    while (const dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") unlinkat(fd_.get(), entry->d_name, 0);
    }
    closedir(dir);
  }
  fd_.reset();
  // rmdir removes only an empty directory, so if a file could not be deleted, the directory stays
  // too. Errors are ignored, as a destructor has nowhere to report them.
  rmdir(path_.c_str());
}

Result<struct stat> StagingDir::status() const {
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) return unexpected(os_error(errno));
  return st;
}

Result<void> StagingDir::make_private() const {
  // Unlike the mode given to mkdir, this one is not reduced by the umask.
  if (fchmod(fd_.get(), 0700) != 0) return unexpected(os_error(errno));
  return {};
}

Result<NewFile> NewFile::create(const StagingDir& dir, std::string_view name) {
  const std::string file(name);
  // O_EXCL makes an existing name an error, so a file is never reopened or overwritten.
  UniqueFd fd(openat(dir.fd(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return unexpected(os_error(errno));
  return NewFile(std::move(fd));
}

Result<void> NewFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the data: if 4 of 10 bytes are written, the loop goes on with
    // the remaining 6. A call interrupted by a signal before writing anything is repeated.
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
  // The mode is set before the flush so that fsync covers it as well as the contents.
  if (fchmod(fd_.get(), mode) != 0 || fsync(fd_.get()) != 0) return unexpected(os_error(errno));
  // The descriptor is released first, so the destructor cannot close the same number again. After
  // this the object can no longer be written to.
  if (close(fd_.release()) != 0) return unexpected(os_error(errno));
  return {};
}

}  // namespace corvellan::update
