// SPDX-License-Identifier: MIT
#include "ui/web_context.h"

#include <webkit2/webkit2.h>

#include <memory>

#include "common/guard.h"
#include "common/log.h"
#include "config/config.h"
#include "glib/ptr.h"
#include "ui/bridge_transport.h"
#include "ui/data_dir.h"
#include "ui/page_background.h"
#include "ui/sandbox.h"

namespace corvellan::ui {
namespace {

void finish_not_found(WebKitURISchemeRequest* request, const char* uri) {
  GUniquePtr<GError> error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve_local_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const bool served = guarded("local scheme request failed", false, [&] {
    GUniquePtr<GUri> parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
    if (!parsed || g_strcmp0(g_uri_get_host(parsed.get()), "localhost") != 0) return false;
    const std::string_view path = g_uri_get_path(parsed.get());
    auto asset = config::embedded_asset(path.empty() || path == "/" ? std::string_view("/index.html") : path);
    if (!asset) return false;
    const auto size = static_cast<gssize>(asset->body.size());
    GUniquePtr<GBytes> bytes(g_bytes_new(asset->body.data(), asset->body.size()));
    auto stream = GRefPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    webkit_uri_scheme_request_finish(request, stream.get(), size, std::string(asset->mime_type).c_str());
    return true;
  });
  if (!served) finish_not_found(request, uri);
}

std::optional<std::string>& data_dir_in_use() {
  static auto* dir = new std::optional<std::string>();
  return *dir;
}

// The engine's memory-pressure handling, in its own processes: with the defaults its
// limit is the machine's whole memory and caches are released only near it, so a shell
// left open all day keeps what every page ever cached. These limits make the web and
// network processes give back caches (conservative) and run a full collection
// (strict) long before memory is short, checked every few seconds. No kill threshold:
// a desk page that is killed for its size would be reloaded and grow again.
constexpr guint kWebProcessLimitMiB = 1024;
constexpr guint kNetworkProcessLimitMiB = 256;
constexpr double kConservative = 0.25;
constexpr double kStrict = 0.5;
constexpr double kPollSeconds = 5.0;

struct MemoryPressureSettingsFree {
  void operator()(WebKitMemoryPressureSettings* s) const { webkit_memory_pressure_settings_free(s); }
};
using MemoryPressureSettings = std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsFree>;

MemoryPressureSettings memory_pressure_settings(guint limit_mib) {
  MemoryPressureSettings settings(webkit_memory_pressure_settings_new());
  webkit_memory_pressure_settings_set_memory_limit(settings.get(), limit_mib);
  webkit_memory_pressure_settings_set_conservative_threshold(settings.get(), kConservative);
  webkit_memory_pressure_settings_set_strict_threshold(settings.get(), kStrict);
  webkit_memory_pressure_settings_set_poll_interval(settings.get(), kPollSeconds);
  return settings;
}

}  // namespace

const std::optional<std::string>& web_context_data_dir() { return data_dir_in_use(); }

Result<WebKitWebContext*> web_context(AppState& state) {
  // Shared by every window; lives as long as the process.
  static WebKitWebContext* made = nullptr;
  if (made) return made;
  const char* xdg = g_getenv("XDG_DATA_HOME");
  const char* home = g_getenv("HOME");
  if (!home || !*home) home = g_get_home_dir();
  std::optional<std::string> dir =
      web_data_dir(xdg ? std::optional<std::string_view>(xdg) : std::nullopt,
                   home ? std::optional<std::string_view>(home) : std::nullopt, state.config->identifier);
  // The trial of bwrap runs while the engine makes its context (tens of ms each).
  sandbox::start_probe();
  WebKitWebContext* context;
  // For the network processes started from now on: before any data manager exists.
  webkit_website_data_manager_set_memory_pressure_settings(memory_pressure_settings(kNetworkProcessLimitMiB).get());
  const MemoryPressureSettings web_process_pressure = memory_pressure_settings(kWebProcessLimitMiB);
  // use-system-appearance-for-scrollbars FALSE: scrollbars in the engine's own style,
  // not the desktop theme's.
  if (dir) {
    if (auto prepared = prepare_data_dir(*dir); !prepared) return unexpected(prepared.error());
    auto manager = GRefPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", dir->c_str(), "base-cache-directory", dir->c_str(), nullptr));
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                 (*dir + "/cookies").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                                              "use-system-appearance-for-scrollbars", FALSE,
                                              "memory-pressure-settings", web_process_pressure.get(), nullptr));
  } else {
    context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "use-system-appearance-for-scrollbars", FALSE,
                     "memory-pressure-settings", web_process_pressure.get(), nullptr));
  }
  // Before the first web process exists. Web content sees none of the user's files: the
  // data directory with the cookie file stays with the network process (the engine
  // itself binds only its media key store, <data dir>/mediakeys/v1), and no feature of
  // the shell needs a path, so none is added to the sandbox.
  const sandbox::Decision& sandboxing = sandbox::decision();
  if (sandboxing.enable) webkit_web_context_set_sandbox_enabled(context, TRUE);
  if (!sandboxing.line.empty()) log_line(sandboxing.line);
  webkit_web_context_register_uri_scheme(context, std::string(config::kLocalScheme).c_str(), serve_local_scheme,
                                         nullptr, nullptr);
  register_bridge_scheme(state, context);
  register_page_colour_scheme(context);
  data_dir_in_use() = dir;
  made = context;
  return context;
}

}  // namespace corvellan::ui
