// SPDX-License-Identifier: MIT
#include "shell/data_dir.h"

namespace corvellan::shell {

std::optional<std::string> web_data_dir(const std::optional<std::string_view>& xdg_data_home,
                                        const std::optional<std::string_view>& home,
                                        std::string_view identifier) {
  std::string base;
  // XDG Base Directory rules: a relative XDG_DATA_HOME is invalid and ignored.
  if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') {
    base = *xdg_data_home;
  } else if (home && !home->empty()) {
    base = std::string(*home);
    if (base.back() != '/') base += '/';
    base += ".local/share";
  } else {
    return std::nullopt;
  }
  if (base.back() != '/') base += '/';
  base += identifier;
  return base;
}

}  // namespace corvellan::shell
