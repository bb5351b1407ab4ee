// SPDX-License-Identifier: MIT
#pragma once
#include <string>

namespace corvellan {
// Shared state (AppHandle::state<AllowedOrigin>()): the origin text of the desk URL,
// stored once before the application is built and never changed.
struct AllowedOrigin {
  std::string text;
};
}  // namespace corvellan
