// SPDX-License-Identifier: MIT
// The bridge's page scripts: their order, what the shell writes into them, the component
// wrapper, and that the scripts use the names the shell side uses.
#include "bridge/scripts.h"

#include <gtest/gtest.h>

#include "bridge/names.h"
#include "bridge/request.h"

namespace corvellan::bridge {
namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

const std::string kKey = make_invoke_key();

TEST(LeadingScripts, InOrderWithKeyAndLabelWrittenIn) {
  const auto scripts = leading_scripts(kKey, "main");
  ASSERT_EQ(scripts.size(), 5u);
  EXPECT_TRUE(contains(scripts[0], "Object.defineProperty(window, 'ipc'"));
  EXPECT_TRUE(contains(scripts[1], "'__corvellanDesktop'"));
  EXPECT_TRUE(contains(scripts[1], "'__corvellanBridge'"));
  EXPECT_TRUE(contains(scripts[2], "bridge.postMessage = function"));
  EXPECT_TRUE(contains(scripts[2], "var invokeKey = \"" + kKey + "\";"));
  EXPECT_TRUE(contains(scripts[3], "var label = \"main\";"));
  EXPECT_TRUE(contains(scripts[4], "bridge.invoke = function"));
  EXPECT_TRUE(contains(scripts[4], "'__internal_unstable_listeners_function_id__'"));
  // The key is in the transport and nowhere else; no placeholder is left.
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_EQ(contains(scripts[i], kKey), i == 2) << i;
    EXPECT_FALSE(contains(scripts[i], "@@")) << i;
  }
}

TEST(LeadingScripts, LabelIsAScriptStringLiteral) {
  const auto scripts = leading_scripts(kKey, "it's \"odd\"\n\xE2\x80\xA8");
  EXPECT_TRUE(contains(scripts[3], R"(var label = "it's \"odd\"\n\u2028";)"));
}

TEST(ComponentScripts, WrappedInTheirOrder) {
  EXPECT_EQ(wrap_component_script("x();"), "(function () { x(); })();");
  const auto core = core_component_scripts();
  ASSERT_EQ(core.size(), 3u);
  EXPECT_TRUE(contains(core[0], "plugins.path = { sep: '/', delimiter: ':' }"));
  EXPECT_TRUE(contains(core[1], "'__corvellanEvents'"));
  EXPECT_TRUE(contains(core[2], "'mousedown'"));
  for (const auto& script : {core[0], core[1], core[2], dialog_script(), opener_script()}) {
    EXPECT_TRUE(script.starts_with("(function () { ")) << script;
    EXPECT_TRUE(script.ends_with("\n })();")) << script;  // a closing line comment cannot swallow the wrapper
  }
  EXPECT_TRUE(contains(dialog_script(), "window.alert = function"));
  EXPECT_TRUE(contains(dialog_script(), "window.confirm = async function"));
  EXPECT_TRUE(contains(opener_script(), "'plugin:opener|open_url'"));
}

// The names left to the shell are spelled the same on both sides.
TEST(Names, ScriptsUseTheShellsNames) {
  const auto leading = leading_scripts(kKey, "main");
  const auto core = core_component_scripts();
  EXPECT_TRUE(contains(leading[1], kMarkerGlobal));
  for (std::size_t i = 1; i < leading.size(); ++i) EXPECT_TRUE(contains(leading[i], kBridgeGlobal)) << i;
  EXPECT_TRUE(contains(core[1], kEventsGlobal));
  EXPECT_TRUE(contains(core[2], kDragRegionAttribute));
  for (auto header : {kCallbackHeader, kErrorHeader, kInvokeKeyHeader, kOutcomeHeader})
    EXPECT_TRUE(contains(leading[2], "'" + std::string(header) + "'")) << header;
}

}  // namespace
}  // namespace corvellan::bridge
