// SPDX-License-Identifier: MIT
// Prints the table of host libraries, one tab-separated line each: soname, the programs
// that need it (shell, update-helper, password-helper, comma-separated), the library it
// comes with (or -), then its packages on Debian 12, Debian 13 (t64), Fedora, openSUSE
// and Arch. For the tests that hold it against objdump, the README and Debian's archive.
#include <cstdio>
#include <string>

#include "host/libraries.h"

int main() {
  using namespace corvellan::host;
  for (const HostLibrary& l : host_libraries()) {
    std::string programs;
    for (auto [bit, name] : {std::pair{kShell, "shell"}, std::pair{kUpdateHelper, "update-helper"},
                             std::pair{kPasswordHelper, "password-helper"}}) {
      if (l.needed_by & bit) programs += (programs.empty() ? "" : ",") + std::string(name);
    }
    const std::string with = l.comes_with.empty() ? "-" : std::string(l.comes_with);
    std::printf("%.*s\t%s\t%s\t%.*s\t%.*s\t%.*s\t%.*s\t%.*s\n", static_cast<int>(l.soname.size()), l.soname.data(),
                programs.c_str(), with.c_str(), static_cast<int>(l.debian.size()), l.debian.data(),
                static_cast<int>(l.debian_t64.size()), l.debian_t64.data(), static_cast<int>(l.fedora.size()),
                l.fedora.data(), static_cast<int>(l.opensuse.size()), l.opensuse.data(),
                static_cast<int>(l.arch.size()), l.arch.data());
  }
}
