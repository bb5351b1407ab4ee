// SPDX-License-Identifier: MIT
// Typed shared state and the process inputs captured at build.
#include <cxxabi.h>

#include <cstdlib>

#include "common/log.h"
#include "shell/app_state.h"

namespace corvellan::shell {
namespace detail {
namespace {

// Keeps one shared value per C++ type, keyed by type_index, and exposes the process inputs held in
// the state. Storing takes the lock exclusively while lookups share it; missing_state logs a
// readable type name and aborts the process.
std::string type_name(std::type_index type) {
  int status = 0;
  // __cxa_demangle returns malloc'd memory.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? demangled.get() : type.name();
}

}  // namespace

// The first value of a type stays: a second store changes nothing and returns false.
bool store_state(AppState& state, std::type_index type, std::shared_ptr<const void> value) {
  std::unique_lock lock(state.state_mutex);
  return state.state.emplace(type, std::move(value)).second;
}

// Null when the type was never stored. The pointer is borrowed: the map's shared_ptr, not the
// lock, keeps the value alive after return.
const void* find_state(const AppState& state, std::type_index type) {
  auto& s = const_cast<AppState&>(state);
  std::shared_lock lock(s.state_mutex);
  auto it = s.state.find(type);
  return it == s.state.end() ? nullptr : it->second.get();
}

void missing_state(std::type_index type) {
  log_line("state not managed for type " + type_name(type));
  std::abort();
}

}  // namespace detail

const config::Config& AppHandle::config() const { return *state_->config; }
const std::vector<std::string>& AppHandle::argv() const { return state_->argv; }
const std::optional<std::string>& AppHandle::appimage() const { return state_->appimage; }
const Result<std::string>& AppHandle::executable() const { return state_->executable; }

}  // namespace corvellan::shell
