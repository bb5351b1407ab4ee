// SPDX-License-Identifier: MIT
// The embedded page set, decompressed on request. A file of its own, so that a program
// that never serves it (the executable) does not load the decompressor.
#include <brotli/decode.h>

#include "config/config.h"
#include "index_html.h"

namespace corvellan::config {

std::optional<Asset> embedded_asset(std::string_view key) {
  if (key != "/index.html") return std::nullopt;
  Asset asset{std::string(embedded::index_html_size, '\0'), "text/html"};
  size_t decoded = asset.body.size();
  if (BrotliDecoderDecompress(sizeof(embedded::index_html_brotli), embedded::index_html_brotli, &decoded,
                              reinterpret_cast<uint8_t*>(asset.body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.body.size()) {
    return std::nullopt;  // cannot happen with the bytes made at build time
  }
  return asset;
}

}  // namespace corvellan::config
