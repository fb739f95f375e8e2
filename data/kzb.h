// The .kzb year file: one UTC calendar year of bars as delta-coded zigzag varints in zstd
// frames of 65,536 bars, behind a 12-byte header and a block index.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "data/bars.h"

namespace qb {

constexpr size_t KZB_BLOCK_BARS = 65'536;
constexpr size_t KZB_HEADER_BYTES = 12;
constexpr size_t KZB_INDEX_BYTES = 28;
constexpr int64_t TIME_MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t TIME_MAX = std::numeric_limits<int64_t>::max();

struct BlockIndexEntry {
  int64_t first_time = 0;
  int64_t last_time = 0;
  uint32_t bar_count = 0;
  uint32_t raw_len = 0;   // bytes of the uncompressed integer stream
  uint32_t comp_len = 0;  // bytes of the zstd frame in the file
  bool operator==(const BlockIndexEntry&) const = default;
};

struct DecimalChoice {
  int decimals = 0;  // 0..12
  bool exact = true;
};

// Smallest decimal count at which every value of the group survives scaling to an integer
// and back; the largest admissible count, not exact, when none does.
DecimalChoice choose_decimals(std::initializer_list<std::span<const double>> group);

struct EncodedBarFile {
  std::string bytes;
  bool price_exact = true;
  bool volume_exact = true;
};

// bars: non-empty, times increasing. Fails only with the compressor's error text.
Result<EncodedBarFile> encode_bar_file(const Bars& bars);
// The same for bars [from, to) (from < to <= size), without copying them.
Result<EncodedBarFile> encode_bar_file(const Bars& bars, size_t from, size_t to);

struct BarFileHeader {
  std::vector<BlockIndexEntry> index;
  double price_scale = 1;
  double volume_scale = 1;
};

// "keine .kzb-Datei" / "Index abgeschnitten" (no path).
Result<BarFileHeader> parse_bar_file_header(std::string_view bytes);

struct VarintCursor {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

// Next zigzag varint, or "Block zu kurz" / "varint zu lang" (no path).
Result<int64_t> read_zigzag_varint(VarintCursor& cur);

// Bars of the file with from <= t < to; TIME_MIN/TIME_MAX read everything. Safe to call on
// several files at once. A failed read returns no bars.
Result<Bars> read_bar_file(const std::filesystem::path& path, int64_t from, int64_t to);

// The same in two steps, for a caller that decodes several files straight into one set of
// columns: open_bar_file reads the header, the index and the payload of the blocks in the
// period; `room` is the bars those blocks hold by the index. decode_bar_file then writes them
// from index 0 of the columns (each with room for at least `room` bars) and gives the range
// [first, last) of the ones with from <= t < to. Failures are read_bar_file's texts.
//
// Or block by block, on as many threads as there are blocks: BarBlockDecoder::decode writes
// block i of `blocks` at its own place in the columns, and bar_file_range, given the blocks'
// outcomes, gives what decode_bar_file would have given.
struct BarFileBlock {
  size_t entry = 0;        // in the index
  uint64_t offset = 0;     // of its payload in the file
  uint64_t first_bar = 0;  // bars of the period's blocks before it
};
struct BarFilePart {
  std::string where;
  uint64_t file_size = 0;
  int64_t from = TIME_MIN, to = TIME_MAX;
  std::vector<BlockIndexEntry> index;
  double price_scale = 1, volume_scale = 1;
  std::unique_ptr<uint8_t[]> span;  // payload bytes of the blocks in the period
  uint64_t span_lo = 0, first_payload = 0;
  size_t whole = 0;  // blocks that lie inside the file
  uint64_t room = 0;
  std::vector<BarFileBlock> blocks;  // the period's blocks before `whole`, in file order
};
struct BarColumns {
  int64_t* t;
  double *o, *h, *l, *c, *v;
};
Result<BarFilePart> open_bar_file(const std::filesystem::path& path, int64_t from, int64_t to);
Result<std::pair<size_t, size_t>> decode_bar_file(const BarFilePart& part, BarColumns out);

// Decompression context and buffers of one thread, kept from block to block.
class BarBlockDecoder {
 public:
  BarBlockDecoder();
  ~BarBlockDecoder();
  BarBlockDecoder(const BarBlockDecoder&) = delete;
  BarBlockDecoder& operator=(const BarBlockDecoder&) = delete;
  // Block i of part.blocks into out + its first_bar; the failure is read_bar_file's text.
  Status decode(const BarFilePart& part, size_t i, BarColumns out);

 private:
  struct Buffers;
  std::unique_ptr<Buffers> b_;
};

// With every block of part.blocks decoded into out (outcome[i] that of block i): the first
// failure in block order, "Block abgeschnitten" for a file cut short, else the range [first,
// last) of the bars with from <= t < to.
Result<std::pair<size_t, size_t>> bar_file_range(const BarFilePart& part, std::span<const Status> outcome,
                                                 BarColumns out);

struct BarFileSummary {
  uint64_t bars = 0;
  int64_t first_time = 0;
  int64_t last_time = 0;
  uint64_t file_size = 0;
  bool operator==(const BarFileSummary&) const = default;
};

// Extent of a file from its header and index alone; nothing is decompressed.
Result<BarFileSummary> bar_file_summary(const std::filesystem::path& path);

// Lets the kernel back the reserved room of large columns with huge pages, so that filling
// them faults in far fewer pages. Only a hint; call it before the columns are written.
void advise_huge_pages(const Bars& b);
// The same for the whole 2 MiB pages inside [data, data + bytes).
void advise_huge_pages(const void* data, size_t bytes);

}  // namespace qb
