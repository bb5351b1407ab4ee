// SPDX-License-Identifier: MIT
#include "appimage/desktop_entry.h"

#include <algorithm>
#include <array>

#include "common/utf8.h"

namespace corvellan::appimage {
namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The lines of the [Desktop Entry] group, without its header; none when it is missing.
std::optional<std::vector<std::string_view>> main_group(std::string_view entry) {
  const auto lines = lines_of(entry);
  auto line = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return trimmed(l) == kGroup; });
  if (line == lines.end()) return std::nullopt;
  std::vector<std::string_view> group;
  for (++line; line != lines.end() && !trimmed(*line).starts_with('['); ++line) group.push_back(*line);
  return group;
}

// The key of a "Key=value" line ("Key = value" too), empty for comments and blank lines.
std::string_view key_of(std::string_view line) {
  if (trimmed(line).starts_with('#')) return {};
  const size_t eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view() : trimmed(line.substr(0, eq));
}

std::string_view value_of(std::string_view line) { return trimmed(line.substr(line.find('=') + 1)); }

// The general rule for string values: a backslash is written as two (the image's path
// holds no other character that needs an escape: control characters are refused).
std::string escape_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string image_entry_name(std::string_view app_id) { return std::string(app_id) + "-appimage.desktop"; }

Result<std::string> exec_argument(std::string_view path) {
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return unexpected("the image's path holds a control character");
    }
  }
  if (!is_valid_utf8(path)) return unexpected("the image's path is not UTF-8");
  // "Arguments may be quoted in whole. If an argument contains a reserved character the
  // argument must be quoted." Control characters are refused above.
  constexpr std::string_view kReserved = " \"'\\><~|&;$*?#()`";
  const bool quoted = path.find_first_of(kReserved) != std::string_view::npos;
  std::string argument;
  if (quoted) argument += '"';
  for (char c : path) {
    // "Quoting must be done by enclosing the argument between double quotes and escaping
    // the double quote character, backtick character ("`"), dollar sign ("$") and
    // backslash character ("\") by preceding it with an additional backslash character."
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    // "Literal percentage characters must be escaped as %%."
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quoted) argument += '"';
  // "The escape rule for values of type string states that the backslash character can
  // be escaped as ("\\") as well and that this escape rule is applied before the quoting
  // rule": written here, it comes last.
  return escape_string(argument);
}

Result<std::string> image_entry(std::string_view packaged, const ImageFacts& image) {
  const auto group = main_group(packaged);
  if (!group) return unexpected("the image's desktop entry has no [Desktop Entry] group");
  auto argument = exec_argument(image.path);
  if (!argument) return unexpected(argument.error());

  const std::array<std::pair<std::string_view, std::string>, 5> set = {{
      {"Exec", *argument + " %u"},
      {"TryExec", escape_string(image.path)},
      {"StartupNotify", "true"},
      {"StartupWMClass", escape_string(image.app_id)},
      {"X-Corvellan-AppImage-Version", escape_string(image.version)},
  }};
  constexpr std::array<std::string_view, 2> kDropped = {"Actions", "DBusActivatable"};
  std::array<bool, set.size()> written{};
  std::string out(kGroup);
  out += '\n';
  // Every line in its place, the keys set here where the packaged entry has them (once),
  // the others after it.
  for (std::string_view line : *group) {
    if (trimmed(line).empty()) continue;
    const std::string_view key = key_of(line);
    if (std::find(kDropped.begin(), kDropped.end(), key) != kDropped.end()) continue;
    const auto own = std::find_if(set.begin(), set.end(), [&](const auto& kv) { return kv.first == key; });
    if (own == set.end()) {
      out.append(line) += '\n';
      continue;
    }
    const size_t i = static_cast<size_t>(own - set.begin());
    if (!written[i]) out.append(own->first).append("=").append(own->second) += '\n';
    written[i] = true;
  }
  for (size_t i = 0; i < set.size(); ++i) {
    if (!written[i]) out.append(set[i].first).append("=").append(set[i].second) += '\n';
  }
  return out;
}

std::vector<std::string> mime_types(std::string_view entry) {
  const auto group = main_group(entry);
  if (!group) return {};
  std::vector<std::string> types;
  for (std::string_view line : *group) {
    const std::string_view key = key_of(line);
    if (key == "Hidden" && value_of(line) == "true") return {};
    if (key != "MimeType") continue;
    std::string_view list = value_of(line);
    while (!list.empty()) {
      const size_t semicolon = list.find(';');
      const std::string_view type = trimmed(list.substr(0, semicolon));
      if (!type.empty()) types.emplace_back(type);
      list = semicolon == std::string_view::npos ? std::string_view() : list.substr(semicolon + 1);
    }
  }
  return types;
}

Step decide(const Situation& situation) {
  if (situation.opt_out && !situation.opt_out->empty() && *situation.opt_out != "0") return Step::kSkip;
  // A medium the user cannot write to (an optical disc, a read-only share) is carried from
  // machine to machine: an entry naming the image there would outlive it.
  if (situation.read_only_medium || !situation.has_data_home) return Step::kSkip;
  if (!situation.wanted) return Step::kFail;
  if (situation.current && *situation.current == *situation.wanted) return Step::kLeave;
  return Step::kWrite;
}

}  // namespace corvellan::appimage
