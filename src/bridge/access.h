// SPDX-License-Identifier: MIT
#pragma once
// The command access rule: which page may call which shell command. One grant is
// compiled in (window `main`, local pages only); it resolves once into the command
// access table, and every call a page makes through the bridge is decided against that
// table before any command runs. Pure: plain values in, plain values out.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvellan::bridge {

// Where a calling page comes from. Local pages are those the shell serves itself.
enum class PageKind { kLocal, kRemote };

// What an access entry admits: local pages, or remote pages whose URL matches a glob.
struct AccessContext {
  PageKind kind = PageKind::kLocal;
  std::string url_pattern;  // remote entries only
  bool operator==(const AccessContext&) const = default;
};

struct AccessEntry {
  AccessContext context;
  std::vector<std::string> windows;   // glob patterns on the calling window's label
  std::vector<std::string> webviews;  // glob patterns on the calling web view's label
  std::optional<std::string> scope;   // scope reference; no entry of this shell has one
  bool operator==(const AccessEntry&) const = default;
};

// Command key → the entries that admit it, ordered by key.
using AccessTable = std::map<std::string, std::vector<AccessEntry>, std::less<>>;

// A component's default permission set: the commands its `allow-` permissions allow.
struct PermissionSet {
  std::string_view id;         // "core:app:default", "dialog:default", ...
  std::string_view component;  // the component part of the command keys: "app", "dialog"
  std::span<const std::string_view> commands;
};

// The one grant compiled into the shell.
struct Grant {
  std::string_view window_pattern;          // "main"
  std::span<const PermissionSet> permissions;  // in grant order
};
const Grant& main_window_grant();

// Whether `component` is one of the platform's own components (those of the grant's
// "core:" sets: app, event, image, menu, path, resources, tray, webview, window).
bool is_core_component(std::string_view component);

// The name of the permission that allows `command`: "allow-" and the command with each
// underscore written as a hyphen ("get_current" → "allow-get-current").
std::string permission_name(std::string_view command);

// The grant resolved into a table: "plugin:<component>|<command>" for every command of
// every set, each with one local entry for the grant's window pattern.
AccessTable resolve(const Grant& grant);
// main_window_grant() resolved, once, on first use. Never changes afterwards.
const AccessTable& command_access_table();

// "plugin:" + component + "|" + command.
inline constexpr std::string_view kPluginPrefix = "plugin:";
std::string command_key(std::string_view component, std::string_view command);
struct PluginKey {
  std::string_view component;
  std::string_view command;
};
// The component and command of a key with the "plugin:" prefix (the command is empty
// when the key has no "|"); nothing for an application command key.
std::optional<PluginKey> split_key(std::string_view key);

// The bridge's channel-data fetch command: exempt from the rule.
inline constexpr std::string_view kChannelDataCommand = "plugin:bridge|channel_data";

// The bridge's request scheme. With the local scheme (config::kLocalScheme) it is one of
// the two schemes the shell registers with the web view.
inline constexpr std::string_view kRequestScheme = "ipc";

// Local when the URL has the local scheme and the host `localhost` (the local base URL),
// or any scheme the shell registered with the web view; remote otherwise, including a
// text that is not a URL (such as the Origin header "null").
PageKind classify_page(std::string_view page_url);

// The calling side of one call.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view page_url;  // Origin header (request scheme) or the web view's URI (message path)
};

struct Allowed {
  std::vector<AccessEntry> entries;  // the entries that admitted the call
};
struct Refused {
  std::string message;  // what the page's promise is rejected with
};
struct Exempt {};  // the channel-data command: no decision is made
using AccessDecision = std::variant<Allowed, Refused, Exempt>;

// The rule for one call. An application command (no "plugin:" prefix) is not looked up
// and is refused with "Command {key} not found"; a component command survives only
// through an entry whose context matches the page and whose web view or window patterns
// match the labels, else "Command {key} not allowed by ACL".
AccessDecision decide(const AccessTable& table, std::string_view key, const Caller& caller);

// Which components the shell has and which commands they know.
struct CommandRegistry {
  std::function<bool(std::string_view component)> has_component;
  std::function<bool(std::string_view key)> has_command;
};

// Where one call goes once decided.
struct RunCommand {
  std::string key;
  std::vector<AccessEntry> entries;
};
struct ChannelData {};
using Route = std::variant<Refused, ChannelData, RunCommand>;

// The decision, then the component: an allowed call to a component that is not
// registered is refused with "plugin {component} not found", one to a command its
// component does not know with "Command {key} not found".
Route route_call(const AccessTable& table, std::string_view key, const Caller& caller,
                 const CommandRegistry& registry);

}  // namespace corvellan::bridge
