// SPDX-License-Identifier: MIT
#pragma once
// Staging directories of an installation: private (mode 0700) from the moment they
// exist, since what is written into them is swapped into place or handed to a program
// running as root; worked in through their open descriptor; removed with everything in
// them when the installation ends, unless kept.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/result.h"

namespace corvellan::update {

// Whether only root and `user` can change the entries of a directory with status `st`:
// it is a directory, owned by one of them, and writable by nobody else, or writable by
// others but with the sticky bit (others may add entries, not rename or remove ours).
bool changed_only_by_root_or(const struct stat& st, uid_t user);

// How far a staging directory's location is trusted.
enum class LocationCheck {
  // As named, symbolic links followed: the directory is only ever worked in through its
  // descriptor, so whoever renames things around it changes nothing of it.
  kAsNamed,
  // Its path is handed to another program (a package installer running as root), which
  // opens it by name: the location is resolved to its canonical path and every directory
  // on that path, from the root down, must be one that only root and this user can change
  // (changed_only_by_root_or); else the location is refused.
  kWholePath,
};

class StagingDir {
 public:
  // A new directory in `location` named by `prefix` and six random characters (another
  // name when one exists, up to the attempt limit), created with mode 0700, opened
  // without following a symbolic link and checked through that descriptor to be a
  // directory of this user that nobody else may enter; then given mode 0700. `made`, when
  // given, runs between making the directory and opening it. Fails with the system's
  // error text, or a text naming what was refused.
  static Result<StagingDir> create(const std::string& location, std::string_view prefix,
                                   LocationCheck check = LocationCheck::kAsNamed,
                                   const std::function<void()>& made = {});

  StagingDir(StagingDir&& other) noexcept;
  StagingDir& operator=(StagingDir&&) = delete;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  // Removes the directory and its files unless kept.
  ~StagingDir();

  int fd() const { return fd_.get(); }
  // The location as named (kAsNamed) or its canonical path (kWholePath), "/", the name.
  const std::string& path() const { return path_; }
  std::string path_of(std::string_view name) const { return path_ + "/" + std::string(name); }
  // The directory's device and mode, read again through its descriptor.
  Result<struct stat> status() const;
  // Sets the mode to 0700 through its descriptor. Fails with the system's error text.
  Result<void> make_private() const;
  // Leaves the directory and its files in place (a backup copy that could not be put
  // back stays there).
  void keep() { kept_ = true; }

 private:
  StagingDir(UniqueFd location, std::string name, std::string path, UniqueFd fd)
      : location_(std::move(location)), name_(std::move(name)), path_(std::move(path)), fd_(std::move(fd)) {}
  UniqueFd location_;  // the directory it was made in
  std::string name_;
  std::string path_;
  UniqueFd fd_;
  bool kept_ = false;
};

// A new file inside a staging directory, written in pieces and then finished: mode 0600
// while it is written, its final mode and a flush to the disk when finished. Every
// failure is the system's error text; a partial file is left for the directory's removal.
class NewFile {
 public:
  static Result<NewFile> create(const StagingDir& dir, std::string_view name);
  NewFile(NewFile&&) noexcept = default;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() = default;

  Result<void> write(std::string_view bytes);
  // Gives the file `mode`, flushes it and closes it.
  Result<void> finish(mode_t mode);

 private:
  explicit NewFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace corvellan::update
