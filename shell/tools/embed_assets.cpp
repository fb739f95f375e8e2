// Build step: every file of the built web interface becomes one Brotli-compressed entry of a
// table compiled into the program. Without a built interface a small notice page is embedded,
// so the core builds and runs without the front-end toolchain.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Leaves an unchanged file alone so that its dependants are not rebuilt.
void write_if_changed(const fs::path& p, const std::string& data) {
  if (fs::exists(p) && read_file(p) == data) return;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size());
  out.resize(n);
  return out;
}

std::string hex(const std::string& data) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : data) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string brotli(const std::string& data) {
  size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  if (cap == 0) cap = data.size() + 1024;
  std::string out(cap, '\0');
  size_t n = cap;
  int quality = data.size() > (1u << 20) ? 9 : BROTLI_MAX_QUALITY;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "brotli compression failed\n";
    std::exit(1);
  }
  out.resize(n);
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

const char* FALLBACK_PAGE =
    "<!doctype html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>Quambrixel</title>\n<link rel=\"stylesheet\" href=\"/assets/fallback.css\">\n"
    "</head>\n<body>\n<main>\n<h1>Quambrixel</h1>\n"
    "<p>Die Oberfläche wurde nicht gebaut.</p>\n"
    "<p>The interface was not built: run <code>./scripts/run</code>, which builds ui/ before the "
    "core.</p>\n</main>\n</body>\n</html>\n";
const char* FALLBACK_CSS =
    "body{font-family:sans-serif;background:#14171c;color:#d9dee5;margin:0}"
    "main{max-width:40rem;margin:6rem auto;padding:0 1rem}code{color:#9fd3ff}\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qb_embed_assets DIST_DIR OUT_DIR\n";
    return 2;
  }
  fs::path dist = argv[1], out = argv[2];
  fs::create_directories(out / "web");

  std::vector<std::pair<std::string, std::string>> files;  // path, bytes
  bool built = fs::exists(dist / "index.html");
  if (built) {
    for (auto& e : fs::recursive_directory_iterator(dist)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), dist).generic_string();
      files.emplace_back("/" + rel, read_file(e.path()));
    }
  } else {
    files.emplace_back("/index.html", FALLBACK_PAGE);
    files.emplace_back("/assets/fallback.css", FALLBACK_CSS);
  }
  std::sort(files.begin(), files.end());

  std::ostringstream asmtext, table, hashes;
  std::vector<std::string> script_hashes;
  for (size_t i = 0; i < files.size(); ++i) {
    auto& [path, bytes] = files[i];
    std::string packed = brotli(bytes);
    fs::path blob = out / "web" / (std::to_string(i) + ".br");
    write_if_changed(blob, packed);
    asmtext << "// " << path << " " << hex(sha256(packed)) << "\n"
            << "asm(\".section .rodata\\n.balign 16\\n.global qb_web_asset_" << i
            << "\\n.hidden qb_web_asset_" << i << "\\nqb_web_asset_" << i << ":\\n.incbin \\\""
            << blob.string() << "\\\"\\n.previous\\n\");\n"
            << "extern \"C\" const unsigned char qb_web_asset_" << i << "[];\n";
    table << "    {" << cpp_string(path) << ", qb_web_asset_" << i << ", " << packed.size()
          << "},\n";
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".js") == 0)
      script_hashes.push_back("'sha256-" + base64(sha256(bytes)) + "'");
  }
  for (auto& h : script_hashes) hashes << "    " << cpp_string(h) << ",\n";
  if (script_hashes.empty()) hashes << "    nullptr,\n";

  std::ostringstream cpp;
  cpp << "// Generated by qb_embed_assets from the built web interface; do not edit.\n"
      << "#include <cstddef>\n#include \"shell/assets.h\"\n\n"
      << asmtext.str() << "\nnamespace qb::shell {\n"
      << "const AssetEntry WEB_ASSET_TABLE[] = {\n" << table.str() << "};\n"
      << "const size_t WEB_ASSET_COUNT = " << files.size() << ";\n"
      << "const char* const WEB_SCRIPT_HASHES[] = {\n" << hashes.str() << "};\n"
      << "const size_t WEB_SCRIPT_HASH_COUNT = " << script_hashes.size() << ";\n"
      << "const bool WEB_ASSETS_BUILT = " << (built ? "true" : "false") << ";\n"
      << "}  // namespace qb::shell\n";
  // Always rewritten: the build runs this step only when an input changed.
  std::ofstream(out / "web_assets_data.cpp", std::ios::binary | std::ios::trunc) << cpp.str();
  return 0;
}
