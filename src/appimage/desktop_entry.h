// SPDX-License-Identifier: MIT
#pragma once
// The desktop entry an image registers for itself when it starts, so that a desktop
// lists it and hands it the links of its URL schemes: made from the entry packaged in
// the image, with the image's own path as the program. Plain text in, plain text out;
// src/appimage/desktop.cpp reads and writes the files and runs the desktop's tools.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvellan::appimage {

// The variable that turns the registration off: set to anything but "" or "0".
inline constexpr char kOptOutVariable[] = "CORVELLAN_NO_DESKTOP_INTEGRATION";

// The entry's file name in the user's applications folder: not the installed package's
// `<id>.desktop`, which an entry of that name in the user's folder would hide.
std::string image_entry_name(std::string_view app_id);

// `path` as one argument of an Exec key (Desktop Entry Specification, "The Exec key"),
// as it is written in the file. An error when the path holds a control character or is
// not UTF-8: no desktop reads such a path back from an entry.
Result<std::string> exec_argument(std::string_view path);

struct ImageFacts {
  std::string_view path;     // the image file, absolute
  std::string_view app_id;   // the window class the shell sets: the desktop matches windows by it
  std::string_view version;  // the runtime's version: a new image rewrites the entry (and the icons)
};

// The [Desktop Entry] group of `packaged` (other groups and anything before it left out)
// with the image as its program: `Exec=<path> %u` and `TryExec=<path>` (a desktop hides
// the entry once the image is gone), `StartupNotify=true`, `StartupWMClass=<id>` and the
// version; `Actions` and `DBusActivatable` dropped, since neither the actions' groups nor
// a bus name would start the image. Every other key (Name, Icon, MimeType, ...) is kept.
// An error when the packaged entry has no [Desktop Entry] group or the path is refused.
Result<std::string> image_entry(std::string_view packaged, const ImageFacts& image);

// The MIME types in the MimeType key of `entry`'s [Desktop Entry] group; none when the
// entry is hidden (Hidden=true: deleted, for a desktop).
std::vector<std::string> mime_types(std::string_view entry);

// What a start does about the image's entry.
enum class Step {
  kSkip,   // nothing: opted out, an image on a read-only medium, no data folder
  kFail,   // nothing, but say why: the entry could not be made
  kLeave,  // the entry in place is the one wanted
  kWrite,  // write the entry and the icons, refresh the desktop's caches
};
struct Situation {
  std::optional<std::string_view> opt_out;  // the value of kOptOutVariable, when set
  bool read_only_medium = false;            // the image's file system is mounted read-only
  bool has_data_home = true;                // $XDG_DATA_HOME or $HOME is an absolute path
  std::optional<std::string_view> current;  // the image's entry in the applications folder
  std::optional<std::string_view> wanted;   // the entry for this image (none when it failed)
};
Step decide(const Situation& situation);

}  // namespace corvellan::appimage
