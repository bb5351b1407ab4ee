// SPDX-License-Identifier: MIT
// The page bridge's WebKit adapter: requests on the `ipc` scheme and messages from the
// `ipc` script message handler go through the pure checks and the access rule
// (src/bridge); an allowed call runs its command, and the outcome goes back the way the
// call came: as the scheme request's response, or as a script that settles the call's
// callback in the top page.
#include "ui/bridge_transport.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "bridge/access.h"
#include "bridge/commands.h"
#include "bridge/request.h"
#include "bridge/scripts.h"
#include "common/guard.h"
#include "common/log.h"
#include "glib/ptr.h"
#include "ui/windows.h"

namespace corvellan::ui {

using nlohmann::json;

namespace {

constexpr char kMessageHandler[] = "ipc";

bridge::CommandRegistry registry(AppState& state) {
  return {
      [&state](std::string_view component) {
        return bridge::is_core_component(component) ||
               std::any_of(state.components.begin(), state.components.end(),
                           [&](const Component& c) { return c.name == component; });
      },
      [&state](std::string_view key) { return state.commands.contains(key) || state.deferred_commands.contains(key); },
  };
}

// A reply that acts once, whatever calls it and from which thread: `deliver` runs on
// the main thread with the first outcome.
CommandReply once_on_main(AppState& state, std::function<void(const Result<json>&)> deliver) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<std::function<void(const Result<json>&)>>(std::move(deliver));
  return [&state, done, shared](Result<json> outcome) {
    if (done->exchange(true)) return;
    post_to_main(state, [shared, outcome = std::move(outcome)] {
      (*shared)(outcome);
      *shared = nullptr;  // what it holds (a scheme request) goes on the main thread
    });
  };
}

// Runs a call that passed the transport's checks: the access rule, then its command.
void run_call(AppState& state, const bridge::Call& call, std::string_view label, const CommandReply& reply) {
  // The shell's page for an unreachable desk lies on the desk's URL (so the Origin of its
  // requests is the desk's) but is not the desk: it is no page of any command's. Both
  // sides are views: the caller holds a view, and a std::string made here (what
  // `? "about:blank" : call.page_url` gives) would be gone before the rule reads it.
  const std::string_view page_url =
      window_shows_offline_page(label) ? std::string_view("about:blank") : std::string_view(call.page_url);
  const bridge::Caller caller{label, label, page_url};
  bridge::Route route = bridge::route_call(bridge::command_access_table(), call.key, caller, registry(state));
  if (auto* refused = std::get_if<bridge::Refused>(&route)) return reply(unexpected(std::move(refused->message)));
  if (std::holds_alternative<bridge::ChannelData>(route)) return reply(unexpected(std::string(bridge::kNoChannelData)));

  auto payload = bridge::decode(call.payload);
  if (!payload) return reply(unexpected(payload.error()));
  const std::string& key = std::get<bridge::RunCommand>(route).key;
  const AppHandle app = Bridge::handle_of(state);
  const std::string failed = "Command " + key + " failed";
  if (auto it = state.commands.find(key); it != state.commands.end()) {
    return reply(guarded("page command failed", Result<json>(unexpected(failed)),
                         [&] { return it->second(app, *payload); }));
  }
  auto& deferred = state.deferred_commands;
  const auto it = deferred.find(key);
  if (it == deferred.end()) return reply(unexpected("Command " + key + " not found"));
  const bool ran = guarded("page command failed", false, [&] {
    it->second(app, *payload, reply);
    return true;
  });
  if (!ran) reply(unexpected(failed));
}

// Writes the line of a dropped call or message, or counts it once too many came in a
// short time; the count is written as one line when the window is over, whether or not
// anything else arrives.
void note_drop(AppState& state, std::string_view line) {
  bridge::DropLog& drops = bridge_of(state).drops;
  const auto now = bridge::DropLog::Clock::now();
  const bridge::DropLog::Note note = drops.drop(now);
  if (note.write) log_line(line);
  if (!note.held) return;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(drops.window_end() - now);
  g_timeout_add(
      static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)),
      [](gpointer data) -> gboolean {
        guarded("bridge drop summary failed", [&] {
          if (auto summary = bridge_of(*static_cast<AppState*>(data)).drops.summary()) log_line(*summary);
        });
        return G_SOURCE_REMOVE;
      },
      &state);
}

// --- the request scheme --------------------------------------------------------------

bridge::Headers read_headers(WebKitURISchemeRequest* request) {
  bridge::Headers headers;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer data) {
          guarded("reading bridge request headers failed",
                  [&] { static_cast<bridge::Headers*>(data)->emplace_back(name, value); });
        },
        &headers);
  }
  return headers;
}

// The body, read up to one chunk past the bound: a longer one is refused unread.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  auto stream = GRefPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  std::vector<char> chunk(64 * 1024);
  while (body.size() <= bridge::kMaxRequestBytes) {
    const gssize n = g_input_stream_read(stream.get(), chunk.data(), chunk.size(), nullptr, nullptr);
    if (n <= 0) break;
    body.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return body;
}

void finish(WebKitURISchemeRequest* request, const bridge::HttpAnswer& answer) {
  GUniquePtr<GBytes> bytes(g_bytes_new(answer.body.data(), answer.body.size()));
  auto stream = GRefPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GRefPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  // The page reads the type from the headers, which replace what set_content_type gave.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes `headers` over
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Ends a dropped request without a response: nothing of it is kept or read, and the
// page's fetch rejects, so no callback is ever settled from it.
void finish_dropped(WebKitURISchemeRequest* request) {
  GUniquePtr<GError> error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "dropped"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// A request that fails unexpectedly is finished with an error rather than left open.
void on_request(WebKitURISchemeRequest* request, gpointer data) {
  AppState& state = *static_cast<AppState*>(data);
  const bool handled = guarded("bridge request failed", false, [&] {
    const bridge::Headers headers = read_headers(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string& key = bridge_of(state).invoke_key;
    // The headers decide first: a request without the run's key is answered or dropped
    // before its body is read.
    auto received = bridge::receive_request({method ? method : "", path ? path : "", headers, ""}, key);
    if (std::holds_alternative<bridge::Call>(received)) {
      const std::string body = read_body(request);
      received = bridge::receive_request({method ? method : "", path ? path : "", headers, body}, key);
    }
    if (auto* dropped = std::get_if<bridge::Dropped>(&received)) {
      // No answer reaches a callback, and the request is not kept: its fetch fails.
      note_drop(state, dropped->line);
      finish_dropped(request);
      return true;
    }
    if (auto* answer = std::get_if<bridge::HttpAnswer>(&received)) {
      finish(request, *answer);
      return true;
    }
    const auto& call = std::get<bridge::Call>(received);
    auto held = GRefPtr<WebKitURISchemeRequest>::ref(request);
    CommandReply reply = once_on_main(state, [held](const Result<json>& outcome) {
      finish(held.get(), bridge::http_answer(outcome));
    });
    run_call(state, call, window_label_of(webkit_uri_scheme_request_get_web_view(request)), reply);
    return true;
  });
  if (!handled) {
    GUniquePtr<GError> error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "bridge request failed"));
    webkit_uri_scheme_request_finish_error(request, error.get());
  }
}

// --- the message handler -------------------------------------------------------------

struct MessageTarget {
  AppState* state;
  std::string label;
};

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  const MessageTarget& target = *static_cast<MessageTarget*>(data);
  AppState& state = *target.state;
  guarded("bridge message failed", [&] {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) {
      note_drop(state, bridge::kMalformedMessageLine);
      return;
    }
    GUniquePtr<char> text(jsc_value_to_string(value));
    auto received = bridge::receive_message(text ? text.get() : "", bridge_of(state).invoke_key);
    if (auto* dropped = std::get_if<bridge::Dropped>(&received)) {
      note_drop(state, dropped->line);
      return;
    }
    if (auto* rejected = std::get_if<bridge::Rejected>(&received)) {
      eval_in_window(target.label, bridge::callback_script(*rejected));
      return;
    }
    auto call = std::get<bridge::Call>(std::move(received));
    // The page is the document the window last committed: never a load still in
    // progress, whose URI (a redirect's target, say) names a document that never ran.
    call.page_url = window_committed_uri(target.label);
    bridge::Call ids;  // what the answer needs of the call: its two callback ids
    ids.callback = call.callback;
    ids.error = call.error;
    CommandReply reply = once_on_main(state, [label = target.label, ids](const Result<json>& outcome) {
      eval_in_window(label, bridge::callback_script(ids, outcome));
    });
    run_call(state, call, target.label, reply);
  });
}

}  // namespace

Bridge& bridge_of(AppState& state) {
  if (!state.bridge) {
    state.bridge = std::make_shared<Bridge>();
    state.bridge->invoke_key = bridge::make_invoke_key();
  }
  return *state.bridge;
}

std::vector<std::string> bridge_page_scripts(AppState& state, std::string_view label) {
  std::vector<std::string> scripts = bridge::leading_scripts(bridge_of(state).invoke_key, label);
  scripts.insert(scripts.end(), state.page_scripts.begin(), state.page_scripts.end());
  for (auto& script : bridge::core_component_scripts()) scripts.push_back(std::move(script));
  return scripts;
}

void register_bridge_scheme(AppState& state, WebKitWebContext* context) {
  const std::string scheme(bridge::kRequestScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void connect_bridge_messages(AppState& state, WebKitUserContentManager* content, std::string label) {
  g_signal_connect_data(
      content, "script-message-received::ipc", G_CALLBACK(on_message), new MessageTarget{&state, std::move(label)},
      [](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
}


}  // namespace corvellan::ui
