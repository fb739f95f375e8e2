#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "data/kzb.h"
#include "data/tests/test_util.h"

using namespace qb;
using namespace qb::test;
namespace fs = std::filesystem;

namespace {

std::string zstd_frame(std::string_view raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

void put(std::string& s, const void* p, size_t n) { s.append(static_cast<const char*>(p), n); }

// A one-block file around a hand-made integer stream.
std::string one_block_file(std::string_view raw, uint32_t bars, uint8_t p = 0, uint8_t v = 0) {
  const std::string frame = zstd_frame(raw);
  std::string f = "KZB1";
  f.push_back(static_cast<char>(p));
  f.push_back(static_cast<char>(v));
  f.append(2, '\0');
  uint32_t b = 1;
  put(f, &b, 4);
  int64_t t0 = 0, t1 = 0;
  put(f, &t0, 8);
  put(f, &t1, 8);
  uint32_t raw_len = static_cast<uint32_t>(raw.size()), comp = static_cast<uint32_t>(frame.size());
  put(f, &bars, 4);
  put(f, &raw_len, 4);
  put(f, &comp, 4);
  return f + frame;
}

Bars example_bars() {
  Bars b;
  push_bar(b, 1'704'067'200'000'000, 100.5, 101.0, 100.4, 100.7, 1.25);
  push_bar(b, 1'704'067'260'000'000, 100.7, 100.9, 100.5, 100.6, 0.5);
  push_bar(b, 1'704'067'320'000'000, 100.6, 100.8, 100.5, 100.8, 2.0);
  return b;
}

Bars random_minutes(size_t n, uint64_t seed, int64_t start = 1'704'067'200'000'000) {
  std::mt19937_64 rng(seed);
  Bars b = bars_with_capacity(n);
  int64_t t = start;
  int64_t price = 4'200'000;  // cents
  for (size_t i = 0; i < n; ++i) {
    t += (rng() % 50 == 0 ? 5 : 1) * MICROS_PER_MINUTE;
    const int64_t o = price, c = price + static_cast<int64_t>(rng() % 201) - 100;
    const int64_t h = std::max(o, c) + static_cast<int64_t>(rng() % 50);
    const int64_t l = std::min(o, c) - static_cast<int64_t>(rng() % 50);
    push_bar(b, t, o / 100.0, h / 100.0, l / 100.0, c / 100.0, static_cast<double>(rng() % 100000) / 1000.0);
    price = c;
  }
  return b;
}

// The decompressed integer stream of block k.
std::string block_stream(const std::string& file, size_t k) {
  auto h = parse_bar_file_header(file);
  EXPECT_TRUE(h.ok());
  size_t off = KZB_HEADER_BYTES + h->index.size() * KZB_INDEX_BYTES;
  for (size_t i = 0; i < k; ++i) off += h->index[i].comp_len;
  std::string raw(h->index[k].raw_len, '\0');
  const size_t r = ZSTD_decompress(raw.data(), raw.size(), file.data() + off, h->index[k].comp_len);
  EXPECT_FALSE(ZSTD_isError(r));
  raw.resize(r);
  return raw;
}

std::string hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

TEST(Kzb, ExampleStreamOfThirtySixBytes) {
  auto enc = encode_bar_file(example_bars());
  ASSERT_TRUE(enc.ok());
  EXPECT_TRUE(enc->price_exact);
  EXPECT_TRUE(enc->volume_exact);
  const std::string& f = enc->bytes;
  EXPECT_EQ(f.substr(0, 4), "KZB1");
  EXPECT_EQ(f[4], 1);
  EXPECT_EQ(f[5], 2);
  EXPECT_EQ(hex(block_stream(f, 0)),
            "80 80 89 82 e2 f5 86 06 ff e3 ec c8 e1 f5 86 06 00 de 0f 01 04 da 0f 00 00 06 04 00 02 02 02 fa 01 64 "
            "90 03");
  auto h = parse_bar_file_header(f);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->index.size(), 1u);
  EXPECT_EQ(h->index[0].first_time, 1'704'067'200'000'000);
  EXPECT_EQ(h->index[0].last_time, 1'704'067'320'000'000);
  EXPECT_EQ(h->index[0].bar_count, 3u);
  EXPECT_EQ(h->index[0].raw_len, 36u);
  EXPECT_EQ(h->price_scale, 10.0);
  EXPECT_EQ(h->volume_scale, 100.0);
  // The frame carries its content size and checksum.
  size_t off = KZB_HEADER_BYTES + KZB_INDEX_BYTES;
  EXPECT_EQ(ZSTD_getFrameContentSize(f.data() + off, f.size() - off), 36u);
  const auto descriptor = static_cast<unsigned char>(f[off + 4]);
  EXPECT_TRUE(descriptor & 0x04);  // content checksum flag
}

TEST(Kzb, ChooseDecimals) {
  const std::vector<double> prices{100.5, 100.7, 100.6, 101.0}, vols{1.25, 0.5, 2.0}, third{1.0 / 3.0},
      sum{0.1 + 0.2}, big{1e9, 1.0 / 3.0}, huge{9e14, 0.5}, empty{}, nan_only{NAN}, ints{1, 2, 3};
  struct Case { const std::vector<double>* v; int d; bool exact; };
  const Case cases[] = {{&prices, 1, true}, {&vols, 2, true},  {&third, 12, false}, {&sum, 12, false},
                        {&big, 6, false},   {&huge, 0, false}, {&empty, 0, true},   {&nan_only, 12, false},
                        {&ints, 0, true}};
  for (const auto& c : cases) {
    const auto r = choose_decimals({*c.v});
    EXPECT_EQ(r.decimals, c.d);
    EXPECT_EQ(r.exact, c.exact);
  }
  // The four price columns count as one group.
  const std::vector<double> a{1.5}, b{2.25};
  EXPECT_EQ(choose_decimals({a, b}).decimals, 2);
}

TEST(Kzb, RoundTripsBitForBitAcrossBlockBoundaries) {
  TempDir tmp;
  for (size_t n : {size_t{1}, size_t{2}, KZB_BLOCK_BARS - 1, KZB_BLOCK_BARS, KZB_BLOCK_BARS + 1, 3 * KZB_BLOCK_BARS + 17}) {
    const Bars b = random_minutes(n, n);
    auto enc = encode_bar_file(b);
    ASSERT_TRUE(enc.ok());
    EXPECT_TRUE(enc->price_exact && enc->volume_exact);
    auto h = parse_bar_file_header(enc->bytes);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->index.size(), (n + KZB_BLOCK_BARS - 1) / KZB_BLOCK_BARS);
    const fs::path p = tmp.dir / (std::to_string(n) + ".kzb");
    write_file(p, enc->bytes);
    auto back = read_bar_file(p, TIME_MIN, TIME_MAX);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->size(), n);
    EXPECT_EQ(std::memcmp(back->t.data(), b.t.data(), n * 8), 0);
    for (auto [x, y] : {std::pair{&back->o, &b.o}, {&back->h, &b.h}, {&back->l, &b.l}, {&back->c, &b.c},
                        {&back->v, &b.v}})
      EXPECT_EQ(std::memcmp(x->data(), y->data(), n * 8), 0);
    auto sum = bar_file_summary(p);
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(*sum, (BarFileSummary{n, b.t.front(), b.t.back(), enc->bytes.size()}));
  }
  // 65,537 bars: the second block holds one bar whose time is stored in full again.
  const Bars b = random_minutes(KZB_BLOCK_BARS + 1, 7);
  auto enc = encode_bar_file(b);
  ASSERT_TRUE(enc.ok());
  auto h = parse_bar_file_header(enc->bytes);
  ASSERT_EQ(h->index.size(), 2u);
  EXPECT_EQ(h->index[0].bar_count, KZB_BLOCK_BARS);
  EXPECT_EQ(h->index[1].bar_count, 1u);
  EXPECT_EQ(h->index[1].first_time, b.t.back());
  std::string s = block_stream(enc->bytes, 1);
  VarintCursor cur{reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0};
  EXPECT_EQ(*read_zigzag_varint(cur), b.t.back());
}

TEST(Kzb, RoundingAndSignedZero) {
  TempDir tmp;
  Bars b;
  push_bar(b, 0, 0.1 + 0.2, 0.1 + 0.2, 0.1 + 0.2, 0.1 + 0.2, -0.0);
  auto enc = encode_bar_file(b);
  ASSERT_TRUE(enc.ok());
  EXPECT_FALSE(enc->price_exact);
  EXPECT_TRUE(enc->volume_exact);
  EXPECT_EQ(enc->bytes[4], 12);
  write_file(tmp.dir / "x.kzb", enc->bytes);
  auto back = read_bar_file(tmp.dir / "x.kzb", TIME_MIN, TIME_MAX);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->c[0], 0.3);
  EXPECT_EQ(back->v[0], 0.0);
  EXPECT_FALSE(std::signbit(back->v[0]));
  // NaN and out-of-range values saturate instead of failing.
  Bars odd;
  push_bar(odd, 5, NAN, 1e300, -1e300, 1, 0);
  auto e2 = encode_bar_file(odd);
  ASSERT_TRUE(e2.ok());
  write_file(tmp.dir / "odd.kzb", e2->bytes);
  auto o2 = read_bar_file(tmp.dir / "odd.kzb", TIME_MIN, TIME_MAX);
  ASSERT_TRUE(o2.ok());
  EXPECT_EQ(o2->o[0], 0.0);
  EXPECT_EQ(o2->h[0], 9223372036854775807.0);
}

TEST(Kzb, PeriodCutAndBlockSkipping) {
  TempDir tmp;
  const Bars b = random_minutes(2 * KZB_BLOCK_BARS + 10, 3);
  auto enc = encode_bar_file(b);
  ASSERT_TRUE(enc.ok());
  const fs::path p = tmp.dir / "p.kzb";
  write_file(p, enc->bytes);
  struct Case { int64_t from, to; size_t first, count; };
  const size_t k = KZB_BLOCK_BARS + 5;
  const Case cases[] = {
      {b.t[k], b.t[k + 1], k, 1},              // one bar
      {b.t[k] + 1, b.t[k + 1], 0, 0},          // between two bars
      {TIME_MIN, b.t[0], 0, 0},                // before the data
      {b.t.back() + 1, TIME_MAX, 0, 0},        // after the data
      {b.t[10], b.t[KZB_BLOCK_BARS + 10], 10, KZB_BLOCK_BARS},
      {TIME_MIN, b.t[3], 0, 3},
  };
  for (const auto& c : cases) {
    auto r = read_bar_file(p, c.from, c.to);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), c.count);
    if (c.count) {
      EXPECT_EQ(r->t.front(), b.t[c.first]);
      EXPECT_EQ(r->c.back(), b.c[c.first + c.count - 1]);
    }
  }
  // A damaged block outside the period is not decompressed...
  auto h = parse_bar_file_header(enc->bytes);
  std::string damaged = enc->bytes;
  const size_t payload0 = KZB_HEADER_BYTES + h->index.size() * KZB_INDEX_BYTES;
  for (size_t i = 20; i < 40; ++i) damaged[payload0 + i] ^= 0x5a;
  write_file(p, damaged);
  EXPECT_TRUE(read_bar_file(p, b.t[KZB_BLOCK_BARS], TIME_MAX).ok());
  EXPECT_FALSE(read_bar_file(p, TIME_MIN, TIME_MAX).ok());
  // ...but a payload cut short fails the read wherever the period lies.
  write_file(p, std::string_view(enc->bytes).substr(0, enc->bytes.size() - 1));
  auto cut = read_bar_file(p, b.t[0], b.t[1]);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), p.string() + ": Block abgeschnitten");
}

TEST(Kzb, HeaderFaults) {
  TempDir tmp;
  const fs::path p = tmp.dir / "h.kzb";
  std::string empty_file = "KZB1";
  empty_file.append(8, '\0');
  std::string short_index = "KZB1";
  short_index.append(4, '\0');
  short_index += std::string("\x01\x00\x00\x00", 4) + std::string(20, '\0');
  std::string huge_index = "KZB1" + std::string(4, '\0') + std::string("\xff\xff\xff\xff", 4);
  struct Case { std::string bytes; const char* msg; };
  const Case cases[] = {
      {std::string(11, 'K'), "keine .kzb-Datei"},
      {"KZB2" + std::string(8, '\0'), "keine .kzb-Datei"},
      {short_index, "Index abgeschnitten"},
      {huge_index, "Index abgeschnitten"},
  };
  for (const auto& c : cases) {
    write_file(p, c.bytes);
    auto r = read_bar_file(p, TIME_MIN, TIME_MAX);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), p.string() + ": " + c.msg);
    auto s = bar_file_summary(p);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.msg);
  }
  write_file(p, empty_file);
  auto r = read_bar_file(p, TIME_MIN, TIME_MAX);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(*bar_file_summary(p), (BarFileSummary{0, 0, 0, 12}));
  auto missing = read_bar_file(tmp.dir / "nope.kzb", TIME_MIN, TIME_MAX);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Datei oder Verzeichnis nicht gefunden");
  EXPECT_EQ(bar_file_summary(tmp.dir / "nope.kzb").error(), "Datei oder Verzeichnis nicht gefunden");
}

TEST(Kzb, StreamFaults) {
  // read_zigzag_varint on its own.
  const uint8_t ten[10] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  VarintCursor c1{ten, 10, 0};
  EXPECT_EQ(read_zigzag_varint(c1).error(), "varint zu lang");
  VarintCursor c2{ten, 3, 0};
  EXPECT_EQ(read_zigzag_varint(c2).error(), "Block zu kurz");
  VarintCursor c3{ten, 0, 0};
  EXPECT_EQ(read_zigzag_varint(c3).error(), "Block zu kurz");
  const uint8_t maxv[10] = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  VarintCursor c4{maxv, 10, 0};
  EXPECT_EQ(*read_zigzag_varint(c4), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(c4.pos, 10u);

  TempDir tmp;
  const fs::path p = tmp.dir / "s.kzb";
  // One bar needs six values; this stream of ones is read as one bar of small numbers.
  const std::string six(6, '\x02');
  struct Case { std::string raw; uint32_t bars; const char* msg; };
  const Case cases[] = {
      {std::string(4, '\x02'), 1, "Block zu kurz"},                              // ends in the high section
      {std::string(2, '\x02'), 1, "Block zu kurz"},                              // ends in the close section
      {std::string(6, '\x02') + "\x02", 1, "Block hat überzählige Bytes"},       // one byte too many
      {std::string(2, '\x02') + std::string(10, '\x80'), 2, "varint zu lang"},  // tenth byte continues
      {six, 0xffffffffu, "Block zu kurz"},                                       // absurd bar count
  };
  for (const auto& c : cases) {
    write_file(p, one_block_file(c.raw, c.bars));
    auto r = read_bar_file(p, TIME_MIN, TIME_MAX);
    ASSERT_FALSE(r.ok()) << c.msg;
    EXPECT_EQ(r.error(), p.string() + ": " + c.msg);
  }
  write_file(p, one_block_file(six, 1));
  auto ok = read_bar_file(p, TIME_MIN, TIME_MAX);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->t[0], 1);
  EXPECT_EQ(ok->c[0], 1);
  EXPECT_EQ(ok->o[0], 1);
  EXPECT_EQ(ok->h[0], 2);
  EXPECT_EQ(ok->l[0], 0);
}

TEST(Kzb, DamagedSizesGiveMessagesNotAllocations) {
  TempDir tmp;
  const fs::path p = tmp.dir / "d.kzb";
  const Bars b = random_minutes(1000, 11);
  const std::string good = encode_bar_file(b)->bytes;
  auto patch = [&](size_t at, uint32_t v) {
    std::string s = good;
    std::memcpy(s.data() + at, &v, 4);
    return s;
  };
  const size_t e0 = KZB_HEADER_BYTES;
  const std::string damaged = p.string() + ": Datei beschädigt, Block 1 lässt sich nicht entpacken";
  // A raw length below the frame's content: the decompressor refuses.
  write_file(p, patch(e0 + 20, 10));
  auto small = read_bar_file(p, TIME_MIN, TIME_MAX);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error(), damaged);
  // A huge raw length is only a capacity: the real content still reads.
  write_file(p, patch(e0 + 20, 0xffffffffu));
  auto big = read_bar_file(p, TIME_MIN, TIME_MAX);
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->size(), 1000u);
  // A huge bar count cannot be satisfied by the stream.
  write_file(p, patch(e0 + 16, 0xfffffff0u));
  auto count = read_bar_file(p, TIME_MIN, TIME_MAX);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error(), p.string() + ": Block zu kurz");
  // A huge compressed length reaches past the file.
  write_file(p, patch(e0 + 24, 0xffffffffu));
  EXPECT_EQ(read_bar_file(p, TIME_MIN, TIME_MAX).error(), p.string() + ": Block abgeschnitten");
  // Garbage instead of a frame: the file named as damaged.
  std::string junk = good;
  for (size_t i = e0 + KZB_INDEX_BYTES; i < junk.size(); ++i) junk[i] = 'x';
  write_file(p, junk);
  auto j = read_bar_file(p, TIME_MIN, TIME_MAX);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error(), damaged);
}

// The same file with every block's frame written by streaming compression: content checksum on,
// no content size in the frame header.
std::string with_streamed_frames(const std::string& file) {
  auto h = parse_bar_file_header(file);
  EXPECT_TRUE(h.ok());
  std::string head = file.substr(0, KZB_HEADER_BYTES + h->index.size() * KZB_INDEX_BYTES), body;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  for (size_t k = 0; k < h->index.size(); ++k) {
    const std::string raw = block_stream(file, k);
    std::string frame(ZSTD_compressBound(raw.size()) + 64, '\0');
    ZSTD_inBuffer in{raw.data(), raw.size(), 0};
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    // Fed in small pieces, as a streaming writer would.
    while (in.pos < in.size) {
      ZSTD_inBuffer piece{raw.data() + in.pos, std::min<size_t>(4096, in.size - in.pos), 0};
      EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &out, &piece, ZSTD_e_continue)));
      in.pos += piece.pos;
    }
    size_t left;
    do {
      left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
      EXPECT_FALSE(ZSTD_isError(left));
    } while (left != 0);
    frame.resize(out.pos);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    const uint32_t comp = static_cast<uint32_t>(frame.size());
    std::memcpy(head.data() + KZB_HEADER_BYTES + k * KZB_INDEX_BYTES + 24, &comp, 4);
    body += frame;
  }
  ZSTD_freeCCtx(cctx);
  return head + body;
}

TEST(Kzb, FramesWithoutContentSizeRead) {
  TempDir tmp;
  const fs::path p = tmp.dir / "2024.kzb";
  const Bars b = random_minutes(2 * KZB_BLOCK_BARS + 777, 21);
  const std::string streamed = with_streamed_frames(encode_bar_file(b)->bytes);
  write_file(p, streamed);
  auto r = read_bar_file(p, TIME_MIN, TIME_MAX);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), 8 * x.size()) == 0;
  };
  EXPECT_EQ(r->t, b.t);
  EXPECT_TRUE(same(r->o, b.o) && same(r->h, b.h) && same(r->l, b.l) && same(r->c, b.c) && same(r->v, b.v));

  // Damaged streamed frames are refused with the file's name: a frame cut short, a flipped byte
  // (the checksum catches it), and a frame whose content is more than the index allows, read
  // without an allocation of that size.
  auto h = parse_bar_file_header(streamed);
  const size_t first = KZB_HEADER_BYTES + h->index.size() * KZB_INDEX_BYTES;
  const size_t second = first + h->index[0].comp_len;
  const std::string where = p.string() + ": Datei beschädigt, Block ";
  std::string cut = streamed;
  cut.erase(second - 3, 3);
  uint32_t shorter = h->index[0].comp_len - 3;
  std::memcpy(cut.data() + KZB_HEADER_BYTES + 24, &shorter, 4);
  std::string flipped = streamed;
  flipped[second - 10] ^= 0x40;
  std::string low = streamed;
  const uint32_t raw_len = 1000;
  std::memcpy(low.data() + KZB_HEADER_BYTES + KZB_INDEX_BYTES + 20, &raw_len, 4);
  const std::pair<std::string, std::string> damaged[] = {
      {cut, where + "1 lässt sich nicht entpacken"},
      {flipped, where + "1 lässt sich nicht entpacken"},
      {low, where + "2 lässt sich nicht entpacken"},
  };
  for (const auto& [bytes, msg] : damaged) {
    write_file(p, bytes);
    auto bad = read_bar_file(p, TIME_MIN, TIME_MAX);
    ASSERT_FALSE(bad.ok()) << msg;
    EXPECT_EQ(bad.error(), msg);
  }
}

TEST(Kzb, RandomDamageNeverCrashes) {
  TempDir tmp;
  const fs::path p = tmp.dir / "r.kzb";
  const Bars b = random_minutes(KZB_BLOCK_BARS + 300, 5);
  const std::string good = encode_bar_file(b)->bytes;
  std::mt19937_64 rng(99);
  for (int round = 0; round < 300; ++round) {
    std::string s = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) {
      // Mostly the header and index, where sizes live.
      const size_t at = (rng() % 3) ? rng() % (KZB_HEADER_BYTES + 2 * KZB_INDEX_BYTES) : rng() % s.size();
      s[at] = static_cast<char>(rng());
    }
    if (rng() % 4 == 0) s.resize(rng() % s.size());
    write_file(p, s);
    auto r = read_bar_file(p, TIME_MIN, TIME_MAX);
    if (r.ok()) {
      EXPECT_EQ(r->t.size(), r->v.size());
    }
    (void)bar_file_summary(p);
  }
}

// Prices and volumes whose scaled integers lie on both sides of 2^51, where the reader changes
// its way of converting them: every value reads back with its bits, in blocks that mix both.
TEST(Kzb, ScaledIntegersAroundTwoToTheFiftyFirst) {
  TempDir tmp;
  const double edge = 2251799813685248.0;  // 2^51
  const double big[] = {edge - 1, edge, edge + 1, -edge, -edge - 1, -edge + 1, 1e15, 3e15, -3e15, 0, 7};
  for (bool mixed : {false, true}) {
    Bars b;
    for (size_t i = 0; i < KZB_BLOCK_BARS + 40; ++i) {
      const double x = big[i % std::size(big)];
      const double p = mixed && i % 3 != 0 ? x : static_cast<double>(i % 1000);
      push_bar(b, 1'700'000'000'000'000 + static_cast<int64_t>(i) * 60'000'000, p, p, p, p, mixed ? x : 5.0);
    }
    auto enc = encode_bar_file(b);
    ASSERT_TRUE(enc.ok());
    ASSERT_TRUE(enc->price_exact && enc->volume_exact);
    const fs::path p = tmp.dir / (mixed ? "m.kzb" : "s.kzb");
    write_file(p, enc->bytes);
    auto back = read_bar_file(p, TIME_MIN, TIME_MAX);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->size(), b.size());
    for (auto [x, y] : {std::pair{&back->o, &b.o}, {&back->h, &b.h}, {&back->l, &b.l}, {&back->c, &b.c},
                        {&back->v, &b.v}})
      EXPECT_EQ(std::memcmp(x->data(), y->data(), b.size() * 8), 0);
  }
}
