// SPDX-License-Identifier: MIT
#include "app/components.h"

#include <memory>
#include <mutex>

#include "app/allowed_origin.h"
#include "bridge/commands.h"
#include "bridge/scripts.h"
#include "config/config.h"
#include "shell/message_dialog.h"
#include "deeplink/deep_link.h"
#include "deeplink/delivery.h"
#include "instance/component.h"
#include "opener/component.h"
#include "app/updater_component.h"

namespace corvellan::app {
namespace {

using nlohmann::json;

// What the running shell does with a command line forwarded by a second launch: the
// deep-link handling, with the allowed origin read from the shared state and the
// launch's activation token for bringing the window to the front.
void on_forwarded_command_line(shell::AppHandle app, std::vector<std::string> argv, std::string /*cwd*/,
                               std::string activation_token) {
  if (const auto* origin = app.try_state<AllowedOrigin>()) {
    deeplink::on_forwarded_command_line(app, argv, origin->text, activation_token);
  }
}

// The deep links the deep-link component announced last, for `get_current`: the payload
// of the latest "deep-link://new-url", or null before the first.
class CurrentLinks {
 public:
  void set(std::string_view payload) {
    json links = json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (links.is_discarded()) return;
    std::lock_guard lock(mutex_);
    links_ = std::move(links);
  }
  json get() const {
    std::lock_guard lock(mutex_);
    return links_;
  }

 private:
  mutable std::mutex mutex_;
  json links_;
};

// `deep-link`: the component's own init, with `get_current`. The listener comes first,
// so that a link on the shell's own command line, announced during the init, counts.
Result<void> init_deep_link(shell::ComponentContext& ctx) {
  auto current = std::make_shared<CurrentLinks>();
  ctx.app.listen(std::string(deeplink::kNewUrlEvent), [current](std::string_view payload) { current->set(payload); });
  ctx.add_page_command("get_current", [current](shell::AppHandle, const json&) -> Result<json> {
    return current->get();
  });
  return deeplink::component_init(ctx);
}

shell::MessageDialog::Kind dialog_kind(bridge::MessageKind kind) {
  switch (kind) {
    case bridge::MessageKind::kWarning:
      return shell::MessageDialog::Kind::kWarning;
    case bridge::MessageKind::kError:
      return shell::MessageDialog::Kind::kError;
    case bridge::MessageKind::kInfo:
      break;
  }
  return shell::MessageDialog::Kind::kInfo;
}

// `dialog`: native message dialogs (`message`, answered with the button's label) and the
// page script that routes alert and confirm to them.
Result<void> init_dialog(shell::ComponentContext& ctx) {
  ctx.add_page_script(bridge::dialog_script());
  ctx.add_deferred_page_command(
      "message", [](shell::AppHandle app, const json& payload, shell::CommandReply reply) {
        auto request = bridge::read_message_request(payload);
        if (!request) return reply(unexpected(request.error()));
        shell::MessageDialog dialog;
        dialog.parent = "main";
        dialog.title = request->title.value_or(std::string(app.config().product_name));
        dialog.text = std::move(request->message);
        dialog.kind = dialog_kind(request->kind);
        // Each button answers with its index; Return presses the first.
        for (std::size_t i = 0; i < request->buttons.size(); ++i) {
          dialog.buttons.push_back({request->buttons[i], static_cast<int>(i)});
        }
        if (!dialog.buttons.empty()) dialog.default_response = 0;
        app.show_message_dialog(std::move(dialog), [reply, labels = std::move(request->buttons),
                                                    dismissed = std::move(request->dismissed_answer)](int response) {
          const bool pressed = response >= 0 && static_cast<std::size_t>(response) < labels.size();
          reply(json(pressed ? labels[static_cast<std::size_t>(response)] : dismissed));
        });
      });
  return {};
}

// `process`: ending the shell (`exit`, with the code given) and restarting it.
Result<void> init_process(shell::ComponentContext& ctx) {
  ctx.add_page_command("exit", [](shell::AppHandle app, const json& payload) -> Result<json> {
    auto code = bridge::read_exit_code(payload);
    if (!code) return unexpected(code.error());
    app.exit(*code);
    return json();
  });
  ctx.add_page_command("restart", [](shell::AppHandle app, const json&) -> Result<json> { app.request_restart(); });
  return {};
}

// `opener`: the external opener and the page script that hands it links opened elsewhere.
Result<void> init_opener(shell::ComponentContext& ctx) {
  ctx.add_page_script(bridge::opener_script());
  return opener::init(ctx);
}

}  // namespace

// The one list of components, in their fixed order. Each init runs during the build,
// before GTK is initialised (see shell/app.h).
void register_components(shell::Builder& builder) {
  builder.component("single-instance", instance::component(on_forwarded_command_line));
  builder.component("deep-link", init_deep_link);
  builder.component("dialog", init_dialog);
  builder.component("process", init_process);
  builder.component("opener", init_opener);
  builder.component("updater", init_updater_component);
}

}  // namespace corvellan::app
