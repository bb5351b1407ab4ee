// SPDX-License-Identifier: MIT
#pragma once
// Messages of the settings and manifest readers for values of the wrong type.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvellan::update::json_messages {

// "string \"x\"", "boolean `true`", "sequence", "map", "null", "number 1".
inline std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "number " + v.dump();
  }
}

inline std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

}  // namespace corvellan::update::json_messages
