// SPDX-License-Identifier: MIT
#pragma once
// Small questions to the operating system, answered as plain values.

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvellan {

// The system's text for an errno value ("No such file or directory").
std::string os_error(int err);

// The process's working directory as the kernel spells it, or an empty string when
// it cannot be read (removed, or out of reach).
std::string working_directory();

// The executable file `name` in the folder of the binary that holds `code` (an address
// of a function there: libcorvellan-ui.so as the shell loads it, by its absolute path),
// else in the folder of the running program; the system's error when it is missing or
// not executable. How the shell finds its private helper programs.
Result<std::string> program_beside(const void* code, std::string_view name);

}  // namespace corvellan
