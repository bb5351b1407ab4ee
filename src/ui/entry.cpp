// SPDX-License-Identifier: MIT
// The entry point of libcorvellan-ui.so: the Ui the executable asks for once it is the
// primary instance.
#include "shell/build_identity.h"
#include "shell/ui.h"
#include "ui/dialog.h"
#include "ui/restart_watch.h"
#include "ui/web_context.h"
#include "ui/windows.h"
#include "ui/update_cycle.h"

namespace corvellan::ui {
namespace {

// Adapts the toolkit functions of this library to the shell::Ui interface, which the executable
// reaches through two exported C functions. GtkUi holds no state of its own: its methods pass
// their arguments on to free functions, and create_window also arms the start proof.
class GtkUi final : public shell::Ui {
 public:
  Result<void> init(const char* program, const config::Config& config) override {
    return init_toolkit(program, config);
  }
  Result<void> create_window(AppState& state, const WindowDescription& description) override {
    // The `ui::` is needed: the bare name would find this member and call it without end.
    auto created = ui::create_window(state, description);
    // No load has finished yet: that is told from the main loop.
    const std::optional<std::string> installed =
        state.appimage ? state.appimage : state.executable ? std::optional<std::string>(*state.executable) : std::nullopt;
    // Armed only for a window that was made. The AppImage path wins over the executable's, and
    // with neither the argument is empty.
    if (created) arm_start_proof(installed, web_context_data_dir());
    return created;
  }
  void show(std::string_view label) override { show_window(label); }
  void focus(std::string_view label, std::string_view activation_token) override {
    focus_window(label, activation_token);
  }
  std::string new_activation_token() override { return launch_activation_token(); }
  void eval(std::string_view label, std::string script) override { eval_in_window(label, std::move(script)); }
  void present_message_dialog(const MessageDialog& dialog, std::function<void(int)> on_answer) override {
    ui::present_message_dialog(dialog, std::move(on_answer));
  }
  void run_update_cycle(AppHandle app) override { ui::run_update_cycle(std::move(app)); }
};

}  // namespace
}  // namespace corvellan::ui

// C linkage keeps the symbol name unmangled, and the default visibility exports it even if the
// library is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const char* corvellan_ui_build_identity() {
  return corvellan::shell::kBuildIdentity;
}

extern "C" __attribute__((visibility("default"))) corvellan::shell::Ui* corvellan_ui() {
  // Made on the first call and shared by later ones; the library owns it, so callers must not
  // delete it.
  static corvellan::ui::GtkUi instance;
  return &instance;
}
