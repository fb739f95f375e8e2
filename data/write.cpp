#include "data/write.h"

#include "common/file_env.h"
#include "common/os_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "data/calendar.h"
#include "data/dataset.h"
#include "data/kzb.h"
#include "common/parallel.h"

namespace qb {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_generation{0};
std::atomic<uint64_t> g_temp_counter{0};

std::mutex& folder_mutex(const fs::path& folder) {
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(folder, ec);
  if (ec) key = folder.lexically_normal();
  std::lock_guard<std::mutex> g(registry_lock);
  auto& slot = registry[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// A plain folder name made by an import: one path part, nothing that leaves the data folder.
bool is_folder_name(std::string_view s) { return s.find('/') == s.npos && is_valid_dataset_spec(s); }

// A temporary file unique to this writer for folder/YEAR.kzb, written durably.
Result<fs::path> write_year_temp(const fs::path& folder, int64_t year, std::string_view bytes) {
  const fs::path temp = folder / (std::to_string(year) + "." + std::to_string(::getpid()) + "-" +
                                  std::to_string(g_temp_counter.fetch_add(1)) + ".kzb.tmp");
  if (int e = write_file_durably(file_env(), temp, bytes)) return err(os_error_message(e));
  return temp;
}

// Replaces folder/YEAR.kzb by the temporary file.
Result<Unit> commit_year_file(const fs::path& folder, int64_t year, const fs::path& temp) {
  const fs::path target = folder / (std::to_string(year) + ".kzb");
  FileEnv& env = file_env();
  if (int e = env.rename(temp, target)) {
    env.remove(temp);
    return err(os_error_message(e));
  }
  env.sync_dir(folder);  // the rename is done; a failure here only weakens durability
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  return Unit{};
}

// Temporary files left by a writer that died. Only a writer holding the folder's lock writes
// temporaries there, so every one found now is stale.
void remove_stale_temporaries(const fs::path& folder) {
  FileEnv& env = file_env();
  std::vector<std::string> names;
  if (env.list(folder, &names) != 0) return;
  for (const std::string& name : names)
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ".kzb.tmp") == 0) env.remove(folder / name);
}

}  // namespace

uint64_t data_generation() { return g_generation.load(std::memory_order_acquire); }

DatasetLock::DatasetLock(const fs::path& folder) : local_(folder_mutex(folder)) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

DatasetLock::~DatasetLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the advisory lock
}

Result<WriteReport> write_bar_files(const fs::path& data_dir, std::string_view source, std::string_view symbol,
                                    Bars bars, const CleanCounts& counts, uint64_t files, uint64_t missing,
                                    const std::function<void()>& after_write) {
  const std::string tf = format_timeframe(counts.step);
  WriteReport rep;
  rep.spec = std::string(source) + "/" + std::string(symbol) + "/" + tf;
  if (!is_folder_name(source) || !is_folder_name(symbol) || !is_folder_name(tf))
    return err("Datensatz `" + rep.spec + "`: ungültig");
  const fs::path folder = data_dir / std::string(source) / std::string(symbol) / tf;
  if (int e = create_dirs(file_env(), folder)) return err(os_error_message(e));

  {
    DatasetLock lock(folder);
    remove_stale_temporaries(folder);
    if (!bars.empty()) {
      // Each year is merged with its old file, encoded and written to a temporary file on its
      // own thread; the files are then replaced in year order, stopping at the first failure.
      struct Year {
        int64_t y;
        size_t a, b;
        Result<EncodedBarFile> enc = err("");
        Result<fs::path> temp = err("");
      };
      std::vector<Year> years;
      const int64_t y0 = utc_year_of(bars.t.front()), y1 = utc_year_of(bars.t.back());
      for (int64_t y = y0; y <= y1; ++y) {
        const auto a = std::lower_bound(bars.t.begin(), bars.t.end(), year_start_micros(y)) - bars.t.begin();
        const auto b = std::lower_bound(bars.t.begin(), bars.t.end(), year_start_micros(y + 1)) - bars.t.begin();
        if (a != b) years.push_back({y, static_cast<size_t>(a), static_cast<size_t>(b)});
      }
      auto encode_one = [&](Year& yr) {
        const fs::path file = folder / (std::to_string(yr.y) + ".kzb");
        std::error_code sec;
        const fs::file_status st = fs::status(file, sec);
        const bool merge = !sec && fs::exists(st);
        if (!merge) {
          yr.enc = encode_bar_file(bars, yr.a, yr.b);
          return;
        }
        auto old = read_bar_file(file, TIME_MIN, TIME_MAX);
        if (!old) {
          yr.enc = err(old.error());
          return;
        }
        append_bars(*old, slice_bars(bars, yr.a, yr.b));
        const Bars year = clean_bars(std::move(*old)).bars;  // a new bar replaces an old one of the same time
        yr.enc = encode_bar_file(year);
      };
      auto encode_year = [&](Year& yr) {
        encode_one(yr);
        if (!yr.enc) return;
        yr.temp = write_year_temp(folder, yr.y, yr.enc->bytes);
        yr.enc->bytes = std::string();
      };
      ParallelJobs pool;
      pool.what = "Schreib-Thread";
      pool.workers = std::min<size_t>(years.size(), 8);
      try {
        if (pool.workers <= 1) {
          for (auto& yr : years) encode_year(yr);
        } else {
          run_parallel(years.size(), pool, [&](size_t i, size_t) { encode_year(years[i]); });
        }
      } catch (...) {
        // A fault in one year leaves no temporary file of the others behind.
        for (const Year& yr : years)
          if (yr.temp) file_env().remove(*yr.temp);
        throw;
      }
      for (size_t k = 0; k < years.size(); ++k) {
        Year& yr = years[k];
        Status st = !yr.enc ? Status(err(yr.enc.error())) : !yr.temp ? Status(err(yr.temp.error()))
                                                                       : commit_year_file(folder, yr.y, *yr.temp);
        if (!st) {
          for (size_t j = k + 1; j < years.size(); ++j)
            if (years[j].temp) file_env().remove(*years[j].temp);
          return err(st.error());
        }
        rep.exact = rep.exact && yr.enc->price_exact && yr.enc->volume_exact;
      }
    }
  }
  if (after_write) after_write();
  rep.rows = counts.rows;
  rep.files = files;
  rep.missing = missing;
  rep.gaps = counts.gaps;
  rep.dropped = counts.dropped;
  rep.duplicates = counts.duplicates;
  return rep;
}

}  // namespace qb
