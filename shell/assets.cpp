#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace qb::shell {

WebAssets::WebAssets(const AssetEntry* table, size_t count, std::vector<CspSource> every_page)
    : table_(table), count_(count), every_page_(std::move(every_page)) {}

WebAssets WebAssets::embedded() {
  std::vector<CspSource> hashes;
  for (size_t i = 0; i < WEB_SCRIPT_HASH_COUNT; ++i)
    hashes.push_back({CspSource::Script, WEB_SCRIPT_HASHES[i]});
  WebAssets a(WEB_ASSET_TABLE, WEB_ASSET_COUNT, std::move(hashes));
  a.built_ = WEB_ASSETS_BUILT;
  return a;
}

std::optional<std::string> brotli_decode(std::string_view packed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.resize(std::max<size_t>(packed.size(), 64));
  size_t avail_in = packed.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(packed.data());
  size_t produced = 0;
  BrotliDecoderResult r;
  for (;;) {
    size_t avail_out = out.size() - produced;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after the stream count as damage too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

std::optional<std::string> WebAssets::fetch(std::string_view path) const {
  const AssetEntry* end = table_ + count_;
  const AssetEntry* it = std::lower_bound(
      table_, end, path, [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == end || std::string_view(it->path) != path) return std::nullopt;
  return brotli_decode(std::string_view(reinterpret_cast<const char*>(it->data), it->size));
}

std::vector<std::pair<std::string_view, std::string_view>> WebAssets::enumerate() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (size_t i = 0; i < count_; ++i)
    out.emplace_back(table_[i].path,
                     std::string_view(reinterpret_cast<const char*>(table_[i].data), table_[i].size));
  return out;
}

std::vector<CspSource> WebAssets::page_hashes(std::string_view) const { return every_page_; }

std::string_view content_type(std::string_view path) {
  auto ends = [&](std::string_view s) {
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".ttf")) return "font/ttf";
  if (ends(".wasm")) return "application/wasm";
  if (ends(".txt") || ends(".md")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace qb::shell
