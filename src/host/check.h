// SPDX-License-Identifier: MIT
#pragma once
// The check of what the programs need from the host, on the running system: the
// lookups of libraries.h's table, the distribution from os-release, and the line (and
// notification) of a program that cannot start.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/libraries.h"

namespace corvellan::host {

// The libraries of the table that the programs in `needed_by` (Needer bits) need and
// the loader would not find here (loader_search.h). With `confirm`, each one the lookup
// misses is then tried with dlopen and counts only when the loader cannot find it
// either: for callers that end the program when one is missing, so that a lookup wrong
// about some system never stops a program that would run (it loads that library then).
std::vector<std::string> missing_host_libraries(unsigned needed_by, bool confirm);

// After a failed load with the loader's error text `loader_error`: the libraries the
// programs in `needed_by` lack (confirmed), then the one the text names as not found
// when it is not among them and is not `own` (the program's own library, which no
// package of the host provides).
std::vector<std::string> missing_after_load_error(unsigned needed_by, std::string_view loader_error,
                                                  std::string_view own);

// The running distribution, from /etc/os-release, else /usr/lib/os-release; unknown
// without either.
Distribution running_distribution();

// kCannotStart and the missing_libraries_text of `missing` on the running distribution.
std::string cannot_start_line(std::span<const std::string> missing);

// Writes `line` on standard error and, when the program was started without a terminal
// (neither its standard input nor its standard error is one: from a file manager or a
// menu), also shows it on the desktop as a notification, waiting a few seconds at most.
void report_cannot_start(std::string_view line);

// For the AppImage's runtime, before it mounts or extracts anything: when a library
// that a program of the image needs is missing, reports the line and ends the process
// with status 127 (the status of a program its loader could not start).
void end_when_libraries_are_missing();

}  // namespace corvellan::host
