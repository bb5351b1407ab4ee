// SPDX-License-Identifier: MIT
#pragma once
// Owning pointers for GLib memory: GRefPtr for GObject references, GUniquePtr for
// g_free'd memory. Adopt, ref, steal; nothing more.

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace corvellan {

template <typename T>
class GRefPtr {
 public:
  GRefPtr() = default;
  GRefPtr(const GRefPtr& other) : ptr_(other.ptr_) {
    if (ptr_) g_object_ref(ptr_);
  }
  GRefPtr(GRefPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GRefPtr& operator=(GRefPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~GRefPtr() {
    if (ptr_) g_object_unref(ptr_);
  }

  // Takes over a reference the caller owns (a (transfer full) return value).
  static GRefPtr adopt(T* ptr) {
    GRefPtr r;
    r.ptr_ = ptr;
    return r;
  }
  // Adds a reference of its own (a (transfer none) value, sinking floating references).
  static GRefPtr ref(T* ptr) {
    GRefPtr r;
    r.ptr_ = ptr ? static_cast<T*>(g_object_ref_sink(ptr)) : nullptr;
    return r;
  }

  T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // Hands the reference to the caller.
  [[nodiscard]] T* steal() noexcept { return std::exchange(ptr_, nullptr); }

 private:
  T* ptr_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* p) const noexcept { g_free(p); }
};
template <typename T>
using GUniquePtr = std::unique_ptr<T, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace corvellan
