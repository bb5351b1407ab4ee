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
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "appimage/squashfs.h"
#include "common/system.h"

namespace corvellan::appimage {
namespace {

// Every folder below a target is opened from its parent's descriptor, one name at a time
// and never through a link: a link already there (planted, or left by an earlier
// extraction) is replaced like a file, never followed out of the target.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The mark a finished copy in the cache carries, written last.
constexpr char kFinished[] = ".corvellan-appimage-finished";

Unexpected fail(const std::string& what, int err) { return unexpected(what + ": " + os_error(err)); }

bool owned(int fd, struct stat& st) { return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid(); }

// mkdir -p for a path relative to `root`, by path: the folders above a cache.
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

// The folder `name` in `at`, made with `mode` when missing, opened without following a
// link, and only when this user owns it: a target, or the cache.
Result<UniqueFd> own_folder(int at, const std::string& name, const std::string& shown, mode_t mode) {
  if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) return fail("cannot make " + shown, errno);
  UniqueFd fd(::openat(at, name.c_str(), kFolderFlags));
  struct stat st{};
  if (!fd && (errno == ELOOP || errno == ENOTDIR)) {
    const bool link = ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return unexpected(shown + (link ? " is a link, not a folder" : " is not a folder"));
  }
  if (!fd) return fail("cannot open " + shown, errno);
  if (!owned(fd.get(), st)) return unexpected(shown + " belongs to another user");
  return fd;
}

// The folder `name` in `parent` (below a target), of this user. With Missing::kMake it
// is made with `mode` when missing, or in place of a file or link of that name, as
// extraction replaces files.
enum class Missing { kFail, kMake };
Result<UniqueFd> enter(int parent, const std::string& name, const std::string& shown, Missing missing,
                       mode_t mode = 0755) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::openat(parent, name.c_str(), kFolderFlags));
    if (fd) {
      struct stat st{};
      if (!owned(fd.get(), st)) return unexpected(shown + " belongs to another user");
      return fd;
    }
    const int err = errno;
    if (missing == Missing::kFail) return fail("cannot open " + shown, err);
    if (err == ELOOP || err == ENOTDIR) {
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return fail("cannot make " + shown, errno);
    } else if (err != ENOENT) {
      return fail("cannot make " + shown, err);
    }
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) return fail("cannot make " + shown, errno);
  }
  return fail("cannot make " + shown, EEXIST);  // replaced again in between
}

// The folder at `relative` below the target `root` ("" is the target itself).
Result<UniqueFd> walk(int root, const std::string& target, std::string_view relative, Missing missing) {
  UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 3));
  if (!dir) return fail("cannot open " + target, errno);
  std::string shown = target;
  while (!relative.empty()) {
    const size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    shown += "/" + name;
    auto next = enter(dir.get(), name, shown, missing);
    if (!next) return unexpected(next.error());
    dir = std::move(*next);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
  }
  return dir;
}

Result<void> write_file(sqfs* fs, sqfs_inode* inode, int dir, const std::string& name, const std::string& path,
                        mode_t mode) {
  ::unlinkat(dir, name.c_str(), 0);  // a file or link of that name is replaced, never written through
  UniqueFd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
  if (::fchmod(out.get(), mode) != 0) return fail("cannot set the mode of " + path, errno);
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

Result<std::unique_ptr<Fs>> open_fs(const Image& image) {
  auto fs = std::make_unique<Fs>();
  if (sqfs_init(&fs->fs, image.fd.get(), static_cast<size_t>(image.offset)) != SQFS_OK) {
    return unexpected("damaged image: cannot read the file system");
  }
  fs->open = true;
  return fs;
}

// Extracts into the folder `root` (shown as `target` in messages).
Result<void> extract_into(Fs& fs, int root, const std::string& target, const std::string& pattern) {
  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, &fs.fs, sqfs_inode_root(&fs.fs)) != SQFS_OK) {
    return unexpected("damaged image: cannot read the root folder");
  }
  std::vector<std::pair<std::string, mode_t>> folder_modes;
  std::set<std::string> seen;
  Result<void> result;
  sqfs_err err = SQFS_OK;
  while (result && sqfs_traverse_next(&trv, &err)) {
    if (trv.dir_end) continue;
    if (!safe_path(trv.path)) {
      result = unexpected(std::string("damaged image: the path ") + trv.path + " leaves the folder");
      break;
    }
    const std::string relative = trv.path;
    // A name twice in a folder (a link, then a folder through it) is no file system mksquashfs makes.
    if (!seen.insert(relative).second) {
      result = unexpected("damaged image: " + relative + " appears twice");
      break;
    }
    if (!pattern.empty() && ::fnmatch(pattern.c_str(), trv.path, 0) != 0) continue;
    sqfs_inode inode;
    if (sqfs_inode_get(&fs.fs, &inode, trv.entry.inode) != SQFS_OK) {
      result = unexpected("damaged image: cannot read " + relative);
      break;
    }
    const size_t slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    auto parent = walk(root, target, std::string_view(relative).substr(0, slash == std::string::npos ? 0 : slash),
                       Missing::kMake);
    if (!parent) {
      result = unexpected(parent.error());
      break;
    }
    const std::string path = target + "/" + relative;
    // Permission bits only: set-id bits from an image have no place in a copy of it.
    const mode_t mode = inode.base.mode & 0777;
    switch (inode.base.inode_type) {
      case SQUASHFS_DIR_TYPE:
      case SQUASHFS_LDIR_TYPE:
        if (auto made = enter(parent->get(), name, path, Missing::kMake, 0700); !made) {
          result = unexpected(made.error());
        } else {
          folder_modes.emplace_back(relative, mode);
        }
        break;
      case SQUASHFS_REG_TYPE:
      case SQUASHFS_LREG_TYPE:
        result = write_file(&fs.fs, &inode, parent->get(), name, path, mode);
        break;
      case SQUASHFS_SYMLINK_TYPE:
      case SQUASHFS_LSYMLINK_TYPE: {
        std::string link(inode.xtra.symlink_size + 1, '\0');
        size_t size = link.size();
        if (sqfs_readlink(&fs.fs, &inode, link.data(), &size) != SQFS_OK) {
          result = unexpected("damaged image: cannot read " + relative);
          break;
        }
        link.resize(std::strlen(link.c_str()));
        ::unlinkat(parent->get(), name.c_str(), 0);
        if (::symlinkat(link.c_str(), parent->get(), name.c_str()) != 0) result = fail("cannot make " + path, errno);
        break;
      }
      default:
        break;  // devices, pipes and sockets have no place in an application image
    }
  }
  sqfs_traverse_close(&trv);
  if (result && err != SQFS_OK) result = unexpected("damaged image: cannot list the file system");
  // Folders get their own modes last, so a read-only folder could still be filled.
  for (auto it = folder_modes.rbegin(); it != folder_modes.rend(); ++it) {
    if (auto dir = walk(root, target, it->first, Missing::kFail)) ::fchmod(dir->get(), it->second);
  }
  return result;
}

}  // namespace

Result<void> extract(const Image& image, const std::string& target, const std::string& pattern) {
  auto fs = open_fs(image);
  if (!fs) return unexpected(fs.error());
  auto root = own_folder(AT_FDCWD, target, target, 0755);
  if (!root) return unexpected(root.error());
  return extract_into(**fs, root->get(), target, pattern);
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

// Whether `key` in the cache `base` is a copy this user finished: a folder of theirs
// holding the mark that is written last, naming the key. Nothing else counts, whatever
// it holds: a copy interrupted half-way, or one another user put there.
bool finished(int base, const std::string& key) {
  UniqueFd dir(::openat(base, key.c_str(), kFolderFlags));
  struct stat st{};
  if (!dir || !owned(dir.get(), st)) return false;
  UniqueFd mark(::openat(dir.get(), kFinished, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!mark || !owned(mark.get(), st) || !S_ISREG(st.st_mode)) return false;
  char text[64];
  const ssize_t n = ::read(mark.get(), text, sizeof text);
  return n >= 0 && std::string_view(text, static_cast<size_t>(n)) == key + "\n";
}

Result<void> mark_finished(int dir, const std::string& key, const std::string& shown) {
  ::unlinkat(dir, kFinished, 0);  // an entry of that name in the image is no mark
  UniqueFd mark(::openat(dir, kFinished, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  const std::string text = key + "\n";
  if (!mark || ::write(mark.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return fail("cannot write " + shown + "/" + kFinished, errno);
  }
  return {};
}

// Extracts a new copy into a fresh folder of its own in `base` (at the path `real`),
// marks it finished and renames it into place as `key`. Whether this copy was placed:
// false when another start placed a finished one first, which is then the copy.
Result<bool> make_copy(const Image& image, int base, const std::string& real, const std::string& key) {
  auto fs = open_fs(image);
  if (!fs) return unexpected(fs.error());
  std::string work = real + "/." + key + "-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) return unexpected("cannot make " + work + ": " + os_error(errno));
  const std::string name = work.substr(real.size() + 1);
  auto dir = own_folder(base, name, work, 0700);
  Result<void> done = dir ? extract_into(**fs, dir->get(), work, "") : Result<void>(unexpected(dir.error()));
  if (done) done = mark_finished(dir->get(), key, work);
  if (!done) {
    remove_tree(work);
    return unexpected(done.error());
  }
  ::fchmod(dir->get(), 0755);
  const std::string folder = real + "/" + key;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::renameat(base, name.c_str(), base, key.c_str()) == 0) return true;
    const int err = errno;
    if (err != EEXIST && err != ENOTEMPTY) {
      remove_tree(work);
      return fail("cannot place " + folder, err);
    }
    // Another start finished the same copy first: use that one.
    if (finished(base, key)) {
      remove_tree(work);
      return false;
    }
    // Anything else there is moved out of the way, into a hidden folder prune() removes.
    std::string aside = real + "/." + key + "-XXXXXX";
    if (::mkdtemp(aside.data()) == nullptr ||
        ::renameat(base, key.c_str(), base, aside.c_str() + real.size() + 1) != 0) {
      const int moved = errno;
      ::rmdir(aside.c_str());
      remove_tree(work);
      return fail("cannot place " + folder, moved);
    }
  }
  remove_tree(work);
  return fail("cannot place " + folder, EEXIST);
}

}  // namespace

Result<CachedCopy> cached_copy(const Image& image) {
  auto key = content_key(image);
  if (!key) return unexpected(key.error());
  const std::string base = cache_base();
  if (const size_t slash = base.rfind('/'); slash > 0) {
    if (auto made = make_folders("/", base.substr(1, slash - 1)); !made) return unexpected(made.error());
  }
  // The copies are found by a public name (the image's hash): they are only taken from a
  // folder this user owns and only this user can enter, as checked on its descriptor.
  auto dir = own_folder(AT_FDCWD, base, base, 0700);
  if (!dir) return unexpected(dir.error());
  if (::fchmod(dir->get(), 0700) != 0) return unexpected("cannot protect " + base + ": " + os_error(errno));
  char real[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dir->get())).c_str(), real, sizeof real);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof real) return unexpected("cannot resolve " + base);
  const std::string real_base(real, static_cast<size_t>(n));

  CachedCopy copy{real_base + "/" + *key, false};
  if (!finished(dir->get(), *key)) {
    auto made = make_copy(image, dir->get(), real_base, *key);
    if (!made) return unexpected(made.error());
    copy.fresh = *made;
  }
  ::utimensat(dir->get(), key->c_str(), nullptr, AT_SYMLINK_NOFOLLOW);  // marks the copy used now
  prune(real_base, *key);
  return copy;
}

}  // namespace corvellan::appimage
