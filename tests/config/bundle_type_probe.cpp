// SPDX-License-Identifier: MIT
// Prints the bundle type this executable reads from its marker, for the packaging test.
#include <cstdio>

#include "config/bundle_type.h"

int main() {
  const auto name = corvellan::config::bundle_type_name(corvellan::config::current_bundle_type());
  std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
  return 0;
}
