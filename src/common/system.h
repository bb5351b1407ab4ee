// SPDX-License-Identifier: MIT
#pragma once
// Small questions to the operating system, answered as plain values.

#include <string>

namespace corvellan {

// The system's text for an errno value ("No such file or directory").
std::string os_error(int err);

// The process's working directory as the kernel spells it, or an empty string when
// it cannot be read (removed, or out of reach).
std::string working_directory();

}  // namespace corvellan
