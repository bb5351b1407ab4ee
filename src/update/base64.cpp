// SPDX-License-Identifier: MIT
#include "update/base64.h"

#include <array>
#include <cstdint>

namespace corvellan::update {
namespace {

// Converts bytes to base64 text and back, with both directions resting on this one alphabet:
// encoding indexes it by 6-bit value, and decoding looks symbols up in an inverse table built from
// it at compile time. The decoder checks symbols, then length, then padding before it produces a
// byte, and the leftover bits last.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of the alphabet: 'A' gives 0, '/' gives 63, and other bytes, "=" included, stay at -1.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string symbol_error(const char* what, unsigned char byte, size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

// "TQ==" has symbols 19 and 16, so the accumulator holds 1232 in 12 bits: 1232 >> 4 gives 77 ('M')
// and the 4 bits left are zero. "TR==" leaves 1 there and is refused at offset 1. Empty text
// decodes to an empty string.
Result<std::string> base64_decode(std::string_view text) {
  // Symbols run up to the first "="; only "=" may follow.
  size_t symbols = text.find('=');
  if (symbols == std::string_view::npos) symbols = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (i < symbols ? kTable[c] < 0 : c != '=') return unexpected(symbol_error("Invalid symbol", c, i));
  }
  // A single symbol in the last quantum carries only 6 bits: no whole byte.
  if (symbols % 4 == 1) return unexpected("Invalid input length: " + std::to_string(text.size()));
  const size_t padding = text.size() - symbols;
  // The outer % 4 turns 4 into 0 when the last quantum is full; 2 symbols need two "=", 3 need
  // one.
  if (padding != (4 - symbols % 4) % 4) return unexpected(std::string("Invalid padding"));

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    // At most 12 low bits are still pending here; older ones may shift out of the top unnoticed.
    acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits of the last symbol that fall past the last byte must be zero, so that
  // every byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return unexpected(symbol_error("Invalid last symbol", static_cast<unsigned char>(text[symbols - 1]), symbols - 1));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the unsigned char casts, a byte from 0x80 up could sign-extend over its neighbours.
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero, which gives the zero spare bits that base64_decode demands.
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace corvellan::update
