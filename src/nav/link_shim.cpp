// SPDX-License-Identifier: MIT
#include "nav/link_shim.h"

#include "link_shim_js.h"

namespace corvellan::nav {
std::string_view link_shim_script() { return embedded::link_shim_js; }
}  // namespace corvellan::nav
