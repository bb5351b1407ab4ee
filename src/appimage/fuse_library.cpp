// SPDX-License-Identifier: MIT
#include "appimage/fuse_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace corvellan::appimage {
namespace {

// Resolves the libfuse functions at run time and offers them under their usual C names, so that
// the squashfs reader can be linked without the library. A successful load publishes a complete
// set of pointers in one table: mount_image calls through the pointer it gets back, while the
// reader's callbacks reach the same table through the forwarders below. The load has to come
// first, since a forwarder calls its pointer without testing it and the table starts out null. The
// forked server inherits both table and library and needs no load of its own.
FuseLibrary table{};
// Set only after a complete table is in place; a failed load leaves it false, so a later call
// tries again from the start.
bool loaded = false;

// T is deduced from the table field passed as `slot`, so each symbol gets the exact function type
// that the FUSE headers declare for it.
template <typename T>
bool find(void* library, const char* name, T& slot) {
  slot = reinterpret_cast<T>(::dlsym(library, name));
  return slot != nullptr;
}

}  // namespace

// Success keeps the library's handle open on purpose: closing it could unmap the code that the
// table points into. Only the failing path closes it.
Result<const FuseLibrary*> load_fuse_library() {
  if (loaded) return &table;
  // RTLD_NOW makes unresolved symbols fail here, where the caller can still fall back to an
  // extracted copy, instead of at a first call while serving. RTLD_LOCAL keeps the library's names
  // out of the global scope.
  void* library = ::dlopen("libfuse3.so.3", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // Read once into a variable, because dlerror() clears its message when called and a second
    // call would return null.
    const char* why = ::dlerror();
    return unexpected(std::string("no FUSE library (") + (why ? why : "libfuse3.so.3") + ")");
  }
  // Filled locally first, so a library lacking one function leaves the shared table untouched.
  FuseLibrary t{};
  // Holds the first name that was not found; every lookup after it is skipped, so the error names
  // that one.
  const char* missing = nullptr;
#define CORVELLAN_FIND(field, name) \
  if (missing == nullptr && !find(library, name, t.field)) missing = name;
  CORVELLAN_FIND(session_new, "fuse_session_new")
  CORVELLAN_FIND(session_mount, "fuse_session_mount")
  CORVELLAN_FIND(session_fd, "fuse_session_fd")
  CORVELLAN_FIND(session_receive_buf, "fuse_session_receive_buf")
  CORVELLAN_FIND(session_process_buf, "fuse_session_process_buf")
  CORVELLAN_FIND(session_unmount, "fuse_session_unmount")
  CORVELLAN_FIND(session_destroy, "fuse_session_destroy")
  CORVELLAN_FIND(opt_free_args, "fuse_opt_free_args")
  CORVELLAN_FIND(add_direntry, "fuse_add_direntry")
  CORVELLAN_FIND(reply_attr, "fuse_reply_attr")
  CORVELLAN_FIND(reply_buf, "fuse_reply_buf")
  CORVELLAN_FIND(reply_entry, "fuse_reply_entry")
  CORVELLAN_FIND(reply_err, "fuse_reply_err")
  CORVELLAN_FIND(reply_none, "fuse_reply_none")
  CORVELLAN_FIND(reply_open, "fuse_reply_open")
  CORVELLAN_FIND(reply_readlink, "fuse_reply_readlink")
  CORVELLAN_FIND(reply_statfs, "fuse_reply_statfs")
  CORVELLAN_FIND(reply_xattr, "fuse_reply_xattr")
  CORVELLAN_FIND(req_userdata, "fuse_req_userdata")
  CORVELLAN_FIND(daemonize, "fuse_daemonize")
  CORVELLAN_FIND(cmdline_help, "fuse_cmdline_help")
#undef CORVELLAN_FIND
  if (missing != nullptr) {
    ::dlclose(library);
    return unexpected(std::string("the FUSE library lacks ") + missing);
  }
  table = t;
  loaded = true;
  return &table;
}

}  // namespace corvellan::appimage

// The FUSE functions the squashfs reader calls, resolved inside this program (hidden, so
// the loaded library never binds to them). Only reached while a mount is served, after
// load_fuse_library() succeeded.
#define CORVELLAN_FORWARD(ret, name, field, params, args)               \
  extern "C" __attribute__((visibility("hidden"))) ret name params {   \
    return corvellan::appimage::table.field args;                       \
  }

// The parameter and argument lists are passed in their own parentheses, which keeps their commas
// inside one macro argument. The fuse_reply_err line, for example, becomes a function whose body
// is `return table.reply_err(req, err);`. The void functions use the same form, as C++ lets them
// return a void expression.
CORVELLAN_FORWARD(size_t, fuse_add_direntry, add_direntry,
                  (fuse_req_t req, char* buf, size_t bufsize, const char* name, const struct stat* stbuf, off_t off),
                  (req, buf, bufsize, name, stbuf, off))
CORVELLAN_FORWARD(int, fuse_reply_attr, reply_attr, (fuse_req_t req, const struct stat* attr, double timeout),
                  (req, attr, timeout))
CORVELLAN_FORWARD(int, fuse_reply_buf, reply_buf, (fuse_req_t req, const char* buf, size_t size), (req, buf, size))
CORVELLAN_FORWARD(int, fuse_reply_entry, reply_entry, (fuse_req_t req, const struct fuse_entry_param* e), (req, e))
CORVELLAN_FORWARD(int, fuse_reply_err, reply_err, (fuse_req_t req, int err), (req, err))
CORVELLAN_FORWARD(void, fuse_reply_none, reply_none, (fuse_req_t req), (req))
CORVELLAN_FORWARD(int, fuse_reply_open, reply_open, (fuse_req_t req, const struct fuse_file_info* fi), (req, fi))
CORVELLAN_FORWARD(int, fuse_reply_readlink, reply_readlink, (fuse_req_t req, const char* link), (req, link))
CORVELLAN_FORWARD(int, fuse_reply_statfs, reply_statfs, (fuse_req_t req, const struct statvfs* stbuf), (req, stbuf))
CORVELLAN_FORWARD(int, fuse_reply_xattr, reply_xattr, (fuse_req_t req, size_t count), (req, count))
CORVELLAN_FORWARD(void*, fuse_req_userdata, req_userdata, (fuse_req_t req), (req))
CORVELLAN_FORWARD(int, fuse_daemonize, daemonize, (int foreground), (foreground))
CORVELLAN_FORWARD(void, fuse_cmdline_help, cmdline_help, (void), ())
CORVELLAN_FORWARD(struct fuse_session*, fuse_session_new, session_new,
                  (struct fuse_args * args, const struct fuse_lowlevel_ops* op, size_t op_size, void* userdata),
                  (args, op, op_size, userdata))
CORVELLAN_FORWARD(int, fuse_session_mount, session_mount, (struct fuse_session * se, const char* mountpoint),
                  (se, mountpoint))
CORVELLAN_FORWARD(void, fuse_session_unmount, session_unmount, (struct fuse_session * se), (se))
CORVELLAN_FORWARD(void, fuse_session_destroy, session_destroy, (struct fuse_session * se), (se))

#undef CORVELLAN_FORWARD

// The image is always zstd (checked before the file system is opened); the reader's
// other decompressors are never called and the runtime carries none of their libraries.
extern "C" __attribute__((visibility("hidden"))) int uncompress(unsigned char*, unsigned long*, const unsigned char*,
                                                                 unsigned long) {
  // Zero would be Z_OK and make an output buffer that nobody filled pass for data.
  return -3;  // zlib's Z_DATA_ERROR
}
extern "C" __attribute__((visibility("hidden"))) int lzma_stream_buffer_decode(void*, unsigned, const void*,
                                                                                const void*, size_t*, size_t, void*,
                                                                                size_t*, size_t) {
  // Zero would be LZMA_OK; the position arguments are left as they were.
  return 9;  // liblzma's LZMA_DATA_ERROR
}
extern "C" __attribute__((visibility("hidden"))) int lzo1x_decompress_safe(const unsigned char*, unsigned long,
                                                                            unsigned char*, unsigned long*, void*) {
  // Zero is LZO's success code, so the failure has to be another value.
  return -1;  // LZO_E_ERROR
}
// This function returns the number of bytes it decoded, so a failure must be negative; zero would
// read as an empty result.
extern "C" __attribute__((visibility("hidden"))) int LZ4_decompress_safe(const char*, char*, int, int) { return -1; }
