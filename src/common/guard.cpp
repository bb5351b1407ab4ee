// SPDX-License-Identifier: MIT
#include "common/guard.h"

#include <unistd.h>

#include <string>

#include "common/log.h"

namespace corvellan::detail {

void log_escaped_exception(std::string_view where, std::exception_ptr exception) noexcept {
  try {
    std::string line(where);
    try {
      std::rethrow_exception(exception);
    } catch (const std::exception& e) {
      line += ": ";
      line += e.what();
    } catch (...) {
      line += ": unknown exception";
    }
    log_line(line);
  } catch (...) {
    // The line could not be built (out of memory): the name alone, without allocating.
    constexpr std::string_view kSuffix = ": exception\n";
    if (::write(STDERR_FILENO, where.data(), where.size()) >= 0) {
      [[maybe_unused]] auto written = ::write(STDERR_FILENO, kSuffix.data(), kSuffix.size());
    }
  }
}

}  // namespace corvellan::detail
