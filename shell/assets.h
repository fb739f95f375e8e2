// The web interface's files, compiled into the program as Brotli-compressed entries.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::shell {

struct AssetEntry {
  const char* path;  // "/" + path inside the built interface folder
  const unsigned char* data;
  size_t size;  // compressed bytes
};

// One content-security-policy source expression.
struct CspSource {
  enum Kind { Script, Style } kind;
  std::string text;
};

// The generated table (sorted by path), written by the qb_embed_assets build step.
extern const AssetEntry WEB_ASSET_TABLE[];
extern const size_t WEB_ASSET_COUNT;
extern const char* const WEB_SCRIPT_HASHES[];
extern const size_t WEB_SCRIPT_HASH_COUNT;
extern const bool WEB_ASSETS_BUILT;  // false: only the "not built" notice page is embedded

class WebAssets {
 public:
  WebAssets(const AssetEntry* table, size_t count, std::vector<CspSource> every_page);
  // The program's own embedded table.
  static WebAssets embedded();

  void setup() const {}
  // Uncompressed bytes of the entry whose path equals `path` exactly; nothing when there is no
  // such entry or its data does not decompress.
  std::optional<std::string> fetch(std::string_view path) const;
  std::vector<std::pair<std::string_view, std::string_view>> enumerate() const;
  std::vector<CspSource> page_hashes(std::string_view path) const;
  size_t size() const { return count_; }
  bool built() const { return built_; }

 private:
  const AssetEntry* table_;
  size_t count_;
  std::vector<CspSource> every_page_;
  bool built_ = true;
};

// Decompresses a Brotli stream; nothing on damaged data.
std::optional<std::string> brotli_decode(std::string_view packed);
// The Content-Type for a path by its extension.
std::string_view content_type(std::string_view path);

}  // namespace qb::shell
