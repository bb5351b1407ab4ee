// SPDX-License-Identifier: MIT
#include "appimage/mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "appimage/fuse_library.h"
#include "common/system.h"

namespace corvellan::appimage {
namespace {

struct SqfsLl {
  sqfs_ll ll{};
  bool fs_open = false;
  ~SqfsLl() {
    if (fs_open) sqfs_ll_destroy(&ll);
  }
};

fuse_lowlevel_ops operations() {
  fuse_lowlevel_ops ops{};
  ops.getattr = sqfs_ll_op_getattr;
  ops.opendir = sqfs_ll_op_opendir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.lookup = sqfs_ll_op_lookup;
  ops.open = sqfs_ll_op_open;
  ops.create = sqfs_ll_op_create;
  ops.release = sqfs_ll_op_release;
  ops.read = sqfs_ll_op_read;
  ops.readlink = sqfs_ll_op_readlink;
  ops.listxattr = sqfs_ll_op_listxattr;
  ops.getxattr = sqfs_ll_op_getxattr;
  ops.forget = sqfs_ll_op_forget;
  ops.statfs = stfs_ll_op_statfs;
  return ops;
}

// The server: answers requests until the process that mounted (now the program of the
// image) has ended, or until the file system was unmounted from outside. Never returns.
[[noreturn]] void serve(const FuseLibrary& fuse, fuse_session* session, int app, const std::string& mountpoint) {
  // Out of the program's session and process group: signals meant for the program (a
  // terminal's ^C, a session ended by SIGTERM or SIGKILL to all of it) leave the server
  // alone, and it unmounts only once the program is gone. Nor does it hold a folder.
  ::setsid();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) ::signal(sig, SIG_IGN);
  if (::chdir("/") != 0) {
    // Nothing depends on it: the server opens no path after this.
  }
  // Nor does it keep the program's standard streams open (a reader waiting for their end
  // would wait for the server too); it has nothing to say.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, stream);
  const int fd = fuse.session_fd(session);
  fuse_buf buf{};
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {app, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;  // the program has ended
    if (fds[0].revents == 0) continue;
    const int n = fuse.session_receive_buf(session, &buf);
    if (n == -EINTR || n == -EAGAIN) continue;
    if (n <= 0) break;  // unmounted from outside (-ENODEV), or the connection failed
    fuse.session_process_buf(session, &buf);
  }
  std::free(buf.mem);
  fuse.session_unmount(session);
  fuse.session_destroy(session);
  ::rmdir(mountpoint.c_str());
  ::_exit(0);
}

// Runs `step` with standard error going to a pipe and returns what was written there
// (its last line): libfuse and fusermount3 explain a refused mount on standard error, and
// the runtime says it in its own one line.
template <typename Step>
std::string capturing_stderr(Step step) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    step();
    return {};
  }
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  ::dup2(write_end.get(), STDERR_FILENO);
  step();
  if (saved) ::dup2(saved.get(), STDERR_FILENO);
  write_end.reset();
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const size_t line = text.rfind('\n');
  return line == std::string::npos ? text : text.substr(line + 1);
}

}  // namespace

Result<std::string> mount_image(const Image& image) {
  auto fuse = load_fuse_library();
  if (!fuse) return unexpected(fuse.error());

  // A pidfd of this process, to be inherited by the server: it turns readable when the
  // process ends, whatever program it runs by then.
  UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!self) return unexpected("no pidfd: " + os_error(errno));
  ::fcntl(self.get(), F_SETFD, FD_CLOEXEC);

  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/.mount_corvellan-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return unexpected("cannot make a mount folder: " + os_error(errno));
  char real[PATH_MAX];
  if (::realpath(folder.c_str(), real) == nullptr) {
    ::rmdir(folder.c_str());
    return unexpected("cannot resolve the mount folder: " + os_error(errno));
  }
  const std::string mountpoint = real;

  auto fail = [&](std::string why) -> Result<std::string> {
    ::rmdir(mountpoint.c_str());
    return unexpected(std::move(why));
  };

  auto fs = std::make_unique<SqfsLl>();
  if (sqfs_init(&fs->ll.fs, image.fd.get(), static_cast<size_t>(image.offset)) != SQFS_OK) {
    return fail("cannot read the file system");
  }
  if (sqfs_ll_init(&fs->ll) != SQFS_OK) {
    sqfs_destroy(&fs->ll.fs);
    return fail("cannot read the file system");
  }
  fs->fs_open = true;

  char arg0[] = "corvellan-appimage";
  char opt[] = "-o";
  char ro[] = "ro,noatime";
  char* argv[] = {arg0, opt, ro, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  const fuse_lowlevel_ops ops = operations();
  fuse_session* session = (*fuse)->session_new(&args, &ops, sizeof ops, &fs->ll);
  (*fuse)->opt_free_args(&args);
  if (session == nullptr) return fail("the FUSE library refused the session");
  int mounted = -1;
  const std::string why = capturing_stderr([&] { mounted = (*fuse)->session_mount(session, mountpoint.c_str()); });
  if (mounted != 0) {
    (*fuse)->session_destroy(session);
    return fail("FUSE refused the mount: " + (why.empty() ? std::string("no reason given") : why));
  }
  // The program of the image must not hold the kernel connection: it would keep the
  // file system alive after the server is gone.
  const int connection = (*fuse)->session_fd(session);
  ::fcntl(connection, F_SETFD, ::fcntl(connection, F_GETFD) | FD_CLOEXEC);

  const pid_t server = ::fork();
  if (server < 0) {
    const int err = errno;
    (*fuse)->session_unmount(session);
    (*fuse)->session_destroy(session);
    return fail("cannot start the file system server: " + os_error(err));
  }
  if (server == 0) serve(**fuse, session, self.get(), mountpoint);
  // This process goes on to exec the program; the server's copies are its own. The
  // session and the reader stay allocated here until exec drops them.
  (void)fs.release();
  return mountpoint;
}

}  // namespace corvellan::appimage
