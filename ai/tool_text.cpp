#include "ai/tool_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/decimal.h"
#include "common/text.h"
#include "data/bars.h"

namespace qb {

namespace {

const char* input_kind_name(InputKind k) {
  switch (k) {
    case InputKind::Int: return "int";
    case InputKind::Bool: return "bool";
    default: return "float";
  }
}

}  // namespace

std::string format_price(double x) {
  if (!std::isfinite(x)) return "–";
  int d = 4 - static_cast<int>(std::floor(std::log10(std::max(std::fabs(x), 1e-12))));
  d = std::clamp(d, 2, 8);
  std::string s = fmt::format("{:.{}f}", std::fabs(x), d);
  size_t point = s.find('.');
  std::string intpart = s.substr(0, point), frac = s.substr(point + 1);
  std::string grouped;
  for (size_t i = 0; i < intpart.size(); ++i) {
    if (i && (intpart.size() - i) % 3 == 0) grouped += '.';
    grouped += intpart[i];
  }
  return (x < 0 ? "-" : "") + grouped + "," + frac;
}

std::string float_literal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  double a = std::fabs(x);
  if (x == 0 || (a >= 1e-4 && a < 1e16)) {
    std::string s = plain_decimal(x);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e), exp = s.substr(e + 1);
  bool neg = exp[0] == '-';
  size_t d = exp.find_first_not_of("+-0");
  return mant + "e" + (neg ? "-" : "") + (d == std::string::npos ? "0" : exp.substr(d));
}

std::string utc_minute_text(int64_t micros) {
  int64_t days = micros >= 0 ? micros / 86'400'000'000 : -((-micros + 86'400'000'000 - 1) / 86'400'000'000);
  int64_t rest = micros - days * 86'400'000'000;
  CivilDate d = civil_from_days(days);
  int64_t minutes = rest / 60'000'000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", d.year, d.month, d.day, minutes / 60, minutes % 60);
}

std::string inputs_text(const std::vector<InputInfo>& declared, const std::vector<NamedValue>& values) {
  if (declared.empty()) return "keine Inputs\n";
  std::string out;
  for (const InputInfo& in : declared) {
    double v = in.def;
    for (const auto& [n, x] : values)
      if (n == in.name) {
        v = x;
        break;
      }
    out += fmt::format("- {} ({}) = {} [{} … {}], Default {}\n", in.name, input_kind_name(in.kind), plain_decimal(v),
                       plain_decimal(in.min), plain_decimal(in.max), plain_decimal(in.def));
  }
  return out;
}

std::string price_source_name(uint16_t src, uint16_t slot) {
  static const char* names[] = {"Open", "High", "Low", "Close", "Volume", "Hl2", "Hlc3", "Ohlc4", "Hlcc4"};
  if (src < 9) return names[src];
  return fmt::format("Slot({})", slot);
}

std::string condense_compile_errors(std::string_view output) {
  std::vector<std::string_view> blocks;
  size_t pos = 0;
  while (true) {
    size_t at = output.find("\n\n", pos);
    if (at == std::string_view::npos) {
      blocks.push_back(output.substr(pos));
      break;
    }
    blocks.push_back(output.substr(pos, at - pos));
    pos = at + 2;
  }
  std::string digest;
  size_t errors = 0;
  for (std::string_view b : blocks) {
    size_t lead = 0;
    while (lead < b.size()) {
      const size_t len = utf8_sequence_length(b, lead);
      if (len == 0 || !is_unicode_white(text_detail::scalar_at(b, lead, len))) break;
      lead += len;
    }
    std::string_view s = b.substr(lead);
    if (s.substr(0, 5) != "error" || s.substr(0, 15) == "error: aborting") continue;
    if (++errors <= 3) {
      digest.append(b);
      digest += "\n\n";
    }
  }
  if (errors > 3) digest += fmt::format("… {} weitere Fehler", errors - 3);
  if (errors == 0) digest = std::string(output);
  if (digest.size() > 4096) {
    size_t cut = 4096;
    while (cut > 0 && (static_cast<unsigned char>(digest[cut]) & 0xC0) == 0x80) --cut;
    digest.resize(cut);
    digest += " …";
  }
  return digest;
}

}  // namespace qb
