// SPDX-License-Identifier: MIT
// The desktop entry an image registers for itself: the image's path as the Exec key's
// program, quoted and escaped as the Desktop Entry Specification asks (and read back by
// the reader the specification describes), the packaged entry's other keys kept, and
// when a start writes, leaves or skips it.
#include "appimage/desktop_entry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvellan::appimage {
namespace {

// The reader's side of an Exec value as the file holds it: the string escapes undone,
// then split into arguments (double quotes group, and inside them a backslash escapes
// ", `, $ and \), then "%%" read as "%" and a lone field code kept as it is.
std::optional<std::vector<std::string>> read_exec(std::string_view value) {
  // The string escapes lie outside the Exec quoting, so this layer comes off first. In the
  // `backslash` row the file holds four backslashes: this loop leaves two, and the quoted branch
  // below turns those into the path's single one.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    // Steps onto the escaped character. A value that ends in a lone backslash has none, so the
    // whole value is malformed.
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': unescaped += ' '; break;
      case 'n': unescaped += '\n'; break;
      case 't': unescaped += '\t'; break;
      case 'r': unescaped += '\r'; break;
      case '\\': unescaped += '\\'; break;
      // A single backslash before $, ` or " ends here, because those escapes belong to the quoting
      // layer and their backslash must itself be doubled in the file. That is why the rows expect
      // `\\$` and not `\$`.
      default: return std::nullopt;
    }
  }
  std::vector<std::string> args;
  std::string arg;
  // in_arg is kept apart from arg being empty: a pair of quotes with nothing between them still
  // counts as an argument, while a run of several spaces adds none.
  bool in_arg = false, quoted = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        // The index moves before the bounds check, so a backslash at the very end is refused
        // without reading past the string, and the append below takes the escaped character
        // without its backslash.
        if (++i == unescaped.size() || std::string_view("\"`$\\").find(unescaped[i]) == std::string_view::npos) {
          return std::nullopt;
        }
        arg += unescaped[i];
      } else {
        arg += c;
      }
    } else if (c == ' ') {
      if (in_arg) args.push_back(arg);
      arg.clear();
      in_arg = false;
    } else if (c == '"') {
      // The closing quote clears quoted but leaves in_arg set, so text that touches the quotes
      // joins the same argument: `"a b"c` is read as `a bc`.
      quoted = in_arg = true;
    } else {
      // Outside quotes a reserved character is not allowed at all.
      if (std::string_view("\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) return std::nullopt;
      arg += c;
      in_arg = true;
    }
  }
  // A quote still open at the end means that the value was cut short or a quote inside it was not
  // escaped.
  if (quoted) return std::nullopt;
  // No space follows the last argument, so the loop has not stored it yet.
  if (in_arg) args.push_back(arg);
  for (auto& a : args) {
    std::string plain;
    for (size_t i = 0; i < a.size(); ++i) {
      // Skips the first of a pair, so the append below adds one sign: `100%%` becomes `100%`. In
      // `%u` the next character is no percent sign, so both characters pass unchanged.
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
      plain += a[i];
    }
    a = plain;
  }
  return args;
}

// Each case named after its row.
template <typename Row>
std::string row_name(const testing::TestParamInfo<Row>& param_info) {
  // GoogleTest accepts only letters, digits and underscores here and wants each name once per
  // suite, so a new row needs a unique name of that form.
  return param_info.param.name;
}

struct ExecRow {
  const char* name;
  std::string path;
  std::string written;  // as the file holds it; empty: refused
};

// GoogleTest finds this overload through the row's namespace when it prints a parameter. Without
// it a failing case would show the struct as raw bytes.
void PrintTo(const ExecRow& row, std::ostream* os) { *os << row.name; }

const ExecRow kExecRows[] = {
    {"plain", "/home/ana/Applications/corvellan-core.AppImage", "/home/ana/Applications/corvellan-core.AppImage"},
    {"space", "/home/ana/My Apps/Corvellan Core.AppImage", R"("/home/ana/My Apps/Corvellan Core.AppImage")"},
    {"double_quote", R"(/home/ana/say "hi"/c.AppImage)", R"("/home/ana/say \\"hi\\"/c.AppImage")"},
    {"single_quote", "/home/ana/it's/c.AppImage", R"("/home/ana/it's/c.AppImage")"},
    {"dollar", "/home/ana/$HOME/c.AppImage", R"("/home/ana/\\$HOME/c.AppImage")"},
    {"backquote", "/home/ana/`id`/c.AppImage", R"("/home/ana/\\`id\\`/c.AppImage")"},
    // Escaped inside the quotes (\\), then each of the two backslashes escaped again.
    {"backslash", R"(/home/ana/a\b/c.AppImage)", R"("/home/ana/a\\\\b/c.AppImage")"},
    {"percent", "/home/ana/100%/c.AppImage", "/home/ana/100%%/c.AppImage"},
    {"percent_and_space", "/home/ana/100 %/c.AppImage", R"("/home/ana/100 %%/c.AppImage")"},
    {"every_special_character", R"(/a b/"q" 'r' $v `c` \s %p/x.AppImage)",
     R"("/a b/\\"q\\" 'r' \\$v \\`c\\` \\\\s %%p/x.AppImage")"},
    {"shell_characters", "/a/x;y#(z)&*?~<>|/c.AppImage", R"("/a/x;y#(z)&*?~<>|/c.AppImage")"},
    {"not_reserved", "/a/k=v[1]{2},@+:/c.AppImage", "/a/k=v[1]{2},@+:/c.AppImage"},
    {"non_ascii", "/home/zo\xc3\xab/\xe6\x97\xa5\xe6\x9c\xac/c.AppImage",
     "/home/zo\xc3\xab/\xe6\x97\xa5\xe6\x9c\xac/c.AppImage"},
    {"non_ascii_and_space", "/home/zo\xc3\xab/Mes applis \xc3\xa9/c.AppImage",
     "\"/home/zo\xc3\xab/Mes applis \xc3\xa9/c.AppImage\""},
    {"newline", "/home/ana/a\nb/c.AppImage", ""},
    {"tab", "/home/ana/a\tb/c.AppImage", ""},
    {"delete", "/home/ana/a\x7f" "b/c.AppImage", ""},
    {"not_utf8", "/home/ana/caf\xe9/c.AppImage", ""},
};

class ExecArgument : public testing::TestWithParam<ExecRow> {};

TEST_P(ExecArgument, Row) {
  const ExecRow& row = GetParam();
  const auto argument = exec_argument(row.path);
  // Refused rows hold a control character (newline, tab, delete) or bytes that are not UTF-8: \xe9
  // opens a three-byte sequence, and the slash after it cannot continue one.
  if (row.written.empty()) {
    // The streamed part is evaluated only when the expectation fails, which is when there is a
    // value to dereference.
    EXPECT_FALSE(argument) << *argument;
    return;
  }
  ASSERT_TRUE(argument) << argument.error();
  EXPECT_EQ(*argument, row.written);
  // A reader gets the path back, and the field code after it stays one of its own.
  EXPECT_EQ(read_exec(*argument + " %u"), (std::vector<std::string>{row.path, "%u"}));
}

INSTANTIATE_TEST_SUITE_P(Rows, ExecArgument, testing::ValuesIn(kExecRows), row_name<ExecRow>);

std::string packaged_entry() {
  // The entry as the image holds it: the installed template, the program named alone.
  std::ifstream in(CORVELLAN_SOURCE_DIR "/data/org.corvellan.desktop.desktop");
  std::stringstream text;
  text << in.rdbuf();
  std::string entry = text.str();
  // 16 is the length of the placeholder. If the template lacks it or the file did not open, find
  // returns npos and replace throws std::out_of_range, which fails the calling test.
  entry.replace(entry.find("@CORVELLAN_EXEC@"), 16, "corvellan-core");
  return entry;
}

// The path has spaces and a non-ASCII letter, so the same path must come out quoted in Exec and
// bare in TryExec.
constexpr ImageFacts kImage{"/home/zo\xc3\xab/My Apps/Corvellan Core.AppImage", "org.corvellan.desktop", "0.4.0"};

TEST(ImageEntry, ThePackagedEntryWithTheImageAsItsProgram) {
  const auto entry = image_entry(packaged_entry(), kImage);
  ASSERT_TRUE(entry) << entry.error();
  // The text is compared whole, so an edit to the packaged template has to be matched here.
  // TryExec names a file and is no command line, hence neither quotes nor a field code.
  EXPECT_EQ(*entry,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corvellan Core\n"
            "Comment=Corvellan Core desktop app\n"
            "Exec=\"/home/zo\xc3\xab/My Apps/Corvellan Core.AppImage\" %u\n"
            "Icon=org.corvellan.desktop\n"
            "Terminal=false\n"
            "StartupNotify=true\n"
            "StartupWMClass=org.corvellan.desktop\n"
            "Categories=Network;\n"
            "MimeType=x-scheme-handler/corvellan;\n"
            "TryExec=/home/zo\xc3\xab/My Apps/Corvellan Core.AppImage\n"
            "X-Corvellan-AppImage-Version=0.4.0\n");
  EXPECT_EQ(mime_types(*entry), std::vector<std::string>{"x-scheme-handler/corvellan"});
}

TEST(ImageEntry, SetsItsKeysOnceAndDropsWhatWouldNotStartTheImage) {
  // This input has what the packaged entry need not have: CRLF line ends, blanks around an equals
  // sign, a second Exec, a comment ahead of the group and an action group.
  const std::string packaged =
      "# written by hand\r\n"
      "[Desktop Entry]\r\n"
      "Name=Corvellan Core\r\n"
      "Name[fr]=Corvellan C\xc5\x93ur\r\n"
      "# the program\r\n"
      "Exec = /usr/bin/corvellan-core --old %U\r\n"
      "TryExec=/usr/bin/corvellan-core\r\n"
      "Exec=second\r\n"
      "StartupNotify=false\r\n"
      "Actions=new-window;\r\n"
      "DBusActivatable=true\r\n"
      "MimeType=x-scheme-handler/corvellan;text/html\r\n"
      "\r\n"
      "[Desktop Action new-window]\r\n"
      "Name=New Window\r\n"
      "Exec=corvellan-core --new-window\r\n";
  const auto entry = image_entry(packaged, {R"(/opt/a\b.AppImage)", "org.corvellan.desktop", "1.2.3"});
  ASSERT_TRUE(entry) << entry.error();
  // The first Exec and the TryExec are replaced in place, the second Exec goes, and keys the input
  // lacks come last. DBusActivatable would let a launcher bypass Exec, and the action starts
  // `corvellan-core` by name, so neither is kept. The path's one backslash becomes four in Exec
  // (quoting, then string escape) but two in TryExec (string escape alone); the C++ literals
  // double both again.
  EXPECT_EQ(*entry,
            "[Desktop Entry]\n"
            "Name=Corvellan Core\n"
            "Name[fr]=Corvellan C\xc5\x93ur\n"
            "# the program\n"
            "Exec=\"/opt/a\\\\\\\\b.AppImage\" %u\n"
            "TryExec=/opt/a\\\\b.AppImage\n"
            "StartupNotify=true\n"
            "MimeType=x-scheme-handler/corvellan;text/html\n"
            "StartupWMClass=org.corvellan.desktop\n"
            "X-Corvellan-AppImage-Version=1.2.3\n");
  EXPECT_EQ(mime_types(*entry), (std::vector<std::string>{"x-scheme-handler/corvellan", "text/html"}));
}

TEST(ImageEntry, Refusals) {
  // An action group alone does not do: without a [Desktop Entry] group there is nowhere to put the
  // keys.
  EXPECT_FALSE(image_entry("[Desktop Action x]\nExec=y\n", kImage));
  EXPECT_FALSE(image_entry("", kImage));
  // The template is fine here; the newline in the path is what exec_argument refuses in its
  // `newline` row, and the whole entry fails with it.
  EXPECT_FALSE(image_entry(packaged_entry(), {"/home/ana/a\nb.AppImage", "org.corvellan.desktop", "0.4.0"}));
}

TEST(ImageEntry, NamedApartFromTheInstalledEntry) {
  // The identifier itself ends in `desktop`, so the installed file is
  // org.corvellan.desktop.desktop. An entry of that same name in the user's data folder would take
  // precedence over the installed one; the suffix keeps both.
  EXPECT_EQ(image_entry_name("org.corvellan.desktop"), "org.corvellan.desktop-appimage.desktop");
}

struct MimeRow {
  const char* name;
  const char* entry;
  std::vector<std::string> types;
};

void PrintTo(const MimeRow& row, std::ostream* os) { *os << row.name; }

// Keys count only inside [Desktop Entry], and blanks around the key and the types are trimmed.
// `hidden` puts Hidden=true after MimeType, so the list is not settled until the rest of the group
// has been read.
const MimeRow kMimeRows[] = {
    {"one", "[Desktop Entry]\nMimeType=x-scheme-handler/corvellan;\n", {"x-scheme-handler/corvellan"}},
    {"spaces_and_no_final_semicolon", "[Desktop Entry]\nMimeType = a/b ; x-scheme-handler/corvellan\n",
     {"a/b", "x-scheme-handler/corvellan"}},
    {"hidden", "[Desktop Entry]\nMimeType=x-scheme-handler/corvellan;\nHidden=true\n", {}},
    {"shown", "[Desktop Entry]\nHidden=false\nMimeType=x-scheme-handler/corvellan;\n", {"x-scheme-handler/corvellan"}},
    {"other_group", "[Desktop Entry]\nName=x\n[Other]\nMimeType=x-scheme-handler/corvellan;\n", {}},
    {"no_group", "MimeType=x-scheme-handler/corvellan;\n", {}},
    {"commented_out", "[Desktop Entry]\n#MimeType=x-scheme-handler/corvellan;\n", {}},
};

class EntryMimeTypes : public testing::TestWithParam<MimeRow> {};

TEST_P(EntryMimeTypes, Row) { EXPECT_EQ(mime_types(GetParam().entry), GetParam().types); }

INSTANTIATE_TEST_SUITE_P(Rows, EntryMimeTypes, testing::ValuesIn(kMimeRows), row_name<MimeRow>);

// Situation's fields in order, a null pointer for an unset value.
struct DecideRow {
  const char* name;
  const char* opt_out;
  bool read_only_medium;
  bool has_data_home;
  const char* current;
  const char* wanted;
  Step step;
};

void PrintTo(const DecideRow& row, std::ostream* os) { *os << row.name; }

// The two texts differ only in the image's folder. decide gets entry texts and no separate paths,
// so one line is enough to stand for a moved image.
constexpr const char* kHere = "Exec=/a/c.AppImage %u\n";
constexpr const char* kMoved = "Exec=/b/c.AppImage %u\n";

// The rows fix the order of the checks. An opt-out or a read-only medium gives kSkip even when no
// entry could be made; otherwise a missing wanted text is kFail although a current entry exists.
// Only then are the two texts compared: equal gives kLeave, different or absent gives kWrite. An
// opt-out of "0" or "" counts as not opted out.
const DecideRow kDecideRows[] = {
    {"first_start", nullptr, false, true, nullptr, kHere, Step::kWrite},
    {"unchanged", nullptr, false, true, kHere, kHere, Step::kLeave},
    {"moved_or_renamed", nullptr, false, true, kMoved, kHere, Step::kWrite},
    {"opted_out", "1", false, true, nullptr, kHere, Step::kSkip},
    {"opted_out_with_any_word", "yes", false, true, kMoved, kHere, Step::kSkip},
    {"opt_out_zero", "0", false, true, nullptr, kHere, Step::kWrite},
    {"opt_out_empty", "", false, true, nullptr, kHere, Step::kWrite},
    {"read_only_medium", nullptr, true, true, nullptr, kHere, Step::kSkip},
    {"read_only_medium_moved", nullptr, true, true, kMoved, kHere, Step::kSkip},
    {"read_only_medium_without_entry", nullptr, true, true, nullptr, nullptr, Step::kSkip},
    {"no_data_folder", nullptr, false, false, nullptr, kHere, Step::kSkip},
    {"entry_not_made", nullptr, false, true, kHere, nullptr, Step::kFail},
    {"opted_out_entry_not_made", "1", false, true, nullptr, nullptr, Step::kSkip},
};

std::optional<std::string_view> optional_text(const char* text) {
  // A string_view must not be built from a null pointer. The check also keeps unset apart from
  // empty, so `opt_out_empty` reaches decide as a value that is set but has no characters.
  return text ? std::optional<std::string_view>(text) : std::nullopt;
}

class RegistrationStep : public testing::TestWithParam<DecideRow> {};

TEST_P(RegistrationStep, Row) {
  const DecideRow& row = GetParam();
  // The values are matched by position, and the two booleans are neighbours: swapping them would
  // still compile.
  const Situation situation{optional_text(row.opt_out), row.read_only_medium, row.has_data_home,
                            optional_text(row.current), optional_text(row.wanted)};
  EXPECT_EQ(decide(situation), row.step);
}

INSTANTIATE_TEST_SUITE_P(Rows, RegistrationStep, testing::ValuesIn(kDecideRows), row_name<DecideRow>);

}  // namespace
}  // namespace corvellan::appimage
