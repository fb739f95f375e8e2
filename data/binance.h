// The Binance kline-archive import: the archive plan from a start month to yesterday, eight
// download threads with retries, archives unpacked in memory, and the store of the result.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "data/bars.h"
#include "data/write.h"

namespace qb {

constexpr const char* BINANCE_ARCHIVE_BASE = "https://data.binance.vision";
constexpr size_t ARCHIVE_BODY_LIMIT = size_t{1} << 30;
// A small archive can declare a huge entry; real monthly one-second archives stay far below.
constexpr uint64_t ARCHIVE_ENTRY_LIMIT = uint64_t{4} << 30;
constexpr long ARCHIVE_TIMEOUT_MS = 120'000;
constexpr int BINANCE_WORKERS = 8;

// One GET: the whole body, or the failure with its HTTP status (0 when there was no answer).
struct HttpGetResult {
  bool ok = false;
  long status = 0;
  std::string body;
  std::string error;
};

// A libcurl client whose connections, DNS cache and TLS sessions are shared by every thread
// that calls get(). Statuses 400 to 599 are failures carrying their status.
class HttpClient {
 public:
  HttpClient(long timeout_ms, size_t max_body);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpGetResult get(const std::string& url) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  long timeout_ms_;
  size_t max_body_;
};

// What the import takes from the outside world, replaceable in tests.
struct BinanceEnv {
  std::string base;                                          // archive host address, no trailing "/"
  std::function<Result<int64_t>()> now;                      // µs since 1970 UTC
  std::function<void(int seconds)> wait;                     // the pause before a retry
  std::function<HttpGetResult(const std::string& url)> get;  // empty: a fresh HttpClient per import
};

// The archive host from QB_BINANCE_ARCHIVE_BASE, else the public host; the system clock; real
// sleeps; libcurl.
BinanceEnv default_binance_env();

// Addresses of the monthly archives from (year, month) to before today's month, then the daily
// ones of today's month before today.
std::vector<std::string> binance_plan(std::string_view base, std::string_view symbol, std::string_view interval,
                                      bool futures, int64_t year, unsigned month, CivilDate today);

// One archive's bytes to bars: the first entry, CRC checked, UTF-8, parsed as UTC CSV.
Result<Bars> unzip_archive_bars(std::string_view bytes);

struct ArchiveOutcome {
  enum class Kind { Loaded, Missing, Failed };
  Kind kind = Kind::Missing;
  Bars bars;
  std::string message;
};

struct DownloadedArchives {
  Bars bars;
  uint64_t files = 0;
  uint64_t missing = 0;
};

using ImportProgress = std::function<void(uint64_t done, uint64_t total)>;

Result<DownloadedArchives> download_binance_archives(const BinanceEnv& env, std::string_view symbol,
                                                     std::string_view interval, bool futures, int64_t year,
                                                     unsigned month, const ImportProgress& progress);

// The whole command: checks, downloads, cleans and stores into binance or binance-futures.
Result<WriteReport> run_binance_import(const std::filesystem::path& data_dir, std::string_view symbol,
                                       std::string_view interval, bool futures, std::string_view from,
                                       const ImportProgress& progress, const BinanceEnv& env,
                                       const std::function<void()>& after_write = {});

}  // namespace qb
