// SPDX-License-Identifier: MIT
// Installing updates in temporary directories: the installed file replaced from gzip
// tar archives (made here with libarchive) and raw ELF files, the file it replaced kept
// beside it as <installed>.previous; staging directories (where, private, gone afterwards), also with TMPDIR on another file system (a tmpfs mounted in
// a mount namespace of the test's own); package installation through fake pkexec, zenity,
// kdialog and sudo programs first on PATH; faults injected at every step; and processes
// killed at every step and at random moments, after which the installed path always
// holds a complete old or new file.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <random>
#include <thread>

#include "../update/test_support.h"
#include "update/errors.h"
#include "update_helper/install.h"

namespace corvellan::update {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// --- fixtures --------------------------------------------------------------------------

struct Member {
  std::string path;
  unsigned type;  // AE_IFREG, AE_IFLNK, AE_IFDIR
  unsigned mode;
  std::string content;  // file content or link target
};

// A gzip-compressed tar archive of `members`.
std::string tar_gz(const std::vector<Member>& members) {
  size_t capacity = 64 * 1024;
  for (const auto& m : members) capacity += m.content.size() + 4096;
  std::string out(capacity, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.mode);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.content.c_str());
    archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.content.size()) : 0);
    archive_write_header(a, e);
    if (m.type == AE_IFREG) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// An ELF file (by its first bytes) of `size` bytes.
std::string elf(size_t size, char fill = 'n') {
  std::string out = "\x7F" "ELF";
  out.resize(size, fill);
  return out;
}

const std::string kOld = elf(3000, 'o');
const std::string kNew = elf(5000, 'n');

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class Install : public testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    ASSERT_FALSE(root_.empty());
    for (const char* d : {"app", "tmp", "cache", "home", "bin"}) fs::create_directories(root_ + "/" + d);
    installed_ = root_ + "/app/corvellan.AppImage";
    reset_installed(0755);
  }
  void TearDown() override { fs::remove_all(root_); }

  void reset_installed(mode_t mode) {
    write_file(installed_ + ".reset", kOld);
    chmod((installed_ + ".reset").c_str(), mode);
    fs::rename(installed_ + ".reset", installed_);
  }

  LocationInputs locations() const {
    return {root_ + "/tmp", root_ + "/cache", root_ + "/home", installed_, root_};
  }

  // Staging directories (names starting "corvellan_") in every candidate location.
  std::vector<std::string> staging_dirs() const {
    std::vector<std::string> out;
    for (const char* d : {"tmp", "cache", "app"}) {
      for (const auto& entry : fs::directory_iterator(root_ + "/" + d)) {
        if (entry.path().filename().string().starts_with("corvellan_")) out.push_back(entry.path().string());
      }
    }
    return out;
  }

  // A probe that records, when the staging directory is ready, where it is and its mode.
  InstallProbe recording_probe(std::vector<std::string>& seen) const {
    return [this, &seen](InstallStep step) -> Result<void> {
      if (step == InstallStep::kStagingReady) {
        for (const auto& dir : staging_dirs()) {
          struct stat st {};
          stat(dir.c_str(), &st);
          seen.push_back(fs::path(dir).parent_path().filename().string() + " " +
                         std::to_string(st.st_mode & 07777) + (st.st_uid == getuid() ? " mine" : " other"));
        }
      }
      return {};
    };
  }

  std::string root_;
  std::string installed_;
};

// --- file replacement ----------------------------------------------------------------

struct ReplaceCase {
  const char* name;
  std::function<std::string()> package;
  mode_t installed_mode;
  std::string error;  // "" = success
  std::string content;  // what the installed path holds afterwards
  mode_t mode;
  bool staged;  // a staging directory was made
};

class Replace : public Install, public testing::WithParamInterface<ReplaceCase> {};

TEST_P(Replace, InstalledFileAfterwards) {
  const ReplaceCase& c = GetParam();
  chmod(installed_.c_str(), c.installed_mode);
  std::vector<std::string> staged;
  auto result = install_update(c.package(), installed_, BundleType::kAppImage, locations(), recording_probe(staged));
  EXPECT_EQ(result ? "" : result.error(), c.error);
  EXPECT_EQ(read_file(installed_), c.content);
  EXPECT_EQ(mode_of(installed_), c.mode);
  // The file replaced stays beside the new one, as it was, until the new version has
  // started; nothing is kept when nothing was replaced.
  const std::string previous = installed_ + ".previous";
  if (c.error.empty()) {
    EXPECT_EQ(read_file(previous), kOld);
    EXPECT_EQ(mode_of(previous), c.installed_mode);
  } else {
    EXPECT_FALSE(fs::exists(previous));
  }
  // Private while it existed, in the first candidate location, gone afterwards.
  if (c.staged) {
    EXPECT_EQ(staged, std::vector<std::string>{"tmp 448 mine"});  // 448 = 0700
  } else {
    EXPECT_TRUE(staged.empty());
  }
  EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
}

const std::string kNoMember(errors::kNoAppImageInArchive);
const std::string kInvalid(errors::kInvalidBinaryFormat);

INSTANTIATE_TEST_SUITE_P(
    Table, Replace,
    testing::Values(
        ReplaceCase{"archive_with_one_appimage", [] { return tar_gz({{"corvellan-0.5.0.AppImage", AE_IFREG, 0750, kNew}}); },
                    0755, "", kNew, 0750, true},
        ReplaceCase{"archive_member_in_a_folder",
                    [] {
                      return tar_gz({{"out", AE_IFDIR, 0755, ""},
                                     {"out/README", AE_IFREG, 0644, "read me"},
                                     {"out/app.AppImage", AE_IFREG, 04711, kNew}});
                    },
                    0755, "", kNew, 0711, true},
        ReplaceCase{"symlink_member_is_passed_over",
                    [] {
                      return tar_gz({{"evil.AppImage", AE_IFLNK, 0777, "/etc/passwd"},
                                     {"real.AppImage", AE_IFREG, 0700, kNew}});
                    },
                    0755, "", kNew, 0700, true},
        ReplaceCase{"first_of_two_members",
                    [] {
                      return tar_gz({{"a.AppImage", AE_IFREG, 0755, kNew}, {"b.AppImage", AE_IFREG, 0755, "second"}});
                    },
                    0700, "", kNew, 0755, true},
        ReplaceCase{"lower_case_extension", [] { return tar_gz({{"corvellan.appimage", AE_IFREG, 0755, kNew}}); }, 0751,
                    kNoMember, kOld, 0751, true},
        ReplaceCase{"only_a_symlink", [] { return tar_gz({{"x.AppImage", AE_IFLNK, 0777, "/bin/sh"}}); }, 0755,
                    kNoMember, kOld, 0755, true},
        ReplaceCase{"gzip_but_not_tar", [] { return std::string("\x1F\x8B\x08garbage that is not deflate"); }, 0755,
                    kNoMember, kOld, 0755, true},
        ReplaceCase{"raw_elf_keeps_permissions", [] { return kNew; }, 0751, "", kNew, 0751, true},
        ReplaceCase{"zip", [] { return std::string("PK\x03\x04") + std::string(200, 'z'); }, 0755, kInvalid, kOld,
                    0755, false},
        ReplaceCase{"elf_of_52_bytes", [] { return elf(52); }, 0755, kInvalid, kOld, 0755, false},
        ReplaceCase{"debian_package", [] { return std::string("!<arch>\ndebian-binary   ") + std::string(100, 'd'); },
                    0755, kInvalid, kOld, 0755, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Install, MissingInstalledFileIsAnIoError) {
  fs::remove(installed_);
  EXPECT_EQ(install_update(kNew, installed_, BundleType::kAppImage, locations()).error(), "No such file or directory");
  EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
}

TEST_F(Install, UnusableLocationsAreSkipped) {
  // TMPDIR cannot hold a directory and the cache is under a file: the staging directory
  // goes next to the installed file.
  LocationInputs in = locations();
  in.tmpdir = root_ + "/app/corvellan.AppImage/tmp";
  in.xdg_cache_home = "/dev/null/cache";
  std::vector<std::string> staged;
  ASSERT_TRUE(install_update(kNew, installed_, BundleType::kAppImage, in, recording_probe(staged)));
  EXPECT_EQ(staged, std::vector<std::string>{"app 448 mine"});
  EXPECT_EQ(read_file(installed_), kNew);
  EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
}

// --- another file system ---------------------------------------------------------------

// Runs `body` in a child process with a mount namespace of its own (and a user namespace
// when not root); `body` returns the text the test checks, or "skip: …".
std::string in_mount_namespace(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "skip: no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string text;
    const int flags = getuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    if (unshare(flags) != 0) {
      text = std::string("skip: no mount namespace here: ") + std::strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      text = std::string("skip: mounts cannot be made private here: ") + std::strerror(errno);
    } else {
      text = body();
    }
    (void)!write(out[1], text.data(), text.size());
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

#define SKIP_IF_ASKED(text)                                  \
  if ((text).starts_with("skip: ")) GTEST_SKIP() << (text); \
  else (void)0

TEST_F(Install, TmpdirOnAnotherFileSystem) {
  const std::string text = in_mount_namespace([&]() -> std::string {
    if (mount("tmpfs", (root_ + "/tmp").c_str(), "tmpfs", 0, "size=16m") != 0)
      return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
    LocationInputs in = locations();
    in.xdg_cache_home = "/dev/null/cache";  // unusable
    std::vector<std::string> staged;
    auto result = install_update(kNew, installed_, BundleType::kAppImage, in, recording_probe(staged));
    std::string out = result ? "ok" : result.error();
    for (const auto& s : staged) out += ";" + s;
    out += read_file(installed_) == kNew ? ";new" : ";old";
    return out + ";left " + std::to_string(staging_dirs().size());
  });
  SKIP_IF_ASKED(text);
  EXPECT_EQ(text, "ok;app 448 mine;new;left 0");
}

TEST_F(Install, SameDeviceButAnotherMount) {
  // TMPDIR is a bind mount of a folder of the same file system: same device, but a rename
  // across the mounts fails, so the next location is tried.
  fs::create_directories(root_ + "/elsewhere");
  const std::string text = in_mount_namespace([&]() -> std::string {
    if (mount((root_ + "/elsewhere").c_str(), (root_ + "/tmp").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("skip: cannot bind-mount: ") + std::strerror(errno);
    std::vector<std::string> staged;
    auto result = install_update(kNew, installed_, BundleType::kAppImage, locations(), recording_probe(staged));
    std::string out = result ? "ok" : result.error();
    for (const auto& s : staged) out += ";" + s;
    return out + (read_file(installed_) == kNew ? ";new" : ";old") + ";left " + std::to_string(staging_dirs().size());
  });
  SKIP_IF_ASKED(text);
  EXPECT_EQ(text, "ok;tmp 448 mine;cache 448 mine;new;left 0");
}

TEST_F(Install, NoUsableLocation) {
  const std::string text = in_mount_namespace([&]() -> std::string {
    const std::string app = root_ + "/app";
    if (mount("tmpfs", (root_ + "/tmp").c_str(), "tmpfs", 0, "size=16m") != 0 ||
        mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, app.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return std::string("skip: cannot mount: ") + std::strerror(errno);
    LocationInputs in = locations();
    in.xdg_cache_home = "/dev/null/cache";
    auto result = install_update(kNew, installed_, BundleType::kAppImage, in);
    return (result ? "ok" : result.error()) + (read_file(installed_) == kOld ? ";old" : ";changed") +
           ";left " + std::to_string(staging_dirs().size());
  });
  SKIP_IF_ASKED(text);
  EXPECT_EQ(text, std::string(errors::kTempDirOtherMount) + ";old;left 0");
}

// --- bounds and write failures ----------------------------------------------------------

// A gzip tar archive of one sparse member named `path` of `size` bytes: all hole but its
// last byte, so the archive stays a few hundred bytes however large the member.
std::string sparse_tar_gz(const std::string& path, la_int64_t size) {
  std::string out(64 * 1024, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, path.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0755);
  archive_entry_set_size(e, size);
  archive_entry_sparse_add_entry(e, size - 1, 1);
  archive_write_header(a, e);
  archive_write_data(a, "x", 1);
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

struct BoundCase {
  const char* name;
  std::function<std::string()> package;
  std::uint64_t limit;
  std::string error;  // "" = success
};
class MemberBound : public Install, public testing::WithParamInterface<BoundCase> {};

TEST_P(MemberBound, LargerMemberIsRefusedBeforeItFillsTheDisk) {
  const BoundCase& c = GetParam();
  const std::string package = c.package();
  EXPECT_LT(package.size(), 64u * 1024);
  auto result = install_update(package, installed_, BundleType::kAppImage, locations(), {}, c.limit);
  EXPECT_EQ(result ? "" : result.error(), c.error);
  // Compared, not printed: a member that got through may be a gigabyte.
  const std::string now = read_file(installed_);
  EXPECT_TRUE(now == (c.error.empty() ? kNew : kOld)) << "the installed file has " << now.size() << " bytes";
  EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemberBound,
    testing::Values(
        BoundCase{"member_at_the_bound", [] { return tar_gz({{"a.AppImage", AE_IFREG, 0755, kNew}}); }, kNew.size(),
                  ""},
        BoundCase{"member_one_byte_over", [] { return tar_gz({{"a.AppImage", AE_IFREG, 0755, kNew}}); },
                  kNew.size() - 1, member_too_large(kNew.size() - 1)},
        // What the feed may send at most: 1 GiB. A sparse member one byte larger.
        BoundCase{"sparse_member_past_the_download_bound",
                  [] { return sparse_tar_gz("a.AppImage", static_cast<la_int64_t>(kUnpackedMemberLimit) + 1); },
                  kUnpackedMemberLimit, member_too_large(kUnpackedMemberLimit)}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Install, FullDiskNamesItsCause) {
  // The installed file on a tmpfs of 256 KiB, the only location on its device; the member
  // is larger than that.
  const std::string text = in_mount_namespace([&]() -> std::string {
    if (mount("tmpfs", (root_ + "/app").c_str(), "tmpfs", 0, "size=256k") != 0)
      return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
    reset_installed(0755);
    LocationInputs in = locations();
    in.tmpdir = "/dev/null/tmp";
    in.xdg_cache_home = "/dev/null/cache";
    auto result = install_update(tar_gz({{"a.AppImage", AE_IFREG, 0755, elf(std::size_t{1} << 20)}}), installed_,
                                 BundleType::kAppImage, in);
    return (result ? "ok" : result.error()) + (read_file(installed_) == kOld ? ";old" : ";changed") + ";left " +
           std::to_string(staging_dirs().size());
  });
  SKIP_IF_ASKED(text);
  EXPECT_EQ(text, "No space left on device;old;left 0");
}

// --- faults and crashes ------------------------------------------------------------------

const char* step_name(InstallStep step) {
  switch (step) {
    case InstallStep::kStagingMade: return "staging made";
    case InstallStep::kStagingReady: return "staging ready";
    case InstallStep::kNewFileChunk: return "chunk written";
    case InstallStep::kNewFileComplete: return "new file complete";
    case InstallStep::kSwapped: return "swapped";
    case InstallStep::kPreviousKept: return "previous kept";
  }
  return "?";
}

struct FaultCase {
  const char* name;
  InstallStep step;
  std::string content;  // the installed path afterwards
};
class Faults : public Install, public testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, InstalledFileIsOldOrNewAndStagingGone) {
  const FaultCase& c = GetParam();
  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "archive" : "raw ELF");
    reset_installed(0755);
    const std::string package = archive ? tar_gz({{"a.AppImage", AE_IFREG, 0755, kNew}}) : kNew;
    auto result = install_update(package, installed_, BundleType::kAppImage, locations(), [&](InstallStep step) {
      return step == c.step ? Result<void>(unexpected(std::string("injected at ") + step_name(step))) : Result<void>();
    });
    EXPECT_EQ(result ? "" : result.error(), std::string("injected at ") + step_name(c.step));
    EXPECT_EQ(read_file(installed_), c.content);
    EXPECT_EQ(mode_of(installed_), 0755u);
    EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(installed_ + ".previous"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Faults,
                         testing::Values(FaultCase{"staging_ready", InstallStep::kStagingReady, kOld},
                                         FaultCase{"while_writing", InstallStep::kNewFileChunk, kOld},
                                         FaultCase{"new_file_complete", InstallStep::kNewFileComplete, kOld},
                                         FaultCase{"after_the_swap_restores", InstallStep::kSwapped, kOld},
                                         FaultCase{"after_the_previous_was_kept_restores", InstallStep::kPreviousKept,
                                                   kOld}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Install, RestoreThatFailsKeepsTheBackup) {
  auto result = install_update(kNew, installed_, BundleType::kAppImage, locations(), [&](InstallStep step) {
    if (step != InstallStep::kSwapped) return Result<void>();
    // Something takes the installed path that a file cannot be renamed over.
    fs::remove(installed_);
    fs::create_directories(installed_ + "/in-the-way");
    return Result<void>(unexpected("injected"));
  });
  const auto dirs = staging_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  const std::string backup = dirs[0] + "/current_app.AppImage";
  EXPECT_EQ(result ? "" : result.error(), errors::previous_app_not_restored(backup));
  EXPECT_EQ(read_file(backup), kOld);
  EXPECT_EQ(mode_of(dirs[0]), 0700u);
}

TEST_F(Install, RestoreFromThePreviousFileThatFailsNamesIt) {
  auto result = install_update(kNew, installed_, BundleType::kAppImage, locations(), [&](InstallStep step) {
    if (step != InstallStep::kPreviousKept) return Result<void>();
    fs::remove(installed_);
    fs::create_directories(installed_ + "/in-the-way");
    return Result<void>(unexpected("injected"));
  });
  EXPECT_EQ(result ? "" : result.error(), errors::previous_app_not_restored(installed_ + ".previous"));
  EXPECT_EQ(read_file(installed_ + ".previous"), kOld);
  EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
}

TEST_F(Install, AnEarlierPreviousFileIsReplaced) {
  // Left by an update whose new version was never started since.
  write_file(installed_ + ".previous", "an older version");
  ASSERT_TRUE(install_update(kNew, installed_, BundleType::kAppImage, locations()));
  EXPECT_EQ(read_file(installed_), kNew);
  EXPECT_EQ(read_file(installed_ + ".previous"), kOld);
}

TEST_F(Install, NoUpdateWithoutAWayBack) {
  // Something under the previous file's name that a file cannot be renamed over: the
  // update is not installed, since a start that fails could not go back.
  fs::create_directories(installed_ + ".previous/in-the-way");
  auto result = install_update(kNew, installed_, BundleType::kAppImage, locations());
  EXPECT_EQ(result ? "" : result.error(),
            errors::previous_app_not_kept(installed_ + ".previous", "Is a directory"));
  EXPECT_EQ(read_file(installed_), kOld);
  EXPECT_EQ(mode_of(installed_), 0755u);
  EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
}

// Runs an installation of `package` in a child process that `kill_at` may end with
// SIGKILL; returns what the installed path holds afterwards: "old", "new" or "broken".
class Crashes : public Install {
 protected:
  std::string outcome() const {
    const std::string now = read_file(installed_);
    return now == kOld ? "old" : now == package_new_ ? "new" : "broken (" + std::to_string(now.size()) + " bytes)";
  }
  pid_t start_child(const std::string& package, const std::function<void(InstallStep)>& kill_at) {
    const pid_t pid = fork();
    if (pid == 0) {
      auto result = install_update(package, installed_, BundleType::kAppImage, locations(), [&](InstallStep step) {
        kill_at(step);
        return Result<void>();
      });
      _exit(result ? 0 : 1);
    }
    return pid;
  }
  std::string package_new_ = elf(std::size_t{3} << 20 | 12345, 'n');  // four chunks
};

TEST_F(Crashes, KilledAtEveryStep) {
  for (int target = 0;; ++target) {
    reset_installed(0755);
    const pid_t pid = start_child(package_new_, [target, count = 0](InstallStep) mutable {
      if (count++ == target) raise(SIGKILL);
    });
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string now = outcome();
    if (WIFEXITED(status)) {  // every step was passed: the installation ended by itself
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(now, "new");
      EXPECT_EQ(target, 8);  // staging, four chunks, complete, swapped, previous kept
      break;
    }
    EXPECT_TRUE(now == "old" || now == "new") << "killed at probe point " << target << ": " << now;
    EXPECT_EQ(now, target < 6 ? "old" : "new") << "killed at probe point " << target;
  }
}

TEST_F(Crashes, KilledAtRandomMoments) {
  // How long an uninterrupted installation takes here, to spread the kills over it.
  const auto started = std::chrono::steady_clock::now();
  const pid_t first = start_child(package_new_, [](InstallStep) {});
  waitpid(first, nullptr, 0);
  const auto duration = std::chrono::steady_clock::now() - started;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(duration).count() * 5 / 4 + 1;

  std::mt19937 random(20240501);
  std::uniform_int_distribution<long> delay(0, span);
  std::map<std::string, int> outcomes;
  for (int run = 0; run < 200; ++run) {
    reset_installed(0755);
    const pid_t pid = start_child(package_new_, [](InstallStep) {});
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::string now = outcome();
    ++outcomes[now];
    ASSERT_TRUE(now == "old" || now == "new") << "run " << run << ": " << now;
    EXPECT_EQ(mode_of(installed_), 0755u) << "run " << run;
  }
  RecordProperty("old", outcomes["old"]);
  RecordProperty("new", outcomes["new"]);
  std::printf("kills spread over %ld us: %d old, %d new\n", static_cast<long>(span), outcomes["old"], outcomes["new"]);
}

// --- package installation ----------------------------------------------------------

// Fake programs first (and alone) on PATH, each appending a line to a log: pkexec,
// zenity and kdialog with the status and output the case gives; sudo asking its askpass
// program (SUDO_ASKPASS) for the password with -A, once more after a wrong one, checking
// it against the expected one and then running the installer as its child, as sudo does;
// or, with FAKE_SUDO_NOPASSWD, a NOPASSWD rule: it reads nothing and runs the installer.
// The installer (dpkg, rpm) records into log.installer what it can read on its standard
// input and what the askpass program gives it.
class Packages : public Install {
 protected:
  void SetUp() override {
    Install::SetUp();
    log_ = root_ + "/log";
    const std::string bin = root_ + "/bin/";
    script(bin + "pkexec", "echo \"pkexec $*\" >>\"$FAKE_LOG\"\n"
                           "[ -n \"$FAKE_PKEXEC_READS\" ] && /usr/bin/cat \"$3\" >\"$FAKE_LOG.pkexec-read\"\n"
                           "exit ${FAKE_PKEXEC_STATUS:-126}\n");
    for (const char* prompt : {"zenity", "kdialog"}) {
      const std::string upper = std::string(prompt) == "zenity" ? "ZENITY" : "KDIALOG";
      script(bin + prompt, "echo \"" + std::string(prompt) + " $*\" >>\"$FAKE_LOG\"\nprintf '%s' \"$FAKE_" + upper +
                               "_OUTPUT\"\necho 'prompt noise' >&2\nexit ${FAKE_" + upper + "_STATUS:-1}\n");
    }
    script(bin + "sudo",
           "options=\n"
           "while [ \"${1#-}\" != \"$1\" ]; do options=\"$options $1\"; shift; done\n"
           "if [ -n \"$FAKE_SUDO_NOPASSWD\" ]; then\n"
           "  echo \"sudo$options $1 $2 without a password\" >>\"$FAKE_LOG\"\n"
           "  \"$@\"\n"
           "  exit $?\n"
           "fi\n"
           "if [ \"$options\" = ' -A' ]; then\n"
           "  password=$(\"$SUDO_ASKPASS\" '[sudo] password: ')\n"
           "  retry=\n"
           "  [ \"$password\" = \"$FAKE_SUDO_PASSWORD\" ] ||\n"
           "    retry=\" retry=[$(\"$SUDO_ASKPASS\" 'Sorry, try again.')]\"\n"
           "  dir=$(/usr/bin/dirname \"$3\")\n"
           "  echo \"sudo -A $1 $2 $(/usr/bin/basename \"$dir\" | /usr/bin/cut -c1-20) $(/usr/bin/basename \"$3\")"
           " password=[$password]$retry stdin=$(/usr/bin/readlink /proc/$$/fd/0)"
           " dir=$(/usr/bin/stat -c %a \"$dir\")\" >>\"$FAKE_LOG\"\n"
           "  /usr/bin/cp \"$3\" \"$FAKE_LOG.package\"\n"
           // Listed from a subshell: a redirection or pipe of the script itself would be
           // among what it lists.
           "  (/usr/bin/ls -l /proc/$$/fd >\"$FAKE_LOG.fds-listed\")\n"
           "  /usr/bin/sed -n 's/.* \\([0-9]*\\) -> \\(.*\\)/\\1 \\2/p' \"$FAKE_LOG.fds-listed\" >\"$FAKE_LOG.fds\"\n"
           "  [ \"$password\" = \"$FAKE_SUDO_PASSWORD\" ] || exit 1\n"
           "  \"$@\"\n"
           "  exit $?\n"
           "fi\n"
           "echo \"sudo$options $1 $2 $(/usr/bin/basename \"$3\")\" >>\"$FAKE_LOG\"\n"
           "exit ${FAKE_SUDO_STATUS:-1}\n");
    for (const char* installer : {"dpkg", "rpm"}) {
      script(bin + installer,
             "{ echo \"$0 $1 $(/usr/bin/basename \"$2\") stdin=$(/usr/bin/readlink /proc/$$/fd/0)\"\n"
             "  echo \"read=[$(/usr/bin/cat)]\"\n"
             "  echo \"askpass=[$(\"$SUDO_ASKPASS\" 'tell me' 2>/dev/null)]\"; } >>\"$FAKE_LOG.installer\"\n");
    }
  saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (root_ + "/bin").c_str(), 1);
    setenv("FAKE_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    for (const char* v : {"FAKE_LOG", "FAKE_PKEXEC_STATUS", "FAKE_PKEXEC_READS", "FAKE_ZENITY_STATUS",
                          "FAKE_ZENITY_OUTPUT", "FAKE_KDIALOG_STATUS", "FAKE_KDIALOG_OUTPUT", "FAKE_SUDO_PASSWORD",
                          "FAKE_SUDO_STATUS", "FAKE_SUDO_NOPASSWD"})
      unsetenv(v);
    Install::TearDown();
  }
  static void script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string log_;
  std::string saved_path_;
};

const std::string kDebPackage = "!<arch>\ndebian-binary   deb-bytes";
const std::string kRpmPackage = "\xED\xAB\xEE\xDB" + std::string(100, 'r');

TEST_F(Packages, DismissedPkexecThenZenityPasswordThroughSudo) {
  setenv("FAKE_ZENITY_STATUS", "0", 1);
  setenv("FAKE_ZENITY_OUTPUT", "  s3cret pass\n", 1);
  setenv("FAKE_SUDO_PASSWORD", "s3cret pass", 1);
  // A descriptor of the shell that is not close-on-exec must not reach the programs.
  const int leaked = open("/dev/null", O_RDONLY);
  auto result = install_update(kDebPackage, installed_, BundleType::kDeb, locations());
  close(leaked);
  EXPECT_TRUE(result) << result.error();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u) << read_file(log_);
  EXPECT_TRUE(lines[0].starts_with("pkexec dpkg -i " + root_ + "/tmp/corvellan_deb_update")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("/package.deb")) << lines[0];
  EXPECT_EQ(lines[1], "zenity --password --title=Authentication Required --text=Enter your password to install "
                      "the update:");
  EXPECT_EQ(lines[2],
            "sudo -A dpkg -i corvellan_deb_update package.deb password=[s3cret pass] stdin=/dev/null dir=700");
  EXPECT_EQ(read_file(log_ + ".package"), kDebPackage);
  // The installer, started by sudo, can read nothing, and the password was handed out once.
  EXPECT_EQ(read_file(log_ + ".installer"), root_ + "/bin/dpkg -i package.deb stdin=/dev/null\nread=[]\naskpass=[]\n");
  // Only the standard streams and the script itself are open in sudo.
  std::istringstream fds(read_file(log_ + ".fds"));
  std::set<int> standard;
  for (std::string line; std::getline(fds, line);) {
    const int fd = std::stoi(line);
    if (fd <= 2) standard.insert(fd);
    if (fd > 2) {
      EXPECT_EQ(line.substr(line.find(' ') + 1), root_ + "/bin/sudo") << line;
    }
  }
  EXPECT_EQ(standard, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
  EXPECT_EQ(read_file(installed_), kOld);  // a package installation leaves the file alone
}

struct PackageCase {
  const char* name;
  BundleType bundle;
  std::string package;
  std::vector<std::pair<const char*, const char*>> env;
  std::string error;  // "" = success
  std::vector<std::string> calls;  // the programs that ran, in order
};
class PackagePaths : public Packages, public testing::WithParamInterface<PackageCase> {};

TEST_P(PackagePaths, ProgramsInOrder) {
  const PackageCase& c = GetParam();
  for (const auto& [name, value] : c.env) {
    if (value) setenv(name, value, 1);
    else fs::remove(root_ + "/bin/" + name);  // the program is not installed
  }
  auto result = install_update(c.package, installed_, c.bundle, locations());
  EXPECT_EQ(result ? "" : result.error(), c.error);
  std::vector<std::string> calls;
  for (const auto& line : log_lines()) calls.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
  EXPECT_EQ(calls, c.calls) << read_file(log_);
  EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
}

const std::string kFailed(errors::kPackageInstallFailed);
INSTANTIATE_TEST_SUITE_P(
    Table, PackagePaths,
    testing::Values(
        PackageCase{"pkexec_succeeds", BundleType::kRpm, kRpmPackage, {{"FAKE_PKEXEC_STATUS", "0"}}, "", {"pkexec rpm"}},
        PackageCase{"kdialog_when_zenity_fails",
                    BundleType::kDeb,
                    kDebPackage,
                    {{"FAKE_KDIALOG_STATUS", "0"}, {"FAKE_KDIALOG_OUTPUT", "pw\n"}, {"FAKE_SUDO_PASSWORD", "pw"}},
                    "",
                    {"pkexec dpkg", "zenity --password", "kdialog --password", "sudo -A"}},
        PackageCase{"wrong_password_then_plain_sudo",
                    BundleType::kDeb,
                    kDebPackage,
                    {{"FAKE_ZENITY_STATUS", "0"}, {"FAKE_ZENITY_OUTPUT", "wrong"}, {"FAKE_SUDO_PASSWORD", "right"},
                     {"FAKE_SUDO_STATUS", "0"}},
                    "",
                    {"pkexec dpkg", "zenity --password", "sudo -A", "sudo dpkg"}},
        PackageCase{"all_fail", BundleType::kDeb, kDebPackage, {}, kFailed,
                    {"pkexec dpkg", "zenity --password", "kdialog --password", "sudo dpkg"}},
        PackageCase{"none_installed_but_sudo",
                    BundleType::kRpm,
                    kRpmPackage,
                    {{"pkexec", nullptr}, {"zenity", nullptr}, {"kdialog", nullptr}},
                    kFailed,
                    {"sudo rpm"}},
        PackageCase{"no_sudo_at_all",
                    BundleType::kDeb,
                    kDebPackage,
                    {{"pkexec", nullptr}, {"zenity", nullptr}, {"kdialog", nullptr}, {"sudo", nullptr}},
                    "No such file or directory",
                    {}},
        PackageCase{"rpm_for_a_deb_install", BundleType::kDeb, kRpmPackage, {}, kInvalid, {}},
        PackageCase{"deb_for_an_rpm_install", BundleType::kRpm, kDebPackage, {}, kInvalid, {}}),
    [](const auto& row) { return std::string(row.param.name); });

struct PasswordCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  std::string sudo_line;
  bool installer_ran;
  std::string error;  // "" = success
};
class PasswordHandling : public Packages, public testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordHandling, OnlySudoGetsThePassword) {
  const PasswordCase& c = GetParam();
  setenv("FAKE_ZENITY_STATUS", "0", 1);
  setenv("FAKE_ZENITY_OUTPUT", "s3cret pass\n", 1);
  for (const auto& [name, value] : c.env) setenv(name, value, 1);
  auto result = install_update(kDebPackage, installed_, BundleType::kDeb, locations());
  EXPECT_EQ(result ? "" : result.error(), c.error);
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 3u) << read_file(log_);
  EXPECT_EQ(lines[2], c.sudo_line);
  // Whatever the installer tries, its standard input or the askpass program, it gets nothing.
  EXPECT_EQ(read_file(log_ + ".installer"),
            c.installer_ran ? root_ + "/bin/dpkg -i package.deb stdin=/dev/null\nread=[]\naskpass=[]\n" : "");
  EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, PasswordHandling,
    testing::Values(
        // sudo needs no password (a NOPASSWD rule, cached credentials) and reads none.
        PasswordCase{"no_password_needed", {{"FAKE_SUDO_NOPASSWD", "1"}}, "sudo -A dpkg -i without a password", true,
                     ""},
        // A wrong password: sudo asks again, and the helper has nothing more to give.
        PasswordCase{"wrong_password_is_handed_out_once",
                     {{"FAKE_SUDO_PASSWORD", "other"}},
                     "sudo -A dpkg -i corvellan_deb_update package.deb password=[s3cret pass] retry=[] "
                     "stdin=/dev/null dir=700",
                     false,
                     kFailed}),
    [](const auto& row) { return std::string(row.param.name); });

// Where a package is staged: only where nobody but root and this user can change the path
// the installer opens. The fake pkexec succeeds and logs the path it was given.
struct LocationCase {
  const char* name;
  std::function<void(const std::string& root, LocationInputs&)> setup;
  std::string staged_in;  // "tmp", "cache"; "" = nowhere
};
class PackageStaging : public Packages, public testing::WithParamInterface<LocationCase> {};

TEST_P(PackageStaging, OnlyWhereNobodyElseCanSwapIt) {
  const LocationCase& c = GetParam();
  setenv("FAKE_PKEXEC_STATUS", "0", 1);
  LocationInputs in = locations();
  in.installed_file = "/dev/null/app";  // not a candidate
  c.setup(root_, in);
  auto result = install_update(kDebPackage, installed_, BundleType::kDeb, in);
  if (c.staged_in.empty()) {
    EXPECT_EQ(result ? "" : result.error(), errors::kNoTempDir);
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
  } else {
    EXPECT_TRUE(result) << result.error();
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("pkexec dpkg -i " + root_ + "/" + c.staged_in + "/corvellan_deb_update"))
        << lines[0];
  }
  EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, PackageStaging,
    testing::Values(
        LocationCase{"private_tmp", [](const std::string&, LocationInputs&) {}, "tmp"},
        LocationCase{"tmp_writable_by_others",
                     [](const std::string& root, LocationInputs&) { chmod((root + "/tmp").c_str(), 0777); }, "cache"},
        LocationCase{"tmp_writable_by_its_group",
                     [](const std::string& root, LocationInputs&) { chmod((root + "/tmp").c_str(), 0770); }, "cache"},
        LocationCase{"tmp_writable_by_all_with_the_sticky_bit",
                     [](const std::string& root, LocationInputs&) { chmod((root + "/tmp").c_str(), 01777); }, "tmp"},
        LocationCase{"tmp_of_another_user",
                     [](const std::string& root, LocationInputs&) {
                       ASSERT_EQ(chown((root + "/tmp").c_str(), 65534, 65534), 0);
                     },
                     "cache"},
        // The installer is given the canonical path, checked from the root down.
        LocationCase{"tmp_through_a_symbolic_link",
                     [](const std::string& root, LocationInputs& in) {
                       fs::create_directory_symlink(root + "/tmp", root + "/tmp-link");
                       in.tmpdir = root + "/tmp-link";
                     },
                     "tmp"},
        LocationCase{"every_location_below_a_folder_writable_by_others",
                     [](const std::string& root, LocationInputs&) { chmod(root.c_str(), 0777); }, ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Packages, StagingSwappedWhileTheInstallerWaits) {
  // Another user, who may rename entries of a TMPDIR writable by all without the sticky
  // bit, swaps the staging directory while pkexec asks for the password: the installer
  // then reads that user's package, unless the package was staged elsewhere.
  chmod((root_ + "/tmp").c_str(), 0777);
  script(root_ + "/bin/pkexec",
         "dir=$(/usr/bin/dirname \"$3\")\n"
         "if [ \"$(/usr/bin/stat -c %a \"$(/usr/bin/dirname \"$dir\")\")\" = 777 ]; then\n"
         "  /usr/bin/mv \"$dir\" \"$dir.moved\" && /usr/bin/mkdir \"$dir\" && echo other >\"$3\"\n"
         "fi\n"
         "/usr/bin/cat \"$3\" >\"$FAKE_LOG.pkexec-read\"\n"
         "exit 0\n");
  ASSERT_TRUE(install_update(kDebPackage, installed_, BundleType::kDeb, locations()));
  EXPECT_EQ(read_file(log_ + ".pkexec-read"), kDebPackage);
}

struct IntruderCase {
  const char* name;
  std::function<void(const std::string& path)> put;  // puts something else at `path`
};
class StagingReplaced : public Packages, public testing::WithParamInterface<IntruderCase> {};

TEST_P(StagingReplaced, BetweenMakingAndOpeningIsNoticed) {
  // Right after the staging directory is made and before it is opened, something else
  // takes its name: it is not used (nor removed), and the next location is.
  setenv("FAKE_PKEXEC_STATUS", "0", 1);
  setenv("FAKE_PKEXEC_READS", "1", 1);
  std::string intruder;
  auto result = install_update(kDebPackage, installed_, BundleType::kDeb, locations(), [&](InstallStep step) {
    if (step == InstallStep::kStagingMade && intruder.empty()) {
      const auto dirs = staging_dirs();
      if (dirs.size() == 1) {
        intruder = dirs[0];
        fs::rename(intruder, root_ + "/moved");
        GetParam().put(intruder);
      }
    }
    return Result<void>();
  });
  ASSERT_FALSE(intruder.empty());
  EXPECT_TRUE(result) << result.error();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("pkexec dpkg -i " + root_ + "/cache/corvellan_deb_update")) << lines[0];
  EXPECT_EQ(read_file(log_ + ".pkexec-read"), kDebPackage);
  EXPECT_TRUE(fs::exists(fs::symlink_status(intruder))) << "left alone";
  EXPECT_FALSE(fs::exists(intruder + "/package.deb"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StagingReplaced,
    testing::Values(IntruderCase{"by_another_users_folder",
                                 [](const std::string& path) {
                                   mkdir(path.c_str(), 0700);
                                   ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
                                 }},
                    IntruderCase{"by_a_folder_open_to_all", [](const std::string& path) { mkdir(path.c_str(), 0777); }},
                    IntruderCase{"by_a_symbolic_link",
                                 [](const std::string& path) {
                                   fs::create_directory_symlink(fs::path(path).parent_path().parent_path() / "moved",
                                                                path);
                                 }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Packages, EmptyTmpdirMeansTmpNotTheWorkingDirectory) {
  setenv("FAKE_PKEXEC_STATUS", "0", 1);
  const std::string saved_cwd = fs::current_path();
  const char* saved_tmpdir = std::getenv("TMPDIR");
  const std::string tmpdir = saved_tmpdir ? saved_tmpdir : "";
  setenv("TMPDIR", "", 1);
  fs::current_path(root_);
  auto result = install_update(kDebPackage, installed_, BundleType::kDeb, location_inputs_from_process(installed_));
  fs::current_path(saved_cwd);
  if (saved_tmpdir) setenv("TMPDIR", tmpdir.c_str(), 1);
  else unsetenv("TMPDIR");
  EXPECT_TRUE(result) << result.error();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("pkexec dpkg -i /tmp/corvellan_deb_update")) << lines[0];
}

TEST_F(Packages, NoLocationForThePackage) {
  LocationInputs in = locations();
  in.tmpdir = "/dev/null/tmp";
  in.xdg_cache_home = "/dev/null/cache";
  in.installed_file = "/dev/null/app";
  EXPECT_EQ(install_update(kDebPackage, installed_, BundleType::kDeb, in).error(), errors::kNoTempDir);
  EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvellan::update
