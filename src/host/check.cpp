// SPDX-License-Identifier: MIT
#include "host/check.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/fd.h"
#include "common/log.h"
#include "host/loader_search.h"
#include "host/notify.h"

namespace corvellan::host {
namespace {

// Finds which host libraries the loader cannot supply and tells the user about them.
// missing_host_libraries does the lookup; missing_after_load_error extends its result with a name
// from the loader's message. end_when_libraries_are_missing chains the steps: a confirmed lookup,
// a line worded for the running distribution, the report, then exit.
constexpr std::size_t kOsReleaseLimit = 64 * 1024;

// The file's first `limit` bytes; empty when it cannot be read.
std::string read_head(const char* path, std::size_t limit) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string bytes;
  if (!fd) return bytes;
  bytes.resize(limit);
  std::size_t have = 0;
  // A read may return less than asked, so it repeats until the limit, the end of the file or an
  // error; bytes read before an error are kept.
  while (have < limit) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, limit - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Cuts off the unused zero bytes, so an empty file gives an empty string and
  // running_distribution tries its second path.
  bytes.resize(have);
  return bytes;
}

// The loader's own search for a library the lookup missed: a library it loads stays
// loaded, as it would be by the program anyway.
bool loader_loads(const std::string& soname) { return ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL) != nullptr; }

}  // namespace

std::vector<std::string> missing_host_libraries(unsigned needed_by, bool confirm) {
  std::vector<std::string_view> wanted;
  for (const HostLibrary& library : host_libraries()) {
    // One shared bit is enough: a library marked 0b11 is wanted for 0b01, and a mask of 0 selects
    // nothing.
    if ((library.needed_by & needed_by) != 0) wanted.push_back(library.soname);
  }
  std::vector<std::string> missing = not_found(wanted, this_systems_loader_search());
  // Confirming can only shorten the list, since it drops the names dlopen manages to load.
  if (confirm) std::erase_if(missing, loader_loads);
  return missing;
}

std::vector<std::string> missing_after_load_error(unsigned needed_by, std::string_view loader_error,
                                                  std::string_view own) {
  std::vector<std::string> missing = missing_host_libraries(needed_by, /*confirm=*/true);
  // Adds at most one name, and none when the text yields no soname or repeats one already listed.
  if (auto named = soname_not_found(loader_error);
      named && *named != own && std::find(missing.begin(), missing.end(), *named) == missing.end()) {
    missing.push_back(std::move(*named));
  }
  return missing;
}

Distribution running_distribution() {
  std::string text = read_head("/etc/os-release", kOsReleaseLimit);
  if (text.empty()) text = read_head("/usr/lib/os-release", kOsReleaseLimit);
  return distribution_of(parse_os_release(text));
}

std::string cannot_start_line(std::span<const std::string> missing) {
  return std::string(kCannotStart) + missing_libraries_text(missing, running_distribution());
}

void report_cannot_start(std::string_view line) {
  // Logged before the notification, which may wait, so the line is already written by then.
  log_line(line);
  // A terminal on either stream is enough to suppress the notification.
  if (!::isatty(STDIN_FILENO) && !::isatty(STDERR_FILENO)) notify_desktop("Corvellan Core cannot start", line);
}

void end_when_libraries_are_missing() {
  const std::vector<std::string> missing = missing_host_libraries(kEveryProgram, /*confirm=*/true);
  if (missing.empty()) return;
  report_cannot_start(cannot_start_line(missing));
  std::exit(127);
}

}  // namespace corvellan::host
