// SPDX-License-Identifier: MIT
// corvellan-url: parses URLs read as JSON lines on standard input, one object a line,
// {"input": "...", "base": "..." or null}, and writes one JSON object a line: either
// {"failure": true} or the URL's API fields (as in the web-platform-tests tables) and
// "origin_text" (null when there is none). A line that is not such an object gives
// {"error": "..."}.

#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "url/url.h"

namespace {

nlohmann::json describe(const corvellan::url::Url& url) {
  nlohmann::json out;
  out["href"] = url.href();
  out["protocol"] = url.protocol();
  out["username"] = url.username();
  out["password"] = url.password();
  out["host"] = url.host();
  out["hostname"] = url.hostname();
  out["port"] = url.port();
  out["pathname"] = url.pathname();
  out["search"] = url.search();
  out["hash"] = url.hash();
  const auto origin = corvellan::url::origin_text(url);
  out["origin_text"] = origin ? nlohmann::json(*origin) : nlohmann::json(nullptr);
  return out;
}

nlohmann::json answer(const std::string& line) {
  const auto request = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object() || !request.contains("input") || !request["input"].is_string()) {
    return {{"error", "expected an object with a string \"input\""}};
  }
  const auto& input = request["input"].get_ref<const std::string&>();
  std::optional<corvellan::url::Url> base;
  if (request.contains("base") && !request["base"].is_null()) {
    if (!request["base"].is_string()) return {{"error", "\"base\" must be a string or null"}};
    auto parsed_base = corvellan::url::parse(request["base"].get_ref<const std::string&>());
    if (!parsed_base) return {{"failure", true}};
    base = std::move(*parsed_base);
  }
  auto url = corvellan::url::parse(input, base ? &*base : nullptr);
  if (!url) return {{"failure", true}};
  return describe(*url);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::cout << answer(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  std::cout.flush();
  return 0;
}
