// SPDX-License-Identifier: MIT
#include "host/ld_cache.h"

#include <cstdint>
#include <cstring>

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

// The new format's part of the bytes (string offsets count from its start) and its
// number of entries, when the bytes hold one: at 0, or after the old format's entries,
// aligned as glibc aligns it (to the new header's alignment, 8).
struct Table {
  std::string_view cache;
  std::uint32_t count = 0;

  std::int32_t flags(std::uint32_t i) const { return *load<std::int32_t>(cache, kNewHeader + i * kNewEntry); }
  std::optional<std::string_view> key(std::uint32_t i) const {
    return string_at(cache, *load<std::uint32_t>(cache, kNewHeader + i * kNewEntry + 4));
  }
  std::optional<std::string_view> value(std::uint32_t i) const {
    return string_at(cache, *load<std::uint32_t>(cache, kNewHeader + i * kNewEntry + 8));
  }
};

std::optional<Table> table_of(std::string_view bytes) {
  std::size_t base = 0;
  if (bytes.starts_with(kOldMagic)) {
    const auto old_count = load<std::uint32_t>(bytes, 12);
    if (!old_count) return std::nullopt;
    base = (kOldHeader + std::size_t{*old_count} * kOldEntry + 7) & ~std::size_t{7};
  }
  if (base > bytes.size()) return std::nullopt;
  const std::string_view cache = bytes.substr(base);
  if (!cache.starts_with(kNewMagic)) return std::nullopt;
  const auto count = load<std::uint32_t>(cache, 20);
  if (!count || cache.size() < kNewHeader || (cache.size() - kNewHeader) / kNewEntry < *count) return std::nullopt;
  return Table{cache, *count};
}

// glibc's _dl_cache_libcmp: names compared character by character, except that runs of
// digits compare as numbers and a digit sorts after any other character.
int library_name_compare(std::string_view a, std::string_view b) {
  auto at = [](std::string_view s, std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (at(a, i) != '\0') {
    if (digit(at(a, i))) {
      if (!digit(at(b, j))) return 1;
      unsigned long long x = 0;
      unsigned long long y = 0;
      while (digit(at(a, i))) x = x * 10 + static_cast<unsigned>(at(a, i++) - '0');
      while (digit(at(b, j))) y = y * 10 + static_cast<unsigned>(at(b, j++) - '0');
      if (x != y) return x < y ? -1 : 1;
    } else if (digit(at(b, j))) {
      return -1;
    } else if (at(a, i) != at(b, j)) {
      return static_cast<unsigned char>(at(a, i)) - static_cast<unsigned char>(at(b, j));
    } else {
      ++i;
      ++j;
    }
  }
  return -static_cast<unsigned char>(at(b, j));
}

bool named(const Table& table, std::uint32_t i, std::string_view soname) {
  const auto key = table.key(i);
  return key && library_name_compare(soname, *key) == 0;
}

void take(const Table& table, std::uint32_t i, std::vector<std::string>& paths) {
  if (table.flags(i) != kOwnFlags) return;
  if (const auto path = table.value(i)) paths.emplace_back(*path);
}

}  // namespace

std::optional<std::vector<std::string>> sorted_cache_paths(std::string_view bytes, std::string_view soname) {
  const std::optional<Table> table = table_of(bytes);
  if (!table || table->count == 0) return std::nullopt;
  // As glibc's search_cache: entries are sorted by descending name.
  std::int64_t left = 0;
  std::int64_t right = std::int64_t{table->count} - 1;
  while (left <= right) {
    const auto middle = static_cast<std::uint32_t>((left + right) / 2);
    const auto key = table->key(middle);
    const int order = key ? library_name_compare(soname, *key) : 1;
    if (order == 0) {
      // Every entry of that name, from the first.
      std::uint32_t first = middle;
      while (first > 0 && named(*table, first - 1, soname)) --first;
      std::vector<std::string> paths;
      for (std::uint32_t i = first; i < table->count && named(*table, i, soname); ++i) take(*table, i, paths);
      return paths;
    }
    if (order < 0) left = std::int64_t{middle} + 1;
    else right = std::int64_t{middle} - 1;
  }
  return std::nullopt;
}

std::vector<std::string> ld_cache_paths(std::string_view bytes, std::string_view soname) {
  if (auto sorted = sorted_cache_paths(bytes, soname)) return std::move(*sorted);
  std::vector<std::string> paths;
  const std::optional<Table> table = table_of(bytes);
  if (!table) return paths;
  for (std::uint32_t i = 0; i < table->count; ++i) {
    if (named(*table, i, soname)) take(*table, i, paths);
  }
  return paths;
}

}  // namespace corvellan::host
