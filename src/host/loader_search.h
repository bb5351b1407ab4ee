// SPDX-License-Identifier: MIT
#pragma once
// Whether the dynamic loader would find a library by its soname, found out the way it
// looks, without loading anything: the folders of LD_LIBRARY_PATH, the loader's cache,
// then its built-in folders. A look at a few files, so cheap enough for every start.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvellan::host {

struct LoaderSearch {
  std::vector<std::string> library_path;     // LD_LIBRARY_PATH's folders, in order ("" is ".")
  std::string cache;                         // the bytes of /etc/ld.so.cache; empty when there is none
  std::vector<std::string> default_folders;  // the loader's built-in folders
};

// This process's: LD_LIBRARY_PATH, /etc/ld.so.cache and, for the built-in folders, those
// of every distribution the packages serve (Debian's multiarch folders, /lib64 and
// /usr/lib64, /lib and /usr/lib): a library in one of them is never taken for missing.
LoaderSearch this_systems_loader_search();

// True when one of the places `search` names holds a file `soname` that is an ELF file
// of this program's class and machine (a file of another architecture or a broken link
// is passed over, as the loader passes it over).
bool loader_finds(std::string_view soname, const LoaderSearch& search);

// The sonames of `sonames` that loader_finds does not find, in their order.
std::vector<std::string> not_found(std::span<const std::string_view> sonames, const LoaderSearch& search);

}  // namespace corvellan::host
