// SPDX-License-Identifier: MIT
// Must NOT compile: configuration checks fail the build (see CMakeLists.txt).
#include "config/checks.h"

static_assert(corvellan::config::checks::parse_semver(CORVELLAN_TEST_VERSION).ok, "version");
static_assert(corvellan::config::checks::is_json(CORVELLAN_TEST_JSON), "json");
