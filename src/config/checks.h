// SPDX-License-Identifier: MIT
#pragma once
// Compile-time checks of the configuration's texts, so that a malformed value is a
// build error (static_assert) rather than a run-time condition.

#include <string_view>

#include "common/ascii.h"

namespace corvellan::config::checks {

// RFC 8259 JSON text validator (syntax only), for compile-time checks.
class JsonValidator {
 public:
  constexpr explicit JsonValidator(std::string_view s) : s_(s) {}
  // Recursive descent over one cursor: each helper moves i_ past what it accepts. After a false
  // result i_ may stand anywhere, so callers give up at once instead of trying another form. i_ is
  // not reset, so an object is good for one call.
  constexpr bool valid() {
    ws();
    if (!value(0)) return false;
    ws();
    // Text left over after the value, as in "{} x", makes the whole invalid.
    return i_ == s_.size();
  }

 private:
  constexpr void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  constexpr bool lit(std::string_view word) {
    // substr clips at the end of the text, so a cut-off "tru" simply compares unequal.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  constexpr bool string() {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= s_.size()) return false;
            const char h = s_[i_];
            if (!(is_ascii_digit(h) || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    return false;
  }
  constexpr bool number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !is_ascii_digit(s_[i_])) return false;
    // A leading zero ends the integer part. For "01" the cursor stops at the 1, where the caller
    // expects the end, a comma or a bracket, and fails there.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && is_ascii_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !is_ascii_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_ascii_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !is_ascii_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_ascii_digit(s_[i_])) ++i_;
    }
    return true;
  }
  constexpr bool value(int depth) {
    // Bounds the recursion. The outermost value has depth 0, so 65 nested arrays pass when the
    // innermost is empty, and a 66th is refused.
    if (depth > 64 || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': {
        ++i_;
        ws();
        // An empty object is accepted only here, before the loop. After a comma the loop requires
        // another name, so {"a":1,} fails.
        if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
        while (true) {
          ws();
          if (!string()) return false;
          ws();
          if (i_ >= s_.size() || s_[i_++] != ':') return false;
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (i_ >= s_.size()) return false;
          if (s_[i_] == '}') return ++i_, true;
          if (s_[i_++] != ',') return false;
        }
      }
      case '[': {
        ++i_;
        ws();
        if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
        while (true) {
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (i_ >= s_.size()) return false;
          if (s_[i_] == ']') return ++i_, true;
          if (s_[i_++] != ',') return false;
        }
      }
      case '"':
        return string();
      case 't':
        return lit("true");
      case 'f':
        return lit("false");
      case 'n':
        return lit("null");
      // Any other character lands here too; number() refuses whatever does not start with a minus
      // or a digit.
      default:
        return number();
    }
  }
  std::string_view s_;
  std::size_t i_ = 0;
};

constexpr bool is_json(std::string_view s) { return JsonValidator(s).valid(); }

// Letters, digits, dots and hyphens only, not empty.
constexpr bool is_identifier(std::string_view s) {
  // Needed because the loop below would accept an empty text.
  if (s.empty()) return false;
  for (char c : s)
    if (!(is_ascii_digit(c) || is_ascii_alpha(c) || c == '.' || c == '-')) return false;
  return true;
}

}  // namespace corvellan::config::checks
