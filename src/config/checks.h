// SPDX-License-Identifier: MIT
#pragma once
// Compile-time checks of the configuration's texts, so that a malformed value is a
// build error (static_assert) rather than a run-time condition.

#include <cstdint>
#include <string_view>

namespace corvellan::config::checks {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Semantic Versioning 2.0.0: <numeric>.<numeric>.<numeric>[-pre][+build], numeric
// identifiers without leading zeros, pre-release and build identifiers dot-separated,
// non-empty, of [0-9A-Za-z-]; numeric pre-release identifiers without leading zeros.
struct SemverParts {
  bool ok = false;
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::size_t pre_begin = 0, pre_end = 0, build_begin = 0, build_end = 0;
};

constexpr bool parse_number(std::string_view s, std::size_t& i, std::uint64_t& out) {
  const std::size_t start = i;
  out = 0;
  while (i < s.size() && is_digit(s[i])) {
    if (out > (UINT64_MAX - 9) / 10) return false;
    out = out * 10 + static_cast<std::uint64_t>(s[i] - '0');
    ++i;
  }
  if (i == start) return false;
  return !(s[start] == '0' && i - start > 1);
}

// Dot-separated identifiers in s[i, end). Numeric ones (pre-release only) may not
// have leading zeros.
constexpr bool valid_identifiers(std::string_view s, std::size_t begin, std::size_t end, bool numeric_rule) {
  if (begin >= end) return false;
  std::size_t part = begin;
  for (std::size_t i = begin; i <= end; ++i) {
    if (i == end || s[i] == '.') {
      if (i == part) return false;
      bool all_digits = true;
      for (std::size_t k = part; k < i; ++k) all_digits = all_digits && is_digit(s[k]);
      if (numeric_rule && all_digits && i - part > 1 && s[part] == '0') return false;
      part = i + 1;
      continue;
    }
    if (!(is_digit(s[i]) || is_alpha(s[i]) || s[i] == '-')) return false;
  }
  return true;
}

constexpr SemverParts parse_semver(std::string_view s) {
  SemverParts p;
  std::size_t i = 0;
  if (!parse_number(s, i, p.major) || i >= s.size() || s[i++] != '.') return p;
  if (!parse_number(s, i, p.minor) || i >= s.size() || s[i++] != '.') return p;
  if (!parse_number(s, i, p.patch)) return p;
  if (i < s.size() && s[i] == '-') {
    p.pre_begin = ++i;
    while (i < s.size() && s[i] != '+') ++i;
    p.pre_end = i;
    if (!valid_identifiers(s, p.pre_begin, p.pre_end, true)) return p;
  }
  if (i < s.size() && s[i] == '+') {
    p.build_begin = ++i;
    p.build_end = i = s.size();
    if (!valid_identifiers(s, p.build_begin, p.build_end, false)) return p;
  }
  p.ok = i == s.size();
  return p;
}

// RFC 8259 JSON text validator (syntax only), for compile-time checks.
class JsonValidator {
 public:
  constexpr explicit JsonValidator(std::string_view s) : s_(s) {}
  constexpr bool valid() {
    ws();
    if (!value(0)) return false;
    ws();
    return i_ == s_.size();
  }

 private:
  constexpr void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  constexpr bool lit(std::string_view word) {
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
            if (!(is_digit(h) || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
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
    if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    return true;
  }
  constexpr bool value(int depth) {
    if (depth > 64 || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': {
        ++i_;
        ws();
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
  if (s.empty()) return false;
  for (char c : s)
    if (!(is_digit(c) || is_alpha(c) || c == '.' || c == '-')) return false;
  return true;
}

}  // namespace corvellan::config::checks
