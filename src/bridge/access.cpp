// SPDX-License-Identifier: MIT
#include "bridge/access.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>

#include "config/config.h"
#include "url/url.h"

namespace corvellan::bridge {
namespace {

// The default permission set of each component, as the commands it allows. The counts
// and the absence of duplicates are checked below at compile time.
constexpr std::string_view kApp[] = {"version",         "name",          "shell_version",
                                     "identifier",      "bundle_type",   "register_listener",
                                     "remove_listener", "supports_multiple_windows"};
constexpr std::string_view kEvent[] = {"listen", "unlisten", "emit", "emit_to"};
constexpr std::string_view kImage[] = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::string_view kMenu[] = {"new",
                                      "append",
                                      "prepend",
                                      "insert",
                                      "remove",
                                      "remove_at",
                                      "items",
                                      "get",
                                      "popup",
                                      "create_default",
                                      "set_as_app_menu",
                                      "set_as_window_menu",
                                      "text",
                                      "set_text",
                                      "is_enabled",
                                      "set_enabled",
                                      "set_accelerator",
                                      "set_as_windows_menu_for_nsapp",
                                      "set_as_help_menu_for_nsapp",
                                      "is_checked",
                                      "set_checked",
                                      "set_icon"};
constexpr std::string_view kPath[] = {"resolve_directory", "resolve", "normalize",  "join",
                                      "dirname",           "extname", "basename",   "is_absolute"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {"new",           "get_by_id",         "remove_by_id",
                                      "set_icon",      "set_menu",          "set_tooltip",
                                      "set_title",     "set_visible",       "set_temp_dir_path",
                                      "set_icon_as_template", "set_icon_with_as_template",
                                      "set_show_menu_on_left_click"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "webview_position", "webview_size",
                                         "internal_toggle_devtools"};
constexpr std::string_view kWindow[] = {
    "get_all_windows", "scale_factor",    "inner_position",     "outer_position",  "inner_size",
    "outer_size",      "is_fullscreen",   "is_minimized",       "is_maximized",    "is_focused",
    "is_decorated",    "is_resizable",    "is_maximizable",     "is_minimizable",  "is_closable",
    "is_visible",      "is_enabled",      "title",              "current_monitor", "primary_monitor",
    "monitor_from_point", "all_monitors", "cursor_position",    "theme",           "is_always_on_top",
    "activity_name",   "scene_identifier", "internal_toggle_maximize"};
constexpr std::string_view kDeepLink[] = {"get_current"};
constexpr std::string_view kDialog[] = {"message", "open", "save"};
constexpr std::string_view kProcess[] = {"exit", "restart"};
constexpr std::string_view kUpdater[] = {"check", "download", "install", "download_and_install"};

// The nine core sets, then the sets of the registered components that have one. No set
// grants a command of the `opener` component.
constexpr PermissionSet kMainWindowSets[] = {
    {"core:path:default", "path", kPath},
    {"core:event:default", "event", kEvent},
    {"core:window:default", "window", kWindow},
    {"core:webview:default", "webview", kWebview},
    {"core:app:default", "app", kApp},
    {"core:image:default", "image", kImage},
    {"core:resources:default", "resources", kResources},
    {"core:menu:default", "menu", kMenu},
    {"core:tray:default", "tray", kTray},
    {"deep-link:default", "deep-link", kDeepLink},
    {"dialog:default", "dialog", kDialog},
    {"process:default", "process", kProcess},
    {"updater:default", "updater", kUpdater},
};

// Components are distinct across the sets, so the first match is the only one. An unknown
// component yields 0, which is what lets the assertion on "opener" express that no set covers it.
constexpr std::size_t count_of(std::string_view component) {
  for (const auto& set : kMainWindowSets)
    if (set.component == component) return set.commands.size();
  return 0;
}

// Every key of the table has exactly one entry: no component appears in two sets and
// no set names a command twice.
constexpr bool keys_are_distinct() {
  // Checking components across sets and command names within each set is enough, because a key is
  // made of exactly these two parts. "set_icon" may stand under both menu and tray: the keys
  // "plugin:menu|set_icon" and "plugin:tray|set_icon" still differ.
  for (std::size_t i = 0; i < std::size(kMainWindowSets); ++i) {
    const auto& set = kMainWindowSets[i];
    for (std::size_t j = i + 1; j < std::size(kMainWindowSets); ++j)
      if (kMainWindowSets[j].component == set.component) return false;
    for (std::size_t a = 0; a < set.commands.size(); ++a)
      for (std::size_t b = a + 1; b < set.commands.size(); ++b)
        if (set.commands[a] == set.commands[b]) return false;
  }
  return true;
}

// Adds the set sizes without looking for repeats, so the sum equals the number of table keys only
// because keys_are_distinct() holds as well.
constexpr std::size_t total_commands() {
  std::size_t n = 0;
  for (const auto& set : kMainWindowSets) n += set.commands.size();
  return n;
}

// Adding or removing a command name stops the build until its component's count here and the total
// below are changed too, so the grant cannot grow or shrink unnoticed. The counts add up as 8 + 4
// + 5 + 22 + 8 + 1 + 12 + 4 + 28 + 1 + 3 + 2 + 4 = 102.
static_assert(count_of("app") == 8 && count_of("event") == 4 && count_of("image") == 5 && count_of("menu") == 22 &&
                  count_of("path") == 8 && count_of("resources") == 1 && count_of("tray") == 12 &&
                  count_of("webview") == 4 && count_of("window") == 28 && count_of("deep-link") == 1 &&
                  count_of("dialog") == 3 && count_of("process") == 2 && count_of("updater") == 4,
              "per-component command counts of the main-window grant");
static_assert(count_of("opener") == 0, "no set grants an opener command");
static_assert(keys_are_distinct(), "each command key of the grant has one entry");
static_assert(total_commands() == 102, "the command access table holds 102 keys");

// The pattern has no wildcard, so it admits the label "main" and not, for example, "main-2". The
// grant holds only views of the constant arrays above, which live as long as the program.
constexpr Grant kMainWindowGrant{"main", kMainWindowSets};

// fnmatch needs null-terminated text, which a string_view does not promise, hence the copy. With
// flags 0 a `*` also matches slashes, so one star in a URL pattern can span several path segments.
bool glob_matches(const std::string& pattern, std::string_view text) {
  const std::string subject(text);
  return ::fnmatch(pattern.c_str(), subject.c_str(), 0) == 0;
}

// An empty pattern list matches nothing. decide() relies on this: an entry without web view
// patterns can then be admitted only through its window patterns.
bool any_matches(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_matches(p, text); });
}

// The kinds must agree before any pattern counts, so a remote page cannot be admitted by a local
// entry whatever its URL looks like. For local pages the URL pattern is ignored, and resolve()
// leaves it empty.
bool context_matches(const AccessContext& context, PageKind page, std::string_view page_url) {
  if (context.kind != page) return false;
  return page == PageKind::kLocal || glob_matches(context.url_pattern, page_url);
}

}  // namespace

const Grant& main_window_grant() { return kMainWindowGrant; }

// Being in the grant is not enough, the set's id must also start with "core:". "tray" gives true,
// while "dialog" gives false although it has a set, because its id is "dialog:default".
bool is_core_component(std::string_view component) {
  return std::any_of(std::begin(kMainWindowSets), std::end(kMainWindowSets), [&](const PermissionSet& set) {
    return set.id.starts_with("core:") && set.component == component;
  });
}

std::string permission_name(std::string_view command) {
  std::string name = "allow-";
  for (char c : command) name += c == '_' ? '-' : c;
  return name;
}

std::string command_key(std::string_view component, std::string_view command) {
  std::string key(kPluginPrefix);
  key += component;
  key += '|';
  key += command;
  return key;
}

// The parts are views into the caller's text and must not outlive it. Only the first bar
// separates: "plugin:app|version" gives "app" and "version", "plugin:app" gives "app" and an empty
// command, and "plugin:a|b|c" gives "a" and "b|c".
std::optional<PluginKey> split_key(std::string_view key) {
  if (!key.starts_with(kPluginPrefix)) return std::nullopt;
  key.remove_prefix(kPluginPrefix.size());
  const auto bar = key.find('|');
  if (bar == std::string_view::npos) return PluginKey{key, {}};
  return PluginKey{key.substr(0, bar), key.substr(bar + 1)};
}

// Builds each key with command_key(), the same spelling decide() looks up. The web view patterns
// stay empty, so for these entries the window label alone decides, once the page is known to be
// local.
AccessTable resolve(const Grant& grant) {
  AccessTable table;
  for (const auto& set : grant.permissions) {
    for (const auto command : set.commands) {
      AccessEntry entry;
      entry.context.kind = PageKind::kLocal;
      entry.windows.emplace_back(grant.window_pattern);
      // The entry is appended rather than assigned, so two sets naming the same key would each
      // keep their entry. For the compiled-in grant keys_are_distinct() leaves one entry per key.
      table[command_key(set.component, command)].push_back(std::move(entry));
    }
  }
  return table;
}

const AccessTable& command_access_table() {
  // A function-local static is initialised once even when several threads arrive together, and
  // later calls return the same object, so references to it stay valid while the program runs.
  static const AccessTable table = resolve(main_window_grant());
  return table;
}

// Text that does not parse falls on the remote side, the one the compiled-in grant has no entries
// for.
PageKind classify_page(std::string_view page_url) {
  auto url = url::parse(page_url);
  if (!url) return PageKind::kRemote;
  // The view points into the parsed URL, so `url` has to stay alive until the comparisons below
  // are done.
  const std::string_view scheme = url->scheme();
  // The pages of the local base URL (the local scheme with host `localhost`) and those of
  // every scheme registered with the web view. The local scheme is one of the registered
  // ones, so the first group lies inside the second.
  const bool registered = scheme == config::kLocalScheme || scheme == kRequestScheme;
  return registered ? PageKind::kLocal : PageKind::kRemote;
}

// The order of the checks matters: the exempt command carries the "plugin:" prefix too and has no
// table entry, so testing it later would end in a refusal. The page is classified once and then
// held against every entry of the key.
AccessDecision decide(const AccessTable& table, std::string_view key, const Caller& caller) {
  if (key == kChannelDataCommand) return Exempt{};
  if (!split_key(key)) return Refused{"Command " + std::string(key) + " not found"};

  const PageKind page = classify_page(caller.page_url);
  Allowed allowed;
  // The table's transparent comparison lets the view be looked up without building a string. A key
  // that is absent and a key whose entries all fail leave the same empty list, and so give the
  // same message.
  if (auto it = table.find(key); it != table.end()) {
    for (const auto& entry : it->second) {
      if (!context_matches(entry.context, page, caller.page_url)) continue;
      // One matching label is enough, either the web view's or the window's. All matching entries
      // are collected instead of stopping at the first, because the command receives the full
      // list.
      if (any_matches(entry.webviews, caller.webview_label) || any_matches(entry.windows, caller.window_label))
        allowed.entries.push_back(entry);
    }
  }
  if (allowed.entries.empty()) return Refused{"Command " + std::string(key) + " not allowed by ACL"};
  return allowed;
}

// Access is decided before the registry is asked. A call to "plugin:opener|x" is therefore refused
// by the access rule, and "plugin opener not found" could appear only if a table admitted the key.
Route route_call(const AccessTable& table, std::string_view key, const Caller& caller,
                 const CommandRegistry& registry) {
  AccessDecision decision = decide(table, key, caller);
  if (auto* refused = std::get_if<Refused>(&decision)) return std::move(*refused);
  if (std::holds_alternative<Exempt>(decision)) return ChannelData{};
  const auto parts = split_key(key);  // an allowed key always has the prefix
  // Calling an empty std::function throws, so an unset callback is tested first and counts as not
  // found.
  if (!registry.has_component || !registry.has_component(parts->component))
    return Refused{"plugin " + std::string(parts->component) + " not found"};
  if (!registry.has_command || !registry.has_command(key)) return Refused{"Command " + std::string(key) + " not found"};
  // The key is copied into a string because the caller's view may end before the command runs. The
  // entries are moved out of the decision, which is not used again.
  return RunCommand{std::string(key), std::move(std::get<Allowed>(decision).entries)};
}

}  // namespace corvellan::bridge
