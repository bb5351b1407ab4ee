// SPDX-License-Identifier: MIT
#include "common/system.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace corvellan {

// Wraps system calls so that callers get a string or a Result instead of raw buffers and errno
// values.
std::string os_error(int err) { return std::generic_category().message(err); }

std::string working_directory() {
  // Given a null buffer and size 0, getcwd allocates the text itself, hence the free on leaving.
  const std::unique_ptr<char, decltype(&std::free)> dir(getcwd(nullptr, 0), &std::free);
  return dir ? std::string(dir.get()) : std::string();
}

Result<std::string> program_beside(const void* code, std::string_view name) {
  Dl_info info{};
  std::string from;
  if (dladdr(code, &info) != 0 && info.dli_fname && info.dli_fname[0] == '/') {
    from = info.dli_fname;
  } else {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
    // readlink adds no terminator and cuts silently, so a completely filled buffer counts as a
    // failure; `from` then stays empty and ENOENT is returned.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof exe) from.assign(exe, static_cast<std::size_t>(n));
  }
  const std::size_t slash = from.rfind('/');
  if (slash == std::string::npos) return unexpected(os_error(ENOENT));
  std::string program = from.substr(0, slash + 1) + std::string(name);
  if (access(program.c_str(), X_OK) != 0) return unexpected(os_error(errno));
  return program;
}

}  // namespace corvellan
