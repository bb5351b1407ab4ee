// SPDX-License-Identifier: MIT
// Bus names from the identifier.
#include <gtest/gtest.h>

#include "instance/bus_names.h"

namespace corvellan::instance {
namespace {

TEST(BusNames, FormedFromTheIdentifier) {
  EXPECT_EQ(well_known_name("org.corvellan.desktop"), "org.corvellan.desktop.SingleInstance");
  EXPECT_EQ(object_path("org.corvellan.desktop.SingleInstance"), "/org/corvellan/desktop/SingleInstance");
  // The name keeps '-', the path has '_' in its place.
  EXPECT_EQ(well_known_name("org.my-app.x"), "org.my-app.x.SingleInstance");
  EXPECT_EQ(object_path("org.my-app.x.SingleInstance"), "/org/my_app/x/SingleInstance");
  EXPECT_EQ(object_path(".a.b"), "/a/b");
}

}  // namespace
}  // namespace corvellan::instance
