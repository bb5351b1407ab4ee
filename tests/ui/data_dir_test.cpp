// SPDX-License-Identifier: MIT
#include "ui/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace corvellan::ui {
namespace {

// Covers the data directory in two steps: web_data_dir derives its path from environment values
// without needing the path to exist, and prepare_data_dir is then run on real folders under /tmp.
// Each Setup row arranges what is there beforehand, and one shared test body checks either the
// resulting modes or the refusal. Rows that need a file owned by someone else run in full only as
// root.
struct Case {
  const char* name;
  std::optional<std::string_view> xdg;
  std::optional<std::string_view> home;
  std::optional<std::string> expected;
};

class WebDataDir : public testing::TestWithParam<Case> {};

TEST_P(WebDataDir, Joins) {
  EXPECT_EQ(web_data_dir(GetParam().xdg, GetParam().home, "org.corvellan.desktop"), GetParam().expected);
}

// A trailing slash must not double: "/x/data/" and "/x/data" give the same path, as do "/home/u/"
// and "/home/u".
INSTANTIATE_TEST_SUITE_P(
    Env, WebDataDir,
    testing::Values(
        Case{"absolute_xdg", "/x/data", "/home/u", "/x/data/org.corvellan.desktop"},
        Case{"absolute_xdg_trailing_slash", "/x/data/", "/home/u", "/x/data/org.corvellan.desktop"},
        Case{"relative_xdg_ignored", "rel/data", "/home/u", "/home/u/.local/share/org.corvellan.desktop"},
        Case{"empty_xdg_ignored", "", "/home/u", "/home/u/.local/share/org.corvellan.desktop"},
        Case{"unset_xdg", std::nullopt, "/home/u/", "/home/u/.local/share/org.corvellan.desktop"},
        Case{"no_home", std::nullopt, std::nullopt, std::nullopt},
        Case{"empty_home", "relative", "", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- making the directory private ------------------------------------------------------

mode_t mode_of(const fs::path& p) {
  struct stat st;
  // lstat reports a link's own mode, not its target's. The mask drops the file type and keeps the
  // permission and special bits; a missing path gives 0, which matches none of the modes expected
  // below.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Setup {
  const char* name;
  std::function<void(const fs::path& dir)> arrange;  // what is there before start-up
  const char* refusal;  // the reason in the error, or nullptr when accepted
  // Set on rows whose arrange function can only do its work as root; the test body skips them for
  // other users.
  bool needs_chown = false;
};

class PrepareDataDir : public testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvellan-data-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  // remove_all deletes links themselves and does not follow them.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_P(PrepareDataDir, MakesPrivateOrRefuses) {
  // Neither "share" nor the folder below it exists yet, so the "fresh" row needs prepare_data_dir
  // to create both levels.
  const fs::path dir = root_ / "share" / "org.corvellan.desktop";
  const fs::path cookies = dir / "cookies";
  GetParam().arrange(dir);
  if (GetParam().needs_chown && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // Taken before the call so that a link replaced or redirected by it is noticed. It stays empty
  // when cookies is absent or is not a link, which turns off the link checks at the end.
  const std::string before = fs::is_symlink(cookies) ? fs::read_symlink(cookies).string() : "";

  auto result = prepare_data_dir(dir.string());
  if (!GetParam().refusal) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(cookies), 0600u);
    // symlink_status looks at the entry itself; a link to a regular file would not pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cookies)));
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find(GetParam().refusal), std::string::npos) << result.error();
  // The error names the path at fault, and a link is left as it was, its target untouched.
  EXPECT_NE(result.error().find(dir.string()), std::string::npos) << result.error();
  if (!before.empty()) {
    EXPECT_EQ(fs::read_symlink(cookies).string(), before);
    EXPECT_EQ(mode_of(root_ / "elsewhere"), 0644u);
  }
}

// The mode is set in a second step because create_directories applies the umask. Parents created
// on the way keep their default modes.
void make(const fs::path& dir, fs::perms dir_mode) {
  fs::create_directories(dir);
  fs::permissions(dir, dir_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrepareDataDir,
    testing::Values(
        Setup{"fresh", [](const fs::path&) {}, nullptr},
        Setup{"existing_loose_modes_tightened",
              [](const fs::path& dir) {
                // Both modes start too wide, 0755 and 0644, and must end as 0700 and 0600.
                make(dir, fs::perms(0755));
                std::ofstream(dir / "cookies") << "# session\n";
                fs::permissions(dir / "cookies", fs::perms(0644));
              },
              nullptr},
        Setup{"cookies_is_a_symlink",
              [](const fs::path& dir) {
                make(dir, fs::perms(0700));
                std::ofstream(dir.parent_path().parent_path() / "elsewhere") << "x";
                // 0644 differs from the 0600 given to a cookie file, so a mode change made through
                // the link would show in the test's last check.
                fs::permissions(dir.parent_path().parent_path() / "elsewhere", fs::perms(0644));
                fs::create_symlink(dir.parent_path().parent_path() / "elsewhere", dir / "cookies");
              },
              "is a symbolic link"},
        Setup{"cookies_is_a_directory", [](const fs::path& dir) { make(dir / "cookies", fs::perms(0700)); },
              "is not a regular file"},
        Setup{"directory_is_a_symlink",
              [](const fs::path& dir) {
                // The target is private and belongs to the current user, so only the link itself
                // can be the reason for the refusal.
                make(dir.parent_path() / "real", fs::perms(0700));
                fs::create_directory_symlink(dir.parent_path() / "real", dir);
              },
              "is a symbolic link"},
        Setup{"directory_of_another_user",
              [](const fs::path& dir) {
                make(dir, fs::perms(0755));
                // Arranging runs before the skip in the test body; without this guard the failing
                // chown would fail the test instead of letting it be skipped.
                if (::geteuid() == 0) {
                  ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
                }
              },
              "is owned by another user", true},
        Setup{"cookies_of_another_user",
              [](const fs::path& dir) {
                make(dir, fs::perms(0700));
                std::ofstream(dir / "cookies") << "";
                if (::geteuid() == 0) {
                  ASSERT_EQ(::chown((dir / "cookies").c_str(), 4242, 4242), 0);
                }
              },
              "is owned by another user", true}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace corvellan::ui
