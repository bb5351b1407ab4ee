// SPDX-License-Identifier: MIT
#pragma once
// Reading the web-platform-tests URL tables (and files in their format) for the tests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvellan::url::test {

// The directory of the shared web-platform-tests URL data, read in place.
std::string wpt_dir();

// Reads a JSON file. Lone UTF-16 surrogate escapes, which UTF-8 cannot carry, are
// replaced by U+10FFFE so that the file parses and the rows holding them can be told
// apart (see has_lone_surrogate). Sets `error` and returns nothing on failure.
std::optional<nlohmann::json> read_json(const std::string& path, std::string& error);

// True when `text` held a lone surrogate in the file (see read_json).
bool has_lone_surrogate(std::string_view text);

// A GoogleTest-safe case name: the input's letters and digits (others as '_'),
// shortened, followed by the row index.
std::string case_name(std::string_view input, std::size_t index);

}  // namespace corvellan::url::test
