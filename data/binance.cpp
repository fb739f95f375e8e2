#include "data/binance.h"
#include "common/utf8.h"

#include <curl/curl.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "data/clean.h"
#include "data/csv.h"
#include "data/dataset.h"
#include "data/import_csv.h"
#include "common/parallel.h"

namespace qb {

namespace fs = std::filesystem;

// ---- HTTP client -------------------------------------------------------------------------------

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {

void share_lock(CURL*, curl_lock_data d, curl_lock_access, void* p) { static_cast<HttpClient::Impl*>(p)->locks[d].lock(); }
void share_unlock(CURL*, curl_lock_data d, void* p) { static_cast<HttpClient::Impl*>(p)->locks[d].unlock(); }

struct Sink {
  std::string* body;
  size_t max;
  bool over = false;
};

size_t write_body(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  const size_t len = size * n;
  if (s->body->size() + len > s->max) {
    s->over = true;
    return 0;  // aborts the transfer
  }
  s->body->append(data, len);
  return len;
}

}  // namespace

HttpClient::HttpClient(long timeout_ms, size_t max_body)
    : impl_(std::make_unique<Impl>()), timeout_ms_(timeout_ms), max_body_(max_body) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
}

HttpClient::~HttpClient() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

HttpGetResult HttpClient::get(const std::string& url) const {
  HttpGetResult r;
  CURL* h = curl_easy_init();
  if (!h) {
    r.error = "HTTP-Client nicht verfügbar";
    return r;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{&r.body, max_body_};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms_);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  r.status = status;
  if (sink.over) {
    r.body.clear();
    r.error = fmt::format("Antwort länger als {} Bytes", max_body_);
  } else if (rc != CURLE_OK) {
    r.body.clear();
    r.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  } else if (status >= 400 && status <= 599) {
    r.body.clear();
    r.error = fmt::format("HTTP-Status {}", status);
  } else {
    r.ok = true;
  }
  return r;
}

// ---- environment ---------------------------------------------------------------------------------

BinanceEnv default_binance_env() {
  BinanceEnv env;
  const char* b = std::getenv("QB_BINANCE_ARCHIVE_BASE");
  env.base = (b && *b) ? b : BINANCE_ARCHIVE_BASE;
  while (!env.base.empty() && env.base.back() == '/') env.base.pop_back();
  env.now = []() -> Result<int64_t> {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    if (us < 0) return err("Systemzeit liegt vor 1970");
    return us;
  };
  env.wait = [](int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); };
  return env;
}

// ---- plan --------------------------------------------------------------------------------------

std::vector<std::string> binance_plan(std::string_view base, std::string_view symbol, std::string_view interval,
                                      bool futures, int64_t year, unsigned month, CivilDate today) {
  const std::string market = futures ? "futures/um" : "spot";
  auto address = [&](const char* period, const std::string& date) {
    return fmt::format("{}/data/{}/{}/klines/{}/{}/{}-{}-{}.zip", base, market, period, symbol, interval, symbol,
                       interval, date);
  };
  std::vector<std::string> plan;
  int64_t y = year;
  unsigned m = month;
  while (y < today.year || (y == today.year && m < today.month)) {
    plan.push_back(address("monthly", fmt::format("{}-{:02}", y, m)));
    if (++m > 12) {
      m = 1;
      ++y;
    }
  }
  if (year < today.year || (year == today.year && month <= today.month))
    for (unsigned d = 1; d < today.day; ++d)
      plan.push_back(address("daily", fmt::format("{}-{:02}-{:02}", today.year, today.month, d)));
  return plan;
}

// ---- one archive -----------------------------------------------------------------------------------

Result<Bars> unzip_archive_bars(std::string_view bytes) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!src) {
    std::string m = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return err(m);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!za) {
    std::string m = zip_error_strerror(&ze);
    zip_source_free(src);
    zip_error_fini(&ze);
    return err(m);
  }
  zip_error_fini(&ze);
  struct Closer {
    zip_t* za;
    ~Closer() { zip_discard(za); }
  } closer{za};

  if (zip_get_num_entries(za, 0) <= 0) return err("Archiv ohne Einträge");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, 0, 0, &st) != 0) return err(zip_strerror(za));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return err("Eintrag ist verschlüsselt");
  zip_file_t* f = zip_fopen_index(za, 0, 0);
  if (!f) return err(zip_strerror(za));
  const uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : UINT64_MAX;
  std::string text;
  // Grow with the data rather than trusting the declared size up front.
  text.reserve(static_cast<size_t>(std::min<uint64_t>(declared, 64u << 20)));
  std::string fail;
  char buf[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      zip_error_t* fe = zip_file_get_error(f);
      fail = zip_error_code_zip(fe) == ZIP_ER_CRC ? "Invalid checksum" : zip_file_strerror(f);
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<uint64_t>(n) > declared) {
      fail = "Eintrag länger als angegeben";
      break;
    }
    if (text.size() + static_cast<uint64_t>(n) > ARCHIVE_ENTRY_LIMIT) {
      fail = fmt::format("Eintrag größer als {} Bytes", ARCHIVE_ENTRY_LIMIT);
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  if (!fail.empty()) return err(fail);
  if (!is_valid_utf8(text)) return err("Eintrag ist kein gültiger UTF-8-Text");
  QB_TRY(parsed, parse_csv_bars(text, ImportZone{}));
  return std::move(parsed.bars);
}

// ---- download ----------------------------------------------------------------------------------

namespace {

struct Shared {
  const std::vector<std::string>* plan;
  const BinanceEnv* env;
  const std::function<HttpGetResult(const std::string&)>* get;
  const ImportProgress* progress;
  std::atomic<uint64_t> finished{0};
};

ArchiveOutcome fetch_archive(Shared& s, const std::string& url) {
  for (int attempt = 1;; ++attempt) {
    HttpGetResult r = (*s.get)(url);
    if (!r.ok) {
      if (r.status == 404) return {ArchiveOutcome::Kind::Missing, {}, {}};
      if (attempt >= 3) return {ArchiveOutcome::Kind::Failed, {}, fmt::format("{}: {}", url, r.error)};
      if (s.env->wait) s.env->wait(attempt == 1 ? 2 : 4);
      continue;
    }
    if (r.body.empty()) return {ArchiveOutcome::Kind::Missing, {}, {}};
    auto bars = unzip_archive_bars(r.body);
    std::string().swap(r.body);
    if (!bars) return {ArchiveOutcome::Kind::Failed, {}, fmt::format("{}: {}", url, bars.error())};
    return {ArchiveOutcome::Kind::Loaded, std::move(*bars), {}};
  }
}

}  // namespace

Result<DownloadedArchives> download_binance_archives(const BinanceEnv& env, std::string_view symbol,
                                                     std::string_view interval, bool futures, int64_t year,
                                                     unsigned month, const ImportProgress& progress) {
  if (!env.now) return err("Systemzeit nicht verfügbar");
  QB_TRY(now, env.now());
  if (now < 0) return err("Systemzeit liegt vor 1970");
  const CivilDate today = civil_from_days(floor_div(now, MICROS_PER_DAY));
  const std::vector<std::string> plan = binance_plan(env.base, symbol, interval, futures, year, month, today);
  if (plan.empty()) return err("Startmonat liegt in der Zukunft");

  std::unique_ptr<HttpClient> client;
  std::function<HttpGetResult(const std::string&)> get = env.get;
  if (!get) {
    client = std::make_unique<HttpClient>(ARCHIVE_TIMEOUT_MS, ARCHIVE_BODY_LIMIT);
    get = [c = client.get()](const std::string& url) { return c->get(url); };
  }
  Shared s;
  s.plan = &plan;
  s.env = &env;
  s.get = &get;
  s.progress = &progress;
  ParallelJobs pool;
  pool.what = "Download-Thread";
  pool.workers = size_t(BINANCE_WORKERS);
  auto results = parallel_results<ArchiveOutcome>(plan.size(), pool, [&s](size_t pos, size_t) {
    ArchiveOutcome out = fetch_archive(s, (*s.plan)[pos]);
    const uint64_t done = s.finished.fetch_add(1) + 1;
    if (*s.progress) (*s.progress)(done, s.plan->size());
    return out;
  });
  DownloadedArchives out;
  out.files = plan.size();
  for (auto& slot : results) {
    ArchiveOutcome& o = *slot;
    switch (o.kind) {
      case ArchiveOutcome::Kind::Missing: ++out.missing; break;
      case ArchiveOutcome::Kind::Failed: return err(std::move(o.message));
      case ArchiveOutcome::Kind::Loaded:
        append_bars(out.bars, o.bars);
        o.bars = Bars{};  // free each piece once it is merged
        break;
    }
  }
  return out;
}

// ---- the command ---------------------------------------------------------------------------------

namespace {

bool parse_unsigned_part(std::string_view s, uint64_t max, uint64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool valid_interval(std::string_view s) {
  for (const char* i : {"1s", "1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h", "6h", "8h", "12h", "1d"})
    if (s == i) return true;
  return false;
}

}  // namespace

Result<WriteReport> run_binance_import(const fs::path& data_dir, std::string_view symbol_in,
                                       std::string_view interval, bool futures, std::string_view from,
                                       const ImportProgress& progress, const BinanceEnv& env,
                                       const std::function<void()>& after_write) {
  const std::string symbol = upper_name(trim_white(symbol_in));
  const bool sym_ok = symbol.size() >= 2 && symbol.size() <= 20 &&
                      std::all_of(symbol.begin(), symbol.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                      });
  if (!sym_ok) return err(fmt::format("Ungültiges Symbol: {}", message_excerpt(symbol_in)));
  if (!valid_interval(interval)) return err(fmt::format("Ungültiges Intervall: {}", message_excerpt(interval)));

  const auto bad_month = [&] { return err(fmt::format("Startmonat als JJJJ-MM erwartet: {}", message_excerpt(from))); };
  const size_t dash = from.find('-');
  if (dash == std::string_view::npos) return bad_month();
  uint64_t y = 0, m = 0;
  if (!parse_unsigned_part(from.substr(0, dash), static_cast<uint64_t>(INT64_MAX), y) ||
      !parse_unsigned_part(from.substr(dash + 1), UINT32_MAX, m) || y < 2017 || y > 2100 || m < 1 || m > 12)
    return bad_month();

  QB_TRY(got, download_binance_archives(env, symbol, interval, futures, static_cast<int64_t>(y),
                                        static_cast<unsigned>(m), progress));
  ImportReport rep = clean_bars(std::move(got.bars));
  if (rep.rows < 2)
    return err(fmt::format("Keine Daten für {} {} ab {}-{:02}. Symbol und Startmonat prüfen.", symbol, interval, y, m));
  const CleanCounts counts = rep;
  return write_bar_files(data_dir, futures ? "binance-futures" : "binance", symbol, std::move(rep.bars), counts,
                         got.files, got.missing, after_write);
}

}  // namespace qb
