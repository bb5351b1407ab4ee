// SPDX-License-Identifier: MIT
#include "update/report.h"

#include <nlohmann/json.hpp>

namespace corvellan::update {
namespace {

// The JSON text of `value`; invalid UTF-8 is replaced rather than thrown over.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string report_line(const CycleOutcome& outcome) {
  std::string line;
  if (outcome && *outcome) {
    line = dump({{"installed", **outcome}});
  } else if (outcome) {
    line = dump({{"none", true}});
  } else {
    // An error may quote the feed (a URL, a signature text): cut it short until it fits,
    // ending with "…". A cut through a UTF-8 sequence is replaced by the writer.
    std::string error = outcome.error();
    line = dump({{"error", error}});
    while (line.size() + 1 > kReportLimit) {
      error.resize(error.size() / 2);
      line = dump({{"error", error + "…"}});
    }
  }
  line += '\n';
  return line;
}

Result<CycleOutcome> read_report(std::string_view output) {
  if (output.empty()) return unexpected(std::string("no outcome"));
  const std::string_view line = output.substr(0, output.find('\n'));
  const std::string malformed = "a malformed outcome";
  if (line.size() + 1 != output.size()) return unexpected(malformed);  // one line, nothing after
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object() || value.size() != 1) return unexpected(malformed);
  if (auto it = value.find("installed"); it != value.end() && it->is_string())
    return CycleOutcome(std::optional<std::string>(it->get<std::string>()));
  if (auto it = value.find("none"); it != value.end() && *it == true) return CycleOutcome(std::optional<std::string>());
  if (auto it = value.find("error"); it != value.end() && it->is_string())
    return CycleOutcome(unexpected(it->get<std::string>()));
  return unexpected(malformed);
}

}  // namespace corvellan::update
