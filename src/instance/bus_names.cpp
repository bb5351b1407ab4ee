// SPDX-License-Identifier: MIT
#include "instance/bus_names.h"

namespace corvellan::instance {

// Builds the bus name from the identifier and the object path from that name: org.my-app gives
// org.my-app.SingleInstance and /org/my_app/SingleInstance, as D-Bus paths allow no hyphen.
std::string well_known_name(std::string_view identifier) {
  std::string name(identifier);
  name += ".SingleInstance";
  return name;
}

std::string object_path(std::string_view well_known_name) {
  std::string path(well_known_name);
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  for (char& c : path) {
    if (c == '-') c = '_';
  }
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace corvellan::instance
