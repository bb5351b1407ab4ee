// SPDX-License-Identifier: MIT
// Which APPIMAGE counts as this shell's own: the folder test behind it.
#include <gtest/gtest.h>

#include "shell/app_state.h"

namespace corvellan::shell::detail {
namespace {

// Checks the folder test by itself on a table of path pairs, then the decision built on it:
// own_appimage returns the APPIMAGE value only when the executable lies inside APPDIR. Both work
// on plain strings, so none of the paths has to exist.
TEST(LiesInside, ComponentByComponent) {
  const struct {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"/tmp/.mount_Corv1/usr/bin/corvellan-core", "/tmp/.mount_Corv1", true},
      {"/tmp/.mount_Corv1/usr/bin/corvellan-core", "/tmp/.mount_Corv1/", true},
      {"/tmp/.mount_Corv1", "/tmp/.mount_Corv1", true},
      {"/usr/bin/corvellan-core", "/", true},
      {"/tmp/.mount_Corv1x/usr/bin/corvellan-core", "/tmp/.mount_Corv1", false},  // a sibling with a longer name
      {"/usr/bin/corvellan-core", "/tmp/.mount_Corv1", false},
      {"/tmp", "/tmp/.mount_Corv1", false},
      {"/usr/bin/corvellan-core", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

// The executable stays /usr/bin/corvellan-core while the other values vary: APPDIR "/usr" contains
// it, "/opt" does not, and a null APPDIR contains nothing.
TEST(OwnAppImage, OnlyWhenTheExecutableRunsFromApplicationFolder) {
  const Result<std::string> executable = std::string("/usr/bin/corvellan-core");
  // One capture spans all five calls, so the text at the end also proves that a null APPIMAGE and
  // an accepted one print nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(own_appimage(nullptr, "/usr", executable), std::nullopt);
  EXPECT_EQ(own_appimage("/opt/Corvellan.AppImage", "/usr", executable), "/opt/Corvellan.AppImage");
  EXPECT_EQ(own_appimage("/opt/Browser.AppImage", nullptr, executable), std::nullopt);
  EXPECT_EQ(own_appimage("/opt/Browser.AppImage", "/opt", executable), std::nullopt);
  // APPDIR is the one accepted above; the unknown executable path alone causes the refusal.
  EXPECT_EQ(own_appimage("/opt/Corvellan.AppImage", "/usr", Result<std::string>(unexpected("no /proc"))), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ignored APPIMAGE=/opt/Browser.AppImage: this program does not run from that image's APPDIR\n"
            "ignored APPIMAGE=/opt/Browser.AppImage: this program does not run from that image's APPDIR\n"
            "ignored APPIMAGE=/opt/Corvellan.AppImage: this program does not run from that image's APPDIR\n");
}

}  // namespace
}  // namespace corvellan::shell::detail
