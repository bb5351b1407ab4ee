// SPDX-License-Identifier: MIT
// The runtime at the head of the AppImage: mounts the image's file system (or extracts
// it when mounting is impossible), registers the image with the user's desktop and
// becomes the program AppRun leads to, with APPIMAGE, APPDIR, OWD and ARGV0 set and every
// argument passed on unchanged. Options of its own begin with --appimage- and stand
// first; everything else is the program's.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "appimage/desktop.h"
#include "appimage/extract.h"
#include "appimage/image.h"
#include "appimage/mount.h"
#include "common/log.h"
#include "common/system.h"
#include "host/check.h"

#ifndef CORVELLAN_APPIMAGE_VERSION
#define CORVELLAN_APPIMAGE_VERSION "0"
#endif

namespace corvellan::appimage {
namespace {

constexpr int kImageError = 127;  // the status of a start that never reached the program

void say(const std::string& line) { log_line("corvellan-appimage: " + line); }

int usage(const char* argv0) {
  std::printf(
      "Usage: %s [--appimage-OPTION | ARGUMENT...]\n"
      "Runs the program in this AppImage with the arguments given.\n\n"
      "  --appimage-extract [PATTERN]  extract the image (the entries matching the shell pattern)\n"
      "                                into squashfs-root/ of the working directory\n"
      "  --appimage-extract-and-run ARGUMENT...\n"
      "                                run from an extracted copy instead of a FUSE mount\n"
      "                                (so does APPIMAGE_EXTRACT_AND_RUN=1)\n"
      "  --appimage-offset             print where the file system begins in the image\n"
      "  --appimage-help               print this help\n"
      "  --appimage-version            print the runtime's version\n\n"
      "A start registers the image with the desktop unless it is already (a desktop entry and\n"
      "icons in $XDG_DATA_HOME, the handler of its links); CORVELLAN_NO_DESKTOP_INTEGRATION=1\n"
      "turns that off.\n\n"
      "The runtime includes squashfuse (BSD-2-Clause) and Zstandard (BSD-3-Clause); their\n"
      "notices are in usr/share/doc/corvellan-core/appimage-runtime-notices.txt in the image.\n",
      argv0);
  return 0;
}

[[noreturn]] void run(const Image& image, const std::string& appdir, char** argv, int first) {
  // The desktop's entry for the image, as a package's installation makes one (desktop.h).
  register_with_desktop(image, appdir);

  const std::string cwd = working_directory();
  ::setenv("APPIMAGE", image.path.c_str(), 1);
  ::setenv("APPDIR", appdir.c_str(), 1);
  if (!cwd.empty()) ::setenv("OWD", cwd.c_str(), 1);
  ::setenv("ARGV0", argv[0], 1);
  // The program takes this process's place, so it keeps its pid, receives its signals
  // directly and its exit status is the image's. The file system server, a child, ends
  // the mount once this process is gone. Started by its own path (not AppRun's), it
  // bears its own name.
  const std::string program = entry_program(appdir);
  argv[first - 1] = const_cast<char*>(program.c_str());
  ::execv(program.c_str(), argv + first - 1);
  say("cannot start " + program + ": " + os_error(errno));
  std::exit(kImageError);
}

int main(int argc, char** argv) {
  const std::string_view option = argc > 1 ? argv[1] : "";
  // These two need nothing of the image: they answer even when it is damaged.
  if (option == "--appimage-help") return usage(argv[0]);
  if (option == "--appimage-version") {
    std::printf("corvellan-appimage %s\n", CORVELLAN_APPIMAGE_VERSION);
    return 0;
  }
  auto image = open_running_image();
  if (!image) {
    say(image.error());
    return kImageError;
  }
  if (option == "--appimage-offset") {
    std::printf("%llu\n", static_cast<unsigned long long>(image->offset));
    return 0;
  }
  if (option == "--appimage-extract") {
    const std::string pattern = argc > 2 ? argv[2] : "";
    if (auto done = extract(*image, "squashfs-root", pattern); !done) {
      say(done.error());
      return 1;
    }
    return 0;
  }
  // What the image's programs need from the host, before anything is mounted or extracted.
  host::end_when_libraries_are_missing();

  int first = 1;
  const char* forced = std::getenv("APPIMAGE_EXTRACT_AND_RUN");
  bool extract_and_run = forced != nullptr && std::string_view(forced) == "1";
  if (option == "--appimage-extract-and-run") {
    extract_and_run = true;
    first = 2;
  }
  if (!extract_and_run) {
    auto mounted = mount_image(*image);
    if (mounted) run(*image, *mounted, argv, first);
    auto copy = cached_copy(*image);
    if (!copy) {
      say("cannot mount the image (" + mounted.error() + ") nor extract it: " + copy.error());
      return kImageError;
    }
    say("cannot mount the image (" + mounted.error() + "); running it from the extracted copy in " + copy->folder);
    run(*image, copy->folder, argv, first);
  }
  auto copy = cached_copy(*image);
  if (!copy) {
    say(copy.error());
    return kImageError;
  }
  run(*image, copy->folder, argv, first);
}

}  // namespace
}  // namespace corvellan::appimage

int main(int argc, char** argv) { return corvellan::appimage::main(argc, argv); }
