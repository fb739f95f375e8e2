#include <gtest/gtest.h>

#include "common/utf8.h"

#include <charconv>
#include <functional>
#include <cmath>
#include <random>

#include "data/csv.h"
#include "data/tests/test_util.h"

using namespace qb;
using namespace qb::test;

namespace {

ImportZone zone(std::string_view z) {
  auto r = parse_time_zone(z);
  EXPECT_TRUE(r.ok()) << z;
  return r.ok() ? *r : ImportZone{};
}

}  // namespace

TEST(Csv, Dialects) {
  struct Case {
    const char* name;
    std::string text;
    const char* tz;
    int64_t t;
    double o, h, l, c, v;
    uint32_t skipped;
  };
  const Case cases[] = {
      {"header", "Date,Open,High,Low,Close,Volume\n2024-01-02 10:00,1.1,1.2,1.0,1.15,100\n", "UTC",
       at(2024, 1, 2, 10), 1.1, 1.2, 1.0, 1.15, 100, 1},
      {"header in a fixed zone", "Date,Open,High,Low,Close,Volume\r\n2024-01-02 10:00,1.1,1.2,1.0,1.15,100\r\n",
       "+01:00", at(2024, 1, 2, 9), 1.1, 1.2, 1.0, 1.15, 100, 1},
      {"metatrader", "2024.01.02\t09:30\t1.1\t1.2\t1.0\t1.15\t35", "UTC", at(2024, 1, 2, 9, 30), 1.1, 1.2, 1.0,
       1.15, 35, 0},
      {"ninjatrader", "20240102 093000;1.1;1.2;1.0;1.15;7\n", "UTC", at(2024, 1, 2, 9, 30), 1.1, 1.2, 1.0, 1.15, 7,
       0},
      {"dukascopy", "02.01.2024 09:30:00.000 GMT+0100,1.1,1.2,1.0,1.15,2.5\n", "Europe/Berlin",
       at(2024, 1, 2, 8, 30), 1.1, 1.2, 1.0, 1.15, 2.5, 0},
      {"pipes", "2024-01-02T09:30:00.123456789Z|1|2|0.5|1.5\n", "-05:00", at(2024, 1, 2, 9, 30) + 123'456, 1, 2,
       0.5, 1.5, 0, 0},
      {"unix s", "1704189600,1.1,1.2,1.0,1.15\n", "-05:00", at(2024, 1, 2, 10), 1.1, 1.2, 1.0, 1.15, 0, 0},
      {"unix ms", "1704189600000,1.1,1.2,1.0,1.15\n", "Europe/Athens", at(2024, 1, 2, 10), 1.1, 1.2, 1.0, 1.15, 0,
       0},
      {"unix us", "1704189600000001,1,1,1,1,5", "UTC", at(2024, 1, 2, 10) + 1, 1, 1, 1, 1, 5, 0},
      {"unix ns", "1704189600000001999,1,1,1,1,x", "UTC", at(2024, 1, 2, 10) + 1, 1, 1, 1, 1, 0, 0},
      {"date only", "2024/01/02,5,6,4,5.5,", "UTC", at(2024, 1, 2), 5, 6, 4, 5.5, 0, 0},
      {"utc suffix", "2024-01-02 10:00 UTC,1,1,1,1", "+03:00", at(2024, 1, 2, 10), 1, 1, 1, 1, 0, 0},
      {"gmt alone", "2024-01-02 10:00:00GMT;1;1;1;1", "+03:00", at(2024, 1, 2, 10), 1, 1, 1, 1, 0, 0},
      {"offset", "2024-01-02T10:00:00+05:30,1,1,1,1", "UTC", at(2024, 1, 2, 4, 30), 1, 1, 1, 1, 0, 0},
      {"fixed zone", "2024-01-02 10:00,1,1,1,1", "-05:00", at(2024, 1, 2, 15), 1, 1, 1, 1, 0, 0},
      {"spring gap", "2024-03-31 02:30,1,1,1,1", "Europe/Berlin", at(2024, 3, 31, 1, 30), 1, 1, 1, 1, 0, 0},
      {"autumn twice", "2024-10-27 02:30,1,1,1,1", "Europe/Berlin", at(2024, 10, 27, 0, 30), 1, 1, 1, 1, 0, 0},
      {"winter named", "2024-01-15,12:00,1,1,1,1", "America/New_York", at(2024, 1, 15, 17), 1, 1, 1, 1, 0, 0},
      {"day past month", "2024-02-30,1,1,1,1", "UTC", at(2024, 3, 1), 1, 1, 1, 1, 0, 0},
      {"leap second", "2024-01-02 23:59:60,1,1,1,1", "UTC", at(2024, 1, 3), 1, 1, 1, 1, 0, 0},
      {"numbers", "2024-01-02,+1.5,12.,.5,1e-3,-0", "UTC", at(2024, 1, 2), 1.5, 12, 0.5, 0.001, -0.0, 0},
      {"bom", "\xEF\xBB\xBF" "2024-01-02,1,2,3,4", "UTC", at(2024, 1, 2), 1, 2, 3, 4, 0, 0},
      {"white space", "\xC2\xA0 2024-01-02 ,\t1 , 2,3 ,4\xE3\x80\x80", "UTC", at(2024, 1, 2), 1, 2, 3, 4, 0, 0},
      {"compact time field", "20240102,093000,1,2,3,4", "UTC", at(2024, 1, 2, 9, 30), 1, 2, 3, 4, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_csv_bars(decode_csv_text(c.text), zone(c.tz));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->bars.size(), 1u);
    EXPECT_EQ(r->skipped, c.skipped);
    EXPECT_EQ(r->bars.t[0], c.t) << (r->bars.t[0] - c.t) / kMicrosPerMinute << " min off";
    EXPECT_EQ(r->bars.o[0], c.o);
    EXPECT_EQ(r->bars.h[0], c.h);
    EXPECT_EQ(r->bars.l[0], c.l);
    EXPECT_EQ(r->bars.c[0], c.c);
    EXPECT_EQ(r->bars.v[0], c.v);
  }
}

TEST(Csv, Failures) {
  struct Case { const char* name; std::string text; std::string msg; };
  const Case cases[] = {
      {"empty", "", "Datei ist leer"},
      {"blank", " \n\t\r\n\n", "Datei ist leer"},
      {"no delimiter", "\n  hello world  \n1,2", "Kein Trennzeichen erkannt"},
      {"zone on a time field", "2024-01-02,1,1,1,1\n2024-01-02,10:00Z,1,2,0.5,1.5",
       "Zeile 2: nicht lesbar: 2024-01-02,10:00Z,1,2,0.5,1.5"},
      {"six headers", "h1,a\nh2,a\nh3,a\nh4,a\nh5,a\nh6,a\n2024-01-02,1,1,1,1", "Zeile 6: nicht lesbar: h6,a"},
      {"blank lines count", "2024-01-02,1,1,1,1\n\n x,y \n", "Zeile 3: nicht lesbar: x,y"},
      {"only headers", "a,b\nc,d\n", "Keine Datenzeilen gefunden"},
      {"month 13", "2024-01-01,1,1,1,1\n2024-13-01,1,1,1,1", "Zeile 2: nicht lesbar: 2024-13-01,1,1,1,1"},
      {"month 0", "2024-01-01,1,1,1,1\n2024-00-10,1,1,1,1", "Zeile 2: nicht lesbar: 2024-00-10,1,1,1,1"},
      {"hour 24", "2024-01-01,1,1,1,1\n2024-01-02 24:00,1,1,1,1", "Zeile 2: nicht lesbar: 2024-01-02 24:00,1,1,1,1"},
      {"comma decimals", "2024-01-01;1;1;1;1\n2024-01-02;1,5;1;1;1", "Zeile 2: nicht lesbar: 2024-01-02;1,5;1;1;1"},
      {"too few prices", "2024-01-01,1,1,1,1\n2024-01-02,1,1,1", "Zeile 2: nicht lesbar: 2024-01-02,1,1,1"},
      {"bad unicode in a price", "2024-01-01,1,1,1,1\n2024-01-02,1\xff,1,1,1",
       "Zeile 2: nicht lesbar: 2024-01-02,1\xEF\xBF\xBD,1,1,1"},
      {"garbage after data", "2024-01-01,1,1,1,1\n\x01\x02garbage", "Zeile 2: nicht lesbar: \x01\x02garbage"},
      {"bad date digits", "2024-01-01,1,1,1,1\n2024-0a-01,1,1,1,1", "Zeile 2: nicht lesbar: 2024-0a-01,1,1,1,1"},
      {"bad zone suffix", "2024-01-01,1,1,1,1\n2024-01-02 10:00 CET,1,1,1,1",
       "Zeile 2: nicht lesbar: 2024-01-02 10:00 CET,1,1,1,1"},
  };
  for (const auto& c : cases) {
    auto r = parse_csv_bars(decode_csv_text(c.text), ImportZone{});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.msg) << c.name;
  }
  // Five header lines are passed over.
  auto five = parse_csv_bars("h1,a\nh2,a\nh3,a\nh4,a\nh5,a\n2024-01-02,1,1,1,1", ImportZone{});
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->skipped, 5u);
  // A bad byte in a field that is not read does no harm.
  auto ignored = parse_csv_bars(decode_csv_text(std::string("2024-01-02,1,1,1,1,2,\xff")), ImportZone{});
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(ignored->bars.v[0], 2);
}

// An unreadable line is quoted by its first 200 characters only, on every reading path.
TEST(Csv, LongBadLinesAreQuotedShort) {
  const std::string bad = std::string(150, 'x') + std::string(100, '\xC3') + "\xA4" + std::string(3 << 20, 'y');
  const std::string want = std::string(150, 'x') + [] {
    std::string r;
    for (int i = 0; i < 50; ++i) r += "\xEF\xBF\xBD";
    return r;
  }() + "…";
  std::string many_lines;
  for (int i = 0; i < 100000; ++i) many_lines += "2024-01-02,1,1,1,1\n";
  struct Case { const char* name; std::string text; unsigned threads; std::string line; };
  const Case cases[] = {
      {"before the first bar", "h1,a\nh2,a\nh3,a\nh4,a\nh5,a\n" + bad, 1, "6"},
      {"one reader", "2024-01-02,1,1,1,1\n" + bad, 1, "2"},
      {"chunks", "2024-01-02,1,1,1,1\n" + many_lines + bad + "\n" + many_lines, 4, "100002"},
  };
  for (const auto& c : cases) {
    auto r = parse_csv_bars(c.text, ImportZone{}, c.threads);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "Zeile " + c.line + ": nicht lesbar: " + want) << c.name;
  }
  EXPECT_EQ(message_excerpt(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(message_excerpt(std::string(201, 'a')), std::string(200, 'a') + "…");
  EXPECT_EQ(message_excerpt(std::string(300, '\xC3') , 2), "\xEF\xBF\xBD\xEF\xBF\xBD…");
}

TEST(Csv, DelimiterChoice) {
  struct Case { const char* first; char delim; };
  // The first line decides; ties go to the later of tab, ";", ",", "|".
  const Case cases[] = {{"a\tb\tc,d,e", ','}, {"a;b;c|d|e", '|'}, {"a\tb\tc\td,e", '\t'}, {"a;b", ';'}};
  for (const auto& c : cases) {
    std::string text = std::string(c.first) + "\n2024-01-02" + c.delim + "1" + c.delim + "2" + c.delim + "3" +
                       c.delim + "4\n";
    auto r = parse_csv_bars(text, ImportZone{});
    ASSERT_TRUE(r.ok()) << c.first << ": " << r.error();
    EXPECT_EQ(r->bars.c[0], 4) << c.first;
  }
}

TEST(Csv, DateLayoutIsDecidedOnce) {
  // Six-digit prices that look like HHMMSS must not move a line's columns.
  auto shifted = parse_csv_bars("2024-01-02,120000,120500,119500,120100,10\n2024-01-03,126000,126500,125500,126100,11\n",
                                ImportZone{});
  ASSERT_FALSE(shifted.ok());
  EXPECT_EQ(shifted.error(), "Zeile 2: nicht lesbar: 2024-01-03,126000,126500,125500,126100,11");
  auto prices = parse_csv_bars("2024-01-02,1.5,2,1,1.5,10\n2024-01-03,120000,120500,119500,120100,11\n", ImportZone{});
  ASSERT_TRUE(prices.ok()) << prices.error();
  EXPECT_EQ(prices->bars.t[1], at(2024, 1, 3));
  EXPECT_EQ(prices->bars.o[1], 120000);
  EXPECT_EQ(prices->bars.v[1], 11);
  auto times = parse_csv_bars("2024.01.02,09:30,1,2,0.5,1.5,3\n2024.01.02,09:31,1,2,0.5,1.5,4\n", ImportZone{});
  ASSERT_TRUE(times.ok());
  EXPECT_EQ(times->bars.t[1], at(2024, 1, 2, 9, 31));
  EXPECT_EQ(times->bars.v[1], 4);
}

TEST(Csv, Decoding) {
  // FF FE, then UTF-16LE: ASCII, a surrogate pair (U+1F600), an unpaired high surrogate, an odd byte.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("2024-01-02,1,2,3,4,")) utf16 += std::string{c, '\0'};
  utf16 += std::string("\x3d\xd8\x00\xde\x00\xd8" "A\0" "!", 9);
  EXPECT_EQ(decode_csv_text(std::string_view(utf16)), "2024-01-02,1,2,3,4,\xF0\x9F\x98\x80\xEF\xBF\xBD" "A");
  auto parsed = parse_csv_bars(decode_csv_text(std::string(utf16)), ImportZone{});
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->bars.c[0], 4);
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"\xEF\xBB\xBF" "abc", "abc"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                        // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC3\xA4\xF0\x9F\x98\x80", "\xC3\xA4\xF0\x9F\x98\x80"},
      {"\xFE\xFF" "a", "\xEF\xBF\xBD\xEF\xBF\xBD" "a"},    // big-endian mark is not recognised
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_csv_text(std::string_view(c.in)), c.out);
    EXPECT_EQ(decode_csv_text(std::string(c.in)), c.out);
  }
}

TEST(Csv, TimeZoneOption) {
  struct Case { const char* in; ImportZone::Kind kind; int64_t offset; };
  const Case cases[] = {{"utc", ImportZone::Kind::Utc, 0},           {"UtC", ImportZone::Kind::Utc, 0},
                        {"Z", ImportZone::Kind::Fixed, 0},           {"+02:00", ImportZone::Kind::Fixed, 2 * kMicrosPerHour},
                        {"-0500", ImportZone::Kind::Fixed, -5 * kMicrosPerHour}, {"+01", ImportZone::Kind::Fixed, kMicrosPerHour},
                        {"Europe/Athens", ImportZone::Kind::Named, 0}, {"America/New_York", ImportZone::Kind::Named, 0}};
  for (const auto& c : cases) {
    auto r = parse_time_zone(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->kind, c.kind) << c.in;
    EXPECT_EQ(r->offset, c.offset) << c.in;
  }
  for (const char* bad : {"Mars/Olympus", "", "../../../../etc/passwd", "/etc/localtime", "Europe/../Europe/Berlin"}) {
    auto r = parse_time_zone(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().rfind(std::string("Zeitzone ") + bad + ": ", 0), 0u) << r.error();
  }
}

TEST(Csv, Pieces) {
  struct Tod { const char* in; int64_t us; const char* rest; };
  const Tod tods[] = {{"10:00", 10 * kMicrosPerHour, ""},        {"10:00:30Z", 10 * kMicrosPerHour + 30'000'000, "Z"},
                      {"093000", 9 * kMicrosPerHour + 30 * kMicrosPerMinute, ""},
                      {"10:00.5", 10 * kMicrosPerHour + 500'000, ""}, {"10:00:00.1234567x", 10 * kMicrosPerHour + 123'456, "x"},
                      {"10:00:0x", 10 * kMicrosPerHour, ":0x"} /* seconds not digits: only HH:MM is taken? */};
  for (const auto& c : tods) {
    auto r = parse_time_of_day(c.in);
    if (std::string_view(c.in) == "10:00:0x") {
      EXPECT_FALSE(r.has_value());  // a third ":" part must be two digits
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(r->micros, c.us) << c.in;
    EXPECT_EQ(r->rest, c.rest) << c.in;
  }
  for (const char* bad : {"1000", "24:00", "10:60", "23:59:61", "ab:cd", "12345x", "1:00:00"})
    EXPECT_FALSE(parse_time_of_day(bad).has_value()) << bad;
  auto dot = parse_time_of_day("10:00:00.");
  ASSERT_TRUE(dot.has_value());
  EXPECT_EQ(dot->rest, "");

  using K = ZoneSuffix::Kind;
  struct Suf { const char* in; K kind; int64_t off; };
  const Suf sufs[] = {{"", K::Empty, 0},        {"Z", K::Offset, 0},          {"z", K::Offset, 0},
                      {"+02:00", K::Offset, 2 * kMicrosPerHour}, {"-0530", K::Offset, -330 * kMicrosPerMinute},
                      {"+01", K::Offset, kMicrosPerHour},       {"+99:99", K::Offset, (99 * 60 + 99) * kMicrosPerMinute},
                      {"+0:1:0:0", K::Offset, kMicrosPerHour}, {"+", K::None, 0}, {"+123", K::None, 0},
                      {"CET", K::None, 0}, {"+1a", K::None, 0}};
  for (const auto& c : sufs) {
    const auto r = parse_zone_suffix(c.in);
    EXPECT_EQ(r.kind, c.kind) << c.in;
    EXPECT_EQ(r.offset, c.off) << c.in;
  }

  struct Num { const char* in; double v; };
  const Num nums[] = {{"1.2345", 1.2345}, {"-0.5", -0.5}, {"1e-3", 0.001}, {"12.", 12}, {"+7", 7}, {"1E3", 1000},
                      {"1e999", INFINITY}, {"-1e999", -INFINITY}, {"1e-999", 0}, {"inf", INFINITY},
                      {"-Infinity", -INFINITY}};
  for (const auto& c : nums) EXPECT_EQ(parse_csv_number(c.in), c.v) << c.in;
  EXPECT_TRUE(std::isnan(*parse_csv_number("NaN")));
  for (const char* bad : {"", "-", "1,5", "1.2.3", "\"1\"", "1e", "e5", "0x10", "+-1", "nan(1)", "infin", " 1", "1_0"})
    EXPECT_FALSE(parse_csv_number(bad).has_value()) << bad;
}

TEST(Csv, NamedZoneAcrossChangesMatchesLineByLine) {
  for (const char* tz : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
    const ImportZone z = zone(tz);
    std::string text;
    std::vector<std::string> lines;
    for (int64_t day : {days_from_civil(2024, 3, 9), days_from_civil(2024, 3, 30), days_from_civil(2024, 4, 6),
                        days_from_civil(2024, 10, 5), days_from_civil(2024, 10, 26), days_from_civil(2024, 11, 2)})
      for (int64_t m = 0; m < 3 * 24 * 60; m += 10) {
        const CivilDate c = civil_from_days(day + m / 1440);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld,1,1,1,1\n", static_cast<long long>(c.year),
                      c.month, c.day, static_cast<long long>((m % 1440) / 60), static_cast<long long>(m % 60));
        lines.push_back(buf);
        text += buf;
      }
    auto all = parse_csv_bars(text, z);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->bars.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
      ASSERT_EQ(all->bars.t[i], parse_csv_bars(lines[i], z)->bars.t[0]) << tz << " " << lines[i];
  }
}

TEST(Csv, NumbersMatchTheGeneralReader) {
  std::mt19937_64 rng(42);
  char buf[64];
  for (int i = 0; i < 200'000; ++i) {
    const int decimals = static_cast<int>(rng() % 18);
    const double x = static_cast<double>(rng() % 100'000'000'000ull) / std::pow(10.0, static_cast<double>(rng() % 12));
    const int len = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    double want = 0;
    std::from_chars(buf, buf + len, want);
    auto got = parse_csv_number(std::string_view(buf, static_cast<size_t>(len)));
    ASSERT_TRUE(got.has_value()) << buf;
    ASSERT_EQ(*got, want) << buf;
  }
}

TEST(Csv, GarbageNeverCrashes) {
  std::mt19937_64 rng(7);
  const std::string alphabet = "0123456789.,;:|\t -+TZGMTUC\r\n/eE\xff\xc3";
  const ImportZone berlin = zone("Europe/Berlin");
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const size_t n = rng() % 200;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    auto r = parse_csv_bars(decode_csv_text(s), berlin);
    if (r.ok()) {
      EXPECT_EQ(r->bars.t.size(), r->bars.v.size());
      EXPECT_LE(r->skipped, 5u);
    }
  }
}

namespace {

// Minute bars as text, about 50 bytes a line; `line(i)` may replace line i.
std::string minute_lines(int n, const std::function<std::string(int, std::string)>& line) {
  std::string s = "Date,Open,High,Low,Close,Volume\r\n";
  char buf[128];
  for (int i = 0; i < n; ++i) {
    const int64_t t = at(2021, 12, 31) + int64_t{i} * kMicrosPerMinute;
    const int len = std::snprintf(buf, sizeof buf, "%s,%.5f,%.5f,%.5f,%.5f,%d", civil_from_micros(t).c_str(),
                                  1.1 + i % 97 * 1e-5, 1.2 + i % 89 * 1e-5, 1.0, 1.15 + i % 7 * 1e-4, i % 500);
    s += line(i, std::string(buf, static_cast<size_t>(len)));
    s += i % 3 ? "\n" : "\r\n";
  }
  return s;
}

void expect_same_parse(const std::string& text, const ImportZone& z) {
  const auto one = parse_csv_bars(text, z, 1);
  for (unsigned threads : {2u, 3u, 8u}) {
    const auto many = parse_csv_bars(text, z, threads);
    ASSERT_EQ(one.ok(), many.ok()) << threads;
    if (!one.ok()) {
      EXPECT_EQ(one.error(), many.error()) << threads;
      continue;
    }
    EXPECT_EQ(one->skipped, many->skipped);
    ASSERT_EQ(one->bars.size(), many->bars.size()) << threads;
    EXPECT_TRUE(one->bars.t == many->bars.t && one->bars.o == many->bars.o && one->bars.h == many->bars.h &&
                one->bars.l == many->bars.l && one->bars.c == many->bars.c && one->bars.v == many->bars.v)
        << threads;
  }
}

}  // namespace

// Texts of a few MB are read in chunks on several threads: bars, skipped lines, line numbers
// in messages and the layout decided by the first date standing alone match one thread.
TEST(Csv, ChunkedParseMatchesOneThread) {
  constexpr int n = 90'000;  // ~4.5 MB: several chunks
  const auto same = [](int, std::string l) { return l; };
  struct Case {
    const char* name;
    std::function<std::string(int, std::string)> line;
  };
  const Case cases[] = {
      {"plain", same},
      {"blank and padded lines", [](int i, std::string l) { return i % 1000 == 7 ? "\n  \t\n " + l + " " : l; }},
      {"bad line late", [](int i, std::string l) { return i == n - 10 ? "x" + l : l; }},
      {"first bad line wins", [](int i, std::string l) { return i == n / 2 || i == n - 3 ? "y" + l : l; }},
      // The date stands alone from some line on: the first such line decides the layout for all
      // later chunks, so a later date-only line is unreadable whichever chunk holds it.
      {"layout decided mid-file",
       [](int i, std::string l) {
         if (i >= n / 3 && i < n / 3 + 5) l[10] = ',';
         if (i == n - 20) return l.substr(0, 10) + l.substr(16);
         return l;
       }},
      {"layout decided mid-file, agreeing later",
       [](int i, std::string l) {
         if (i >= n / 3 && i < n / 3 + 5) l = l.substr(0, 10) + l.substr(16);
         if (i == n - 20) return l.substr(0, 10) + l.substr(16);
         return l;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = minute_lines(n, c.line);
    expect_same_parse(text, zone("UTC"));
    expect_same_parse(text, zone("Europe/Berlin"));
  }
  const auto r = parse_csv_bars(minute_lines(n, cases[2].line), zone("UTC"), 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Zeile " + std::to_string(n - 10 + 2) + ": nicht lesbar: x", 0), 0u) << r.error();
}
