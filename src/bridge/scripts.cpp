// SPDX-License-Identifier: MIT
#include "bridge/scripts.h"

#include <nlohmann/json.hpp>

#include "bridge_bridge_js.h"
#include "bridge_core_js.h"
#include "bridge_dialog_js.h"
#include "bridge_event_js.h"
#include "bridge_ipc_js.h"
#include "bridge_metadata_js.h"
#include "bridge_opener_js.h"
#include "bridge_path_js.h"
#include "bridge_transport_js.h"
#include "bridge_window_js.h"

namespace corvellan::bridge {
namespace {

// Replaces the quoted placeholder `token` (a JS string literal in the script) with
// `value` as a JS string literal: JSON text, ASCII only.
std::string fill(std::string_view script, std::string_view token, std::string_view value) {
  const std::string literal = nlohmann::json(std::string(value)).dump(-1, ' ', true,
                                                                       nlohmann::json::error_handler_t::replace);
  std::string out(script);
  // The single quotes belong to the match because the literal brings its own; leaving them in
  // place would nest one string literal inside another.
  const std::string quoted = "'" + std::string(token) + "'";
  // The search resumes after the inserted literal, so a value that itself contains the quoted
  // token is not expanded again and the loop ends.
  for (auto at = out.find(quoted); at != std::string::npos; at = out.find(quoted, at + literal.size()))
    out.replace(at, quoted.size(), literal);
  return out;
}

}  // namespace

std::vector<std::string> leading_scripts(std::string_view invoke_key, std::string_view window_label) {
  return {
      std::string(embedded::bridge_ipc_js),
      std::string(embedded::bridge_bridge_js),
      fill(embedded::bridge_transport_js, "@@INVOKE_KEY@@", invoke_key),
      fill(embedded::bridge_metadata_js, "@@WINDOW_LABEL@@", window_label),
      std::string(embedded::bridge_core_js),
  };
}

std::vector<std::string> core_component_scripts() {
  return {
      wrap_component_script(embedded::bridge_path_js),
      wrap_component_script(embedded::bridge_event_js),
      wrap_component_script(embedded::bridge_window_js),
  };
}

std::string dialog_script() { return wrap_component_script(embedded::bridge_dialog_js); }
std::string opener_script() { return wrap_component_script(embedded::bridge_opener_js); }

std::string wrap_component_script(std::string_view script) {
  // The function scope keeps the script's var and function declarations out of the page's globals.
  // The closing text joins the script's last line, so a script must not end in a // comment
  // without a newline.
  return "(function () { " + std::string(script) + " })();";
}

}  // namespace corvellan::bridge
