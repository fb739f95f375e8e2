// CSV price-bar exports of many dialects to a Bars series: positional columns, delimiter from
// the first line with content, date forms and Unix times recognised by rule, time zones.
#pragma once
#include <cctz/time_zone.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "data/bars.h"

namespace qb {

// How times without a zone of their own are read.
struct ImportZone {
  enum class Kind { Utc, Fixed, Named };
  Kind kind = Kind::Utc;
  int64_t offset = 0;  // Fixed: µs east of UTC
  cctz::time_zone zone;  // Named
  std::string name;      // Named: the zone's name
};

// Bytes of an upload to text: UTF-16LE after FF FE, UTF-8 after EF BB BF or without a mark;
// invalid sequences and unpaired surrogates become U+FFFD. Never fails.
std::string decode_csv_text(std::string_view bytes);
// The same, reusing the buffer when the body is already plain UTF-8.
std::string decode_csv_text(std::string&& bytes);

// The import's zone option (trimmed by the caller): "utc" in any case, a fixed offset such as
// Z, +02:00, -0500, +01, or an IANA zone name; else "Zeitzone {}: {}".
Result<ImportZone> parse_time_zone(std::string_view text);

struct CsvBars {
  Bars bars;             // in file order, values unchecked (cleaning follows)
  uint32_t skipped = 0;  // unreadable lines passed over before the first bar (0..5)
};

// Failures: "Datei ist leer", "Kein Trennzeichen erkannt", "Zeile {}: nicht lesbar: {}",
// "Keine Datenzeilen gefunden". With threads > 1, large texts are read in chunks of lines on
// that many threads; the result is the same.
Result<CsvBars> parse_csv_bars(std::string_view text, const ImportZone& zone, unsigned threads = 1);
// The same, freeing the text before the bars are joined (an import's peak stays below twice
// the file's size).
Result<CsvBars> parse_owned_csv_bars(std::string&& text, const ImportZone& zone, unsigned threads = 1);

struct TimeOfDay {
  int64_t micros = 0;     // since midnight
  std::string_view rest;  // the text after the time
};
// HH:MM, HH:MM:SS or HHMMSS, with an optional fraction, at the start of the text.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text);

struct ZoneSuffix {
  enum class Kind { Empty, Offset, None };
  Kind kind = Kind::None;
  int64_t offset = 0;  // µs east of UTC
};
// "" -> Empty; "Z", "+02:00", "-0500", "+01" -> Offset; anything else -> None.
ZoneSuffix parse_zone_suffix(std::string_view text);

// A decimal number as CSV price fields write it (sign, digits, point, exponent; inf, infinity
// and nan in any case); none for anything else.
std::optional<double> parse_csv_number(std::string_view text);

// Unicode White_Space trimmed from both ends.
std::string_view trim_white(std::string_view s);

}  // namespace qb
