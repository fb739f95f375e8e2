#include "common/base64.h"

namespace qb {

namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A character of a Base64 text as a message shows it: itself when printable, else its code.
std::string base64_char(unsigned char c) {
  if (c > 32 && c < 127) return std::string("„") + static_cast<char>(c) + "“";
  return "mit dem Code " + std::to_string(c);
}

std::string bad_symbol(unsigned char c, size_t at) {
  return "Base64-Text: ungültiges Zeichen " + base64_char(c) + " an Stelle " + std::to_string(at + 1);
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return err("Base64-Text mit ungültiger Länge " + std::to_string(text.size()) + " (kein Vielfaches von 4)");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || c == '=') return err(c == '=' ? "Invalid padding" : bad_symbol(c, i + k));
      v[k] = base64_value(c);
      if (v[k] < 0) return err(bad_symbol(c, i + k));
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Canonical form: the bits below the last full byte are zero.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
      const size_t at = i + 3 - pad;
      return err("Base64-Text: ungültiges letztes Zeichen " + base64_char(static_cast<unsigned char>(text[at])) +
                 " an Stelle " + std::to_string(at + 1));
    }
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace qb
