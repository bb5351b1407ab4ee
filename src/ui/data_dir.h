// SPDX-License-Identifier: MIT
#pragma once
// Where the web view keeps its data, and making that place private before the engine
// writes the signed-in session into it.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvellan::ui {

// The user's local data directory joined with `identifier`: XDG_DATA_HOME when it
// holds an absolute path, else <home>/.local/share. Nothing when neither is usable
// (no home directory), in which case the engine's default storage is used.
std::optional<std::string> web_data_dir(const std::optional<std::string_view>& xdg_data_home,
                                        const std::optional<std::string_view>& home,
                                        std::string_view identifier);

// Makes `dir` (an absolute path) and its plain-text cookie file `cookies` private to
// this user: a missing directory is created with mode 0700 (missing parents as usual),
// a missing cookie file with 0600, and existing ones of this user are tightened to those
// modes. Both are opened without following symbolic links. Refused, naming the path and
// the reason: a directory or cookie file owned by another user, a directory or cookie
// file that is a symbolic link, or one that is not a directory / regular file.
Result<void> prepare_data_dir(const std::string& dir);

}  // namespace corvellan::ui
