#include "data/kzb.h"

#include "common/file_env.h"
#include "common/os_error.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace qb {

namespace {

constexpr double POW10[13] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
constexpr double EXACT_LIMIT = 9e15;  // below 2^53: every scaled value is an exact integer
constexpr size_t MAX_VARINT = 10;
constexpr uint64_t MAX_STREAM_PER_BAR = 6 * MAX_VARINT;

// round half away from zero, then a saturating conversion (NaN gives 0).
// std::round (halves away from zero) without the library call: below 2^52 the truncation
// through int64 and the fraction x - t are exact; larger values, infinities and NaN come back.
inline double round_half_away(double x) {
  if (!(std::fabs(x) < 4503599627370496.0)) return x;
  double t = static_cast<double>(static_cast<int64_t>(x));
  const double f = x - t;
  if (f >= 0.5) t += 1;
  else if (f <= -0.5) t -= 1;
  return std::copysign(t, x);
}

inline int64_t scale_to_int(double x, double scale) {
  const double r = round_half_away(x * scale);
  if (r >= 9223372036854775808.0) return TIME_MAX;
  if (r < -9223372036854775808.0) return TIME_MIN;
  if (r != r) return 0;
  return static_cast<int64_t>(r);
}

inline uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t unzigzag(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))); }

inline uint8_t* put_varint(uint8_t* p, int64_t v) {
  uint64_t u = zigzag(v);
  while (u >= 0x80) {
    *p++ = static_cast<uint8_t>(u | 0x80);
    u >>= 7;
  }
  *p++ = static_cast<uint8_t>(u);
  return p;
}

enum VarintStatus { VARINT_OK = 0, VARINT_SHORT = 1, VARINT_LONG = 2 };

// Decodes one value at p (< end). Fast path without bounds checks when ten bytes remain.
inline int get_varint(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  if (end - p >= static_cast<ptrdiff_t>(MAX_VARINT)) {
    uint64_t b = p[0];
    if (b < 0x80) {
      out = b;
      p += 1;
      return VARINT_OK;
    }
    uint64_t u = b & 0x7f;
    for (int k = 1; k < 9; ++k) {
      b = p[k];
      u |= (b & 0x7f) << (7 * k);
      if (b < 0x80) {
        out = u;
        p += k + 1;
        return VARINT_OK;
      }
    }
    b = p[9];
    if (b & 0x80) return VARINT_LONG;
    out = u | (b << 63);
    p += 10;
    return VARINT_OK;
  }
  uint64_t u = 0;
  for (int k = 0; k < 10; ++k) {
    if (p + k >= end) return VARINT_SHORT;
    const uint64_t b = p[k];
    if (k == 9) {
      if (b & 0x80) return VARINT_LONG;
      u |= b << 63;
      p += 10;
      out = u;
      return VARINT_OK;
    }
    u |= (b & 0x7f) << (7 * k);
    if (b < 0x80) {
      p += k + 1;
      out = u;
      return VARINT_OK;
    }
  }
  return VARINT_SHORT;  // not reached
}

const char* varint_message(int status) { return status == VARINT_LONG ? "varint zu lang" : "Block zu kurz"; }

uint32_t get_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host
}
int64_t get_i64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void put_u32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put_i64(std::string& s, int64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }

struct FileBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

// An open file for positioned reads; closed when it goes out of scope.
class OpenFile {
 public:
  static Result<OpenFile> open(const std::filesystem::path& path) {
    OpenFile f;
    struct stat st;
    f.fd_ = open_regular_file(path, &st);  // a FIFO named like a year file must not block
    if (f.fd_ < 0) return err(read_error_message(errno));
    f.size = static_cast<uint64_t>(st.st_size);
    return f;
  }
  OpenFile() = default;
  OpenFile(OpenFile&& o) noexcept : size(o.size), fd_(o.fd_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Up to n bytes from offset at; fewer only where the file ends.
  Result<FileBytes> read_at(uint64_t at, uint64_t n) const {
    FileBytes fb;
    fb.data.reset(new uint8_t[n ? n : 1]);
    uint64_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, fb.data.get() + got, n - got, static_cast<off_t>(at + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return err(os_error_message(errno));
      }
      if (r == 0) break;
      got += static_cast<uint64_t>(r);
    }
    fb.size = got;
    return fb;
  }

  uint64_t size = 0;

 private:
  int fd_ = -1;
};

// Compression fails only without memory or on a library fault; the library's name of it is kept
// for the report.
std::string zstd_text(size_t code) {
  return std::string("Komprimieren der Bars fehlgeschlagen (zstd: ") + ZSTD_getErrorName(code) + ")";
}

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Reused buffers of one read: the decompressed stream and the scaled open and close.
struct Scratch {
  std::unique_ptr<uint8_t[]> stream;
  size_t stream_cap = 0;
  std::vector<int64_t> close, open;
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx;

  uint8_t* stream_room(size_t n) {
    if (n > stream_cap) {
      stream.reset(new uint8_t[n]);
      stream_cap = n;
    }
    return stream.get();
  }
};

// Decompresses one block's frame with raw_len as the output capacity. Any conforming frame is
// taken, with or without its content size (streaming writers leave it out). Memory stays bounded
// by what a block of bar_count bars can use, whatever the index or the frame claims. On success
// *len is the decompressed length and the first min(len, keep) bytes are in scratch.stream;
// false when the frame is damaged or does not fit the index.
bool decompress_block(Scratch& s, const uint8_t* src, size_t src_len, const BlockIndexEntry& e, size_t* len) {
  if (!s.dctx) {
    s.dctx.reset(ZSTD_createDCtx());
    if (!s.dctx) throw std::bad_alloc();
  }
  const uint64_t keep = std::min<uint64_t>(e.raw_len, uint64_t{e.bar_count} * MAX_STREAM_PER_BAR);
  const unsigned long long declared = ZSTD_getFrameContentSize(src, src_len);
  if (declared == ZSTD_CONTENTSIZE_ERROR) return false;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > e.raw_len) return false;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared <= keep) {
    const size_t cap = static_cast<size_t>(declared);
    uint8_t* dst = s.stream_room(cap ? cap : 1);
    const size_t r = ZSTD_decompressDCtx(s.dctx.get(), dst, cap, src, src_len);
    if (ZSTD_isError(r)) return false;
    *len = r;
    return true;
  }
  // Unknown or implausibly large content: stream it, keeping only what decoding can use.
  ZSTD_DCtx_reset(s.dctx.get(), ZSTD_reset_session_only);
  uint8_t* dst = s.stream_room(static_cast<size_t>(keep) + 1);
  std::unique_ptr<uint8_t[]> spill;
  constexpr size_t SPILL = 1 << 17;
  uint64_t total = 0;
  ZSTD_inBuffer in{src, src_len, 0};
  size_t last = 1;
  while (true) {
    ZSTD_outBuffer out;
    if (total < keep) {
      out = {dst + total, static_cast<size_t>(keep - total), 0};
    } else {
      if (!spill) spill.reset(new uint8_t[SPILL]);
      out = {spill.get(), SPILL, 0};
    }
    last = ZSTD_decompressStream(s.dctx.get(), &out, &in);
    if (ZSTD_isError(last)) return false;
    total += out.pos;
    if (total > e.raw_len) return false;
    // 0: the frame is complete, even when its last bytes filled the output exactly.
    if (in.pos == in.size && (last == 0 || out.pos < out.size)) break;
  }
  if (last != 0) return false;  // the frame ends early
  *len = static_cast<size_t>(total);
  return true;
}

// A block's stream too short for its bars' values: the fault, found without room for them.
Result<Unit> check_block_length(const Scratch& s, size_t len, uint32_t count) {
  if (uint64_t{count} * 6 <= len) return Unit{};
  const uint8_t* p = s.stream.get();
  const uint8_t* end = p + std::min<uint64_t>(len, uint64_t{count} * MAX_STREAM_PER_BAR);
  uint64_t u;
  for (uint64_t k = 0;; ++k) {
    const int st = get_varint(p, end, u);
    if (st != VARINT_OK) return err(varint_message(st));
    if (k > len) return err("Block zu kurz");
  }
}

// Scaled integers become prices by one division each, x / scale with x converted exactly: for
// |x| < 2^51 the conversion is the float bits of x + 1.5 * 2^52 less 1.5 * 2^52, which goes two
// at a time, divisions included (each quotient is the correctly rounded one either way, so the
// prices are the same bits). Larger values take the plain conversion.
constexpr int64_t EXACT_SHIFT_BITS = 0x4338000000000000;  // 1.5 * 2^52 as a double
constexpr double EXACT_SHIFT = 6755399441055744.0;
constexpr int64_t EXACT_FAST_LIMIT = int64_t{1} << 51;

inline void put_scaled(double* col, size_t i, int64_t x) { std::memcpy(col + i, &x, 8); }

inline double exact_fast(int64_t x) {
  return std::bit_cast<double>(static_cast<uint64_t>(x) + static_cast<uint64_t>(EXACT_SHIFT_BITS)) - EXACT_SHIFT;
}

// out[i] = x[i] / scale for n values of which all lie in [-2^51, 2^51); x and out may be the
// same bytes. Two at a time where the processor has SSE2 (every x86-64 does).
void divide_fast(const void* x, double* out, size_t n, double scale) {
  const auto* in = static_cast<const unsigned char*>(x);
  size_t i = 0;
#ifdef __SSE2__
  const __m128i shift_bits = _mm_set1_epi64x(EXACT_SHIFT_BITS);
  const __m128d shift = _mm_set1_pd(EXACT_SHIFT), by = _mm_set1_pd(scale);
  for (; i + 2 <= n; i += 2) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * i));
    const __m128d d = _mm_sub_pd(_mm_castsi128_pd(_mm_add_epi64(v, shift_bits)), shift);
    _mm_storeu_pd(out + i, _mm_div_pd(d, by));
  }
#endif
  for (; i < n; ++i) {
    int64_t v;
    std::memcpy(&v, in + 8 * i, 8);
    out[i] = exact_fast(v) / scale;
  }
}

// fast: every value lies in [-2^51, 2^51).
void scale_down(const int64_t* x, double* out, size_t n, double scale, bool fast) {
  if (fast) {
    divide_fast(x, out, n, scale);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(x[i]) / scale;
  }
}

// The same over integers that put_scaled left in the column's own bytes.
void scale_in_place(double* col, size_t n, double scale, bool fast) {
  if (fast) {
    divide_fast(col, col, n, scale);
  } else {
    for (size_t i = 0; i < n; ++i) {
      int64_t v;
      std::memcpy(&v, col + i, 8);
      col[i] = static_cast<double>(v) / scale;
    }
  }
}

// Decodes one block's stream (len bytes, of which the first min(len, keep) are present; long
// enough by check_block_length) into `count` bars from index 0 of out.
Result<Unit> decode_block(Scratch& s, size_t len, uint32_t count, double ps, double vs, BarColumns out) {
  const uint8_t* p = s.stream.get();
  const size_t avail = std::min<uint64_t>(len, uint64_t{count} * MAX_STREAM_PER_BAR);
  const uint8_t* end = p + avail;
  const size_t n = count;
  uint64_t u;
  auto fail = [&](int st) -> Result<Unit> { return err(varint_message(st)); };
  if (s.close.size() < n) {
    s.close.resize(n);
    s.open.resize(n);
  }
  int64_t* t = out.t;
  int64_t* C = s.close.data();
  int64_t* O = s.open.data();
  double* oo = out.o;
  double* hh = out.h;
  double* ll = out.l;
  double* cc = out.c;
  double* vv = out.v;
  int st;
  {
    uint64_t step = 0, time = 0;
    for (size_t i = 0; i < n; ++i) {
      if ((st = get_varint(p, end, u)) != VARINT_OK) return fail(st);
      step += static_cast<uint64_t>(unzigzag(u));
      time += step;
      t[i] = static_cast<int64_t>(time);
    }
  }
  // Every integer's offset by 2^51 ORed together: below 2^52 when all convert the fast way.
  constexpr uint64_t OFF = static_cast<uint64_t>(EXACT_FAST_LIMIT);
  constexpr uint64_t FAST = 2 * OFF;
  uint64_t range_oc = 0, range_h = 0, range_l = 0, range_v = 0;
  {
    uint64_t run = 0;
    for (size_t i = 0; i < n; ++i) {
      if ((st = get_varint(p, end, u)) != VARINT_OK) return fail(st);
      run += static_cast<uint64_t>(unzigzag(u));
      C[i] = static_cast<int64_t>(run);
      range_oc |= run + OFF;
    }
  }
  {
    uint64_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
      if ((st = get_varint(p, end, u)) != VARINT_OK) return fail(st);
      const uint64_t o = prev + static_cast<uint64_t>(unzigzag(u));
      O[i] = static_cast<int64_t>(o);
      range_oc |= o + OFF;
      prev = static_cast<uint64_t>(C[i]);
    }
  }
  // Each column is scaled as soon as its integers are all there, while they are still cached.
  scale_down(O, oo, n, ps, range_oc < FAST);
  scale_down(C, cc, n, ps, range_oc < FAST);
  // High, low and volume as integers first, in their own columns' room.
  for (size_t i = 0; i < n; ++i) {
    if ((st = get_varint(p, end, u)) != VARINT_OK) return fail(st);
    const uint64_t h = static_cast<uint64_t>(std::max(O[i], C[i])) + static_cast<uint64_t>(unzigzag(u));
    put_scaled(hh, i, static_cast<int64_t>(h));
    range_h |= h + OFF;
  }
  scale_in_place(hh, n, ps, range_h < FAST);
  for (size_t i = 0; i < n; ++i) {
    if ((st = get_varint(p, end, u)) != VARINT_OK) return fail(st);
    const uint64_t l = static_cast<uint64_t>(std::min(O[i], C[i])) - static_cast<uint64_t>(unzigzag(u));
    put_scaled(ll, i, static_cast<int64_t>(l));
    range_l |= l + OFF;
  }
  scale_in_place(ll, n, ps, range_l < FAST);
  for (size_t i = 0; i < n; ++i) {
    if ((st = get_varint(p, end, u)) != VARINT_OK) return fail(st);
    const int64_t v = unzigzag(u);
    put_scaled(vv, i, v);
    range_v |= static_cast<uint64_t>(v) + OFF;
  }
  if (static_cast<size_t>(p - s.stream.get()) != len) return err("Block hat überzählige Bytes");
  scale_in_place(vv, n, vs, range_v < FAST);
  return Unit{};
}

}  // namespace

void advise_huge_pages(const void* data, size_t bytes) {
  constexpr uintptr_t HUGE = uintptr_t{2} << 20;
  const auto a = reinterpret_cast<uintptr_t>(data);
  const uintptr_t lo = (a + HUGE - 1) & ~(HUGE - 1), hi = (a + bytes) & ~(HUGE - 1);
  if (a && hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

namespace {
template <class T>
void advise_huge(const std::vector<T>& v) {
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}
}  // namespace

void advise_huge_pages(const Bars& b) {
  advise_huge(b.t); advise_huge(b.o); advise_huge(b.h); advise_huge(b.l); advise_huge(b.c); advise_huge(b.v);
}


DecimalChoice choose_decimals(std::initializer_list<std::span<const double>> group) {
  double a = 0;
  for (const auto& col : group)
    for (double x : col)
      if (!std::isnan(x)) a = std::max(a, std::fabs(x));
  int top = 0;
  if (a < EXACT_LIMIT) {
    top = 0;
    for (int d = 1; d <= 12 && POW10[d] * a < EXACT_LIMIT; ++d) top = d;
  }
  auto passes = [&](int d) {
    const double s = POW10[d];
    for (const auto& col : group)
      for (double x : col)
        if (!(x == round_half_away(x * s) / s)) return false;
    return true;
  };
  for (int d = 0; d < top; ++d)
    if (passes(d)) return {d, true};
  return {top, passes(top)};
}

Result<EncodedBarFile> encode_bar_file(const Bars& bars) { return encode_bar_file(bars, 0, bars.size()); }

Result<EncodedBarFile> encode_bar_file(const Bars& all, size_t first, size_t last) {
  const size_t n = last - first;
  struct Cols {
    std::span<const int64_t> t;
    std::span<const double> o, h, l, c, v;
  } bars{std::span(all.t).subspan(first, n), std::span(all.o).subspan(first, n), std::span(all.h).subspan(first, n),
         std::span(all.l).subspan(first, n), std::span(all.c).subspan(first, n), std::span(all.v).subspan(first, n)};
  EncodedBarFile out;
  const DecimalChoice price = choose_decimals({bars.o, bars.h, bars.l, bars.c});
  const DecimalChoice vol = choose_decimals({bars.v});
  out.price_exact = price.exact;
  out.volume_exact = vol.exact;
  const double ps = POW10[price.decimals], vs = POW10[vol.decimals];
  const size_t blocks = (n + KZB_BLOCK_BARS - 1) / KZB_BLOCK_BARS;

  std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return err(zstd_text(ZSTD_error_memory_allocation));
  size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 3);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1);
  if (ZSTD_isError(r)) return err(zstd_text(r));

  const size_t block_cap = std::min(n, KZB_BLOCK_BARS);
  std::unique_ptr<uint8_t[]> stream(new uint8_t[block_cap * MAX_STREAM_PER_BAR + 1]);
  std::vector<int64_t> O(block_cap), H(block_cap), L(block_cap), C(block_cap);
  std::string index, payload;
  index.reserve(blocks * KZB_INDEX_BYTES);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t from = b * KZB_BLOCK_BARS, cnt = std::min(KZB_BLOCK_BARS, n - from);
    const int64_t* t = bars.t.data() + from;
    for (size_t i = 0; i < cnt; ++i) {
      O[i] = scale_to_int(bars.o[from + i], ps);
      H[i] = scale_to_int(bars.h[from + i], ps);
      L[i] = scale_to_int(bars.l[from + i], ps);
      C[i] = scale_to_int(bars.c[from + i], ps);
    }
    uint8_t* p = stream.get();
    uint64_t prev_t = 0, prev_d = 0;
    for (size_t i = 0; i < cnt; ++i) {
      const uint64_t d = static_cast<uint64_t>(t[i]) - prev_t;
      p = put_varint(p, static_cast<int64_t>(d - prev_d));
      prev_t = static_cast<uint64_t>(t[i]);
      prev_d = d;
    }
    uint64_t prev_c = 0;
    for (size_t i = 0; i < cnt; ++i) {
      p = put_varint(p, static_cast<int64_t>(static_cast<uint64_t>(C[i]) - prev_c));
      prev_c = static_cast<uint64_t>(C[i]);
    }
    prev_c = 0;
    for (size_t i = 0; i < cnt; ++i) {
      p = put_varint(p, static_cast<int64_t>(static_cast<uint64_t>(O[i]) - prev_c));
      prev_c = static_cast<uint64_t>(C[i]);
    }
    for (size_t i = 0; i < cnt; ++i)
      p = put_varint(p, static_cast<int64_t>(static_cast<uint64_t>(H[i]) -
                                             static_cast<uint64_t>(std::max(O[i], C[i]))));
    for (size_t i = 0; i < cnt; ++i)
      p = put_varint(p, static_cast<int64_t>(static_cast<uint64_t>(std::min(O[i], C[i])) -
                                             static_cast<uint64_t>(L[i])));
    for (size_t i = 0; i < cnt; ++i) p = put_varint(p, scale_to_int(bars.v[from + i], vs));
    const size_t raw = static_cast<size_t>(p - stream.get());

    const size_t bound = ZSTD_compressBound(raw);
    const size_t at = payload.size();
    payload.resize(at + bound);
    const size_t z = ZSTD_compress2(cctx.get(), payload.data() + at, bound, stream.get(), raw);
    if (ZSTD_isError(z)) return err(zstd_text(z));
    payload.resize(at + z);

    put_i64(index, t[0]);
    put_i64(index, t[cnt - 1]);
    put_u32(index, static_cast<uint32_t>(cnt));
    put_u32(index, static_cast<uint32_t>(raw));
    put_u32(index, static_cast<uint32_t>(z));
  }
  out.bytes.reserve(KZB_HEADER_BYTES + index.size() + payload.size());
  out.bytes.append("KZB1", 4);
  out.bytes.push_back(static_cast<char>(price.decimals));
  out.bytes.push_back(static_cast<char>(vol.decimals));
  out.bytes.push_back(0);
  out.bytes.push_back(0);
  put_u32(out.bytes, static_cast<uint32_t>(blocks));
  out.bytes += index;
  out.bytes += payload;
  return out;
}

Result<BarFileHeader> parse_bar_file_header(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() < KZB_HEADER_BYTES || std::memcmp(p, "KZB1", 4) != 0) return err("keine .kzb-Datei");
  const uint64_t blocks = get_u32(p + 8);
  if (bytes.size() - KZB_HEADER_BYTES < blocks * KZB_INDEX_BYTES) return err("Index abgeschnitten");
  BarFileHeader h;
  h.index.resize(blocks);
  for (uint64_t k = 0; k < blocks; ++k) {
    const uint8_t* e = p + KZB_HEADER_BYTES + k * KZB_INDEX_BYTES;
    h.index[k] = {get_i64(e), get_i64(e + 8), get_u32(e + 16), get_u32(e + 20), get_u32(e + 24)};
  }
  h.price_scale = std::pow(10.0, static_cast<double>(p[4]));
  h.volume_scale = std::pow(10.0, static_cast<double>(p[5]));
  return h;
}

Result<int64_t> read_zigzag_varint(VarintCursor& cur) {
  if (cur.pos >= cur.size) return err("Block zu kurz");
  const uint8_t* p = cur.data + cur.pos;
  uint64_t u;
  const int st = get_varint(p, cur.data + cur.size, u);
  if (st != VARINT_OK) return err(varint_message(st));
  cur.pos = static_cast<size_t>(p - cur.data);
  return unzigzag(u);
}

Result<BarFilePart> open_bar_file(const std::filesystem::path& path, int64_t from, int64_t to) {
  QB_TRY(file, OpenFile::open(path));
  BarFilePart part;
  part.where = path.string();
  part.file_size = file.size;
  part.from = from;
  part.to = to;
  QB_TRY(head, file.read_at(0, std::min<uint64_t>(file.size, KZB_HEADER_BYTES)));
  size_t need = head.size;
  if (head.size == KZB_HEADER_BYTES && std::memcmp(head.data.get(), "KZB1", 4) == 0)
    need = static_cast<size_t>(std::min<uint64_t>(file.size, KZB_HEADER_BYTES + uint64_t{get_u32(head.data.get() + 8)} * KZB_INDEX_BYTES));
  if (need > head.size) {
    QB_TRY(more, file.read_at(0, need));
    head = std::move(more);
  }
  auto header = parse_bar_file_header(std::string_view(reinterpret_cast<const char*>(head.data.get()), head.size));
  if (!header) return err(part.where + ": " + header.error());
  part.index = std::move(header->index);
  part.price_scale = header->price_scale;
  part.volume_scale = header->volume_scale;
  const auto& index = part.index;
  auto overlaps = [&](const BlockIndexEntry& e) { return e.last_time >= from && e.first_time < to; };

  // Only the payloads of blocks in the period are read, in one span; the bounds of every block
  // are still checked, in block order.
  const uint64_t first_payload = KZB_HEADER_BYTES + index.size() * KZB_INDEX_BYTES;
  uint64_t off = first_payload, span_lo = UINT64_MAX, span_hi = 0;
  size_t whole = index.size();
  for (size_t k = 0; k < index.size(); ++k) {
    const auto& e = index[k];
    if (e.comp_len > file.size - off) {
      whole = k;
      break;
    }
    if (overlaps(e)) {
      span_lo = std::min(span_lo, off);
      span_hi = off + e.comp_len;
      part.blocks.push_back({k, off, part.room});
      part.room += e.bar_count;
    }
    off += e.comp_len;
  }
  part.first_payload = first_payload;
  part.whole = whole;
  part.span_lo = span_lo;
  if (span_lo < span_hi) {
    QB_TRY(got, file.read_at(span_lo, span_hi - span_lo));
    if (got.size != span_hi - span_lo) return err(part.where + ": Block abgeschnitten");
    part.span = std::move(got.data);
  }
  return part;
}

namespace {

// Block i of the part's blocks, decompressed and decoded into the columns that out() gives (its
// first bar at their start). out() is asked only once the stream is long enough for the block's
// bars, so a damaged bar count never sizes columns.
template <class Out>
Status decode_part_block(Scratch& scratch, const BarFilePart& part, size_t i, Out&& out) {
  const BarFileBlock& b = part.blocks[i];
  const BlockIndexEntry& e = part.index[b.entry];
  size_t len = 0;
  if (!decompress_block(scratch, part.span.get() + (b.offset - part.span_lo), e.comp_len, e, &len))
    return err(part.where + ": Datei beschädigt, Block " + std::to_string(b.entry + 1) + " lässt sich nicht entpacken");
  auto d = check_block_length(scratch, len, e.bar_count);
  if (d) d = decode_block(scratch, len, e.bar_count, part.price_scale, part.volume_scale, out());
  if (!d) return err(part.where + ": " + d.error());
  return ok_status();
}

Status file_cut_short(const BarFilePart& part) {
  if (part.whole < part.index.size()) return err(part.where + ": Block abgeschnitten");
  return ok_status();
}

// Decompresses and decodes the part's blocks in the period, in block order; at(n, count) gives
// the columns for the next count bars. The number of bars decoded, or the first failure.
template <class At>
Result<size_t> decode_blocks(const BarFilePart& part, At&& at) {
  Scratch scratch;
  size_t n = 0;
  for (size_t i = 0; i < part.blocks.size(); ++i) {
    const uint32_t count = part.index[part.blocks[i].entry].bar_count;
    QB_CHECK(decode_part_block(scratch, part, i, [&] { return at(n, count); }));
    n += count;
  }
  QB_CHECK(file_cut_short(part));
  return n;
}

BarColumns shifted(BarColumns c, size_t at) {
  return BarColumns{c.t + at, c.o + at, c.h + at, c.l + at, c.c + at, c.v + at};
}

// [first, last) of the n bars at out with from <= t < to.
std::pair<size_t, size_t> period_range(const BarFilePart& part, const int64_t* t, size_t n) {
  if (part.from == TIME_MIN && part.to == TIME_MAX) return {0, n};
  const size_t lo = static_cast<size_t>(std::lower_bound(t, t + n, part.from) - t);
  const size_t hi = std::max(lo, static_cast<size_t>(std::lower_bound(t, t + n, part.to) - t));
  return {lo, hi};
}

}  // namespace

struct BarBlockDecoder::Buffers {
  Scratch scratch;
};

BarBlockDecoder::BarBlockDecoder() : b_(std::make_unique<Buffers>()) {}
BarBlockDecoder::~BarBlockDecoder() = default;

Status BarBlockDecoder::decode(const BarFilePart& part, size_t i, BarColumns out) {
  return decode_part_block(b_->scratch, part, i, [&] { return shifted(out, part.blocks[i].first_bar); });
}

Result<std::pair<size_t, size_t>> bar_file_range(const BarFilePart& part, std::span<const Status> outcome,
                                                 BarColumns out) {
  if (outcome.size() != part.blocks.size()) throw std::logic_error("bar_file_range: ein Ergebnis je Block");
  for (const Status& s : outcome) QB_CHECK(Status(s));
  QB_CHECK(file_cut_short(part));
  return period_range(part, out.t, static_cast<size_t>(part.room));
}

Result<std::pair<size_t, size_t>> decode_bar_file(const BarFilePart& part, BarColumns out) {
  QB_TRY(n, decode_blocks(part, [&](size_t at, size_t) { return shifted(out, at); }));
  return period_range(part, out.t, n);
}

Result<Bars> read_bar_file(const std::filesystem::path& path, int64_t from, int64_t to) {
  QB_TRY(part, open_bar_file(path, from, to));
  Bars out;
  // Room for the blocks in the period, bounded by what the file can really hold; a block's
  // columns grow only once its stream has been found long enough for its bars.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(part.room, 4 * part.file_size + KZB_BLOCK_BARS)));
  advise_huge_pages(out);
  auto grown = decode_blocks(part, [&](size_t at, size_t cnt) {
    const size_t end = at + cnt;
    out.t.resize(end); out.o.resize(end); out.h.resize(end);
    out.l.resize(end); out.c.resize(end); out.v.resize(end);
    return BarColumns{out.t.data() + at, out.o.data() + at, out.h.data() + at,
                      out.l.data() + at, out.c.data() + at, out.v.data() + at};
  });
  if (!grown) return std::move(grown).take_error();
  if (from == TIME_MIN && to == TIME_MAX) return out;
  const auto lo = std::lower_bound(out.t.begin(), out.t.end(), from) - out.t.begin();
  const auto hi = std::max(lo, std::lower_bound(out.t.begin(), out.t.end(), to) - out.t.begin());
  if (lo == 0 && static_cast<size_t>(hi) == out.size()) return out;
  // Cut in place: the same bars a copy of [lo, hi) would hold, without a second allocation.
  auto cut = [&](auto& col) {
    col.resize(static_cast<size_t>(hi));
    col.erase(col.begin(), col.begin() + lo);
  };
  cut(out.t); cut(out.o); cut(out.h); cut(out.l); cut(out.c); cut(out.v);
  return out;
}

Result<BarFileSummary> bar_file_summary(const std::filesystem::path& path) {
  QB_TRY(file, OpenFile::open(path));
  const uint64_t size = file.size;
  QB_TRY(all, file.read_at(0, std::min<uint64_t>(size, KZB_HEADER_BYTES)));
  if (all.size == KZB_HEADER_BYTES && std::memcmp(all.data.get(), "KZB1", 4) == 0) {
    const uint64_t need = std::min<uint64_t>(size, KZB_HEADER_BYTES + uint64_t{get_u32(all.data.get() + 8)} * KZB_INDEX_BYTES);
    if (need > all.size) {
      QB_TRY(more, file.read_at(0, need));
      all = std::move(more);
    }
  }
  QB_TRY(h, parse_bar_file_header(std::string_view(reinterpret_cast<const char*>(all.data.get()), all.size)));
  BarFileSummary s;
  s.file_size = size;
  for (const auto& e : h.index) s.bars += e.bar_count;
  if (!h.index.empty()) {
    s.first_time = h.index.front().first_time;
    s.last_time = h.index.back().last_time;
  }
  return s;
}

}  // namespace qb
