// SPDX-License-Identifier: MIT
#pragma once
// Owning pointers for every GLib handle the shell holds, in the spirit of WebKit's
// GRefPtr/GUniquePtr: adopt, ref, steal, and nothing more.
//
//   GRefPtr<T>     a GObject reference (copying adds one, destruction drops one)
//   GUniquePtr<T>  sole ownership of any other handle; the deleter is chosen by type
//                  (g_free for char, g_error_free for GError, g_variant_unref for
//                  GVariant, ...). A header that knows another C type adds its own
//                  CORVELLAN_G_DELETER (e.g. WebKitUserScript in the window code).
//   out(error)     a GError** for a GLib call, owned by a GUniquePtr<GError> afterwards

#include <gio/gio.h>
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

// The deleter of GUniquePtr<T>; specialised once per handle type.
template <typename T>
struct GDeleter;

#define CORVELLAN_G_DELETER(Type, free_function)                   \
  template <>                                                      \
  struct GDeleter<Type> {                                          \
    void operator()(Type* p) const noexcept { free_function(p); } \
  }

CORVELLAN_G_DELETER(char, g_free);
CORVELLAN_G_DELETER(char*, g_strfreev);
CORVELLAN_G_DELETER(GError, g_error_free);
CORVELLAN_G_DELETER(GVariant, g_variant_unref);
CORVELLAN_G_DELETER(GVariantIter, g_variant_iter_free);
CORVELLAN_G_DELETER(GMainContext, g_main_context_unref);
CORVELLAN_G_DELETER(GMainLoop, g_main_loop_unref);
CORVELLAN_G_DELETER(GSource, g_source_unref);
CORVELLAN_G_DELETER(GBytes, g_bytes_unref);
CORVELLAN_G_DELETER(GUri, g_uri_unref);
CORVELLAN_G_DELETER(GDBusNodeInfo, g_dbus_node_info_unref);
CORVELLAN_G_DELETER(GList, g_list_free);  // the list only, not what its items point to

template <typename T>
using GUniquePtr = std::unique_ptr<T, GDeleter<T>>;

// The out-parameter of a GLib call that may fail: `call(..., out(error))` leaves what
// the call set in `error` once the full expression has ended.
class GErrorOut {
 public:
  explicit GErrorOut(GUniquePtr<GError>& owner) noexcept : owner_(owner) {}
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;
  ~GErrorOut() { owner_.reset(raw_); }
  operator GError**() && noexcept { return &raw_; }

 private:
  GUniquePtr<GError>& owner_;
  GError* raw_ = nullptr;
};

[[nodiscard]] inline GErrorOut out(GUniquePtr<GError>& error) noexcept {
  error.reset();
  return GErrorOut(error);
}

// The message of a GError, or `fallback` when the call set none.
inline const char* message_or(const GUniquePtr<GError>& error, const char* fallback) noexcept {
  return error && error->message ? error->message : fallback;
}

}  // namespace corvellan
