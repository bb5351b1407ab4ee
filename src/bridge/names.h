// SPDX-License-Identifier: MIT
#pragma once
// The names the page bridge shows to pages: globals, the drag-region attribute and the
// transport's headers. The page scripts spell them literally; the script tests check
// that both sides agree. Web developers find them in the README.

#include <string_view>

namespace corvellan::bridge {

// `window.__corvellanDesktop === true` inside the shell: the marker flag.
inline constexpr std::string_view kMarkerGlobal = "__corvellanDesktop";
// The bridge object: invoke, callbacks, metadata, plugins, the transport.
inline constexpr std::string_view kBridgeGlobal = "__corvellanBridge";
// The event-listener global: { unregisterListener(event, id) }.
inline constexpr std::string_view kEventsGlobal = "__corvellanEvents";
// Elements carrying this attribute are drag regions of the window.
inline constexpr std::string_view kDragRegionAttribute = "data-corvellan-drag-region";

// Request headers of the transport: callback id, error id, invoke key; and the answer's
// outcome header ("ok" or "error").
inline constexpr std::string_view kCallbackHeader = "Corvellan-Callback";
inline constexpr std::string_view kErrorHeader = "Corvellan-Error";
inline constexpr std::string_view kInvokeKeyHeader = "Corvellan-Invoke-Key";
inline constexpr std::string_view kOutcomeHeader = "Corvellan-Outcome";

}  // namespace corvellan::bridge
