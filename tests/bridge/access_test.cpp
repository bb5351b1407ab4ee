// SPDX-License-Identifier: MIT
// The command access rule: the resolved table's shape, page classification, and the
// decision and routing of calls as tables of named cases.
#include "bridge/access.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace corvellan::bridge {
namespace {

// The remote and the local page that the rows below call from. Rows that differ only in this URL
// show the page's part in a decision: `plugin:app|version` from main is refused for kDesk and
// allowed for kLocal.
constexpr const char* kDesk = "https://desk.corvellan.org/desktop";
constexpr const char* kLocal = "corvellan-local://localhost/";

TEST(CommandAccessTable, HoldsOneHundredAndTwoKeysWithThePerComponentCounts) {
  const AccessTable& table = command_access_table();
  // The counts expected below add up to this total: 60 for app to tray, 42 for webview to updater.
  // A command added to or taken from a granted set changes both numbers.
  EXPECT_EQ(table.size(), 102u);
  std::map<std::string, int> per_component;
  for (const auto& [key, entries] : table) {
    const auto parts = split_key(key);
    // Stops the test at a key that does not split, since the next line dereferences the parts.
    ASSERT_TRUE(parts) << key;
    ++per_component[std::string(parts->component)];
  }
  const std::map<std::string, int> expected{
      {"app", 8},     {"event", 4}, {"image", 5},     {"menu", 22},  {"path", 8},    {"resources", 1}, {"tray", 12},
      {"webview", 4}, {"window", 28}, {"deep-link", 1}, {"dialog", 3}, {"process", 2}, {"updater", 4}};
  // Comparing the whole map also catches a component that is not listed, and a command that moved
  // from one component to another while the total stayed at 102.
  EXPECT_EQ(per_component, expected);
}

TEST(CommandAccessTable, EveryKeyHasOneLocalEntryForTheWindowMain) {
  for (const auto& [key, entries] : command_access_table()) {
    // An assertion and not an expectation, because front() on an empty list is undefined. The
    // exact size also means that a second entry for a key, such as one for remote pages, fails
    // here.
    ASSERT_EQ(entries.size(), 1u) << key;
    const AccessEntry& entry = entries.front();
    EXPECT_EQ(entry.context.kind, PageKind::kLocal) << key;
    EXPECT_EQ(entry.windows, std::vector<std::string>{"main"}) << key;
    // With no web view patterns, the window label alone decides whether a local caller is
    // admitted.
    EXPECT_TRUE(entry.webviews.empty()) << key;
    EXPECT_FALSE(entry.scope) << key;
  }
}

TEST(CommandAccessTable, ComesFromTheGrantsSetsInOrder) {
  const Grant& grant = main_window_grant();
  EXPECT_EQ(grant.window_pattern, "main");
  std::vector<std::string> ids;
  for (const auto& set : grant.permissions) ids.emplace_back(set.id);
  // Vectors compare in order, so moving a set within the grant fails this test just as adding or
  // removing one does.
  EXPECT_EQ(ids, (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                           "core:webview:default", "core:app:default", "core:image:default",
                                           "core:resources:default", "core:menu:default", "core:tray:default",
                                           "deep-link:default", "dialog:default", "process:default",
                                           "updater:default"}));
  // Resolving the grant afresh gives an equal table, so no key or entry in the table comes from
  // anywhere but the grant's sets.
  EXPECT_EQ(resolve(grant), command_access_table());
}

TEST(CommandAccessTable, PermissionNamesHyphenateTheCommand) {
  // Only the permission's name gets hyphens. The keys of the table keep the command's underscores,
  // which is why the `hyphenated_command` row below, `plugin:deep-link|get-current`, is refused.
  EXPECT_EQ(permission_name("get_current"), "allow-get-current");
  EXPECT_EQ(permission_name("set_as_help_menu_for_nsapp"), "allow-set-as-help-menu-for-nsapp");
  EXPECT_EQ(permission_name("version"), "allow-version");
}

TEST(CommandAccessTable, CoreComponentsAreTheNineCoreSets) {
  // These nine are the names that carry the `core:` prefix in the grant's set ids above. The
  // second list has the four granted components without that prefix, two names that the grant
  // lacks, and the empty name.
  for (const char* c : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"})
    EXPECT_TRUE(is_core_component(c)) << c;
  for (const char* c : {"dialog", "process", "deep-link", "updater", "opener", "bridge", ""})
    EXPECT_FALSE(is_core_component(c)) << c;
}

struct PageRow {
  const char* name;
  const char* url;
  PageKind kind;
};
void PrintTo(const PageRow& row, std::ostream* os) { *os << row.name; }

// The scheme decides, compared whole and without regard to case: `corvellan-local` is local on any
// host, while `corvellan-localx` and a host called corvellan-local are not. Loopback addresses get
// no special treatment. What has no usable scheme, such as `null` or an empty string, falls to
// kRemote, the kind for which the compiled-in table has no entry.
const PageRow kPages[] = {
    {"local_root", "corvellan-local://localhost/", PageKind::kLocal},
    {"local_page", "corvellan-local://localhost/index.html?x=1#y", PageKind::kLocal},
    {"local_origin_header", "corvellan-local://localhost", PageKind::kLocal},
    {"local_scheme_upper_case", "CORVELLAN-LOCAL://LOCALHOST/", PageKind::kLocal},
    {"local_scheme_other_host", "corvellan-local://elsewhere/", PageKind::kLocal},
    {"request_scheme", "ipc://localhost/plugin%3Aapp%7Cversion", PageKind::kLocal},
    {"desk", kDesk, PageKind::kRemote},
    {"http_localhost", "http://localhost/", PageKind::kRemote},
    {"loopback", "http://127.0.0.1:8080/desk", PageKind::kRemote},
    {"wrapper_scheme", "corvellan://open?u=x", PageKind::kRemote},
    {"file", "file:///index.html", PageKind::kRemote},
    {"about_blank", "about:blank", PageKind::kRemote},
    {"scheme_with_more_letters", "corvellan-localx://localhost/", PageKind::kRemote},
    {"local_name_as_host", "https://corvellan-local/", PageKind::kRemote},
    {"opaque_origin_header", "null", PageKind::kRemote},
    {"empty", "", PageKind::kRemote},
};

class PageKinds : public testing::TestWithParam<PageRow> {};
TEST_P(PageKinds, Classify) { EXPECT_EQ(classify_page(GetParam().url), GetParam().kind); }
INSTANTIATE_TEST_SUITE_P(Pages, PageKinds, testing::ValuesIn(kPages),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The decision for one call: allowed (with its one entry), refused (with the text) or
// exempt.
enum class Expect { kAllowed, kRefused, kExempt };
struct DecisionRow {
  const char* name;
  // Matched character for character, with no trimming or case folding. The exact prefix `plugin:`
  // also picks the refusal text: with it the answer is `not allowed by ACL`, without it the key is
  // taken for an application command and is `not found`. So a leading blank gives the second text
  // and a trailing blank the first.
  const char* key;
  // The caller's label is plain text to be matched against the entry's pattern, never a pattern
  // itself: `ma*` is refused although it would match main as a glob. The match covers the whole
  // label and respects case, so `main2` and `Main` fail too.
  const char* window;
  const char* url;
  Expect expect;
  const char* message;  // refusals
};
void PrintTo(const DecisionRow& row, std::ostream* os) { *os << row.name; }

// Refusal texts quote the key as it was sent, blanks included, so the empty key leaves two spaces
// in a row in `Command  not found`. The rows for an unknown component and for an ungranted command
// share one text: the access decision does not tell them apart. The channel_data rows are exempt
// whatever the page and the window.
const DecisionRow kDecisions[] = {
    {"desk_dialog_message", "plugin:dialog|message", "main", kDesk, Expect::kRefused,
     "Command plugin:dialog|message not allowed by ACL"},
    {"desk_app_version", "plugin:app|version", "main", kDesk, Expect::kRefused,
     "Command plugin:app|version not allowed by ACL"},
    {"desk_opener", "plugin:opener|open_url", "main", kDesk, Expect::kRefused,
     "Command plugin:opener|open_url not allowed by ACL"},
    {"local_opener", "plugin:opener|open_url", "main", kLocal, Expect::kRefused,
     "Command plugin:opener|open_url not allowed by ACL"},
    {"desk_application_command", "version", "main", kDesk, Expect::kRefused, "Command version not found"},
    {"local_application_command", "version", "main", kLocal, Expect::kRefused, "Command version not found"},
    {"application_command_any_window", "anything at all", "other", kLocal, Expect::kRefused,
     "Command anything at all not found"},
    {"empty_key", "", "main", kLocal, Expect::kRefused, "Command  not found"},
    {"local_app_version", "plugin:app|version", "main", kLocal, Expect::kAllowed, nullptr},
    {"local_app_version_origin_header", "plugin:app|version", "main", "corvellan-local://localhost", Expect::kAllowed,
     nullptr},
    {"local_updater", "plugin:updater|download_and_install", "main", kLocal, Expect::kAllowed, nullptr},
    {"local_process_restart", "plugin:process|restart", "main", kLocal, Expect::kAllowed, nullptr},
    {"request_scheme_page", "plugin:process|exit", "main", "ipc://localhost/", Expect::kAllowed, nullptr},
    {"local_other_window", "plugin:app|version", "secondary", kLocal, Expect::kRefused,
     "Command plugin:app|version not allowed by ACL"},
    {"local_window_label_with_suffix", "plugin:app|version", "main2", kLocal, Expect::kRefused,
     "Command plugin:app|version not allowed by ACL"},
    {"local_window_label_in_capitals", "plugin:app|version", "Main", kLocal, Expect::kRefused,
     "Command plugin:app|version not allowed by ACL"},
    {"local_window_label_is_a_glob", "plugin:app|version", "ma*", kLocal, Expect::kRefused,
     "Command plugin:app|version not allowed by ACL"},
    {"local_empty_window_label", "plugin:app|version", "", kLocal, Expect::kRefused,
     "Command plugin:app|version not allowed by ACL"},
    {"deep_link_get_current", "plugin:deep-link|get_current", "main", kLocal, Expect::kAllowed, nullptr},
    {"deep_link_register", "plugin:deep-link|register", "main", kLocal, Expect::kRefused,
     "Command plugin:deep-link|register not allowed by ACL"},
    {"deep_link_unregister", "plugin:deep-link|unregister", "main", kLocal, Expect::kRefused,
     "Command plugin:deep-link|unregister not allowed by ACL"},
    {"deep_link_is_registered", "plugin:deep-link|is_registered", "main", kLocal, Expect::kRefused,
     "Command plugin:deep-link|is_registered not allowed by ACL"},
    {"desk_deep_link_register", "plugin:deep-link|register", "main", kDesk, Expect::kRefused,
     "Command plugin:deep-link|register not allowed by ACL"},
    {"webview_zoom_local", "plugin:webview|set_webview_zoom", "main", kLocal, Expect::kRefused,
     "Command plugin:webview|set_webview_zoom not allowed by ACL"},
    {"webview_zoom_desk", "plugin:webview|set_webview_zoom", "main", kDesk, Expect::kRefused,
     "Command plugin:webview|set_webview_zoom not allowed by ACL"},
    {"window_start_dragging", "plugin:window|start_dragging", "main", kLocal, Expect::kRefused,
     "Command plugin:window|start_dragging not allowed by ACL"},
    {"component_in_capitals", "plugin:APP|version", "main", kLocal, Expect::kRefused,
     "Command plugin:APP|version not allowed by ACL"},
    {"command_in_capitals", "plugin:app|VERSION", "main", kLocal, Expect::kRefused,
     "Command plugin:app|VERSION not allowed by ACL"},
    {"prefix_in_capitals_is_an_application_command", "Plugin:app|version", "main", kLocal, Expect::kRefused,
     "Command Plugin:app|version not found"},
    {"leading_blank", " plugin:app|version", "main", kLocal, Expect::kRefused, "Command  plugin:app|version not found"},
    {"trailing_blank", "plugin:app|version ", "main", kLocal, Expect::kRefused,
     "Command plugin:app|version  not allowed by ACL"},
    {"hyphenated_command", "plugin:deep-link|get-current", "main", kLocal, Expect::kRefused,
     "Command plugin:deep-link|get-current not allowed by ACL"},
    {"no_bar", "plugin:app", "main", kLocal, Expect::kRefused, "Command plugin:app not allowed by ACL"},
    {"unknown_component", "plugin:ghost|x", "main", kLocal, Expect::kRefused,
     "Command plugin:ghost|x not allowed by ACL"},
    {"opaque_origin", "plugin:app|version", "main", "null", Expect::kRefused,
     "Command plugin:app|version not allowed by ACL"},
    {"channel_data_desk", "plugin:bridge|channel_data", "main", kDesk, Expect::kExempt, nullptr},
    {"channel_data_other_window", "plugin:bridge|channel_data", "other", "null", Expect::kExempt, nullptr},
};

class Decisions : public testing::TestWithParam<DecisionRow> {};
TEST_P(Decisions, Decide) {
  const DecisionRow& row = GetParam();
  // The caller is window label, web view label and page URL. The row's one label serves for both,
  // which changes nothing here because the compiled-in entries have no web view patterns.
  const AccessDecision decision = decide(command_access_table(), row.key, {row.window, row.window, row.url});
  switch (row.expect) {
    case Expect::kAllowed: {
      // get_if returns null for any other alternative, so a wrong kind of answer fails the
      // assertion below and is not dereferenced.
      const auto* allowed = std::get_if<Allowed>(&decision);
      ASSERT_TRUE(allowed);
      ASSERT_EQ(allowed->entries.size(), 1u);
      EXPECT_EQ(allowed->entries.front().windows, std::vector<std::string>{"main"});
      break;
    }
    case Expect::kRefused: {
      const auto* refused = std::get_if<Refused>(&decision);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->message, row.message);
      break;
    }
    case Expect::kExempt:
      EXPECT_TRUE(std::holds_alternative<Exempt>(decision));
      break;
  }
  // The answer does not change while the page and window stay the same.
  EXPECT_EQ(decision.index(), decide(command_access_table(), row.key, {row.window, row.window, row.url}).index());
}
INSTANTIATE_TEST_SUITE_P(Calls, Decisions, testing::ValuesIn(kDecisions),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Entry shapes the compiled-in grant does not have: web view patterns and remote pages.
TEST(Decide, WebviewPatternsAdmitBesideWindowPatterns) {
  AccessTable table;
  // The context is left at its default, which stands for local pages: the calls below come from
  // kLocal and are admitted.
  AccessEntry entry;
  entry.webviews = {"panel-*"};
  entry.windows = {"main"};
  table["plugin:app|version"].push_back(entry);
  // Window main does not match here, so the web view pattern admits the call on its own; the next
  // call is the reverse case. One matching list is enough.
  EXPECT_TRUE(std::holds_alternative<Allowed>(decide(table, "plugin:app|version", {"other", "panel-1", kLocal})));
  EXPECT_TRUE(std::holds_alternative<Allowed>(decide(table, "plugin:app|version", {"main", "x", kLocal})));
  // Neither list matches: the window is not main, and `panel` lacks the hyphen that `panel-*` asks
  // for.
  EXPECT_TRUE(std::holds_alternative<Refused>(decide(table, "plugin:app|version", {"other", "panel", kLocal})));
}

TEST(Decide, RemoteEntriesAdmitOnlyRemotePagesTheirPatternMatches) {
  AccessTable table;
  AccessEntry local;
  local.windows = {"main"};
  AccessEntry remote;
  // A remote entry carries a URL pattern beside its kind. The desk page matches through the star;
  // a page on another host is just as remote but finds no entry.
  remote.context = {PageKind::kRemote, "https://desk.corvellan.org/*"};
  remote.windows = {"main"};
  // Both entries admit window main, so in the calls below the page alone decides which of them
  // applies.
  table["plugin:app|version"] = {local, remote};
  const auto desk = decide(table, "plugin:app|version", {"main", "main", kDesk});
  ASSERT_TRUE(std::holds_alternative<Allowed>(desk));
  // The decision holds the entries that matched and not the key's full list: the local entry comes
  // first in the table, yet the first one returned is the remote one.
  EXPECT_EQ(std::get<Allowed>(desk).entries.front().context.kind, PageKind::kRemote);
  EXPECT_TRUE(std::holds_alternative<Refused>(decide(table, "plugin:app|version", {"main", "main", "https://x.example/"})));
  const auto from_local = decide(table, "plugin:app|version", {"main", "main", kLocal});
  ASSERT_TRUE(std::holds_alternative<Allowed>(from_local));
  // The local page gets one entry and not two; the remote entry does not come along just because
  // it shares the key.
  EXPECT_EQ(std::get<Allowed>(from_local).entries.size(), 1u);
}

// Routing: the decision, then whether the component exists and knows the command.
TEST(RouteCall, AllowedCallsGoToTheirComponent) {
  // A copy, so the extra entry below stays out of the table that the other tests read.
  AccessTable table = command_access_table();
  AccessEntry ghost;
  ghost.windows = {"main"};
  // The access rule now admits this key, but no component called ghost is registered. That is the
  // way to reach the component check with a call that is already allowed.
  table["plugin:ghost|x"].push_back(ghost);
  // The transparent comparator std::less<> lets contains take a string_view; with the default one
  // the two lambdas below would not compile.
  const std::set<std::string, std::less<>> components{"app", "dialog"};
  const std::set<std::string, std::less<>> commands{"plugin:app|version", "plugin:dialog|message"};
  // The first question is asked with the component's name, the second with the full key. Both
  // lambdas refer to the local sets, which must outlive the registry's use.
  const CommandRegistry registry{[&](std::string_view c) { return components.contains(c); },
                                 [&](std::string_view k) { return commands.contains(k); }};
  const Caller local{"main", "main", kLocal};

  auto run = route_call(table, "plugin:app|version", local, registry);
  ASSERT_TRUE(std::holds_alternative<RunCommand>(run));
  EXPECT_EQ(std::get<RunCommand>(run).key, "plugin:app|version");
  EXPECT_EQ(std::get<RunCommand>(run).entries.size(), 1u);

  // The table admits this key and `app` is registered, but the command set lacks it. The text is
  // therefore `not found` and not the access rule's refusal.
  auto unknown_command = route_call(table, "plugin:app|shell_version", local, registry);
  ASSERT_TRUE(std::holds_alternative<Refused>(unknown_command));
  EXPECT_EQ(std::get<Refused>(unknown_command).message, "Command plugin:app|shell_version not found");

  auto missing_component = route_call(table, "plugin:ghost|x", local, registry);
  ASSERT_TRUE(std::holds_alternative<Refused>(missing_component));
  EXPECT_EQ(std::get<Refused>(missing_component).message, "plugin ghost not found");

  // The compiled-in table grants the updater, yet this registry does not have it. The missing
  // component is reported, not the command.
  auto unregistered_updater = route_call(table, "plugin:updater|check", local, registry);
  ASSERT_TRUE(std::holds_alternative<Refused>(unregistered_updater));
  EXPECT_EQ(std::get<Refused>(unregistered_updater).message, "plugin updater not found");

  // Component and command are both registered here, so the refusal rests on the remote page alone.
  auto refused = route_call(table, "plugin:dialog|message", {"main", "main", kDesk}, registry);
  ASSERT_TRUE(std::holds_alternative<Refused>(refused));
  EXPECT_EQ(std::get<Refused>(refused).message, "Command plugin:dialog|message not allowed by ACL");

  // The channel command has a result of its own and is no RunCommand, so the registry's sets need
  // not list it.
  EXPECT_TRUE(std::holds_alternative<ChannelData>(route_call(table, kChannelDataCommand, local, registry)));
}

TEST(SplitKey, ComponentAndCommand) {
  // A key without the prefix has no parts at all, unlike `plugin:app` below: that one splits into
  // a component and an empty command, and is left for the table to refuse. command_key goes the
  // other way and joins the two parts with the bar.
  EXPECT_FALSE(split_key("version"));
  const auto parts = split_key("plugin:deep-link|get_current");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->component, "deep-link");
  EXPECT_EQ(parts->command, "get_current");
  const auto bare = split_key("plugin:app");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->component, "app");
  EXPECT_EQ(bare->command, "");
  EXPECT_EQ(command_key("dialog", "message"), "plugin:dialog|message");
}

}  // namespace
}  // namespace corvellan::bridge
