// SPDX-License-Identifier: MIT
#pragma once
// Staging directories of an installation: private (mode 0700) from the moment they
// exist, since what is written into them is swapped into place or handed to a program
// running as root; worked in through their open descriptor; removed with everything in
// them when the installation ends, unless kept.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/result.h"

namespace corvellan::update {

class StagingDir {
 public:
  // A new directory in `location` named by `prefix` and six random characters (another
  // name when one exists, up to the attempt limit), created with mode 0700 and opened.
  // Fails with the system's error text.
  static Result<StagingDir> create(const std::string& location, std::string_view prefix);

  StagingDir(StagingDir&& other) noexcept;
  StagingDir& operator=(StagingDir&&) = delete;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  // Removes the directory and its files unless kept.
  ~StagingDir();

  int fd() const { return fd_.get(); }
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
  StagingDir(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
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
