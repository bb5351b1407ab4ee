// SPDX-License-Identifier: MIT
#pragma once
// How the update helper program (corvellan-update, beside libcorvellan-ui.so) tells the
// shell how its update cycle ended: one line of JSON on its standard output, at most
// kReportLimit bytes with its line feed:
//   {"installed":"0.5.0"}   the update to 0.5.0 is installed
//   {"none":true}           no update is offered
//   {"error":"…"}           the updater error (cut short to fit the line)

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvellan::update {

inline constexpr std::string_view kUpdateHelperName = "corvellan-update";
inline constexpr std::size_t kReportLimit = 4096;

// What the helper's cycle yields: the installed version, nothing when no update is
// offered, or the updater error.
using CycleOutcome = Result<std::optional<std::string>>;

// The report line of `outcome`, line feed included, never longer than kReportLimit.
std::string report_line(const CycleOutcome& outcome);

// The outcome in `output` (the helper's whole standard output), or, when it holds no
// report, what it holds instead: "no outcome" for nothing at all, else "a malformed
// outcome".
Result<CycleOutcome> read_report(std::string_view output);

}  // namespace corvellan::update
