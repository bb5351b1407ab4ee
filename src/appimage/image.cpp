// SPDX-License-Identifier: MIT
#include "appimage/image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstddef>
#include <cstring>

#include "common/system.h"

namespace corvellan::appimage {
namespace {

// Finds the squashfs file system behind the running ELF file and the program to start inside the
// mounted or extracted tree. open_running_image reads the ELF header, then the section header
// table it points to, lets payload_offset compute where the ELF ends, and checks the superblock
// there. Each step bounds what the next one reads, so their order matters: numbers from the file
// are compared with its size before they serve as offsets or lengths. entry_program stands apart
// and works on the finished folder.
template <typename T>
T read_le(std::string_view bytes, size_t at) {
  T value{};
  // Copying avoids an unaligned access, since a field can start at any byte of the view. Nothing
  // is checked here: the caller must know that `at` plus the value's size lies within `bytes`.
  std::memcpy(&value, bytes.data() + at, sizeof value);  // x86-64: little-endian like the formats
  return value;
}

// Returns exactly `size` bytes or an error, never a shorter string. pread leaves the descriptor's
// own file position alone.
Result<std::string> read_at(int fd, uint64_t offset, size_t size) {
  std::string buf(size, '\0');
  size_t done = 0;
  // A read may deliver less than asked for, so the rest is requested from where the last one
  // stopped.
  while (done < size) {
    const ssize_t n = ::pread(fd, buf.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(os_error(errno));
    if (n == 0) return unexpected("the file ends early");
    done += static_cast<size_t>(n);
  }
  return buf;
}

// squashfs 4.0 superblock: fields used here and their byte offsets.
constexpr uint32_t kSquashfsMagic = 0x73717368;  // "hsqs"
constexpr size_t kSuperblockSize = 96;
constexpr uint16_t kCompressionZstd = 6;

Result<void> check_squashfs(int fd, uint64_t offset, uint64_t file_size) {
  // Also guarantees that file_size is not below offset, so the subtraction further down cannot
  // wrap.
  if (file_size < offset + kSuperblockSize) return unexpected("no file system after the runtime");
  auto sb = read_at(fd, offset, kSuperblockSize);
  if (!sb) return unexpected(sb.error());
  if (read_le<uint32_t>(*sb, 0) != kSquashfsMagic) return unexpected("no squashfs file system after the runtime");
  if (read_le<uint16_t>(*sb, 28) != 4) return unexpected("a squashfs version other than 4");
  // The images are packed with zstd, the one decompressor the runtime carries.
  if (read_le<uint16_t>(*sb, 20) != kCompressionZstd) return unexpected("squashfs not compressed with zstd");
  // The length the file system claims for itself must fit behind the offset: with a file of 1000
  // bytes and an offset of 200, a claim of 900 is refused because only 800 are there. Bytes left
  // over after it are accepted.
  const uint64_t bytes_used = read_le<uint64_t>(*sb, 40);
  if (bytes_used > file_size - offset) return unexpected("the file system is truncated");
  return {};
}

}  // namespace

Result<uint64_t> payload_offset(std::string_view header, std::string_view sections, uint64_t file_size) {
  // The length is tested first, as all header fields below are read at fixed offsets without a
  // further check.
  if (header.size() < sizeof(Elf64_Ehdr) || header.substr(0, 4) != std::string_view(ELFMAG, SELFMAG)) {
    return unexpected("not an ELF file");
  }
  if (header.substr(kMagicOffset, kMagic.size()) != kMagic) return unexpected("no AppImage type 2 magic");
  if (header[EI_CLASS] != ELFCLASS64 || header[EI_DATA] != ELFDATA2LSB) return unexpected("not a 64-bit ELF file");
  const auto shoff = read_le<uint64_t>(header, offsetof(Elf64_Ehdr, e_shoff));
  const auto shentsize = read_le<uint16_t>(header, offsetof(Elf64_Ehdr, e_shentsize));
  const auto shnum = read_le<uint16_t>(header, offsetof(Elf64_Ehdr, e_shnum));
  // The exact match makes every slice in the loop a whole entry, so the field reads stay inside
  // it.
  if (shentsize != sizeof(Elf64_Shdr) || sections.size() != uint64_t{shnum} * shentsize) {
    return unexpected("unexpected section header table");
  }
  // Starts from the end of the table and grows with any section that ends later. A table at 1000
  // with 3 entries of 64 bytes gives 1192; a section at 1500 of 100 bytes moves the end to 1600.
  uint64_t end = shoff + uint64_t{shnum} * shentsize;
  for (size_t i = 0; i < shnum; ++i) {
    const std::string_view entry = sections.substr(i * shentsize, shentsize);
    if (read_le<uint32_t>(entry, offsetof(Elf64_Shdr, sh_type)) == SHT_NOBITS) continue;  // no bytes in the file
    const auto at = read_le<uint64_t>(entry, offsetof(Elf64_Shdr, sh_offset));
    const auto size = read_le<uint64_t>(entry, offsetof(Elf64_Shdr, sh_size));
    // Written as a subtraction because at + size could wrap around with a huge size and then look
    // small.
    if (at > file_size || size > file_size - at) return unexpected("a section lies outside the file");
    end = std::max(end, at + size);
  }
  if (end > file_size) return unexpected("the section header table lies outside the file");
  return end;
}

// realpath follows the whole chain of links, so the result is the final file and no link on the
// way to it.
std::string entry_program(const std::string& appdir) {
  const std::string apprun = appdir + "/AppRun";
  char real[PATH_MAX];
  if (::realpath(apprun.c_str(), real) == nullptr) return apprun;  // exec says why
  const std::string_view program = real;
  // appdir is a real path already (the mount folder, the cached copy).
  if (program.size() > appdir.size() + 1 && program.starts_with(appdir) && program[appdir.size()] == '/') {
    return std::string(program);
  }
  return apprun;
}

Result<Image> open_running_image() {
  Image image;
  // Opening through /proc reaches the file being executed, even if its path now names another.
  // Close-on-exec keeps the descriptor from the image's program, while the forked server, which
  // does not exec, retains it.
  image.fd.reset(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!image.fd) return unexpected("cannot open the image: " + os_error(errno));
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  // readlink cuts a long path silently and adds no terminating null, so a completely filled buffer
  // counts as a failure and the length is passed on explicitly.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return unexpected("cannot tell the image's path");
  image.path.assign(path, static_cast<size_t>(n));
  struct stat st{};
  if (::fstat(image.fd.get(), &st) != 0) return unexpected("cannot read the image: " + os_error(errno));
  image.size = static_cast<uint64_t>(st.st_size);

  auto header = read_at(image.fd.get(), 0, sizeof(Elf64_Ehdr));
  if (!header) return unexpected("not an AppImage: " + header.error());
  const auto shoff = read_le<uint64_t>(*header, offsetof(Elf64_Ehdr, e_shoff));
  const uint64_t table_size = uint64_t{read_le<uint16_t>(*header, offsetof(Elf64_Ehdr, e_shnum))} *
                              read_le<uint16_t>(*header, offsetof(Elf64_Ehdr, e_shentsize));
  // Comes before the table is read, and also keeps the sum of table offset and size in
  // payload_offset from wrapping.
  if (shoff > image.size || table_size > image.size - shoff) {
    return unexpected("not an AppImage: the section header table lies outside the file");
  }
  auto sections = read_at(image.fd.get(), shoff, table_size);
  if (!sections) return unexpected("not an AppImage: " + sections.error());
  auto offset = payload_offset(*header, *sections, image.size);
  if (!offset) return unexpected("not an AppImage: " + offset.error());
  image.offset = *offset;
  // From here on the ELF part is known to be sound, hence the different wording of the error: an
  // AppImage, but a damaged one.
  if (auto fs = check_squashfs(image.fd.get(), image.offset, image.size); !fs) {
    return unexpected("damaged image: " + fs.error());
  }
  return image;
}

}  // namespace corvellan::appimage
