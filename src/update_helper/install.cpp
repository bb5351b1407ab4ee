// SPDX-License-Identifier: MIT
#include "update_helper/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "common/fd.h"
#include "common/system.h"
#include "update/errors.h"
#include "update/rollback.h"
#include "update_helper/process.h"
#include "update_helper/staging.h"

namespace corvellan::update {
namespace {

// Bytes written between two probe points; also the unpacking buffer's size.
constexpr std::size_t kChunkSize = std::size_t{1} << 20;

Result<void> probe_at(const InstallProbe& probe, InstallStep step) { return probe ? probe(step) : Result<void>(); }

Result<void> write_chunks(NewFile& file, std::string_view bytes, const InstallProbe& probe) {
  while (!bytes.empty()) {
    const std::string_view chunk = bytes.substr(0, kChunkSize);
    if (auto written = file.write(chunk); !written) return written;
    bytes.remove_prefix(chunk.size());
    if (auto probed = probe_at(probe, InstallStep::kNewFileChunk); !probed) return probed;
  }
  return {};
}

// --- file replacement ------------------------------------------------------------------

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Unpacks the first member of the gzip tar archive that is a regular file named with the
// extension AppImage to the new file, with the permission bits the archive records for
// it. False when there is no such member; entries that cannot be read are passed over.
// A member of more than `limit` bytes (as recorded, or as it unpacks: a sparse member or
// one that compresses a thousandfold would otherwise fill the disk) is refused.
Result<bool> unpack_appimage(std::string_view bytes, const StagingDir& dir, const InstallProbe& probe,
                             std::uint64_t limit) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return unexpected(os_error(ENOMEM));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Read in place: the package is not copied.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return false;
  archive_entry* entry = nullptr;
  while (true) {
    const int header = archive_read_next_header(a.get(), &entry);
    if (header == ARCHIVE_EOF || header == ARCHIVE_FATAL) return false;
    if (header == ARCHIVE_RETRY) continue;
    // A symbolic link, a device or a hard link named *.AppImage is not the program.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr || !has_appimage_extension(path)) continue;

    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limit)
      return unexpected(member_too_large(limit));

    const auto mode = static_cast<mode_t>(permission_bits(static_cast<std::uint32_t>(archive_entry_perm(entry))));
    auto file = NewFile::create(dir, kNewFileName);
    if (!file) return unexpected(file.error());
    std::vector<char> buffer(kChunkSize);
    std::uint64_t unpacked = 0;
    while (true) {
      const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n < 0) {
        const char* why = archive_error_string(a.get());
        return unexpected(why ? std::string(why) : os_error(EIO));
      }
      if (n == 0) break;
      unpacked += static_cast<std::uint64_t>(n);
      if (unpacked > limit) return unexpected(member_too_large(limit));
      if (auto written = write_chunks(*file, std::string_view(buffer.data(), static_cast<std::size_t>(n)), probe);
          !written)
        return unexpected(written.error());
    }
    if (auto finished = file->finish(mode); !finished) return unexpected(finished.error());
    return true;
  }
}

Result<void> write_elf(std::string_view bytes, const StagingDir& dir, mode_t mode, const InstallProbe& probe) {
  auto file = NewFile::create(dir, kNewFileName);
  if (!file) return unexpected(file.error());
  if (auto written = write_chunks(*file, bytes, probe); !written) return written;
  return file->finish(mode);
}

std::string parent_directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the directory entry of a rename to the disk.
Result<void> sync_directory(const std::string& directory) {
  const UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || fsync(fd.get()) != 0) return unexpected(os_error(errno));
  return {};
}

// Where the old file is after the swap.
struct Swapped {
  std::optional<std::string_view> backup;  // its name in the staging directory
  std::optional<std::string> previous;     // or its path beside the installed file, once kept there
};

// Puts the complete new file at the installed path in one atomic step: an exchange of
// the two names, or, where the file system cannot exchange, a second name for the old
// file followed by a rename over it. 0 or the errno value; nothing moved on failure.
int swap_in(const StagingDir& staging, const std::string& installed, Swapped& swapped) {
  if (renameat2(staging.fd(), std::string(kNewFileName).c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
    // The old file now has the new file's name in the staging directory.
    const bool named = renameat(staging.fd(), std::string(kNewFileName).c_str(), staging.fd(),
                                std::string(kBackupFileName).c_str()) == 0;
    swapped.backup = named ? kBackupFileName : kNewFileName;
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // Without a second name the old file would be gone, and with it the way back.
  if (linkat(AT_FDCWD, installed.c_str(), staging.fd(), std::string(kBackupFileName).c_str(), 0) != 0) return errno;
  swapped.backup = kBackupFileName;
  if (renameat(staging.fd(), std::string(kNewFileName).c_str(), AT_FDCWD, installed.c_str()) != 0) {
    const int err = errno;
    unlinkat(staging.fd(), std::string(kBackupFileName).c_str(), 0);
    swapped.backup.reset();
    return err;
  }
  return 0;
}

// The old file becomes <installed>.previous, replacing an earlier one: kept until the new
// version has proven it starts, so that a start that fails can go back to it in one rename
// (update/rollback.h). 0 or the errno value; the old file stays the backup copy on failure.
int keep_previous(const StagingDir& staging, const std::string& installed, Swapped& swapped) {
  const std::string previous = previous_file(installed);
  if (renameat(staging.fd(), std::string(*swapped.backup).c_str(), AT_FDCWD, previous.c_str()) != 0) return errno;
  swapped.backup.reset();
  swapped.previous = previous;
  return 0;
}

// After a failure that followed the swap: the backup copy goes back to the installed
// path, replacing the new file. When that fails too, it stays where it is, and so does
// the staging directory.
Unexpected restore(StagingDir& staging, const std::string& installed, const Swapped& swapped, std::string failure) {
  if (swapped.previous) {
    if (rename(swapped.previous->c_str(), installed.c_str()) == 0) return unexpected(std::move(failure));
    return unexpected(errors::previous_app_not_restored(*swapped.previous));
  }
  if (!swapped.backup) return unexpected(std::move(failure));  // nothing to put back
  if (renameat(staging.fd(), std::string(*swapped.backup).c_str(), AT_FDCWD, installed.c_str()) == 0)
    return unexpected(std::move(failure));
  staging.keep();
  return unexpected(errors::previous_app_not_restored(staging.path_of(*swapped.backup)));
}

// One location's attempt: done with a result, or the next location to be tried.
struct Attempt {
  bool try_next = false;
  Result<void> result;
};
Attempt done(Result<void> result) { return {false, std::move(result)}; }
Attempt failed(std::string error) { return done(unexpected(std::move(error))); }

Attempt stage_and_swap(std::string_view bytes, const InstallPlan& plan, const std::string& installed,
                       StagingDir& staging, const InstallProbe& probe, std::uint64_t member_limit) {
  // The installed file's permissions as they are now.
  struct stat current {};
  if (stat(installed.c_str(), &current) != 0) return failed(os_error(errno));

  // The new file, complete and flushed, inside the staging directory; the installed
  // file is not touched before it is.
  if (plan.kind == InstallKind::kReplaceFromArchive) {
    auto unpacked = unpack_appimage(bytes, staging, probe, member_limit);
    if (!unpacked) return failed(unpacked.error());
    if (!*unpacked) return failed(std::string(errors::kNoAppImageInArchive));
  } else if (auto written = write_elf(bytes, staging, current.st_mode & 07777, probe); !written) {
    return failed(written.error());
  }
  if (auto probed = probe_at(probe, InstallStep::kNewFileComplete); !probed) return done(probed);

  Swapped swapped;
  if (const int err = swap_in(staging, installed, swapped); err != 0) {
    if (err == EXDEV) return {true, {}};
    return failed(os_error(err));
  }
  Result<void> settled = probe_at(probe, InstallStep::kSwapped);
  if (settled) {
    if (const int err = keep_previous(staging, installed, swapped); err != 0)
      settled = unexpected(errors::previous_app_not_kept(previous_file(installed), os_error(err)));
  }
  if (settled) settled = probe_at(probe, InstallStep::kPreviousKept);
  if (settled) settled = sync_directory(parent_directory(installed));
  if (settled) return done({});
  return done(restore(staging, installed, swapped, settled.error()));
}

Result<void> replace_installed_file(std::string_view bytes, const InstallPlan& plan, const std::string& installed,
                                    const LocationInputs& locations, const InstallProbe& probe,
                                    std::uint64_t member_limit) {
  struct stat installed_status {};
  if (stat(installed.c_str(), &installed_status) != 0) return unexpected(os_error(errno));
  for (const auto& location : candidate_locations(locations)) {
    auto staging = StagingDir::create(location, replacement_staging_prefix());
    if (!staging) continue;
    // Only a directory on the installed file's device can take part in an atomic rename.
    const auto status = staging->status();
    if (!status || status->st_dev != installed_status.st_dev) continue;
    if (auto made = staging->make_private(); !made) return made;
    if (auto probed = probe_at(probe, InstallStep::kStagingReady); !probed) return probed;
    Attempt attempt = stage_and_swap(bytes, plan, installed, *staging, probe, member_limit);
    if (!attempt.try_next) return std::move(attempt.result);
  }
  return unexpected(std::string(errors::kTempDirOtherMount));
}

// --- package installation ----------------------------------------------------------

// The password from zenity, else from kdialog: the output of the first that ran and
// ended with status 0.
std::optional<std::string> ask_password() {
  for (const Command& prompt : {zenity_command(), kdialog_command()}) {
    auto run = run_capturing_output(prompt);
    if (!run) continue;
    std::optional<std::string> password;
    if (run->status == 0) password = password_from_output(run->output);
    explicit_bzero(run->output.data(), run->output.size());
    if (password) return password;
  }
  return std::nullopt;
}

// sudo asking for the password through the shell's helper (askpass.h), which hands it the
// password from the dialog; the installer's standard input is the null device. On
// standard input, sudo would leave the password unread when it needs none (a NOPASSWD
// rule, cached credentials), and the installer and its scripts would inherit it.
Result<ExitStatus> sudo_with_password(const InstallPlan& plan, const StagingDir& staging,
                                      const std::string& package_file, std::string password) {
  auto helper = askpass_helper();
  if (!helper) {
    explicit_bzero(password.data(), password.size());
    return unexpected(helper.error());
  }
  std::string input;
  input.reserve(password.size() + 1);  // no reallocation leaves a copy behind
  input += password;
  input += '\n';
  explicit_bzero(password.data(), password.size());
  Command sudo = sudo_command(plan, package_file, SudoPassword::kFromAskpassHelper);
  auto status = run_with_askpass(sudo, *helper, staging, input);
  explicit_bzero(input.data(), input.size());
  return status;
}

Result<void> run_package_installers(const InstallPlan& plan, const StagingDir& staging,
                                    const std::string& package_file) {
  // The desktop's own authentication dialog.
  if (auto pkexec = run_with_shell_streams(pkexec_command(plan, package_file)); pkexec && *pkexec == 0) return {};

  // A password asked for by a dialog, handed to sudo alone.
  if (std::optional<std::string> password = ask_password()) {
    auto sudo = sudo_with_password(plan, staging, package_file, std::move(*password));
    if (!sudo) return unexpected(sudo.error());
    if (*sudo == 0) return {};
  }

  // Last, sudo on the terminal the shell was started from, if any.
  auto sudo = run_with_shell_streams(sudo_command(plan, package_file, SudoPassword::kAskedBySudo));
  if (!sudo) return unexpected(sudo.error());
  if (*sudo == 0) return {};
  return unexpected(std::string(errors::kPackageInstallFailed));
}

Result<void> install_package(std::string_view bytes, const InstallPlan& plan, const LocationInputs& locations,
                             const InstallProbe& probe) {
  const std::string name = package_file_name(plan.extension);
  std::optional<StagingDir> staging;
  for (const auto& location : candidate_locations(locations)) {
    // The installer, as root, opens the package by its path: a location where another
    // user could rename the staging directory and put one of theirs in its place (a
    // folder writable by others without the sticky bit) is passed over.
    auto dir = StagingDir::create(location, package_staging_prefix(plan.extension), LocationCheck::kWholePath,
                                  [&] { (void)probe_at(probe, InstallStep::kStagingMade); });
    if (!dir) continue;
    auto file = NewFile::create(*dir, name);
    if (!file || !write_chunks(*file, bytes, probe) || !file->finish(0600)) continue;
    staging.emplace(std::move(*dir));
    break;
  }
  if (!staging) return unexpected(std::string(errors::kNoTempDir));
  if (auto probed = probe_at(probe, InstallStep::kNewFileComplete); !probed) return probed;
  return run_package_installers(plan, *staging, staging->path_of(name));
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::string> home_directory() {
  if (auto home = env("HOME"); home && !home->empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

}  // namespace

std::string member_too_large(std::uint64_t limit) {
  return "archive member larger than " + std::to_string(limit) + " bytes";
}

LocationInputs location_inputs_from_process(const std::string& installed_file) {
  LocationInputs in;
  in.tmpdir = env("TMPDIR");
  in.xdg_cache_home = env("XDG_CACHE_HOME");
  in.home = home_directory();
  in.installed_file = installed_file;
  in.cwd = working_directory();
  return in;
}

Result<void> install_update(std::string_view package, const std::string& installed_file, BundleType bundle_type,
                            const LocationInputs& locations, const InstallProbe& probe, std::uint64_t member_limit) {
  auto plan = plan_install(bundle_type, package);
  if (!plan) return unexpected(plan.error());
  if (plan->kind == InstallKind::kPackage) return install_package(package, *plan, locations, probe);
  return replace_installed_file(package, *plan, installed_file, locations, probe, member_limit);
}

}  // namespace corvellan::update
