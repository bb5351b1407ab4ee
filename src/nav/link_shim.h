// SPDX-License-Identifier: MIT
#pragma once
#include <string_view>

namespace corvellan::nav {
// The link shim page script (link_shim.js, embedded at build time): placed as the main
// window's own page script, at document start in the top-level frame.
std::string_view link_shim_script();
}  // namespace corvellan::nav
