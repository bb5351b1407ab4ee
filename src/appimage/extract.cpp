// SPDX-License-Identifier: MIT
#include "appimage/extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "appimage/squashfs.h"
#include "common/system.h"

namespace corvellan::appimage {
namespace {

Result<void> fail(const std::string& what, int err) { return unexpected(what + ": " + os_error(err)); }

// mkdir -p for a path relative to `root`.
Result<void> make_folders(const std::string& root, const std::string& relative) {
  std::string path = root;
  size_t at = 0;
  while (at <= relative.size()) {
    size_t slash = relative.find('/', at);
    if (slash == std::string::npos) slash = relative.size();
    path += "/" + relative.substr(at, slash - at);
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return fail("cannot make " + path, errno);
    at = slash + 1;
  }
  return {};
}

std::string parent_of(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

Result<void> write_file(sqfs* fs, sqfs_inode* inode, const std::string& path, mode_t mode) {
  ::unlink(path.c_str());
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777));
  if (!out) return fail("cannot write " + path, errno);
  std::vector<char> buf(1 << 17);
  const auto size = static_cast<sqfs_off_t>(inode->xtra.reg.file_size);
  for (sqfs_off_t at = 0; at < size;) {
    sqfs_off_t n = std::min<sqfs_off_t>(static_cast<sqfs_off_t>(buf.size()), size - at);
    if (sqfs_read_range(fs, inode, at, &n, buf.data()) != SQFS_OK || n <= 0) {
      return unexpected("damaged image: cannot read " + path);
    }
    for (sqfs_off_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("cannot write " + path, errno);
      done += w;
    }
    at += n;
  }
  // The mode without the umask, as packed.
  if (::fchmod(out.get(), mode & 07777) != 0) return fail("cannot set the mode of " + path, errno);
  return {};
}

bool safe_path(const char* path) {
  // Names come from the image: no component may climb out of the target.
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

struct Fs {
  sqfs fs{};
  bool open = false;
  ~Fs() {
    if (open) sqfs_destroy(&fs);
  }
};

}  // namespace

Result<void> extract(const Image& image, const std::string& target, const std::string& pattern) {
  auto fs = std::make_unique<Fs>();
  if (sqfs_init(&fs->fs, image.fd.get(), static_cast<size_t>(image.offset)) != SQFS_OK) {
    return unexpected("damaged image: cannot read the file system");
  }
  fs->open = true;
  if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) return fail("cannot make " + target, errno);

  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, &fs->fs, sqfs_inode_root(&fs->fs)) != SQFS_OK) {
    return unexpected("damaged image: cannot read the root folder");
  }
  std::vector<std::pair<std::string, mode_t>> folder_modes;
  Result<void> result;
  sqfs_err err = SQFS_OK;
  while (result && sqfs_traverse_next(&trv, &err)) {
    if (trv.dir_end) continue;
    if (!safe_path(trv.path)) {
      result = unexpected(std::string("damaged image: the path ") + trv.path + " leaves the folder");
      break;
    }
    const std::string relative = trv.path;
    if (!pattern.empty() && ::fnmatch(pattern.c_str(), trv.path, 0) != 0) continue;
    sqfs_inode inode;
    if (sqfs_inode_get(&fs->fs, &inode, trv.entry.inode) != SQFS_OK) {
      result = unexpected("damaged image: cannot read " + relative);
      break;
    }
    if (!pattern.empty()) {
      if (auto made = make_folders(target, parent_of(relative)); !made && !parent_of(relative).empty()) {
        result = made;
        break;
      }
    }
    const std::string path = target + "/" + relative;
    const mode_t mode = inode.base.mode & 07777;
    switch (inode.base.inode_type) {
      case SQUASHFS_DIR_TYPE:
      case SQUASHFS_LDIR_TYPE:
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) result = fail("cannot make " + path, errno);
        folder_modes.emplace_back(path, mode);
        break;
      case SQUASHFS_REG_TYPE:
      case SQUASHFS_LREG_TYPE:
        result = write_file(&fs->fs, &inode, path, mode);
        break;
      case SQUASHFS_SYMLINK_TYPE:
      case SQUASHFS_LSYMLINK_TYPE: {
        std::string link(inode.xtra.symlink_size + 1, '\0');
        size_t size = link.size();
        if (sqfs_readlink(&fs->fs, &inode, link.data(), &size) != SQFS_OK) {
          result = unexpected("damaged image: cannot read " + relative);
          break;
        }
        link.resize(std::strlen(link.c_str()));
        ::unlink(path.c_str());
        if (::symlink(link.c_str(), path.c_str()) != 0) result = fail("cannot make " + path, errno);
        break;
      }
      default:
        break;  // devices, pipes and sockets have no place in an application image
    }
  }
  sqfs_traverse_close(&trv);
  if (result && err != SQFS_OK) result = unexpected("damaged image: cannot list the file system");
  // Folders get their own modes last, so a read-only folder could still be filled.
  for (auto it = folder_modes.rbegin(); it != folder_modes.rend(); ++it) ::chmod(it->first.c_str(), it->second);
  return result;
}

namespace {

// A 64-bit hash of the image's bytes: it names the cached copy, it guards nothing.
Result<std::string> content_key(const Image& image) {
  uint64_t h = 0xcbf29ce484222325ULL ^ image.size;
  std::vector<unsigned char> buf(1 << 20);
  for (uint64_t at = 0; at < image.size;) {
    const ssize_t n = ::pread(image.fd.get(), buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return unexpected("cannot read the image: " + os_error(n < 0 ? errno : EIO));
    size_t i = 0;
    for (; i + 8 <= static_cast<size_t>(n); i += 8) {
      uint64_t word;
      std::memcpy(&word, buf.data() + i, 8);
      h = (h ^ word) * 0x9e3779b97f4a7c15ULL;
      h ^= h >> 29;
    }
    for (; i < static_cast<size_t>(n); ++i) h = (h ^ buf[i]) * 0x100000001b3ULL;
    at += static_cast<uint64_t>(n);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string(hex);
}

std::string cache_base() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') return std::string(cache) + "/corvellan-appimage";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.cache/corvellan-appimage";
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/corvellan-appimage-" + std::to_string(::getuid());
}

void remove_tree(const std::string& path) {
  // Folders first made writable: a copy may hold read-only folders.
  ::chmod(path.c_str(), 0700);
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat st{};
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree(child);
      } else {
        ::unlink(child.c_str());
      }
    }
    ::closedir(dir);
  }
  ::rmdir(path.c_str());
}

// Keeps `current` and the copy used last before it; removes the others and any
// unfinished extraction older than a day (another start may be extracting right now).
void prune(const std::string& base, const std::string& current) {
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return;
  std::vector<std::pair<time_t, std::string>> copies;
  const time_t now = ::time(nullptr);
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == current) continue;
    struct stat st{};
    if (::lstat((base + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (name[0] == '.') {
      if (now - st.st_mtime > 24 * 3600) remove_tree(base + "/" + name);
      continue;
    }
    copies.emplace_back(st.st_mtime, name);
  }
  ::closedir(dir);
  std::sort(copies.rbegin(), copies.rend());
  for (size_t i = 1; i < copies.size(); ++i) remove_tree(base + "/" + copies[i].second);
}

}  // namespace

Result<CachedCopy> cached_copy(const Image& image) {
  auto key = content_key(image);
  if (!key) return unexpected(key.error());
  const std::string base = cache_base();
  if (auto made = make_folders("/", base.substr(1)); !made) return unexpected(made.error());
  ::chmod(base.c_str(), 0700);
  char real[PATH_MAX];
  if (::realpath(base.c_str(), real) == nullptr) return unexpected("cannot resolve " + base + ": " + os_error(errno));
  const std::string folder = std::string(real) + "/" + *key;

  CachedCopy copy{folder, false};
  struct stat st{};
  if (::stat((folder + "/AppRun").c_str(), &st) != 0) {
    std::string work = std::string(real) + "/." + *key + "-XXXXXX";
    if (::mkdtemp(work.data()) == nullptr) return unexpected("cannot make " + work + ": " + os_error(errno));
    if (auto done = extract(image, work); !done) {
      remove_tree(work);
      return unexpected(done.error());
    }
    ::chmod(work.c_str(), 0755);
    if (::rename(work.c_str(), folder.c_str()) != 0) {
      const int err = errno;
      remove_tree(work);
      // Another start finished the same copy first: use that one.
      if (err != EEXIST && err != ENOTEMPTY) return unexpected("cannot place " + folder + ": " + os_error(err));
    } else {
      copy.fresh = true;
    }
  }
  ::utimensat(AT_FDCWD, folder.c_str(), nullptr, 0);  // marks the copy used now
  prune(real, *key);
  return copy;
}

}  // namespace corvellan::appimage
