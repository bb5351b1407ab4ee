// SPDX-License-Identifier: MIT
// corvellan-askpass: the program sudo runs for the password (SUDO_ASKPASS) while the shell
// installs a package (see askpass.h). It connects to the socket named in its environment,
// makes sure the other end is a process of its own user, and copies what it is sent, the
// password and a line feed, to standard output. Exit status 1, and nothing printed, when
// there is no password to be had: sudo then gives up asking.
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/fd.h"
#include "askpass/askpass.h"

namespace {

using corvellan::UniqueFd;
using namespace corvellan::update;

// Connects to the socket at `path`; a path too long for a socket address is reached
// through a descriptor of its folder.
UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string target = path;
  UniqueFd folder;
  if (target.size() >= sizeof address.sun_path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return UniqueFd();
    folder = UniqueFd(open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return UniqueFd();
    target = "/proc/self/fd/" + std::to_string(folder.get()) + path.substr(slash);
    if (target.size() >= sizeof address.sun_path) return UniqueFd();
  }
  memcpy(address.sun_path, target.c_str(), target.size() + 1);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

}  // namespace

int main() {
  const char* path = std::getenv(askpass::kSocketVariable);
  if (path == nullptr || *path == '\0') return 1;
  UniqueFd fd = connect_to(path);
  if (!fd) return 1;
  // The other end must be the user's own shell, not whatever took the name.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) return 1;

  static char password[askpass::kPasswordLimit + 2];
  size_t used = 0;
  while (used < sizeof password) {
    const ssize_t n = read(fd.get(), password + used, sizeof password - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  fd.reset();
  int status = 1;
  if (used > 0 && used < sizeof password) {
    status = 0;
    for (size_t done = 0; done < used;) {
      const ssize_t n = write(STDOUT_FILENO, password + done, used - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        status = 1;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  explicit_bzero(password, sizeof password);
  return status;
}
