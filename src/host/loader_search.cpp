// SPDX-License-Identifier: MIT
#include "host/loader_search.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fd.h"
#include "host/ld_cache.h"

namespace corvellan::host {
namespace {

// Finds out whether sonames resolve by opening candidate files and reading their first 20 bytes.
// this_systems_loader_search gathers the environment's folders, the cache's bytes and the built-in
// folders into a LoaderSearch; not_found then runs loader_finds on each soname against it, and
// loadable judges each candidate path. A later change to LD_LIBRARY_PATH or the cache needs a new
// LoaderSearch to be seen, while the candidate files are opened afresh on each call.
constexpr std::size_t kCacheLimit = 64u << 20;  // a system's cache is a few hundred KiB

#if defined(__LP64__)
constexpr unsigned char kOwnClass = ELFCLASS64;
#else
constexpr unsigned char kOwnClass = ELFCLASS32;
#endif
#if defined(__x86_64__)
constexpr std::uint16_t kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kOwnMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t kOwnMachine = EM_386;
#else
#error "the ELF machine of this architecture is not known here"
#endif

// A file that cannot be opened and one larger than `limit` both give an empty string, so the limit
// never yields a partial file. A read error ends the loop as the end of the file does, keeping the
// bytes read so far.
std::string read_file(const char* path, std::size_t limit) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string bytes;
  if (!fd) return bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return {};
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// An ELF file (of any type: the loader's own test is no stricter) of this program's
// class, byte order and machine.
bool loadable(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // Twenty bytes reach just past e_machine, two bytes at offset 18 in both ELF classes, so one
  // buffer serves for either.
  unsigned char header[20];
  ssize_t n;
  do {
    n = ::pread(fd.get(), header, sizeof header, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0) return false;
  std::uint16_t machine;
  // The copy avoids an unaligned read and takes this machine's byte order; a file of the other
  // order fails the EI_DATA test below, whatever number comes out here.
  std::memcpy(&machine, header + 18, sizeof machine);
  const unsigned char own_data = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  return header[EI_CLASS] == kOwnClass && header[EI_DATA] == own_data && machine == kOwnMachine;
}

std::string in_folder(const std::string& folder, std::string_view name) {
  return (folder.empty() ? std::string(".") : folder) + "/" + std::string(name);
}

}  // namespace

LoaderSearch this_systems_loader_search() {
  LoaderSearch search;
  // The loader splits LD_LIBRARY_PATH at colons and semicolons.
  if (const char* path = std::getenv("LD_LIBRARY_PATH")) {
    std::string_view rest(path);
    for (;;) {
      const std::size_t end = rest.find_first_of(":;");
      // Empty pieces are kept, so "/a::/b" gives "/a", "" and "/b". Without a further separator
      // substr takes all that is left, which adds the last folder before the loop ends.
      search.library_path.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  search.cache = read_file("/etc/ld.so.cache", kCacheLimit);
  search.default_folders = {
#if defined(__x86_64__)
      "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
#elif defined(__aarch64__)
      "/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
#elif defined(__i386__)
      "/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu",
#endif
#if defined(__LP64__)
      "/lib64", "/usr/lib64",
#endif
      "/lib", "/usr/lib"};
  return search;
}

bool loader_finds(std::string_view soname, const LoaderSearch& search) {
  for (const std::string& folder : search.library_path) {
    // The loader expands $ORIGIN and its kin here; for this program's needs it never
    // matters, so such a folder is passed over.
    if (folder.find('$') == std::string::npos && loadable(in_folder(folder, soname))) return true;
  }
  // A path from the cache is still opened, so an entry whose file has since been removed does not
  // count as found.
  for (const std::string& path : ld_cache_paths(search.cache, soname)) {
    if (loadable(path)) return true;
  }
  for (const std::string& folder : search.default_folders) {
    if (loadable(in_folder(folder, soname))) return true;
  }
  return false;
}

std::vector<std::string> not_found(std::span<const std::string_view> sonames, const LoaderSearch& search) {
  std::vector<std::string> missing;
  for (std::string_view soname : sonames) {
    if (!loader_finds(soname, search)) missing.emplace_back(soname);
  }
  return missing;
}

}  // namespace corvellan::host
