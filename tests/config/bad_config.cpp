// SPDX-License-Identifier: MIT
// Must NOT compile: configuration checks fail the build (see CMakeLists.txt).
#include "common/semver.h"
#include "config/checks.h"

static_assert(corvellan::semver::scan(CORVELLAN_TEST_VERSION).ok(), "version");
static_assert(corvellan::config::checks::is_json(CORVELLAN_TEST_JSON), "json");
