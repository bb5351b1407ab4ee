// SPDX-License-Identifier: MIT
#include "host/ld_cache.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace corvellan::host {
namespace {

// glibc's sysdeps/generic/dl-cache.h: the flags of an entry say which libraries it is
// for. The loader takes an entry whose flags equal its own _DL_CACHE_DEFAULT_ID.
constexpr std::int32_t kElfLibc6 = 0x0003;
#if defined(__x86_64__) && defined(__LP64__)
constexpr std::int32_t kOwnFlags = kElfLibc6 | 0x0300;  // FLAG_X8664_LIB64
#elif defined(__aarch64__)
constexpr std::int32_t kOwnFlags = kElfLibc6 | 0x0a00;  // FLAG_AARCH64_LIB64
#elif defined(__i386__)
constexpr std::int32_t kOwnFlags = kElfLibc6;
#else
#error "the loader cache's flags for this architecture are not known here"
#endif

constexpr std::string_view kOldMagic = "ld.so-1.7.0";
constexpr std::size_t kOldHeader = 16;  // magic[11], padding, nlibs
constexpr std::size_t kOldEntry = 12;   // flags, key, value
constexpr std::string_view kNewMagic = "glibc-ld.so.cache1.1";
constexpr std::size_t kNewHeader = 48;  // magic, version, nlibs, len_strings, flags, …, unused[3]
constexpr std::size_t kNewEntry = 24;   // flags, key, value, osversion, hwcap (64 bits)

template <typename T>
std::optional<T> load(std::string_view bytes, std::size_t at) {
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// The NUL-terminated string at `at`, when it ends inside the bytes.
std::optional<std::string_view> string_at(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size()) return std::nullopt;
  const std::size_t end = bytes.find('\0', at);
  if (end == std::string_view::npos) return std::nullopt;
  return bytes.substr(at, end - at);
}

// Where the new format begins: at 0, or after the old format's entries, aligned as
// glibc aligns it (to the new header's alignment, 8).
std::optional<std::size_t> new_format_offset(std::string_view bytes) {
  if (!bytes.starts_with(kOldMagic)) return 0;
  const auto count = load<std::uint32_t>(bytes, 12);
  if (!count) return std::nullopt;
  const std::size_t end = kOldHeader + std::size_t{*count} * kOldEntry;
  return (end + 7) & ~std::size_t{7};
}

}  // namespace

std::vector<std::string> ld_cache_paths(std::string_view bytes, std::string_view soname) {
  std::vector<std::string> paths;
  const std::optional<std::size_t> base = new_format_offset(bytes);
  if (!base || *base > bytes.size()) return paths;
  // Offsets of strings count from the new format's header.
  const std::string_view cache = bytes.substr(*base);
  if (!cache.starts_with(kNewMagic)) return paths;
  const auto count = load<std::uint32_t>(cache, 20);
  if (!count || (cache.size() - kNewHeader) / kNewEntry < *count) return paths;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::size_t entry = kNewHeader + std::size_t{i} * kNewEntry;
    const auto flags = load<std::int32_t>(cache, entry);
    const auto key = load<std::uint32_t>(cache, entry + 4);
    const auto value = load<std::uint32_t>(cache, entry + 8);
    if (!flags || !key || !value || *flags != kOwnFlags) continue;
    const auto name = string_at(cache, *key);
    if (!name || *name != soname) continue;
    if (const auto path = string_at(cache, *value)) paths.emplace_back(*path);
  }
  return paths;
}

}  // namespace corvellan::host
