// SPDX-License-Identifier: MIT
// Named application events: listeners run on the emitting thread, in registration order.
#include <utility>

#include "shell/app_state.h"

namespace corvellan::shell {

void AppHandle::listen(std::string name, EventListener listener) const {
  std::lock_guard lock(state_->events_mutex);
  state_->listeners.push_back({std::move(name), std::make_shared<EventListener>(std::move(listener))});
}

void AppHandle::listen(std::string name, PayloadListener listener) const {
  listen(std::move(name), [listener = std::move(listener)](std::string_view payload, std::string_view) {
    listener(payload);
  });
}

void AppHandle::emit(std::string_view name, std::string_view payload, std::string_view activation_token) const {
  // Listeners run without the lock, so one may register another.
  std::vector<std::shared_ptr<EventListener>> targets;
  {
    std::lock_guard lock(state_->events_mutex);
    for (const auto& l : state_->listeners)
      if (l.name == name) targets.push_back(l.fn);
  }
  for (const auto& fn : targets) (*fn)(payload, activation_token);
}

}  // namespace corvellan::shell
