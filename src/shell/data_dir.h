// SPDX-License-Identifier: MIT
#pragma once
// Where the web view keeps its data (pure; no I/O).

#include <optional>
#include <string>
#include <string_view>

namespace corvellan::shell {

// The user's local data directory joined with `identifier`: XDG_DATA_HOME when it
// holds an absolute path, else <home>/.local/share. Nothing when neither is usable
// (no home directory), in which case the engine's default storage is used.
std::optional<std::string> web_data_dir(const std::optional<std::string_view>& xdg_data_home,
                                        const std::optional<std::string_view>& home,
                                        std::string_view identifier);

}  // namespace corvellan::shell
