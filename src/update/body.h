// SPDX-License-Identifier: MIT
#pragma once
// Response bodies of the update feed: the buffer that holds them and the bounds they
// must keep. A package is held once, whole, from download through verification to
// installation, so its buffer grows without copying what it already holds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvellan::update {

// The largest manifest body and package the feed may send.
inline constexpr std::size_t kManifestBodyLimit = std::size_t{4} << 20;  // 4 MiB
inline constexpr std::size_t kPackageBodyLimit = std::size_t{1} << 30;   // 1 GiB

// A Content-Length value as the expected size: a plain decimal number, else nothing.
std::optional<std::uint64_t> content_length(std::string_view value);

// The reason a body over `limit` bytes is refused: "response body larger than N bytes".
std::string body_too_large(std::size_t limit);

// A growable byte buffer in memory mapped for it alone: growing moves the mapping
// (mremap) instead of copying into a new allocation, so holding N bytes never needs
// more than N bytes (rounded up to pages) of memory, even at the moment it grows.
// Never throws: a failed allocation is a false result.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Makes room for `capacity` bytes in all; false when the memory cannot be had.
  bool reserve(std::size_t capacity) noexcept;
  // Appends `size` bytes; false (and nothing appended) when the memory cannot be had.
  bool append(const void* data, std::size_t size) noexcept;
  // Releases the memory.
  void clear() noexcept;

  // Valid until the next append, reserve, clear or move.
  std::string_view view() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes mapped
};

}  // namespace corvellan::update
