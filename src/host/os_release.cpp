// SPDX-License-Identifier: MIT
#include "host/os_release.h"

#include <optional>

namespace corvellan::host {
namespace {

bool is_key_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The value of one assignment's right-hand side, as a shell would read it: quoted parts
// joined with unquoted ones. Outside quotes a backslash takes the next character
// literally, in double quotes only before $ ` " and a backslash, in single quotes never.
// nullopt for a quote that is never closed.
std::optional<std::string> unquote(std::string_view raw) {
  std::string value;
  char quote = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else value += c;
    } else if (c == '\\' && i + 1 < raw.size() &&
               (quote == 0 || std::string_view("$`\"\\").find(raw[i + 1]) != std::string_view::npos)) {
      value += raw[++i];
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else value += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (is_blank(c)) {
      break;  // an unquoted blank ends the value (a comment may follow)
    } else {
      value += c;
    }
  }
  if (quote != 0) return std::nullopt;
  return value;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (is_blank(text[i]) || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i]) && text[i] != '\n') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

OsRelease parse_os_release(std::string_view text) {
  OsRelease release;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;  // comments, blank and stray lines
    const std::string_view key = line.substr(0, equals);
    bool valid = true;
    for (char c : key) valid = valid && is_key_char(c);
    if (!valid) continue;
    std::optional<std::string> value = unquote(line.substr(equals + 1));
    if (!value) continue;
    if (key == "ID") release.id = std::move(*value);
    else if (key == "ID_LIKE") release.id_like = words(*value);
    else if (key == "VERSION_ID") release.version_id = std::move(*value);
    else if (key == "VERSION_CODENAME") release.version_codename = std::move(*value);
    else if (key == "UBUNTU_CODENAME") release.ubuntu_codename = std::move(*value);
    else if (key == "DEBIAN_CODENAME") release.debian_codename = std::move(*value);
  }
  return release;
}

}  // namespace corvellan::host
