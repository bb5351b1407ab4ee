// SPDX-License-Identifier: MIT
// The loader's cache as ldconfig writes it, and the lookup of a library by its soname in
// folders made at test time: a small library built with a soname of its own
// (fixture_library.c), copies of it broken in the ways the loader passes over.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/ld_cache.h"
#include "host/loader_search.h"

namespace corvellan::host {
namespace {

namespace fs = std::filesystem;

// Tests reading library paths out of loader cache bytes, and a search that combines a library
// path, a cache and default folders. The cache bytes come from ldconfig run in a scratch root,
// from the system's own cache compared with what ldconfig -p prints, and from a builder that lays
// out entries by hand. The search tests work in a temporary folder that holds copies of one small
// library under kSoname, some of them damaged. The last tests build the search from the running
// system and change LD_LIBRARY_PATH for the process.
constexpr const char* kSoname = "libcorvellan-host-fixture.so.7";

// A file that cannot be opened gives an empty string, because the iterator of a failed stream
// already equals the end iterator. Callers take empty to mean that there is no cache.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file. The length is passed on, so NUL bytes are written like others.
void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test a fresh temporary folder and removes it afterwards, so a test may create files
// without clearing up.
class Scratch : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen suffix over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/corvellan-loader-search-XXXXXX";
    // If this fails, gtest leaves out the test body but still runs TearDown, with dir_ empty.
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  // remove_all deletes symbolic links themselves and does not follow them to their targets.
  void TearDown() override { fs::remove_all(dir_); }

  // A folder holding the fixture library under its soname.
  fs::path folder_with_library(const std::string& name) {
    // The name may contain slashes: "root/opt/fixture" makes the nested folders too.
    const fs::path folder = dir_ / name;
    fs::create_directories(folder);
    // copy_file throws when the target exists, so a test can use a folder name just once.
    fs::copy_file(FIXTURE_LIBRARY, folder / kSoname);
    return folder;
  }

  fs::path dir_;
};

// --- the cache ---------------------------------------------------------------------------

// ldconfig run on a root of its own (-r: it reads and writes nothing outside), in the
// format given.
std::string cache_by_ldconfig(const fs::path& root, const char* format) {
  fs::create_directories(root / "etc");
  // With -r, ldconfig takes this path relative to the root and stores it without the root. The
  // library in root/opt/fixture is therefore expected in the cache as /opt/fixture/ followed by
  // the soname.
  write_all(root / "etc" / "ld.so.conf", "/opt/fixture\n");
  // -X keeps ldconfig from touching links, and -c picks the format. The root is quoted for the
  // shell.
  const std::string command = "ldconfig -X -r '" + root.string() + "' -c " + format;
  const int status = std::system(command.c_str());
  // system() returns a wait status, not an exit code. A shell that did not start, a death by
  // signal and a nonzero exit (127 when ldconfig is missing) all become an empty result, which the
  // caller asserts against.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return read_all(root / "etc" / "ld.so.cache");
}

// The parameter is the format name handed to ldconfig -c.
class LdCacheByLdconfig : public Scratch, public testing::WithParamInterface<const char*> {};

TEST_P(LdCacheByLdconfig, GivesThePathOfEachLibrary) {
  if (::geteuid() != 0) GTEST_SKIP() << "ldconfig -r needs root";
  const fs::path root = dir_ / "root";
  folder_with_library("root/opt/fixture");
  const std::string cache = cache_by_ldconfig(root, GetParam());
  ASSERT_FALSE(cache.empty()) << "ldconfig wrote no cache";

  EXPECT_EQ(ld_cache_paths(cache, kSoname), std::vector<std::string>{"/opt/fixture/" + std::string(kSoname)});
  // sorted_cache_paths returns an optional, so this equality also demands that it holds a value.
  EXPECT_EQ(sorted_cache_paths(cache, kSoname), ld_cache_paths(cache, kSoname));
  EXPECT_TRUE(ld_cache_paths(cache, "libcorvellan-absent.so.1").empty());
  EXPECT_TRUE(ld_cache_paths(cache, "libcorvellan-host-fixture.so").empty()) << "names match whole";

  // Cut anywhere, the bytes give the whole answer or none, and are never read beyond.
  for (std::size_t size = 0; size < cache.size(); ++size) {
    // The full size is left out of the loop, as the checks above cover it.
    const std::string cut = cache.substr(0, size);
    const std::vector<std::string> paths = ld_cache_paths(cut, kSoname);
    EXPECT_TRUE(paths.empty() || paths == ld_cache_paths(cache, kSoname)) << "cut at " << size;
  }
}

// "compat" puts an old-format table in front of the new one, so the reader must also cope with a
// new-format header that is not at the start of the file.
INSTANTIATE_TEST_SUITE_P(Formats, LdCacheByLdconfig, testing::Values("new", "compat"));

// The cache as glibc's own reader prints it (ldconfig -p): name and path of each entry
// for this program's kind of library.
std::vector<std::pair<std::string, std::string>> entries_by_ldconfig(const fs::path& cache) {
  // Takes apart lines such as "\tlibz.so.1 (libc6,x86-64) => /lib/libz.so.1". The result is empty
  // if ldconfig cannot be started.
  std::vector<std::pair<std::string, std::string>> entries;
  const std::string command = "ldconfig -p -C '" + cache.string() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return entries;
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    const std::string text(line);
    // The closing parenthesis is left out of the pattern, so entries with further notes after the
    // architecture match as well.
    const std::size_t kind = text.find(" (libc6,x86-64");
    const std::size_t arrow = text.find(" => ");
    // Entry lines begin with a tab, so the summary line with the number of libraries is dropped
    // here.
    if (text.empty() || text[0] != '\t' || kind == std::string::npos || arrow == std::string::npos) continue;
    // In the line above, kind is 10, so the name is the 9 characters from index 1. The path starts
    // 4 characters after the arrow's index, and its length stops before the newline.
    entries.emplace_back(text.substr(1, kind - 1), text.substr(arrow + 4, text.find_last_not_of('\n') - arrow - 3));
  }
  ::pclose(out);
  return entries;
}

// Every library of the system's cache is found by the loader's own search, with the path
// glibc reads for it.
TEST(LdCache, SystemCacheAsTheLoaderReadsIt) {
  const std::string cache = read_all("/etc/ld.so.cache");
  if (cache.empty()) GTEST_SKIP() << "this system has no loader cache";
  const auto entries = entries_by_ldconfig("/etc/ld.so.cache");
  // Without this an empty list, as from a failed popen, would pass the loop with nothing checked.
  ASSERT_GT(entries.size(), 10u);
  for (const auto& [name, path] : entries) {
    const auto found = sorted_cache_paths(cache, name);
    // Has to be an ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(found.has_value()) << name;
    // A name can stand in the cache more than once, so the path must be among those found and need
    // not be the first.
    EXPECT_NE(std::find(found->begin(), found->end(), path), found->end()) << name << " " << path;
    EXPECT_EQ(ld_cache_paths(cache, name), *found) << name;
  }
  const std::vector<std::string> paths = ld_cache_paths(cache, "libc.so.6");
  ASSERT_FALSE(paths.empty());
  for (const std::string& path : paths) EXPECT_TRUE(fs::exists(path)) << path;
  // An absent name gives no value here, where ld_cache_paths gives an empty list.
  EXPECT_FALSE(sorted_cache_paths(cache, "libcorvellan-absent.so.1").has_value());
}

// A cache written here, for what ldconfig never writes: entries of other kinds, offsets
// outside the file.
struct Entry {
  std::int32_t flags;
  std::string key;
  std::string value;
  // Zero means that the real offset of the value is written.
  std::uint32_t value_offset_override = 0;
};

std::string handmade_cache(const std::vector<Entry>& entries) {
  // The magic is exactly 20 bytes, with no NUL behind it, so the entry count lands at offset 20.
  std::string header("glibc-ld.so.cache1.1", 20);
  // Offsets count from the start of the file: a 48-byte header, then 24 bytes per entry, then the
  // strings. With one entry the strings begin at 72. A key "libz.so.1" takes 10 bytes with its
  // NUL, so its value is at 82.
  const std::size_t strings_at = 48 + 24 * entries.size();
  std::string strings;
  std::string table;
  // Copies the number in the byte order of the machine running the test.
  auto put32 = [](std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  for (const Entry& e : entries) {
    const auto key = static_cast<std::uint32_t>(strings_at + strings.size());
    strings += e.key + '\0';
    const auto value = static_cast<std::uint32_t>(strings_at + strings.size());
    strings += e.value + '\0';
    put32(table, static_cast<std::uint32_t>(e.flags));
    put32(table, key);
    put32(table, e.value_offset_override ? e.value_offset_override : value);
    put32(table, 0);
    // Completes the row: four 32-bit numbers and these 8 bytes make the 24 that strings_at counts
    // on.
    table.append(8, '\0');
  }
  put32(header, static_cast<std::uint32_t>(entries.size()));
  put32(header, static_cast<std::uint32_t>(strings.size()));
  // The header has 28 bytes by now and must reach 48, or every string offset would be wrong.
  header.append(48 - header.size(), '\0');
  return header + table + strings;
}

constexpr std::int32_t kX8664 = 0x0303;  // libc6, x86-64

TEST(LdCache, TakesOnlyEntriesOfThisProgramsKind) {
  const std::string cache = handmade_cache({
      {0x0003, "libz.so.1", "/usr/lib/i386-linux-gnu/libz.so.1"},  // libc6, 32-bit x86
      {0x0803, "libz.so.1", "/usr/libx32/libz.so.1"},              // libc6, x32
      {kX8664, "libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"},
      {kX8664, "libz.so.1", "/usr/lib/x86_64-linux-gnu/glibc-hwcaps/x86-64-v3/libz.so.1"},
  });
  // The expected paths are in the order of the entries: the glibc-hwcaps path is not moved to the
  // front.
  EXPECT_EQ(ld_cache_paths(cache, "libz.so.1"),
            (std::vector<std::string>{"/usr/lib/x86_64-linux-gnu/libz.so.1",
                                      "/usr/lib/x86_64-linux-gnu/glibc-hwcaps/x86-64-v3/libz.so.1"}));
}

TEST(LdCache, SkipsEntriesPointingOutside) {
  // Both entries have the same name, so one bad value offset must not end the search before the
  // second.
  const std::string cache = handmade_cache({
      {kX8664, "libz.so.1", "/a/libz.so.1", 0x7fffffff},
      {kX8664, "libz.so.1", "/b/libz.so.1"},
  });
  EXPECT_EQ(ld_cache_paths(cache, "libz.so.1"), std::vector<std::string>{"/b/libz.so.1"});
}

TEST(LdCache, RefusesWhatIsNoCache) {
  std::string huge_count = handmade_cache({{kX8664, "libz.so.1", "/b/libz.so.1"}});
  // The count is stored little-endian at bytes 20 to 23. With these two changes it reads
  // 0x7f0000ff, over two billion entries, and multiplied by 24 it no longer fits 32 bits.
  huge_count[20] = '\xff';
  huge_count[23] = '\x7f';
  // The explicit length 16 keeps the NUL inside the old-format magic: 11 characters, the NUL and 4
  // count bytes.
  for (const std::string& bytes : {std::string(), std::string("glibc-ld.so.cache1.0") + std::string(64, '\0'),
                                   std::string("ld.so-1.7.0\0\xff\xff\xff\xff", 16), huge_count}) {
    EXPECT_TRUE(ld_cache_paths(bytes, "libz.so.1").empty());
  }
}

// --- the lookup ----------------------------------------------------------------------------

using LoaderFinds = Scratch;

TEST_F(LoaderFinds, InLibraryPathCacheAndDefaultFolders) {
  const fs::path folder = folder_with_library("lib");
  EXPECT_TRUE(loader_finds(kSoname, {{folder.string()}, "", {}}));
  // The first folder does not exist, and the search has to go on to the second.
  EXPECT_TRUE(loader_finds(kSoname, {{(dir_ / "empty").string(), folder.string()}, "", {}}));
  EXPECT_TRUE(loader_finds(kSoname, {{}, "", {folder.string()}}));
  const std::string cache = handmade_cache({{kX8664, kSoname, (folder / kSoname).string()}});
  EXPECT_TRUE(loader_finds(kSoname, {{}, cache, {}}));
  EXPECT_FALSE(loader_finds(kSoname, {{}, "", {}}));
  EXPECT_FALSE(loader_finds("libcorvellan-absent.so.1", {{folder.string()}, cache, {folder.string()}}));
}

TEST_F(LoaderFinds, PassesOverWhatTheLoaderCannotLoad) {
  const fs::path good = folder_with_library("good");
  // Copies the sound library into a folder of its own and lets change edit the bytes, so each copy
  // differs from a loadable one in a single respect.
  auto broken = [&](const std::string& name, auto&& change) {
    const fs::path folder = folder_with_library(name);
    std::string bytes = read_all(folder / kSoname);
    change(bytes);
    write_all(folder / kSoname, bytes);
    return folder.string();
  };
  // In an ELF header byte 4 is the class, byte 5 the byte order and byte 18 the low byte of the
  // machine, so one changed byte is enough for each case.
  const std::string other_machine = broken("machine", [](std::string& b) { b[18] = 0x28; });  // EM_ARM
  const std::string other_class = broken("class", [](std::string& b) { b[4] = 1; });          // ELFCLASS32
  const std::string other_order = broken("order", [](std::string& b) { b[5] = 2; });          // big-endian
  // A linker script, which a linker accepts under a library's name but the loader cannot load.
  const std::string not_elf = broken("text", [](std::string& b) { b = "INPUT(-lz)\n"; });
  const std::string empty = broken("empty", [](std::string& b) { b.clear(); });
  fs::create_directories(dir_ / "dangling");
  // The folder "nowhere" is not created, so the link has no target.
  fs::create_symlink(dir_ / "nowhere" / kSoname, dir_ / "dangling" / kSoname);
  fs::create_directories(dir_ / "linked");
  fs::create_symlink(good / kSoname, dir_ / "linked" / kSoname);
  fs::create_directories(dir_ / "folder");
  // Here the soname itself is a directory.
  fs::create_directories(dir_ / "folder" / kSoname);

  for (const std::string& folder : {other_machine, other_class, other_order, not_elf, empty,
                                    (dir_ / "dangling").string(), (dir_ / "folder").string()}) {
    // The folder is given as library path and as default folder, so both ways are refused at once.
    EXPECT_FALSE(loader_finds(kSoname, {{folder}, "", {folder}})) << folder;
    // The loader goes on to the next place, and so does the lookup.
    EXPECT_TRUE(loader_finds(kSoname, {{folder, good.string()}, "", {}})) << folder;
  }
  EXPECT_TRUE(loader_finds(kSoname, {{(dir_ / "linked").string()}, "", {}}));
  // A cache entry for a file that is gone.
  const std::string stale = handmade_cache({{kX8664, kSoname, (dir_ / "gone" / kSoname).string()}});
  EXPECT_FALSE(loader_finds(kSoname, {{}, stale, {}}));
  EXPECT_TRUE(loader_finds(kSoname, {{}, stale, {good.string()}}));
}

TEST_F(LoaderFinds, PassesOverFoldersWithLoaderVariables) {
  // The folder really has this name and holds a sound library, so the dollar name alone must cause
  // the refusal.
  const fs::path folder = folder_with_library("$ORIGIN");
  EXPECT_FALSE(loader_finds(kSoname, {{folder.string()}, "", {}}));
}

TEST_F(LoaderFinds, NotFoundKeepsTheOrderGiven) {
  const fs::path folder = folder_with_library("lib");
  // "libb" stands before "liba", so a sorted result would fail.
  const std::string_view sonames[] = {"libb-absent.so.1", kSoname, "liba-absent.so.1"};
  EXPECT_EQ(not_found(sonames, {{folder.string()}, "", {}}),
            (std::vector<std::string>{"libb-absent.so.1", "liba-absent.so.1"}));
}

// --- this system -------------------------------------------------------------------------

TEST(ThisSystem, FindsItsOwnLibraries) {
  ::unsetenv("LD_LIBRARY_PATH");
  // Has to follow the unsetenv, since the test process may have inherited a library path.
  const LoaderSearch search = this_systems_loader_search();
  EXPECT_TRUE(search.library_path.empty());
  EXPECT_TRUE(loader_finds("libc.so.6", search));
  EXPECT_TRUE(loader_finds("libstdc++.so.6", search));
  EXPECT_FALSE(loader_finds("libcorvellan-absent.so.1", search));
  // Without the cache, the built-in folders hold them too.
  EXPECT_TRUE(loader_finds("libc.so.6", {{}, "", search.default_folders}));
}

TEST(ThisSystem, SplitsLibraryPathAsTheLoaderDoes) {
  ::setenv("LD_LIBRARY_PATH", "/a:/b;/c::", 1);
  // Both ':' and ';' separate, and the two colons at the end leave two empty items, which stay in
  // the list. The variable is set just for this call, so later tests do not see it.
  const LoaderSearch search = this_systems_loader_search();
  ::unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(search.library_path, (std::vector<std::string>{"/a", "/b", "/c", "", ""}));
}

}  // namespace
}  // namespace corvellan::host
