// SPDX-License-Identifier: MIT
#pragma once
// Reading the dynamic loader's cache, /etc/ld.so.cache as glibc's ldconfig writes it:
// the "glibc-ld.so.cache1.1" format, alone or after the old "ld.so-1.7.0" one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvellan::host {

// The paths the cache `bytes` gives for `soname` for libraries this program could load
// (glibc's, of its architecture and word size: the loader's own test), in the cache's
// order. Empty when there are none, and when the bytes are no cache of a known format
// or end early (an entry that points outside them is skipped). Looked up as the loader
// looks (sorted_cache_paths), then, when that finds nothing, entry by entry, so that a
// cache sorted otherwise is read right too.
std::vector<std::string> ld_cache_paths(std::string_view bytes, std::string_view soname);

// The loader's binary search alone, over entries sorted as ldconfig sorts them (names
// in descending order, runs of digits compared as numbers: glibc's _dl_cache_libcmp):
// the paths, or nullopt when the search meets no entry of that name.
std::optional<std::vector<std::string>> sorted_cache_paths(std::string_view bytes, std::string_view soname);

}  // namespace corvellan::host
