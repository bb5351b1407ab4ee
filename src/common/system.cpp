// SPDX-License-Identifier: MIT
#include "common/system.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <system_error>

namespace corvellan {

std::string os_error(int err) { return std::generic_category().message(err); }

std::string working_directory() {
  const std::unique_ptr<char, decltype(&std::free)> dir(getcwd(nullptr, 0), &std::free);
  return dir ? std::string(dir.get()) : std::string();
}

}  // namespace corvellan
