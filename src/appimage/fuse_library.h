// SPDX-License-Identifier: MIT
#pragma once
// libfuse 3 (LGPL) is loaded at run time, never linked: a host without it runs the image
// from an extracted copy. The FUSE functions that the squashfs reader's low-level
// operations call are defined in this program and forward to the loaded library.

#include "appimage/squashfs.h"
#include "common/result.h"

namespace corvellan::appimage {

struct FuseLibrary {
  decltype(&::fuse_session_new) session_new;
  decltype(&::fuse_session_mount) session_mount;
  decltype(&::fuse_session_fd) session_fd;
  decltype(&::fuse_session_receive_buf) session_receive_buf;
  decltype(&::fuse_session_process_buf) session_process_buf;
  decltype(&::fuse_session_unmount) session_unmount;
  decltype(&::fuse_session_destroy) session_destroy;
  decltype(&::fuse_opt_free_args) opt_free_args;
  decltype(&::fuse_add_direntry) add_direntry;
  decltype(&::fuse_reply_attr) reply_attr;
  decltype(&::fuse_reply_buf) reply_buf;
  decltype(&::fuse_reply_entry) reply_entry;
  decltype(&::fuse_reply_err) reply_err;
  decltype(&::fuse_reply_none) reply_none;
  decltype(&::fuse_reply_open) reply_open;
  decltype(&::fuse_reply_readlink) reply_readlink;
  decltype(&::fuse_reply_statfs) reply_statfs;
  decltype(&::fuse_reply_xattr) reply_xattr;
  decltype(&::fuse_req_userdata) req_userdata;
  decltype(&::fuse_daemonize) daemonize;
  decltype(&::fuse_cmdline_help) cmdline_help;
};

// Loads libfuse3.so.3 once; the table stays valid for the process's life. An error when
// the library or one of its functions is missing.
Result<const FuseLibrary*> load_fuse_library();

}  // namespace corvellan::appimage
