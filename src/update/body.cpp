// SPDX-License-Identifier: MIT
#include "update/body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <utility>

namespace corvellan::update {
namespace {

// Parses a declared body size, words the refusal of an oversized body, and implements the
// page-mapped buffer. Appending grows the buffer through reserve, which rounds to whole pages. The
// buffer's capacity is thus the exact length of its mapping, as remapping and unmapping need, and
// is zero when there is none.
std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// `n` rounded up to whole pages, or 0 when that overflows.
std::size_t round_to_pages(std::size_t n) {
  const std::size_t page = page_size();
  // Keeps the sum below from wrapping. With 4096-byte pages, 5000 becomes 8192.
  if (n > std::numeric_limits<std::size_t>::max() - (page - 1)) return 0;
  return (n + page - 1) / page * page;
}

}  // namespace

std::optional<std::uint64_t> content_length(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
    value.remove_suffix(1);
  // Leading zeros count towards the 19 digits too.
  if (value.empty() || value.size() > 19) return std::nullopt;  // 19 digits always fit
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string body_too_large(std::size_t limit) {
  return "response body larger than " + std::to_string(limit) + " bytes";
}

ByteBuffer::~ByteBuffer() { clear(); }

// The source is left empty, so its destructor unmaps nothing.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  // On self-assignment, clear would unmap the very bytes to be kept.
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool ByteBuffer::reserve(std::size_t capacity) noexcept {
  if (capacity <= capacity_) return true;
  const std::size_t mapped = round_to_pages(capacity);
  if (mapped == 0) return false;
  void* p = data_ ? mremap(data_, capacity_, mapped, MREMAP_MAYMOVE)
                  : mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed mremap leaves the old mapping in place, and the fields are still unchanged, so the
  // contents survive.
  if (p == MAP_FAILED) return false;
  data_ = static_cast<char*>(p);
  capacity_ = mapped;
  return true;
}

bool ByteBuffer::append(const void* data, std::size_t size) noexcept {
  // Returning early keeps a null `data` of size 0 away from memcpy.
  if (size == 0) return true;
  if (size > std::numeric_limits<std::size_t>::max() - size_) return false;
  const std::size_t needed = size_ + size;
  if (needed > capacity_) {
    // Doubling keeps the number of moves logarithmic; pages not yet written take no memory.
    std::size_t grown = capacity_ > std::numeric_limits<std::size_t>::max() / 2 ? needed : capacity_ * 2;
    // Doubling an empty buffer gives 0, so the first append takes just what it needs.
    if (grown < needed) grown = needed;
    // With 4096 mapped and 4000 used, adding 200 asks for 8192; if the doubled size is refused,
    // the exact need is tried.
    if (!reserve(grown) && !reserve(needed)) return false;
  }
  // `data` must not point into this buffer, as reserve may have just moved the mapping.
  std::memcpy(data_ + size_, data, size);
  size_ = needed;
  return true;
}

void ByteBuffer::clear() noexcept {
  if (data_) munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace corvellan::update
